/*
 * Makes the requests of file sharing and generates the codes that protect a shared key. Each
 * request checks the form of the id it puts in its path before sending, and the two that return
 * JSON also check the reply's outer shape, so a caller still has to check the fields inside. The
 * code generator takes its random source as a parameter, which lets a test feed it chosen bytes,
 * while the overload without one draws from the secure source.
 */
#include "qela/app/share/share_service.h"

#include <array>

#include "qela/app/crypto/sealed_string.h"
#include "qela/secret_bytes.h"

namespace qela::app {
namespace {

// The array's size counts the terminating NUL, 57 bytes for 56 characters, hence the subtraction.
constexpr std::size_t kAlphabetSize = sizeof(kShareCodeAlphabet) - 1;
static_assert(kAlphabetSize == 56);
// The largest multiple of the alphabet's size that a byte can reach: bytes from it on are
// drawn again, so every character keeps the same chance.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabetSize;

ApiError invalidResponse() {
  return ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
}

// An id goes into a request path only with the form of one of the service's identifiers.
QString identifierSegment(const QString& id) {
  if (!isIdentifier(id)) {
    throw ApiError(QStringLiteral("INVALID_REQUEST"),
                   QStringLiteral("요청을 처리하지 못했습니다. 다시 시도해 주세요."));
  }
  return id;
}

}  // namespace

// Refuses only on an explicit boolean false. A reply without "share", or with another type there,
// passes, so a server that doesn't report the capability isn't blocked here.
QCoro::Task<> requireSharingEnabled(ApiClient& api, bool requireShare) {
  if (!requireShare) co_return;
  const Json reply =
      co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/capabilities"));
  if (reply.is_object()) {
    const auto share = reply.find("share");
    if (share != reply.end() && share->is_boolean() && !share->get<bool>()) {
      throw ApiError(QStringLiteral("FEATURE_DISABLED"),
                     QStringLiteral("서버에서 파일 공유가 꺼져 있습니다. 관리자에게 서버 "
                                    "업데이트와 공유 설정을 요청해 주세요."));
    }
  }
}

// The id is taken by value, so the coroutine keeps its own copy across the wait; the client is a
// reference and must outlive the task. An empty array is a valid answer: no shares yet.
QCoro::Task<Json> listShareGrants(ApiClient& api, QString fileId) {
  const QString path =
      QStringLiteral("/v1/files/") + identifierSegment(fileId) + QStringLiteral("/shares");
  Json reply = co_await api.requestJson(QStringLiteral("GET"), path);
  if (!reply.is_array()) throw invalidResponse();
  for (const Json& grant : reply) {
    if (!grant.is_object()) throw invalidResponse();
  }
  co_return reply;
}

QCoro::Task<> revokeShare(ApiClient& api, QString shareId) {
  const QString path = QStringLiteral("/v1/shares/") + identifierSegment(shareId);
  (void)co_await api.request(QStringLiteral("DELETE"), path);
}

QCoro::Task<Json> postShareKey(ApiClient& api, QString sessionId, std::string wrappedKey) {
  const QString path =
      QStringLiteral("/v1/sessions/") + identifierSegment(sessionId) + QStringLiteral("/share");
  const std::optional<QString> deviceId = api.currentDeviceId();
  RequestOptions options;
  // Without a device id the field is sent as an explicit null, not left out. Both arms are wrapped
  // in Json because the conditional needs one common type.
  options.body = Json{{"terminal_id", deviceId ? Json(deviceId->toStdString()) : Json(nullptr)},
                      {"wrapped_dek", std::move(wrappedKey)}};
  Json reply = co_await api.requestJson(QStringLiteral("POST"), path, options);
  if (!reply.is_object()) throw invalidResponse();
  co_return reply;
}

QString generateShareCode(const std::function<void(std::span<std::uint8_t>)>& randomBytes) {
  QString code;
  code.reserve(kShareCodeLength);
  std::array<std::uint8_t, 32> pool{};
  while (code.size() < kShareCodeLength) {
    randomBytes(pool);
    for (const std::uint8_t byte : pool) {
      // With 224 as the limit, each character is reached by exactly four bytes: index 0 by 0, 56,
      // 112 and 168. A byte such as 230 is dropped, and the outer loop refills the pool if too few
      // remain.
      if (byte >= kAcceptBelow) continue;
      code.append(QLatin1Char(kShareCodeAlphabet[byte % kAlphabetSize]));
      if (code.size() == kShareCodeLength) break;
    }
  }
  // The pool still holds the bytes the code was made from, from which it could be worked out
  // again.
  secureWipe(pool.data(), pool.size());
  return code;
}

QString generateShareCode() {
  return generateShareCode([](std::span<std::uint8_t> out) {
    const SecretBytes bytes = secureRandomBytes(out.size());
    std::copy(bytes.span().begin(), bytes.span().end(), out.begin());
  });
}

QString shareStatusLabel(const QString& status) {
  if (status == QLatin1String("ACTIVE")) return QStringLiteral("유효");
  if (status == QLatin1String("REVOKED")) return QStringLiteral("취소됨");
  if (status == QLatin1String("EXPIRED")) return QStringLiteral("만료");
  if (status == QLatin1String("EXHAUSTED")) return QStringLiteral("횟수 소진");
  // A status not known here is shown as the server sent it.
  return status;
}

}  // namespace qela::app
