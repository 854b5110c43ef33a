#pragma once
// The recovery record beside every decrypted copy of server mode: "session.json" in the copy
// folder (".session.json" when the copy itself is named session.json), a JSON object with the
// members file_id, vault_path, name, read_only, user_id and vault_fingerprint in that order.
// A save back that is about to replace the protected file adds the revision it writes
// (pending_commit) and that container's hash (pending_fingerprint) first, so a crash between
// the replacement and the stored commit still finds the revision the service must be told of.
//
// The record is replaced whole through a temporary renamed over it, so a crash leaves the old
// record or the new one. Reading follows no link.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qela/fs/file_system.h"

namespace qela::app {

inline constexpr std::size_t kMaxRecoveryRecordBytes = 65536;

inline constexpr std::string_view kRecordUnreadable = "복구 메타데이터를 확인할 수 없습니다.";
inline constexpr std::string_view kRecordIsDocument =
    "원본과 복구 메타데이터를 구분할 수 없습니다.";
inline constexpr std::string_view kDocumentRenamed = "문서 이름이 바뀌어 수정본을 확인해야 합니다.";

// One revision still to be reported to the service.
struct PendingCommit {
  std::string sessionId;
  std::string sha256;  // of the revision's plaintext
  std::uint64_t size = 0;
  std::int64_t revision = 0;

  nlohmann::json toJson() const;
  // None unless the object has exactly these members with these types and forms.
  static std::optional<PendingCommit> fromJson(const nlohmann::json& value);
  friend bool operator==(const PendingCommit&, const PendingCommit&) = default;
};

struct RecoveryRecord {
  std::string fileId;
  std::string vaultPath;
  std::string name;
  bool readOnly = false;
  std::optional<std::string> userId;
  std::string vaultFingerprint;
  // Set only between the write of a new revision's candidate and its stored commit.
  std::optional<PendingCommit> pendingCommit;
  std::optional<std::string> pendingFingerprint;
};

// A copy left by an earlier run, as its record describes it.
struct RecoverableCopy {
  std::string fileId;
  std::string vaultPath;     // empty when the record has none
  std::string documentPath;  // copy folder / sanitised name
  std::string name;          // sanitised
  std::optional<std::string> userId;
  std::optional<std::string> vaultFingerprint;
  std::optional<PendingCommit> pendingCommit;
  std::optional<std::string> pendingFingerprint;
};

// "session.json", or ".session.json" for a copy whose name in lower case is session.json.
std::string recoveryRecordName(std::string_view copyName);

// The record's UTF-8 JSON text, members in their fixed order.
std::string encodeRecoveryRecord(const RecoveryRecord& record);

// Replaces the record in `folder` (a copy folder, opened without following a link): a 0600
// temporary, flushed, renamed over the record, the folder flushed. FileSystemError on failure.
void writeRecoveryRecord(platform::FileSystem& fs, const std::string& folder,
                         const RecoveryRecord& record);

// writeRecoveryRecord on a worker, since its fsyncs may wait for other data of the disk.
QCoro::Task<> writeRecoveryRecordOnWorker(platform::FileSystem& fs, std::string folder,
                                          RecoveryRecord record);

// The record of a copy folder. Fails (FileSystemError, or FormatError with the texts above)
// for a record that cannot be read or decoded, one that names itself, and a folder whose
// document is gone while something else is in it; none for a read-only copy and for a
// folder that holds only its record. No link is followed, neither the folder nor the record
// nor the document.
std::optional<RecoverableCopy> readCopyMetadata(const std::string& folder);

}  // namespace qela::app
