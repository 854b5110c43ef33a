/*
 * Sends JSON requests to the witness, an HTTPS service with its own base URL, and returns the
 * reply bytes without reading them. requestSecurityCheckpoint checks the account and the nonce and
 * builds the body; postToWitness checks the base URL, posts through the ApiClient's HTTP client
 * and sorts the outcome. Failures found here become an ApiError with a code and a text for the
 * user, while ObjectGone means this client went away during the wait. The session generation is
 * read before the post and compared after it, so a reply that outlives its session is dropped.
 */
#include "qela/app/ceremony/witness_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <utility>

#include "qela/app/ceremony/witness_config.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/services/text_form.h"

namespace qela::app {
namespace {

[[noreturn]] void throwWitnessTimeout() {
  throw ApiError(QStringLiteral("TIMEOUT"),
                 QStringLiteral("보안 확인 시간이 지났습니다. 다시 시도해 주세요."));
}
[[noreturn]] void throwWitnessNetwork() {
  throw ApiError(QStringLiteral("NETWORK"),
                 QStringLiteral("보안 검증자에 연결하지 못했습니다. 연결을 확인해 주세요."));
}
[[noreturn]] void throwWitnessInvalid() {
  throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                 QStringLiteral("보안 검증 응답을 확인하지 못했습니다. 다시 시도해 주세요."));
}

// Everything after the host: only the characters a path may hold as it stands, so a base path
// cannot smuggle in a query or a fragment.
QString joinedPath(const QUrl& base, const QString& path) {
  // A base path of "/witness/" loses its slash here, so adding "/v1/checkpoints" gives
  // "/witness/v1/checkpoints" and not a double slash. Staying fully encoded keeps existing percent
  // escapes intact for the strict setPath that follows.
  QString prefix = base.path(QUrl::FullyEncoded);
  while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
  return prefix + path;
}

}  // namespace

WitnessSettings defaultWitnessSettings() {
  WitnessSettings settings;
  settings.baseUrl = QString::fromUtf8(kWitnessBaseUrl);
  return settings;
}

WitnessClient::WitnessClient(ApiClient& api, WitnessSettings settings, QObject* parent)
    : QObject(parent), m_api(api), m_settings(std::move(settings)) {}

QUrl WitnessClient::witnessBaseUrl() const {
  const std::optional<QUrl> url =
      m_settings.baseUrl.isEmpty() ? std::nullopt : tryParseUri(m_settings.baseUrl);
  // An empty setting and one that does not parse share this exit with a wrong scheme, so callers
  // see a single code for every unusable address.
  if (!url || url->scheme() != QLatin1String("https") || url->host().isEmpty() ||
      !url->userInfo().isEmpty() || url->hasQuery() || url->hasFragment()) {
    throw ApiError(QStringLiteral("SCR_WITNESS_NOT_CONFIGURED"),
                   QStringLiteral("독립 보안 검증자 연결 설정이 필요합니다."));
  }
  return *url;
}

QCoro::Task<QByteArray> WitnessClient::postToWitness(QString path, OrderedJson object) {
  // 1.
  const std::uint64_t generation = m_api.generation();
  const QUrl base = witnessBaseUrl();
  // 2. A base URL with a path prefix keeps it.
  QUrl target = base;
  // Strict parsing leaves the URL invalid if the path holds a forbidden character, instead of
  // quietly repairing it.
  target.setPath(joinedPath(base, path), QUrl::StrictMode);
  if (!target.isValid()) throwWitnessInvalid();

  // 3. No Authorization header, no cookies, no cache, no redirect.
  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The configured certificates replace the default authorities for this request rather than
  // adding to them; starting from the default configuration keeps the other TLS settings.
  if (!m_settings.caCertificates.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(m_settings.caCertificates);
    request.setSslConfiguration(ssl);
  }
  request.setRawHeader("Content-Type", "application/json");
  QNetworkReply* reply = m_api.httpClient().post(request, jsonBodyBytes(object));

  // 4, 7.
  AwaitGuard guard(this);
  QByteArray body;
  int status = 0;
  try {
    body = co_await m_api.readBodyBytes(reply, kWitnessReplyLimit, m_settings.responseTimeout);
    // The reader lets the reply go only on a later turn of the event loop.
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  } catch (const ApiError& e) {
    // Reader failures get witness texts, and NETWORK_ERROR also changes its code to NETWORK. Any
    // other code passes through unchanged.
    if (e.code() == QLatin1String("TIMEOUT")) throwWitnessTimeout();
    if (e.code() == QLatin1String("NETWORK_ERROR")) throwWitnessNetwork();
    if (e.code() == QLatin1String("INVALID_RESPONSE")) throwWitnessInvalid();
    throw;
  }
  // Must come before the next read of m_api, which would go through a destroyed object.
  if (!guard) throw ObjectGone();
  // 5.
  if (m_api.generation() != generation) {
    // Decided before the status, so a 503 that arrives after the session moved on still reports
    // SESSION_CHANGED.
    throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::generationChanged());
  }
  // 6.
  if (status != 200 || body.isEmpty()) {
    // Redirects are not followed, so a 302 ends here too, as does a 200 without a body.
    throw ApiError(
        QStringLiteral("SCR_WITNESS_UNAVAILABLE"),
        QStringLiteral("독립 보안 확인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
  }
  co_return body;
}

QCoro::Task<QByteArray> WitnessClient::requestSecurityCheckpoint(QString nonce) {
  static const TextForm kNonce(QStringLiteral("[A-Za-z0-9_-]{43}"));
  const std::optional<QString> accountRef = m_api.currentAccountRef();
  if (!accountRef || accountRef->isEmpty() || !kNonce.matches(nonce)) {
    throw ApiError(QStringLiteral("SCR_PAIR_REQUIRED"),
                   QStringLiteral("기기 연결과 보안 요청을 다시 확인해 주세요."));
  }
  // Keys are written in insertion order, so the body bytes are the same for the same account and
  // nonce.
  OrderedJson request = OrderedJson::object();
  request["version"] = 1;
  request["account_ref"] = accountRef->toStdString();
  request["nonce"] = nonce.toStdString();
  co_return co_await postToWitness(QStringLiteral("/v1/checkpoints"), std::move(request));
}

}  // namespace qela::app
