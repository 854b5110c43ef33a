/*
 * Sends security requests to the service and turns what comes back, from it or from the host
 * channel, into checked values before other code uses them. A reply arrives as bytes, is checked
 * as UTF-8, parsed into an order-keeping JSON object and then compared with the request it belongs
 * to. The lookups come in two kinds: memberOf and the integer readers report a missing member as
 * an empty result, while requireMap and requireText throw. Malformed content raises FormatError,
 * and a request that cannot be sent or matched raises ApiError with a code and a text for the
 * user.
 */
#include "qela/app/scr/scr_replies.h"

#include <QStringDecoder>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/text_form.h"
#include "qela/base64url.h"

namespace qela::app {
namespace {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;

[[noreturn]] void throwReplyForm() { throw FormatError("보안 응답 형식이 다릅니다."); }

// The decoded text is dropped, as only the error flag matters. Stateless makes a sequence cut off
// at the end an error instead of a remainder kept for a next call.
bool isStrictUtf8(std::string_view bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

std::optional<OrderedJson> parseObject(std::string_view bytes) {
  if (!isStrictUtf8(bytes)) return std::nullopt;
  // With exceptions switched off, bad syntax gives a discarded value, which the next line turns
  // into an empty result together with arrays and scalars.
  OrderedJson value = OrderedJson::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

// The result refers into the value passed in, so it must not outlive it.
const ChannelMap& requireMap(const ChannelValue* value) {
  if (value == nullptr || value->asMap() == nullptr) throwReplyForm();
  return *value->asMap();
}

const OrderedJson& requireMap(const OrderedJson* value) {
  if (value == nullptr || !value->is_object()) throwReplyForm();
  return *value;
}

std::string requireText(const ChannelMap& map, std::string_view key) {
  auto it = map.find(key);
  // An empty string counts as missing, so callers get a non-empty text or an exception.
  if (it == map.end() || it->second.asString() == nullptr || it->second.asString()->empty()) {
    throwReplyForm();
  }
  return *it->second.asString();
}

// A member holding JSON null still gives a non-null pointer, so callers test the type as well.
const OrderedJson* memberOf(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const ChannelValue* memberOf(const ChannelMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool isTrueMember(const ChannelMap& map, std::string_view key) {
  const ChannelValue* v = memberOf(map, key);
  return v != nullptr && v->asBool() != nullptr && *v->asBool();
}

// Not the opposite of isTrueMember: a missing or non-boolean member makes both return false.
bool isFalseMember(const ChannelMap& map, std::string_view key) {
  const ChannelValue* v = memberOf(map, key);
  return v != nullptr && v->asBool() != nullptr && !*v->asBool();
}

std::string requireText(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = memberOf(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    throwReplyForm();
  }
  return v->get<std::string>();
}

bool isBase64UrlNonce(const std::string& text) {
  static const TextForm kForm(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return kForm.matches(text);
}

// Lowercase only, because checkActionReply compares hashes as plain text, where "AB" and "ab"
// differ.
bool isRequestHash(const std::string& text) {
  static const TextForm kForm(QStringLiteral("[0-9a-f]{64}"));
  return kForm.matches(text);
}

std::optional<std::int64_t> jsonInteger(const OrderedJson* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because the library also counts unsigned numbers as integers. 9223372036854775808
  // is one above INT64_MAX and gives an empty result here instead of wrapping to a negative
  // number. A float such as 1.0 passes neither test.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> channelInteger(const ChannelMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asInteger();
}

// The path, method and body are taken by value so that they live in the coroutine across the
// suspension. The client is a reference and must outlive the task.
QCoro::Task<OrderedJson> scrRequest(ApiClient& api, QString method, QString path,
                                    std::optional<OrderedJson> body,
                                    std::optional<std::chrono::milliseconds> timeout) {
  if (!api.isAccessValid()) {
    throw ApiError(QStringLiteral("SCR_AUTH_REQUIRED"),
                   QStringLiteral("기기 키로 인증한 뒤 다시 시도해 주세요."));
  }
  RequestOptions options;
  options.maxBytes = kScrReplyLimit;
  // As bytes, so the members keep the order the service wrote them in.
  options.rawBytes = true;
  options.timeout = timeout;
  if (body) options.body = std::move(*body);
  const ApiReply reply =
      co_await api.request(std::move(method), std::move(path), std::move(options));
  std::optional<OrderedJson> object;
  if (const auto* raw = std::get_if<QByteArray>(&reply)) {
    object = parseObject(std::string_view(raw->constData(), static_cast<std::size_t>(raw->size())));
  } else if (const auto* json = std::get_if<Json>(&reply); json != nullptr && json->is_object()) {
    // A reply that was already parsed is written out and parsed again, so it has whatever member
    // order Json gave it. Any other reply leaves the object empty and ends in INVALID_RESPONSE.
    object = OrderedJson::parse(json->dump());
  }
  if (!object) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("보안 요청 응답을 확인하지 못했습니다."));
  }
  co_return std::move(*object);
}

QString securityActionPath(const QString& id, const QString& suffix) {
  if (!isIdentifier(id)) {
    throw ApiError(QStringLiteral("INVALID_REQUEST"),
                   QStringLiteral("승인 요청을 다시 시작해 주세요."));
  }
  // The suffix is appended as it is, so it has to bring its own slash.
  return QStringLiteral("/v1/security/actions/") + id + suffix;
}

const OrderedJson& checkActionReply(const OrderedJson& reply, const std::string& requestId,
                                    const std::string& requestHash) {
  const OrderedJson* id = memberOf(reply, "request_id");
  const OrderedJson* hash = memberOf(reply, "request_hash");
  const OrderedJson* status = memberOf(reply, "status");
  const OrderedJson* evidence = memberOf(reply, "evidence");
  // The expected hash is checked too, so that an empty or malformed one cannot match a reply
  // repeating the same text. For status and expires_ms only the type is checked; their meaning is
  // left to the caller.
  if (!isRequestHash(requestHash) || id == nullptr || !id->is_string() || *id != requestId ||
      hash == nullptr || !hash->is_string() || *hash != requestHash || status == nullptr ||
      !status->is_string() || !jsonInteger(memberOf(reply, "expires_ms")) || evidence == nullptr ||
      !evidence->is_object()) {
    throw ApiError(
        QStringLiteral("INVALID_RESPONSE"),
        QStringLiteral("원래 승인 요청과 응답이 다릅니다. 새 요청으로 다시 승인해 주세요."));
  }
  return reply;
}

OrderedJson decodeSignedAction(const ChannelBytes& bytes) {
  if (bytes.empty() || bytes.size() > kScrReceiptLimit) throw FormatError("");
  const std::optional<OrderedJson> action =
      parseObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Exactly two members, with both names found below, leaves no room for a further one.
  if (!action || action->size() != 2) throw FormatError("");
  const OrderedJson* payload = memberOf(*action, "payload_bytes");
  const OrderedJson* signature = memberOf(*action, "signature");
  if (payload == nullptr || !payload->is_string() || signature == nullptr ||
      !signature->is_string()) {
    throw FormatError("");
  }
  return *action;
}

ChannelBytes receiptJsonBytes(const OrderedJson* value) {
  const std::string text = requireMap(value).dump();
  if (text.empty() || text.size() > kScrReceiptLimit)
    throw FormatError("승인 증거 형식이 다릅니다.");
  return ChannelBytes(text.begin(), text.end());
}

// Unwraps in steps: the payload_bytes text is base64url, its bytes are a JSON object, and the
// nonce sits in that object's core member.
std::string approvalNonceOf(const OrderedJson& approval) {
  const std::string payload = requireText(approval, "payload_bytes");
  const auto decoded = decodeBase64UrlPaddingOptional(payload, kScrReceiptLimit);
  std::optional<OrderedJson> object;
  if (decoded) {
    object = parseObject(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  }
  if (!object) throw FormatError("승인 nonce 형식이 다릅니다.");
  const OrderedJson& core = requireMap(memberOf(*object, "core"));
  const std::string nonce = requireText(core, "approval_nonce");
  if (!isBase64UrlNonce(nonce)) throw FormatError("승인 nonce 형식이 다릅니다.");
  return nonce;
}

}  // namespace qela::app
