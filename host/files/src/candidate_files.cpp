#include "qela/host/files/candidate_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/core/scr_core.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// The target's permission bits on the apply copy, on the disk before the copy takes the
// target's place, so the protected file keeps the bits its owner gave it. A mount that fixes
// every file's bits (FAT, exFAT) refuses even the owner's chmod; the copy keeps the mount's.
bool takeBitsOf(platform::FileSystem& fs, const std::string& target, const std::string& copy) {
  struct stat was {};
  if (::lstat(target.c_str(), &was) != 0 || !S_ISREG(was.st_mode)) return false;
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (fs.fchmod(fd.get(), was.st_mode & 0777) != 0) {
    return errno == EPERM && st.st_uid == ::geteuid();
  }
  return fs.fsync(fd.get()) == 0;
}

}  // namespace

std::optional<std::string> writeCandidateFile(platform::FileSystem& fs, std::string_view target,
                                              std::string_view id,
                                              std::span<const std::uint8_t> container) {
  if (!isLowerHex(id, 32) || container.empty() || container.size() > kCoreContainerMax) {
    return std::nullopt;
  }
  std::string candidate = std::string(target) + ".candidate." + std::string(id);
  if (!platform::isValidPath(candidate)) return std::nullopt;
  if (!platform::writeNewFile(fs, candidate, container, false).ok()) return std::nullopt;
  return candidate;
}

std::optional<AppliedCandidate> applyCandidate(platform::FileSystem& fs, std::string_view target,
                                               std::string_view candidatePath, std::string_view id,
                                               bool replace) {
  if (!isLowerHex(id, 32) || !platform::isValidPath(target) ||
      !platform::isValidPath(candidatePath)) {
    return std::nullopt;
  }
  const std::string apply = std::string(target) + ".apply." + std::string(id);
  const std::string backup = std::string(target) + ".backup." + std::string(id);
  if (!platform::isValidPath(apply) || !platform::isValidPath(backup)) return std::nullopt;
  // The system's copy, made as a new file that is synced before it is named; refused when the
  // candidate changes meanwhile.
  if (!platform::copyToNewFile(fs, candidatePath, apply, kCoreContainerMax).ok()) {
    return std::nullopt;
  }
  if (!replace) {
    if (!platform::moveNoReplace(fs, apply, target).ok()) return std::nullopt;
    return AppliedCandidate{};
  }
  if (!nothingAt(backup) || !takeBitsOf(fs, std::string(target), apply)) return std::nullopt;
  if (!platform::replaceKeepingBackup(fs, target, apply, backup).ok()) return std::nullopt;
  return AppliedCandidate{backup};
}

}  // namespace qela::host
