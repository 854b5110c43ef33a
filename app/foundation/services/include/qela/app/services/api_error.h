#pragma once
// The app's error model: every failure that a screen may show is an ApiError, a code that
// callers tell errors apart by and a fixed Korean message that screens show as it stands.
// Only the app turns codes into text; the layers below report error kinds.

#include <QString>
#include <exception>
#include <optional>

namespace qela::app {

class ApiError : public std::exception {
 public:
  ApiError(QString code, QString message, std::optional<qint64> retryAfter = std::nullopt)
      : m_code(std::move(code)), m_message(std::move(message)), m_retryAfter(retryAfter) {}

  const QString& code() const noexcept { return m_code; }
  const QString& message() const noexcept { return m_message; }
  std::optional<qint64> retryAfter() const noexcept { return m_retryAfter; }
  // The code only: messages are for screens, and what() ends up in logs.
  const char* what() const noexcept override { return "ApiError"; }

 private:
  QString m_code;
  QString m_message;
  std::optional<qint64> m_retryAfter;
};

// A local store (preferences or protected store) failed; the session operations turn it into
// their own ApiError.
class StorageError : public std::exception {
 public:
  explicit StorageError(const char* what) : m_what(what) {}
  const char* what() const noexcept override { return m_what; }

 private:
  const char* m_what;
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
inline QString invalidResponseBody() {
  return QStringLiteral("서버 응답을 처리하지 못했습니다. 다시 시도해 주세요.");
}
inline QString securityClearFailed() {
  return QStringLiteral("기기 보안 작업을 종료하지 못했습니다. 앱을 다시 열어 주세요.");
}
}  // namespace msg

}  // namespace qela::app
