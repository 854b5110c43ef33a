#pragma once
// The vault's calls at the service: the sealed item list, storing and deleting one item, and
// the record an approval of a vault unlock names. Every call goes through ApiClient::request and
// passes its ApiError on unchanged.

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qela/app/items/vault_item.h"
#include "qela/app/services/api_client.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// The file id, name and action of the approval that releases the vault's item keys.
inline constexpr char kVaultUnlockFileId[] = "PASSWORD_VAULT";

// One element of the item list, still sealed.
struct VaultItemRecord {
  QString id;
  std::string meta;
  std::string secret;
  std::int64_t version = 0;
};

// GET /v1/password-vault/items: the list under `items`, read on a worker. A reply that is not
// an object, or whose `items` is not a list, is a VaultTypeError.
QCoro::Task<Json> fetchVaultItems(ApiClient& api);
// PUT /v1/password-vault/items/{id} with {device_id (null without one), meta, secret, dek,
// version}; the reply must be an object (else VaultTypeError).
QCoro::Task<Json> putVaultItem(ApiClient& api, QString itemId, std::string dek, std::string meta,
                               std::string secret, std::int64_t version);
// DELETE /v1/password-vault/items/{id}?device_id= (empty without one).
QCoro::Task<> deleteVaultItemRecord(ApiClient& api, QString itemId);

// One list element: id, meta and secret in their text form, version an integer. An element that
// is not an object, or a version that is not an integer, is a VaultTypeError.
VaultItemRecord readVaultItemRecord(const Json& element);
// The list as rows: each name part opened under the protection key, none when it does not open
// (another passphrase) or does not hold a JSON object. An element that is no record (not an
// object, a version that is no integer) ends the reading.
std::vector<VaultItem> openVaultItemList(const Json& items,
                                         std::span<const std::uint8_t> protectionKey,
                                         const QString& userId);
// openVaultItemList on a worker, so the event loop stays free while thousands of names open;
// the key is wiped when the worker is done with it.
QCoro::Task<std::vector<VaultItem>> openVaultItemListOnWorker(Json items, SecretBytes protectionKey,
                                                              QString userId);

// {file_id: "PASSWORD_VAULT", name: "비밀번호 보관함", sha256: vaultScopeHash(user id)}.
Json vaultUnlockRequest(const QString& userId);

}  // namespace qela::app
