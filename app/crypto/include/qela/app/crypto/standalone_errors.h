#pragma once
// Errors of the app's standalone cryptography. The app's error model is exceptions: each type
// below carries the fixed text the user-facing layer relies on, and never a secret. Bad
// arguments are std::invalid_argument, an oversized plaintext std::out_of_range.

#include <stdexcept>
#include <string>

namespace qela::app {

// A file or text that does not have the expected form; the message is the fixed text for it.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An AES-256-GCM box that does not open: a wrong key, a wrong label or a changed byte alike.
class AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError() : std::runtime_error("AES-GCM authentication failed") {}
};

// A file-system operation that failed; `path` is the path it concerned (may be empty) and
// `osError` the errno value (0 when there was none).
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(const std::string& message, std::string path, int osError = 0)
      : std::runtime_error(message), m_path(std::move(path)), m_osError(osError) {}
  const std::string& path() const noexcept { return m_path; }
  int osError() const noexcept { return m_osError; }

 private:
  std::string m_path;
  int m_osError;
};

// A file longer than the reader's limit, or one that grew past it while being read.
class FileTooLargeError : public std::runtime_error {
 public:
  FileTooLargeError() : std::runtime_error("file too large") {}
};

// A version-2 file, whose recovery block belongs to the older X25519-only scheme.
class LegacyRecoveryError : public std::runtime_error {
 public:
  LegacyRecoveryError()
      : std::runtime_error(
            "이전 형식(v2)의 기관 복구 정보는 지원하지 않습니다. 보호 암호로 복원한 뒤 다시 "
            "보호해 주세요.") {}
};

// A failure of a standalone action whose message is meant for the user as it stands.
class StandaloneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qela::app
