#pragma once
// The three sealed texts of a vault item, as the service stores them:
//   meta    the compact JSON of the name part, sealed under the protection key
//   secret  the compact JSON of the contents, sealed under the item's own 32-byte key
//   dek     the 32 bytes of the item key, sealed under the protection key
// each a SealedString ("v3:", fresh nonce; "v2:" opens too) labelled
// "QELA-PASSWORD-VAULT|" + user id + "|" + item id + "|" + part, so a part opens only for the
// same user, item and part. A part that does not open is DecryptError; plaintext that is not
// UTF-8 JSON is a FormatError with a fixed Korean text (a parser's message may quote the
// plaintext), JSON that is not an object a VaultTypeError. Plaintext buffers are wiped on every
// way out.

#include <QString>
#include <optional>
#include <span>
#include <string>

#include "qela/app/items/vault_item.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::size_t kVaultItemKeyBytes = 32;

// 32 bytes from the secure random source.
SecretBytes newDataKey();

// The UTF-8 of the sealing label; part is "meta", "secret" or "dek".
std::string vaultFieldLabel(const QString& userId, const QString& itemId, std::string_view part);

// The 64 lower-case hex characters of SHA-256("QELA-PASSWORD-VAULT|" + user id): what a vault
// unlock names where a file approval names the file's digest.
QString vaultScopeHash(const QString& userId);

struct SealedVaultItem {
  std::string meta;
  std::string secret;
  std::string dek;
  SecretBytes itemKey;  // the key the contents were sealed under
};

// Seals the three parts; a new item key is made when none is given.
SealedVaultItem sealVaultItem(std::optional<SecretBytes> itemKey, const QString& itemId,
                              std::span<const std::uint8_t> protectionKey,
                              const VaultItemMeta& meta, const VaultFields& fields,
                              const QString& userId);

VaultItemMeta openItemMeta(const std::string& sealed, std::span<const std::uint8_t> protectionKey,
                           const QString& userId, const QString& itemId);
// Every member's value in its text form (jsonTextForm).
VaultFields openItemSecret(const std::string& sealed, std::span<const std::uint8_t> itemKey,
                           const QString& userId, const QString& itemId);
// The 32-byte item key; a dek that opens to another length is DecryptError too.
SecretBytes openItemKey(const std::string& sealed, std::span<const std::uint8_t> protectionKey,
                        const QString& userId, const QString& itemId);

// The compact JSON of contents ({"key":"text",...} in their order), in a buffer that wipes
// itself: the plaintext of `secret`, and the `fields` member of a backup entry.
SecretBytes vaultFieldsJson(const VaultFields& fields);
// The contents read from a JSON object in its members' order (every value in its text form);
// the strings the document held are overwritten afterwards.
VaultFields readVaultFields(nlohmann::ordered_json& object);
// Overwrites every string value that a parsed document holds (keys are field names).
void wipeJson(nlohmann::ordered_json& value) noexcept;

}  // namespace qela::app
