#include "qela/app/files/protected_file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/guarded_file.h"

namespace qela::app {

int replaceFileOnce(platform::FileSystem& fs, const std::string& target,
                    const std::string& candidate, const std::string& backup) {
  errno = 0;
  const auto replaced = platform::replaceKeepingBackup(fs, target, candidate, backup);
  // The failing step's errno is still set: nothing after it makes a call that could fail.
  const int error = errno;
  if (!replaced.ok()) return error != 0 ? error : EIO;
  (void)fs.proceed("replaced");
  // The new revision is in place and on disk; the backup was only a safety net.
  (void)fs.unlinkat(AT_FDCWD, backup.c_str(), 0);
  return 0;
}

bool canReplace(const std::string& target, const std::string& candidate,
                const std::string& backup) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::lstat(backup.c_str(), &st) != 0 && errno == ENOENT;
}

std::string replaceBackupPath(const std::string& target, std::int64_t micros) {
  return target + ".replace-backup." + std::to_string(micros);
}

QCoro::Task<> replaceProtectedFile(platform::FileSystem& fs, std::string target,
                                   std::string candidate, std::int64_t micros,
                                   std::function<QCoro::Task<>(std::chrono::milliseconds)> pause) {
  const std::string backup = replaceBackupPath(target, micros);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 || errno != ENOENT) {
    throw FileSystemError("복구용 백업 경로가 이미 존재합니다.", backup);
  }
  int code = 0;
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    // Each attempt's fsyncs wait for the candidate's data to reach the disk: off the UI loop.
    auto attemptRun = startOnWorker([&fs, target, candidate, backup] {
      return replaceFileOnce(fs, target, candidate, backup);
    });
    const auto outcome = co_await attemptRun;
    code = takeOutcome(outcome);
    if (code == 0) co_return;
    if (!canReplace(target, candidate, backup) || attempt == kReplaceAttempts) break;
    co_await pause(kReplacePause);
  }
  throw FileSystemError("보호파일 교체에 실패했습니다. 후보와 백업을 보존합니다. (오류 " +
                            std::to_string(code) + ", 백업: " + backup + ")",
                        target, code);
}

}  // namespace qela::app
