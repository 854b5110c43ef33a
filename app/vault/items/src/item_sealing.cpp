/*
 * Seals and opens the three parts of a vault item with two levels of keys: the protection key
 * seals the name part and the item key, and the item key seals the contents. Reading contents
 * takes two calls in order, openItemKey and then openItemSecret with its result, while
 * openItemMeta needs only the protection key. Sealing and opening both take their labels from
 * vaultFieldLabel, so the two sides stay in step. Nothing is kept between calls.
 */
#include "qela/app/items/item_sealing.h"

#include <type_traits>

#include "qela/app/crypto/container_cipher.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/secret_json.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// Begins the sealing labels and also the text hashed by vaultScopeHash, so changing it would leave
// parts sealed earlier unopenable and alter every scope hash.
constexpr std::string_view kLabelPrefix = "QELA-PASSWORD-VAULT|";
constexpr char kUnreadableName[] = "보관함 항목의 이름을 읽지 못했습니다.";
constexpr char kUnreadableContents[] = "보관함 항목의 내용을 읽지 못했습니다.";

// Parser messages can quote the bytes around a fault, which here are plaintext: the error
// carries a fixed text instead, the one the vault page shows.
// Contents keep the order the service returned them in, so they are parsed order-preserving.
template <typename Json>
Json parseObject(const SecretBytes& plain, const char* unreadable, const char* what) {
  Json value;
  try {
    // Empty plaintext is not JSON and ends in FormatError, while "[]" parses and is turned away
    // below as a VaultTypeError.
    value = Json::parse(plain.data(), plain.data() + plain.size());
  } catch (const nlohmann::json::exception&) {
    throw FormatError(unreadable);
  }
  if (!value.is_object()) {
    // Contents are the part parsed as ordered_json, so a stray array or string here may hold
    // secrets and must be overwritten before the throw.
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) wipeJson(value);
    throw VaultTypeError(std::string("the vault item's ") + what + " is not a JSON object");
  }
  return value;
}

}  // namespace

SecretBytes newDataKey() { return secureRandomBytes(kVaultItemKeyBytes); }

// User "u1", item "pv_x" and part "dek" give "QELA-PASSWORD-VAULT|u1|pv_x|dek".
std::string vaultFieldLabel(const QString& userId, const QString& itemId, std::string_view part) {
  std::string label(kLabelPrefix);
  label += userId.toStdString();
  label += '|';
  label += itemId.toStdString();
  label += '|';
  label += part;
  return label;
}

QString vaultScopeHash(const QString& userId) {
  std::string text(kLabelPrefix);
  text += userId.toStdString();
  const auto digest =
      sha256Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return QString::fromLatin1(toHex(digest));
}

// Commas go before every member but the first, so no fields at all still give the valid object
// "{}".
SecretBytes vaultFieldsJson(const VaultFields& fields) {
  SecretJsonWriter out;
  out.raw("{");
  bool first = true;
  for (const auto& [key, value] : fields.entries()) {
    if (!first) out.raw(",");
    first = false;
    out.string(key);
    out.raw(":");
    out.string(value);
  }
  out.raw("}");
  return out.take();
}

void wipeJson(nlohmann::ordered_json& value) noexcept {
  if (value.is_string()) {
    // Taken by reference, since a copy would be wiped in place of the document's own buffer.
    auto& s = value.get_ref<std::string&>();
    secureWipe(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& member : value) wipeJson(member);
  }
}

VaultFields readVaultFields(nlohmann::ordered_json& object) {
  VaultFields fields;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A key that comes up again replaces the earlier value, because set keeps one entry per key.
    fields.set(QString::fromStdString(it.key()), jsonTextForm(it.value()));
  }
  // Has to follow the loop, which still reads these strings.
  wipeJson(object);
  return fields;
}

SealedVaultItem sealVaultItem(std::optional<SecretBytes> itemKey, const QString& itemId,
                              std::span<const std::uint8_t> protectionKey,
                              const VaultItemMeta& meta, const VaultFields& fields,
                              const QString& userId) {
  // A given key is reused, so contents sealed again stay under the key the caller already holds.
  SecretBytes key = itemKey ? std::move(*itemKey) : newDataKey();
  const std::string metaJson = vaultMetaJson(meta);
  const SecretBytes contents = vaultFieldsJson(fields);
  SealedVaultItem sealed;
  sealed.meta =
      sealString(std::span(reinterpret_cast<const std::uint8_t*>(metaJson.data()), metaJson.size()),
                 protectionKey, vaultFieldLabel(userId, itemId, "meta"));
  sealed.secret =
      sealString(contents.span(), key.span(), vaultFieldLabel(userId, itemId, "secret"));
  sealed.dek = sealString(key.span(), protectionKey, vaultFieldLabel(userId, itemId, "dek"));
  // Moved out last, because both the contents and the dek are sealed with this key above.
  sealed.itemKey = std::move(key);
  return sealed;
}

VaultItemMeta openItemMeta(const std::string& sealed, std::span<const std::uint8_t> protectionKey,
                           const QString& userId, const QString& itemId) {
  const SecretBytes plain =
      openSealed(sealed, protectionKey, vaultFieldLabel(userId, itemId, "meta"));
  const auto object = parseObject<nlohmann::json>(plain, kUnreadableName, "name part");
  return readVaultMeta(object);
}

VaultFields openItemSecret(const std::string& sealed, std::span<const std::uint8_t> itemKey,
                           const QString& userId, const QString& itemId) {
  const SecretBytes plain = openSealed(sealed, itemKey, vaultFieldLabel(userId, itemId, "secret"));
  auto object = parseObject<nlohmann::ordered_json>(plain, kUnreadableContents, "contents");
  return readVaultFields(object);
}

SecretBytes openItemKey(const std::string& sealed, std::span<const std::uint8_t> protectionKey,
                        const QString& userId, const QString& itemId) {
  SecretBytes key = openSealed(sealed, protectionKey, vaultFieldLabel(userId, itemId, "dek"));
  // Anything but 32 bytes could never open contents: the item stays closed like one under
  // another passphrase.
  if (key.size() != kVaultItemKeyBytes) throw DecryptError();
  return key;
}

}  // namespace qela::app
