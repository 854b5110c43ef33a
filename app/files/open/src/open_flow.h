#pragma once
// The pieces of an opening that the entry (open_protected_file.cpp) and the approval page's
// file branch (file_decrypt_branch.cpp) share.

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "qela/app/approval/approval_page_state.h"
#include "qela/app/open/open_protected_file.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::string_view kContentDiffers = "승인한 파일과 보호파일 내용이 다릅니다.";

// A string member of a JSON object; empty when the value is no object or the member no string.
inline std::string textMember(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct FileOpener::Impl {
  explicit Impl(FileOpenEnvironment e) : env(std::move(e)) {}

  // The approval page's FILE_DECRYPT branch for an opening of `recovery` (none: a fresh one).
  QCoro::Task<> completeFileOpen(ApprovalPageState& state, ApprovalHandOver handOver,
                                 std::optional<RecoverableCopy> recovery);
  QCoro::Task<> openWithDefaultApp(std::string path);

  FileOpenEnvironment env;
};

// POST /v1/sessions/{id}/opened with this PC's device id; the reply is not read.
QCoro::Task<> reportOpened(ApiClient& api, QString sessionId);

// The protected file decrypted into a new copy folder under its sanitised header name: read
// whole, its header validated strictly, held to the expected file id and hash when given,
// decrypted (the plaintext held to the header's hash), and written as an unnamed 0600 file that
// is fsynced and only then linked to its name. The copy's path.
QCoro::Task<std::string> writeDecryptedCopy(OpenedFileManager& opened, platform::FileSystem& fs,
                                            std::string protectedPath, SecretBytes fileKey,
                                            std::optional<std::string> expectedFileId,
                                            std::optional<std::string> expectedSha256);

}  // namespace qela::app
