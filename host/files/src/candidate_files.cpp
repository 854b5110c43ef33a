#include "qela/host/files/candidate_files.h"

#include <sys/stat.h>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/core/scr_core.h"

namespace qela::host {
namespace {

bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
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
  if (!nothingAt(backup)) return std::nullopt;
  if (!platform::replaceKeepingBackup(fs, target, apply, backup).ok()) return std::nullopt;
  return AppliedCandidate{backup};
}

}  // namespace qela::host
