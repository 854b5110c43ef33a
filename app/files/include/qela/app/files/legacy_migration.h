#pragma once
// Migration of a version-1 protected file into a version-2 container, in place, once the phone
// approval has released its data key. It trusts nothing it cannot check against the service's
// record of the file (the `file` map of the consume reply), never loses the old bytes (they stay
// as P + ".legacy-backup." + T), writes the new container beside P first (P + ".v2-new." + T,
// T the time in microseconds), and replaces P only while P still holds the bytes it read.
// No failure deletes the backup or changes P except through a successful replacement.
//
// Failures: FormatError with the text shown to the user, FileSystemError for the disk (the
// two texts below with an empty path), AuthenticationError for a key that does not open it.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/fs/file_system.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::string_view kLegacyRecordMismatch =
    "구형 파일 정보가 서버 기록과 다릅니다. 파일을 보존하고 담당자에게 확인해 주세요.";
inline constexpr std::string_view kLegacyContentMismatch =
    "구형 파일 내용이 서버 기록과 다릅니다. 이전하지 않고 원본을 보존했습니다.";
inline constexpr std::string_view kMigrationNotRegular =
    "이전할 보호파일은 일반 파일이어야 합니다.";
inline constexpr std::string_view kMigrationChanged =
    "이전 중 파일이 변경되어 교체하지 않았습니다. 원본과 복구본을 보존했습니다.";

// The plaintext of a container of version 1, no version or version 2 (the last validated
// strictly and opened with its header as associated data), after its header's `file_id`,
// `name` and `sha256` and then its content's SHA-256 and length were found equal to the record's.
SecretBytes decryptLegacyForMigration(std::span<const std::uint8_t> container,
                                      std::string_view dataKeyBase64, const nlohmann::json& record);

std::string legacyBackupPath(const std::string& path, std::int64_t stamp);
std::string migratedCandidatePath(const std::string& path, std::int64_t stamp);

// Converts the protected file at `path` and returns the backup's path, or none when it already
// was a version-2 container (then nothing is written). `ownerUserId` goes into the new header.
QCoro::Task<std::optional<std::string>> migrateLegacyFile(platform::FileSystem& fs,
                                                          std::string path,
                                                          SecretBytes dataKeyBase64,
                                                          nlohmann::json record,
                                                          std::string ownerUserId);

}  // namespace qela::app
