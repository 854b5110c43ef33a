/*
 * Registers this PC with the service and records the result in the preferences. Key id, credential
 * and computer name are gathered from DeviceIdentity first, then go out in one POST, whose reply
 * supplies the status and device id. The caller gets the status back only once user id, status and
 * device id are all written; otherwise it gets an ApiError.
 */
#include "qela/app/devices/device_registration.h"

#include <QLoggingCategory>

#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"

Q_DECLARE_LOGGING_CATEGORY(lcDevices)

namespace qela::app {
namespace {

ApiError keyUnavailable() {
  return ApiError(QStringLiteral("DEVICE_STORAGE_ERROR"),
                  QStringLiteral("기기 인증 키를 준비하지 못했습니다. 앱 권한과 보안 저장소를 "
                                 "확인해 주세요."));
}

ApiError registrationNotStored() {
  return ApiError(QStringLiteral("DEVICE_STORAGE_ERROR"),
                  QStringLiteral("기기 등록 정보를 저장하지 못했습니다. 다시 시도해 주세요."));
}

}  // namespace

QCoro::Task<QString> registerDevice(ApiClient& api, DeviceIdentity& identity) {
  if (api.isDeviceAuthSession()) {
    throw ApiError(QStringLiteral("SCR_PAIR_REQUIRED"),
                   QStringLiteral("강화 보안 기기 연결을 먼저 완료해 주세요."));
  }
  if (!api.isEmailVerified()) {
    throw ApiError(QStringLiteral("EMAIL_NOT_VERIFIED"),
                   QStringLiteral("이메일 인증을 완료해야 기기를 등록할 수 있습니다."));
  }
  // Taken before the first await, because api may be destroyed while this coroutine is suspended;
  // it is tested before api is used again.
  AwaitGuard guard(&api);
  // If this number differs after the identity reads, the session has changed and the credential
  // must not be sent under the new one.
  const std::uint64_t generation = api.generation();

  QString deviceKey;
  QString credential;
  try {
    deviceKey = co_await identity.deviceKeyId();
    credential = co_await identity.deviceCredential();
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("device key unavailable: ") + QString::fromUtf8(e.what());
    throw keyUnavailable();
  }
  const QString name = co_await identity.computerName();
  if (!guard) throw ObjectGone();
  if (api.generation() != generation) {
    throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::generationChanged());
  }

  RequestOptions options;
  options.body = Json{{"platform", "windows"},
                      {"name", name.toStdString()},
                      {"device_key", deviceKey.toStdString()},
                      {"credential", credential.toStdString()}};
  const Json reply = co_await api.requestJson(QStringLiteral("POST"), QStringLiteral("/v1/devices"),
                                              std::move(options));
  if (!guard) throw ObjectGone();

  platform::Preferences& prefs = api.prefs();
  // A reply without a status counts as ACTIVE, while one whose status is not a string is refused.
  std::string status = "ACTIVE";
  bool stored = false;
  if (reply.is_object()) {
    const auto userId = prefs.getString("user_id");
    const auto statusIt = reply.find("status");
    const auto idIt = reply.find("device_id");
    const bool statusOk = statusIt == reply.end() || statusIt->is_string();
    if (statusOk && statusIt != reply.end()) status = statusIt->get<std::string>();
    // The chain stops at the first failure and writes device_id last. For {"status":"PENDING"} the
    // user id and status are written, then the missing device_id leaves stored false.
    stored = userId && statusOk && prefs.set("device_user_id", *userId).ok() &&
             prefs.set("device_status", status).ok() && idIt != reply.end() && idIt->is_string() &&
             prefs.set("device_id", idIt->get<std::string>()).ok();
  }
  // Dropping device_id keeps a half-written registration, or the id of an earlier one, from
  // passing as complete.
  if (!stored) {
    (void)prefs.remove("device_id");
    throw registrationNotStored();
  }
  co_return QString::fromStdString(status);
}

}  // namespace qela::app
