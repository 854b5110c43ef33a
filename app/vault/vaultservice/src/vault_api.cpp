#include "qela/app/vaultservice/vault_api.h"

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"

namespace qela::app {
namespace {

const QString kItemsPath = QStringLiteral("/v1/password-vault/items");

std::string textForm(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "null";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

QCoro::Task<Json> fetchVaultItems(ApiClient& api) {
  Json reply = co_await api.requestJson(QStringLiteral("GET"), kItemsPath);
  if (!reply.is_object()) throw VaultTypeError("the vault item list is not a JSON object");
  const auto items = reply.find("items");
  if (items == reply.end() || !items->is_array()) {
    throw VaultTypeError("the vault item list has no list of items");
  }
  co_return std::move(*items);
}

QCoro::Task<Json> putVaultItem(ApiClient& api, QString itemId, std::string dek, std::string meta,
                               std::string secret, std::int64_t version) {
  const std::optional<QString> deviceId = api.currentDeviceId();
  Json body = Json::object();
  body["device_id"] = deviceId ? Json(deviceId->toStdString()) : Json(nullptr);
  body["meta"] = std::move(meta);
  body["secret"] = std::move(secret);
  body["dek"] = std::move(dek);
  body["version"] = version;
  RequestOptions options;
  options.body = std::move(body);
  Json reply = co_await api.requestJson(QStringLiteral("PUT"), kItemsPath + u'/' + itemId,
                                        std::move(options));
  if (!reply.is_object()) throw VaultTypeError("the vault store reply is not a JSON object");
  co_return reply;
}

QCoro::Task<> deleteVaultItemRecord(ApiClient& api, QString itemId) {
  RequestOptions options;
  options.query[QStringLiteral("device_id")] = api.currentDeviceId().value_or(QString());
  co_await api.request(QStringLiteral("DELETE"), kItemsPath + u'/' + itemId, std::move(options));
}

VaultItemRecord readVaultItemRecord(const Json& element) {
  if (!element.is_object()) throw VaultTypeError("a vault list element is not a JSON object");
  const auto version = element.find("version");
  if (version == element.end() || !version->is_number_integer()) {
    throw VaultTypeError("a vault item's version is not an integer");
  }
  VaultItemRecord record;
  record.id = QString::fromStdString(textForm(element, "id"));
  record.meta = textForm(element, "meta");
  record.secret = textForm(element, "secret");
  record.version = version->get<std::int64_t>();
  return record;
}

std::vector<VaultItem> openVaultItemList(const Json& items,
                                         std::span<const std::uint8_t> protectionKey,
                                         const QString& userId) {
  std::vector<VaultItem> rows;
  rows.reserve(items.size());
  for (const Json& element : items) {
    VaultItemRecord record = readVaultItemRecord(element);
    VaultItem row;
    // A name part that does not open, or opens to no JSON object, is listed all the same, as
    // an item saved under another passphrase: one such item never hides the others.
    try {
      row.meta = openItemMeta(record.meta, protectionKey, userId, record.id);
    } catch (const DecryptError&) {
    } catch (const FormatError&) {
    } catch (const VaultTypeError&) {
    }
    row.id = std::move(record.id);
    row.secret = QString::fromStdString(record.secret);
    row.version = record.version;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json vaultUnlockRequest(const QString& userId) {
  return Json{{"file_id", kVaultUnlockFileId},
              {"name", "비밀번호 보관함"},
              {"sha256", vaultScopeHash(userId).toStdString()}};
}

}  // namespace qela::app
