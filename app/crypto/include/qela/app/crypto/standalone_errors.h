#pragma once
// The standalone cryptography's kinds of the app's one error model
// (qela/app/errors/app_error.h). Each kind has its own code; the message is the fixed text the
// user-facing layer shows or maps to its own, and never a secret. Bad arguments are
// std::invalid_argument, an oversized plaintext std::out_of_range.

#include <stdexcept>
#include <string>

#include "qela/app/errors/app_error.h"

namespace qela::app {

// A file or text that does not have the expected form; the message is the fixed text for it.
class FormatError : public AppError {
 public:
  explicit FormatError(std::string message) : AppError("FORMAT_ERROR", std::move(message)) {}
};

// An AES-256-GCM box that does not open: a wrong key, a wrong label or a changed byte alike.
class AuthenticationError : public AppError {
 public:
  AuthenticationError() : AppError("AUTHENTICATION_FAILED", "AES-GCM authentication failed") {}
};

// A file-system operation that failed; `path` is the path it concerned (may be empty) and
// `osError` the errno value (0 when there was none).
class FileSystemError : public AppError {
 public:
  FileSystemError(std::string message, std::string path, int osError = 0)
      : AppError("FILE_SYSTEM_ERROR", std::move(message)),
        m_path(std::move(path)),
        m_osError(osError) {}
  const std::string& path() const noexcept { return m_path; }
  int osError() const noexcept { return m_osError; }

 private:
  std::string m_path;
  int m_osError;
};

// A file longer than the reader's limit, or one that grew past it while being read.
class FileTooLargeError : public AppError {
 public:
  FileTooLargeError() : AppError("FILE_TOO_LARGE", "file too large") {}
};

// A version-2 file, whose recovery block belongs to the older X25519-only scheme.
class LegacyRecoveryError : public AppError {
 public:
  LegacyRecoveryError()
      : AppError("LEGACY_RECOVERY",
                 "이전 형식(v2)의 기관 복구 정보는 지원하지 않습니다. 보호 암호로 복원한 뒤 "
                 "다시 보호해 주세요.") {}
};

// A failure of a standalone action whose message is meant for the user as it stands.
class StandaloneError : public AppError {
 public:
  explicit StandaloneError(std::string message)
      : AppError("STANDALONE_FAILED", std::move(message)) {}
};

}  // namespace qela::app
