#pragma once
// The app's one error model. A failure that a screen may show, or that a caller must tell apart,
// is thrown as an AppError or a kind derived from it, carrying two texts:
//   - code(): a fixed ASCII identifier that callers compare (a service's code as it stands, or
//     the kind's own code). Logs may carry it, and what() is the code, so a log line that
//     prints a caught exception never writes a screen's text.
//   - message(): the fixed message of the failure, UTF-8. Screens show it as it stands; only
//     the app turns codes into text. Where a layer maps a failure to a text of its own, the
//     message is a fixed English description that no screen shows.
// Neither ever holds a secret. A caller's broken contract (a bad argument) is
// std::invalid_argument, a failure of a library or the system underneath std::runtime_error;
// neither is meant for a screen. The kinds live beside the code that throws them: ApiError
// and StorageError (services), the standalone cryptography's kinds (crypto).

#include <exception>
#include <string>

namespace qela::app {

class AppError : public std::exception {
 public:
  AppError(std::string code, std::string message)
      : m_code(std::move(code)), m_message(std::move(message)) {}

  const std::string& code() const noexcept { return m_code; }
  const std::string& message() const noexcept { return m_message; }
  const char* what() const noexcept override { return m_code.c_str(); }

 private:
  std::string m_code;
  std::string m_message;
};

}  // namespace qela::app
