#include "qela/app/vaultservice/vault_api.h"

#include <QStringDecoder>
#include <QThread>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/json_reader.h"
#include "qela/app/worker/worker_task.h"

namespace qela::app {
namespace {

const QString kItemsPath = QStringLiteral("/v1/password-vault/items");
// The client's cap on a reply that names none of its own, kept for the list read as bytes.
constexpr std::size_t kItemListLimit = 8u << 20;

bool isStrictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  return !decoder.hasError();
}

// The reply's text read as the client reads a JSON reply: strict UTF-8, then JSON; an empty
// body is an empty object.
Json readListReply(const QByteArray& body) {
  if (body.isEmpty()) return Json::object();
  const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
  // The app's reader first copies the whole text to stand in for unpaired surrogate escapes,
  // which the parser refuses: only a text refused here can hold one.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) return value;
  std::optional<Json> read = readJsonText(text);
  if (read) return std::move(*read);
  // The reader takes only well-formed UTF-8, so the text is looked at again only to tell the
  // two refusals apart.
  if (!isStrictUtf8(body)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  throw ApiError(
      QStringLiteral("INVALID_RESPONSE"),
      QStringLiteral("서버 응답을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요. (200)"));
}

Json itemsOf(Json reply) {
  if (!reply.is_object()) throw VaultTypeError("the vault item list is not a JSON object");
  const auto items = reply.find("items");
  if (items == reply.end() || !items->is_array()) {
    throw VaultTypeError("the vault item list has no list of items");
  }
  return std::move(*items);
}

std::string textForm(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "null";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// What the parts of one list opening share; the key is wiped when the last part lets it go.
struct ListOpening {
  Json items;
  SecretBytes protectionKey;
  QString userId;
};

// Fewer items than this open on one worker: a part costs a hand-off.
constexpr std::size_t kItemsPerPart = 1000;

std::vector<VaultItem> openItemRange(const Json& items, std::size_t begin, std::size_t end,
                                     std::span<const std::uint8_t> protectionKey,
                                     const QString& userId) {
  std::vector<VaultItem> rows;
  rows.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    VaultItemRecord record = readVaultItemRecord(items[i]);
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

}  // namespace

QCoro::Task<Json> fetchVaultItems(ApiClient& api) {
  // Thousands of items are megabytes of JSON: the reply comes as bytes and is read on a worker,
  // so the event loop is not held for the parse.
  RequestOptions options;
  options.maxBytes = kItemListLimit;
  options.rawBytes = true;
  ApiReply reply = co_await api.request(QStringLiteral("GET"), kItemsPath, std::move(options));
  if (auto* decoded = std::get_if<Json>(&reply)) co_return itemsOf(std::move(*decoded));
  auto reading = startOnWorker(
      [body = std::get<QByteArray>(std::move(reply))] { return itemsOf(readListReply(body)); });
  co_return takeOutcome(co_await std::move(reading));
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
  return openItemRange(items, 0, items.size(), protectionKey, userId);
}

QCoro::Task<std::vector<VaultItem>> openVaultItemListOnWorker(Json items, SecretBytes protectionKey,
                                                              QString userId) {
  // The names open in parts side by side; the parts keep the list's order, so the first element
  // that is no record still ends the reading with its own error.
  auto job = std::make_shared<const ListOpening>(
      ListOpening{std::move(items), std::move(protectionKey), std::move(userId)});
  const std::size_t count = job->items.size();
  const std::size_t parts = std::clamp<std::size_t>(
      count / kItemsPerPart, 1, static_cast<std::size_t>(std::max(1, QThread::idealThreadCount())));
  std::vector<WorkerFuture<std::vector<VaultItem>>> opening;
  for (std::size_t part = 0; part < parts; ++part) {
    opening.push_back(
        startOnWorker([job, begin = count * part / parts, end = count * (part + 1) / parts] {
          return openItemRange(job->items, begin, end, job->protectionKey.span(), job->userId);
        }));
  }
  // The last part to end frees the parsed list, off the caller's thread.
  job.reset();
  std::vector<VaultItem> rows;
  rows.reserve(count);
  for (auto& part : opening) {
    std::vector<VaultItem> opened = takeOutcome(co_await part);
    std::move(opened.begin(), opened.end(), std::back_inserter(rows));
  }
  co_return rows;
}

Json vaultUnlockRequest(const QString& userId) {
  return Json{{"file_id", kVaultUnlockFileId},
              {"name", "비밀번호 보관함"},
              {"sha256", vaultScopeHash(userId).toStdString()}};
}

}  // namespace qela::app
