// The part of ApiClient that keeps a session current: access expiry, device-key renewal with
// the host's TPM signature, and the profile, device-status and device-list refreshes.

#include <QLoggingCategory>
#include <algorithm>

#include "qela/app/services/api_client.h"
#include "qela/app/services/text_form.h"
#include "qela/app/services/await_guard.h"

Q_DECLARE_LOGGING_CATEGORY(lcFoundation)

namespace qela::app {
namespace {

constexpr std::int64_t kMaxAccessSeconds = 900;
constexpr std::int64_t kMaxRefreshSeconds = 2592000;
constexpr std::size_t kMaxChallengePayload = 65536;

const TextForm& hex64() {
  static const TextForm form(QStringLiteral("[0-9a-f]{64}"));
  return form;
}
const TextForm& token43() {
  static const TextForm form(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return form;
}
const TextForm& proof86() {
  static const TextForm form(QStringLiteral("[A-Za-z0-9_-]{86}"));
  return form;
}

const std::string* stringIn(const channels::ChannelMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.asString();
}

const std::string* stringIn(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

std::optional<std::int64_t> integerIn(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return it->get<std::int64_t>();
}

// base64url with or without padding; none on any other character or a length that leaves bits.
std::optional<QByteArray> decodeBase64Url(const std::string& text) {
  const QByteArray in = QByteArray::fromStdString(text);
  auto result = QByteArray::fromBase64Encoding(
      in, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  // Qt accepts a lone trailing character; a correct encoding never leaves a remainder of 1.
  const qsizetype unpadded = in.size() - (in.endsWith("==") ? 2 : in.endsWith('=') ? 1 : 0);
  if (unpadded % 4 == 1) return std::nullopt;
  if (result.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) !=
      in.left(unpadded)) {
    return std::nullopt;
  }
  return result.decoded;
}

[[noreturn]] void invalid(const char* message) {
  throw ApiError(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(message));
}

}  // namespace

QCoro::Task<> ApiClient::expireAccessIfDue() {
  if (!m_accessConfirmed || isAccessValid()) co_return;
  // Cleared before the wait, so a second caller meanwhile does not end the access again.
  m_accessConfirmed = false;
  callSessionReset();
  AwaitGuard guard(this);
  co_await notifyNativeLogout();
  if (!guard) throw ObjectGone();
  raiseSessionTick();
}

QCoro::Task<> ApiClient::renewDeviceSession() {
  if (!isDeviceAuthSession() || !isEmailVerified() || !m_accessToken || m_renewing) {
    throw ApiError(QStringLiteral("SCR_AUTH_REQUIRED"),
                   QStringLiteral("이메일 인증과 기기 연결을 완료한 뒤 다시 시도해 주세요."));
  }
  m_renewing = true;
  AwaitGuard guard(this);
  struct RenewingReset {
    ApiClient* client;
    AwaitGuard& guard;
    ~RenewingReset() {
      if (guard) client->m_renewing = false;
    }
  } renewingReset{this, guard};

  const std::uint64_t generation = m_generation;
  const std::optional<QString> userId = prefString("user_id");
  const std::function<void()> check = checkSessionUnchanged();
  bool replyArrived = false;
  std::exception_ptr failure;
  try {
    // 1. The host's binding must be this account's and this device's.
    channels::ChannelMap binding = co_await m_host.invokeScrPair("bindingStatus", std::nullopt);
    if (!guard) throw ObjectGone();
    check();
    const auto bound = binding.find("bound");
    const std::string* hostUser = stringIn(binding, "userId");
    const std::string* accountRef = stringIn(binding, "accountRef");
    const std::string* deviceId = stringIn(binding, "deviceId");
    const auto knownRef = currentAccountRef();
    if (bound == binding.end() || bound->second.asBool() == nullptr || !*bound->second.asBool() ||
        hostUser == nullptr || !userId || QString::fromStdString(*hostUser) != *userId ||
        accountRef == nullptr || !hex64().matches(*accountRef) || deviceId == nullptr ||
        !isIdentifier(QString::fromStdString(*deviceId)) ||
        (knownRef && QString::fromStdString(*accountRef) != *knownRef) ||
        (m_credentials && m_credentials->deviceId != *deviceId)) {
      throw ApiError(QStringLiteral("SCR_CHECKPOINT_REQUIRED"),
                     QStringLiteral("독립 보안 확인으로 이 기기의 연결을 다시 확인해 주세요."));
    }
    const std::string hostAccountRef = *accountRef;
    const std::string hostDeviceId = *deviceId;

    // 2.
    std::optional<std::string> refreshToken;
    if (m_credentials) {
      refreshToken = m_credentials->refreshToken;
      if (m_clock.nowUnixMs() >= m_credentials->refreshExpiresMs) {
        co_await clearLocalSession();
        if (!guard) throw ObjectGone();
        throw ApiError(QStringLiteral("REFRESH_INVALID"),
                       QStringLiteral("로그인이 만료되었습니다. 다시 로그인해 주세요."));
      }
    }

    // 3.
    Json challengeBody = {{"purpose", refreshToken ? "REFRESH" : "EXCHANGE"},
                          {"device_id", hostDeviceId}};
    if (refreshToken) challengeBody["refresh_token"] = *refreshToken;
    RequestOptions challengeOptions;
    challengeOptions.body = std::move(challengeBody);
    Json challenge = co_await requestJson(
        QStringLiteral("POST"), QStringLiteral("/v1/auth/challenge"), std::move(challengeOptions));
    if (!guard) throw ObjectGone();
    check();
    const std::string* payloadText =
        challenge.is_object() ? stringIn(challenge, "payload_bytes") : nullptr;
    const std::string* challengeId =
        challenge.is_object() ? stringIn(challenge, "challenge_id") : nullptr;
    const std::string* proofFormat =
        challenge.is_object() ? stringIn(challenge, "proof_format") : nullptr;
    if (payloadText == nullptr || challengeId == nullptr || proofFormat == nullptr ||
        *proofFormat != "P1363_LOW_S") {
      invalid("기기 인증 요청을 확인하지 못했습니다. 다시 시도해 주세요.");
    }
    const auto payload = decodeBase64Url(*payloadText);
    if (!payload || payload->isEmpty() ||
        static_cast<std::size_t>(payload->size()) > kMaxChallengePayload) {
      invalid("기기 인증 응답을 확인하지 못했습니다. 다시 시도해 주세요.");
    }
    const std::string serviceChallengeId = *challengeId;

    // 4. The host signs for the refresh token, or for the bootstrap token on a first exchange.
    const std::string& credential = refreshToken ? *refreshToken : *m_accessToken;
    channels::ChannelMap signArgs{
        {"payloadBytes", channels::ChannelBytes(payload->begin(), payload->end())},
        {"credential", channels::ChannelBytes(credential.begin(), credential.end())}};
    channels::ChannelMap signature =
        co_await m_host.invokeScrPair("signAuthChallenge", std::move(signArgs));
    if (!guard) throw ObjectGone();
    check();
    const std::string* signedId = stringIn(signature, "challengeId");
    const std::string* proof = stringIn(signature, "proof");
    if (signedId == nullptr || *signedId != serviceChallengeId || proof == nullptr ||
        !proof86().matches(*proof)) {
      invalid("기기 인증 서명을 확인하지 못했습니다. 다시 시도해 주세요.");
    }

    // 5.
    const std::int64_t sentAt = m_clock.nowUnixMs();
    Json renewBody = {{"device_id", hostDeviceId}, {"challenge_id", *signedId}, {"proof", *proof}};
    if (refreshToken) renewBody["refresh_token"] = *refreshToken;
    RequestOptions renewOptions;
    renewOptions.body = std::move(renewBody);
    const QString renewPath =
        refreshToken ? QStringLiteral("/v1/auth/refresh") : QStringLiteral("/v1/auth/exchange");
    Json renewed = co_await requestJson(QStringLiteral("POST"), renewPath, std::move(renewOptions));
    replyArrived = true;
    if (!guard) throw ObjectGone();
    check();

    // 6.
    const std::string* tokenType = renewed.is_object() ? stringIn(renewed, "token_type") : nullptr;
    const std::string* access = renewed.is_object() ? stringIn(renewed, "access_token") : nullptr;
    const std::string* refresh = renewed.is_object() ? stringIn(renewed, "refresh_token") : nullptr;
    const auto expiresIn = renewed.is_object() ? integerIn(renewed, "expires_in") : std::nullopt;
    const auto refreshExpiresIn =
        renewed.is_object() ? integerIn(renewed, "refresh_expires_in") : std::nullopt;
    if (tokenType == nullptr || *tokenType != "Bearer" || access == nullptr ||
        !token43().matches(*access) || refresh == nullptr || !token43().matches(*refresh) ||
        !expiresIn || *expiresIn < 1 || *expiresIn > kMaxAccessSeconds || !refreshExpiresIn ||
        *refreshExpiresIn < *expiresIn || *refreshExpiresIn > kMaxRefreshSeconds) {
      invalid("로그인 갱신 결과를 확인하지 못했습니다. 다시 로그인해 주세요.");
    }

    // 7.
    Credentials record{userId->toStdString(),
                       hostAccountRef,
                       hostDeviceId,
                       *access,
                       *refresh,
                       sentAt + *expiresIn * 1000,
                       sentAt + *refreshExpiresIn * 1000};
    auto stored =
        runSerialized<void>([this, record, check]() { return storeRenewal(record, check); });
    co_await std::move(stored);
    if (!guard) throw ObjectGone();
    // 8.
    raiseSessionTick();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // A renewal that failed after the service issued new tokens leaves nothing half-stored: the
  // old session is ended locally, unless another session has already replaced it.
  if (replyArrived && guard && m_generation == generation) {
    try {
      co_await clearLocalSession();
    } catch (const std::exception& e) {
      qCWarning(lcFoundation) << "renewal: local sign-out failed:" << e.what();
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (const StorageError&) {
    throw ApiError(QStringLiteral("AUTH_STORAGE_ERROR"),
                   QStringLiteral("기기 로그인 정보를 저장하지 못했습니다. 다시 로그인해 주세요."));
  }
}

QCoro::Task<> ApiClient::storeRenewal(Credentials record, std::function<void()> check) {
  check();
  setPref("signed_out", true);
  writeSecret("scr_credentials", record.toJson().dump());
  deleteSecret("token");
  check();
  setPref("token_kind", std::string("access"));
  setPref("account_ref", record.accountRef);
  setPref("device_user_id", record.userId);
  setPref("device_id", record.deviceId);
  setPref("device_status", std::string("ACTIVE"));
  check();
  setPref("signed_out", false);
  check();
  m_accessToken = record.accessToken;
  m_credentials = std::move(record);
  m_accessConfirmed = true;
  ++m_generation;
  co_return;
}

QCoro::Task<> ApiClient::refreshProfile() {
  AwaitGuard guard(this);
  Json me = co_await requestJson(QStringLiteral("GET"), QStringLiteral("/v1/me"));
  if (!guard) throw ObjectGone();
  const std::string* userId = me.is_object() ? stringIn(me, "user_id") : nullptr;
  const std::string* email = me.is_object() ? stringIn(me, "email") : nullptr;
  const auto verified = me.is_object() ? me.find("email_verified") : me.end();
  if (userId == nullptr || email == nullptr || verified == me.end() || !verified->is_boolean()) {
    invalid("계정 상태를 확인하지 못했습니다. 다시 시도해 주세요.");
  }
  const std::string newUser = *userId;
  if (m_prefs.getString("user_id") != newUser) {
    m_accessConfirmed = false;
    co_await notifyNativeLogout();
    if (!guard) throw ObjectGone();
    clearDeviceRegistration();
    removePref("paths");
    removePref("vault_salt");
    removePref("vault_check");
    callSessionReset();
  }
  const bool emailVerified = verified->get<bool>();
  setPref("user_id", newUser);
  setPref("email", *email);
  setPref("email_verified", emailVerified);
  const std::string* recovery = stringIn(me, "device_recovery");
  setPref("admin_recovery", recovery != nullptr && *recovery == "ADMIN");
  const std::string* org = stringIn(me, "org_name");
  if (org != nullptr && !org->empty()) {
    setPref("org_name", *org);
  } else {
    removePref("org_name");
  }
  storeSecurityState(me);
  if (!emailVerified) clearDeviceRegistration();
}

QCoro::Task<> ApiClient::refreshAccount() {
  if (!m_accessToken) co_return;
  if (m_credentials && m_clock.nowUnixMs() >= m_credentials->accessExpiresMs) co_return;
  AwaitGuard guard(this);
  co_await refreshProfile();
  if (!guard) throw ObjectGone();
  if (!isDeviceAuthSession() && isEmailVerified() && currentDeviceId()) {
    co_await refreshDeviceStatus();
  }
}

QCoro::Task<QString> ApiClient::refreshDeviceStatus() {
  const auto deviceId = currentDeviceId();
  // The id goes into the URL path; a stored id of another form is one the service cannot know.
  if (!deviceId || !isIdentifier(*deviceId)) {
    clearDeviceRegistration();
    co_return QStringLiteral("REJECTED");
  }
  AwaitGuard guard(this);
  Json reply;
  bool notFound = false;
  try {
    reply = co_await requestJson(QStringLiteral("GET"), QStringLiteral("/v1/devices/") + *deviceId);
  } catch (const ApiError& e) {
    if (e.code() != QLatin1String("DEVICE_NOT_FOUND")) throw;
    notFound = true;
  }
  if (!guard) throw ObjectGone();
  if (notFound) {
    clearDeviceRegistration();
    co_return QStringLiteral("REJECTED");
  }
  const std::string* status = reply.is_object() ? stringIn(reply, "status") : nullptr;
  if (status == nullptr) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  if (*status == "REVOKED") {
    clearDeviceRegistration();
    co_return QStringLiteral("REVOKED");
  }
  setPref("device_status", *status);
  co_return QString::fromStdString(*status);
}

QCoro::Task<Json> ApiClient::fetchDevices() {
  AwaitGuard guard(this);
  Json devices = co_await requestJson(QStringLiteral("GET"), QStringLiteral("/v1/devices"));
  if (!guard) throw ObjectGone();
  if (!devices.is_array() ||
      !std::all_of(devices.begin(), devices.end(), [](const Json& d) { return d.is_object(); })) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  QStringList entries;
  for (const Json& d : devices) {
    auto member = [&](const char* key) { return d.contains(key) ? d.at(key) : Json(nullptr); };
    // A name may hold an unpaired surrogate, which no UTF-8 text can: it counts as U+FFFD.
    entries.push_back(QString::fromStdString(
        Json::array({member("device_id"), member("name"), member("status")})
            .dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  // QString orders by UTF-16 code units, the order the fingerprint is defined in.
  entries.sort(Qt::CaseSensitive);
  Json sorted = Json::array();
  for (const QString& e : entries) sorted.push_back(e.toStdString());
  const std::string fingerprint = sorted.dump();
  if (m_deviceListFingerprint && *m_deviceListFingerprint != fingerprint) {
    ++m_devicesTick;
    Q_EMIT devicesTickChanged(m_devicesTick);
  }
  m_deviceListFingerprint = fingerprint;
  co_return devices;
}

}  // namespace qela::app
