#include "qela/app/services/api_client.h"

#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>
#include <memory>
#include <stdexcept>

#include "qela/app/services/await_guard.h"
#include "qela/app/services/json_reader.h"
#include "qela/app/services/service_config.h"
#include "qela/app/services/service_numbers.h"
#include "qela/app/services/text_form.h"
#include "reply_reader.h"

Q_LOGGING_CATEGORY(lcFoundation, "qela.app.foundation", QtWarningMsg)

namespace qela::app {
namespace {

// An error body of a raw request is read only far enough to find its code.
constexpr qsizetype kRawErrorBodyLimit = 65536;
// Bearer tokens are sent in a header: only visible ASCII, so no header can be forged.
constexpr qsizetype kMaxTokenLength = 8192;

// A jar that keeps nothing: the service authenticates by bearer token alone.
class NoCookieJar final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

bool isHeaderSafeToken(const std::string& token) {
  if (token.empty() || token.size() > static_cast<std::size_t>(kMaxTokenLength)) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

[[noreturn]] void throwInvalidToken() {
  throw ApiError(QStringLiteral("INVALID_TOKEN"),
                 QStringLiteral("로그인 정보가 올바르지 않습니다. 다시 로그인해 주세요."));
}

// Every service path lies under /v1/; a dot segment or an empty one would let an identifier
// that slipped through its caller's check move the request elsewhere on the service.
bool isServicePath(const QString& path) {
  if (!path.startsWith(QLatin1String("/v1/"))) return false;
  const QStringList segments = path.mid(1).split(QLatin1Char('/'));
  for (qsizetype i = 0; i < segments.size(); ++i) {
    const QString& s = segments[i];
    if (s == QLatin1String(".") || s == QLatin1String("..")) return false;
    if (s.isEmpty() && i + 1 != segments.size()) return false;
  }
  return true;
}

QString statusSuffix(int status) { return QStringLiteral(" (%1)").arg(status); }

// Every key and value percent-encoded except the unreserved characters of RFC 3986, 2.3: a "+"
// left as it is reads as a space to most services, and "&", "=" or "#" would cut the value.
QString encodeQuery(const std::map<QString, QString>& items) {
  QByteArray query;
  for (const auto& [key, value] : items) {
    if (!query.isEmpty()) query.append('&');
    query.append(QUrl::toPercentEncoding(key));
    query.append('=');
    query.append(QUrl::toPercentEncoding(value));
  }
  return QString::fromLatin1(query);
}

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

Json Credentials::toJson() const {
  return Json{{"user_id", userId},
              {"account_ref", accountRef},
              {"device_id", deviceId},
              {"access_token", accessToken},
              {"refresh_token", refreshToken},
              {"access_expires_ms", accessExpiresMs},
              {"refresh_expires_ms", refreshExpiresMs}};
}

std::optional<QUrl> tryParseUri(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

bool isIdentifier(const QString& text) {
  static const TextForm kForm(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
  return kForm.matches(text);
}

QByteArray jsonBodyBytes(const Json& value) { return QByteArray::fromStdString(value.dump()); }
QByteArray jsonBodyBytes(const OrderedJson& value) {
  return QByteArray::fromStdString(value.dump());
}

ApiClientConfig defaultApiClientConfig() {
  ApiClientConfig config;
  config.baseUrl = QString::fromUtf8(kServiceBaseUrl);
  return config;
}

ApiClient::ApiClient(ApiClientConfig config, platform::Preferences& prefs,
                     platform::ProtectedStore& protectedStore, HostChannel& host,
                     const WallClock& clock, QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_prefs(prefs),
      m_protectedStore(protectedStore),
      m_host(host),
      m_clock(clock),
      m_pqKeyStore(protectedStore),
      m_http(new QNetworkAccessManager(this)) {
  m_http->setCookieJar(new NoCookieJar(m_http));
  m_http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  m_http->setAutoDeleteReplies(false);
}

ApiClient::~ApiClient() {
  // Replies go while their network manager still exists, and their waiters end with ObjectGone
  // while every member is still there for whatever those waiters touch on their way out.
  m_closing = true;
  const QList<ReplyReader*> readers = findChildren<ReplyReader*>(Qt::FindDirectChildrenOnly);
  QList<QPointer<ReplyReader>> open(readers.begin(), readers.end());
  for (const QPointer<ReplyReader>& reader : open) {
    if (reader) reader->abandon();
  }
  for (const QPointer<ReplyReader>& reader : open) delete reader.data();
}

QCoro::Task<Json> ApiClient::requestJson(QString method, QString path, RequestOptions options) {
  ApiReply reply = co_await request(std::move(method), std::move(path), std::move(options));
  if (auto* json = std::get_if<Json>(&reply)) co_return std::move(*json);
  // Only a raw request yields bytes, and a JSON caller never makes one.
  throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
}

QCoro::Task<ApiReply> ApiClient::request(QString method, QString path, RequestOptions options) {
  // 1. An expired device-key access is never used; renewal is the caller's business.
  if (m_credentials && m_clock.nowUnixMs() >= m_credentials->accessExpiresMs &&
      path != QLatin1String("/v1/auth/challenge") && path != QLatin1String("/v1/auth/refresh") &&
      path != QLatin1String("/v1/auth/logout")) {
    AwaitGuard guard(this);
    co_await expireAccessIfDue();
    if (!guard) throw ObjectGone();
    throw ApiError(QStringLiteral("ACCESS_RENEWAL_REQUIRED"),
                   QStringLiteral("기기 키로 로그인을 갱신해 주세요."));
  }
  co_return co_await send(std::move(method), std::move(path), std::move(options));
}

QCoro::Task<ApiReply> ApiClient::send(QString method, QString path, RequestOptions options) {
  if (method != QLatin1String("GET") && method != QLatin1String("POST") &&
      method != QLatin1String("PUT") && method != QLatin1String("PATCH") &&
      method != QLatin1String("DELETE")) {
    throw std::invalid_argument("unsupported HTTP method");
  }
  if (options.rawBytes && !options.maxBytes) {
    throw std::invalid_argument("a raw request needs maxBytes");
  }

  // 2. Everything after the wait is judged against the session as it is now.
  const std::optional<std::string> token = m_accessToken;
  const std::optional<QString> userId = prefString("user_id");
  const std::uint64_t generation = m_generation;

  // 3. Only https, and only a plain address: no user information, query or fragment.
  const std::optional<QUrl> parsed = tryParseUri(m_config.baseUrl + path);
  const QString scheme = parsed ? parsed->scheme() : QString();
  if (!parsed || !isServicePath(path) ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      parsed->host().isEmpty() || !parsed->userInfo().isEmpty() || parsed->hasQuery() ||
      parsed->hasFragment()) {
    throw ApiError(QStringLiteral("INVALID_URL"),
                   QStringLiteral("서버 주소는 https://주소 형식으로 적어 주세요."));
  }
  if (scheme != QLatin1String("https")) {
    throw ApiError(QStringLiteral("INSECURE_URL"),
                   QStringLiteral("보안 연결(https)만 허용됩니다."));
  }
  QUrl url = *parsed;
  // 4.
  if (!options.query.empty()) url.setQuery(encodeQuery(options.query), QUrl::StrictMode);

  // 5.
  QNetworkRequest req(url);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (!m_config.caCertificates.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(m_config.caCertificates);
    req.setSslConfiguration(ssl);
  }
  const bool bytesBody = std::holds_alternative<QByteArray>(options.body);
  req.setRawHeader("Content-Type", bytesBody ? "application/octet-stream" : "application/json");
  if (token) {
    if (!isHeaderSafeToken(*token)) throwInvalidToken();
    req.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*token));
  }
  QByteArray body;
  if (bytesBody) {
    body = std::get<QByteArray>(options.body);
  } else if (auto* json = std::get_if<Json>(&options.body)) {
    body = jsonBodyBytes(*json);
  } else if (auto* ordered = std::get_if<OrderedJson>(&options.body)) {
    body = jsonBodyBytes(*ordered);
  }

  // 6, 7. Our own deadlines and caps; a reply over its cap fails as soon as it is over.
  const std::size_t maxBytes = options.maxBytes.value_or(m_config.defaultMaxBody);
  const bool raw = options.rawBytes;
  auto limitFor = [raw, maxBytes](int status) {
    return raw && status != 200 ? kRawErrorBodyLimit : static_cast<qsizetype>(maxBytes);
  };
  if (m_closing) throw ObjectGone();
  QNetworkReply* reply = m_http->sendCustomRequest(req, method.toLatin1(), body);
  // The client owns the reader; this wait only watches it, and lets it go once it has answered.
  struct Release {
    QPointer<ReplyReader> reader;
    ~Release() {
      if (reader) reader->deleteLater();
    }
  } held{new ReplyReader(reply, options.timeout.value_or(m_config.headerTimeout),
                         m_config.bodyTimeout, limitFor, this)};
  AwaitGuard guard(this);
  co_await held.reader->wait();
  if (!guard || !held.reader) throw ObjectGone();
  const HttpOutcome outcome = held.reader->outcome();

  // 8.
  std::optional<QString> text;
  switch (outcome.kind) {
    case HttpOutcome::Kind::timeout:
      throw ApiError(QStringLiteral("TIMEOUT"), msg::noReply());
    case HttpOutcome::Kind::transport:
      throw ApiError(QStringLiteral("NETWORK_ERROR"), msg::cannotConnect());
    case HttpOutcome::Kind::tooLarge:
      throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
    case HttpOutcome::Kind::abandoned:
      throw ObjectGone();
    case HttpOutcome::Kind::complete:
      break;
  }
  const bool rawSuccess = raw && outcome.status == 200;
  if (!rawSuccess) {
    text = decodeStrictUtf8(outcome.body);
    if (!text) throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }

  // 9. A reply for a session that has since ended is never delivered, whatever it says.
  if (m_accessToken != token || prefString("user_id") != userId || m_generation != generation) {
    throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::sessionChangedReply());
  }

  // 10.
  if (rawSuccess) co_return outcome.body;

  // 11.
  const int status = outcome.status;
  Json decoded = Json::object();
  if (!text->isEmpty()) {
    std::optional<Json> read = readJsonText(text->toStdString());
    if (!read) {
      const QString message =
          QStringLiteral("서버 응답을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요.") +
          statusSuffix(status);
      throw ApiError(
          status < 500 ? QStringLiteral("INVALID_RESPONSE") : QStringLiteral("SERVER_ERROR"),
          message);
    }
    decoded = std::move(*read);
  }

  // 12.
  if (status >= 200 && status <= 299) co_return decoded;

  // 13.
  QString code = QStringLiteral("ERROR");
  std::optional<QString> message;
  std::optional<qint64> retryAfter;
  if (decoded.is_object()) {
    if (auto it = decoded.find("code"); it != decoded.end() && it->is_string()) {
      code = QString::fromStdString(it->get<std::string>());
    }
    if (auto it = decoded.find("message"); it != decoded.end() && it->is_string()) {
      message = QString::fromStdString(it->get<std::string>());
    }
    if (auto it = decoded.find("retry_after"); it != decoded.end()) {
      retryAfter = wholeNumberWithin(*it, 0, kMaxServiceWaitSeconds);
    }
  }
  co_await handleErrorReply(status, code, message);
  if (!guard) throw ObjectGone();

  // 16.
  if (status >= 500 && code != QLatin1String("MAIL_NOT_CONFIGURED") &&
      code != QLatin1String("MAIL_SEND_FAILED") &&
      code != QLatin1String("APP_ATTEST_NOT_CONFIGURED")) {
    throw ApiError(QStringLiteral("SERVER_ERROR"),
                   QStringLiteral("서버에 문제가 있습니다. 잠시 후 다시 시도해 주세요.") +
                       statusSuffix(status));
  }
  // 17.
  throw ApiError(
      code,
      message.value_or(QStringLiteral("요청을 처리하지 못했습니다. 서버 주소를 확인해 주세요.") +
                       statusSuffix(status)),
      retryAfter);
}

QCoro::Task<> ApiClient::handleErrorReply(int status, const QString& code,
                                          const std::optional<QString>& message) {
  // 14. Replies that end the session end it here, before the caller sees the error.
  const bool endsSession =
      (status == 401 && code == QLatin1String("UNAUTHORIZED")) ||
      code == QLatin1String("ACCOUNT_DISABLED") || code == QLatin1String("AUTH_STATE_CHANGED") ||
      code == QLatin1String("REFRESH_INVALID") || code == QLatin1String("REFRESH_REUSED") ||
      code == QLatin1String("SECURITY_LOCKED");
  if (endsSession) {
    if (code == QLatin1String("ACCOUNT_DISABLED")) {
      m_signOutReason =
          message.value_or(QStringLiteral("계정 사용이 중지되었습니다. 관리자에게 문의해 주세요."));
    } else if (isDevicePending()) {
      m_signOutReason =
          QStringLiteral("기기 등록이 거절되었거나 로그인이 만료되었습니다. 다시 로그인해 주세요.");
    } else {
      m_signOutReason =
          QStringLiteral("기기 등록이 해제되었거나 로그인이 만료되었습니다. 다시 로그인해 주세요.");
    }
    AwaitGuard guard(this);
    co_await clearLocalSession();
    if (!guard) throw ObjectGone();
  }
  // 15.
  if (code == QLatin1String("EMAIL_NOT_VERIFIED")) {
    setPref("email_verified", false);
    clearDeviceRegistration();
    raiseSessionTick();
  }
}

std::function<void()> ApiClient::checkGenerationUnchanged() const {
  const std::uint64_t generation = m_generation;
  return [this, generation] {
    if (m_generation != generation) {
      throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::generationChanged());
    }
  };
}

std::function<void()> ApiClient::checkSessionUnchanged() const {
  const std::uint64_t generation = m_generation;
  const std::optional<QString> userId = prefString("user_id");
  const QString base = m_config.baseUrl;
  const std::optional<std::string> token = m_accessToken;
  return [this, generation, userId, base, token] {
    if (m_generation != generation || prefString("user_id") != userId || m_config.baseUrl != base ||
        m_accessToken != token) {
      throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::sessionChanged());
    }
  };
}

}  // namespace qela::app
