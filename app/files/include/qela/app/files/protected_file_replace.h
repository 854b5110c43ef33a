#pragma once
// Replacing a protected file with the next revision so that its name never stands empty: the
// old file is hard-linked to a backup name beside it, the candidate is renamed over the target,
// the folder is flushed, and only then is the backup unlinked. A failed attempt is tried again
// (8 attempts, 250 ms apart) while both files are still plain files and the backup name free;
// after the last one the candidate and any backup stay where they are.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <string>

#include "qela/fs/file_system.h"

namespace qela::app {

inline constexpr int kReplaceAttempts = 8;
inline constexpr std::chrono::milliseconds kReplacePause{250};

// One attempt: 0 on success, else the errno of the step that failed (never 0).
int replaceFileOnce(platform::FileSystem& fs, const std::string& target,
                    const std::string& candidate, const std::string& backup);

// Whether another attempt makes sense: target and candidate plain files, nothing at the backup.
bool canReplace(const std::string& target, const std::string& candidate, const std::string& backup);

// protected path + ".replace-backup." + `micros`.
std::string replaceBackupPath(const std::string& target, std::int64_t micros);

// Replaces `target` with `candidate`; FileSystemError for the target when it did not happen
// (with the last errno and the backup path in its message). `pause` waits between attempts.
QCoro::Task<> replaceProtectedFile(platform::FileSystem& fs, std::string target,
                                   std::string candidate, std::int64_t micros,
                                   std::function<QCoro::Task<>(std::chrono::milliseconds)> pause);

}  // namespace qela::app
