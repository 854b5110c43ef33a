#pragma once
// The service layer's kinds of the app's one error model (qela/app/errors/app_error.h): an
// ApiError is a failure of a service call or a session operation, with the service's code (or
// the client's own) and the fixed Korean message that screens show as it stands.

#include <QString>
#include <optional>

#include "qela/app/errors/app_error.h"

namespace qela::app {

class ApiError : public AppError {
 public:
  ApiError(QString code, QString message, std::optional<qint64> retryAfter = std::nullopt)
      : AppError(code.toStdString(), message.toStdString()), m_retryAfter(retryAfter) {}

  // The code and the message as the Qt screens take them.
  QString code() const { return QString::fromStdString(AppError::code()); }
  QString message() const { return QString::fromStdString(AppError::message()); }
  std::optional<qint64> retryAfter() const noexcept { return m_retryAfter; }

 private:
  std::optional<qint64> m_retryAfter;
};

// A local store (preferences or protected store) failed; the message is a fixed English
// description, and the session operations turn the failure into their own ApiError.
class StorageError : public AppError {
 public:
  explicit StorageError(const char* description) : AppError("STORAGE_ERROR", description) {}
};

// Fixed messages shared by more than one operation.
namespace msg {
inline QString sessionChangedReply() {
  return QStringLiteral("로그인 계정이 변경되었습니다. 현재 계정에서 다시 시도해 주세요.");
}
inline QString generationChanged() {
  return QStringLiteral("로그인 상태가 변경되었습니다. 다시 시도해 주세요.");
}
inline QString sessionChanged() {
  return QStringLiteral("로그인 계정이 변경되었습니다. 다시 시도해 주세요.");
}
inline QString noReply() {
  return QStringLiteral("서버 응답이 없습니다. 네트워크 상태를 확인하고 다시 시도해 주세요.");
}
inline QString cannotConnect() {
  return QStringLiteral("서버에 연결할 수 없습니다. 네트워크 상태를 확인해 주세요.");
}
inline QString invalidResponseBody() {
  return QStringLiteral("서버 응답을 처리하지 못했습니다. 다시 시도해 주세요.");
}
inline QString securityClearFailed() {
  return QStringLiteral("기기 보안 작업을 종료하지 못했습니다. 앱을 다시 열어 주세요.");
}
}  // namespace msg

}  // namespace qela::app
