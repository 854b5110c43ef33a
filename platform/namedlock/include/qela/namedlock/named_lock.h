#pragma once
// NamedLock: exclusion between processes of the same user, in place of a named mutex. An
// exclusive flock(2) on a lock file in a folder that only this user may use; the kernel drops
// it when the holder's descriptor closes, also when the holder dies. The wait is bounded by a
// deadline on the injected clock, so a hung holder cannot freeze the waiter.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "qela/clock/clock.h"
#include "qela/paths/xdg_paths.h"
#include "qela/result.h"
#include "qela/unique_fd.h"

namespace qela::platform {

enum class NamedLockError {
  io,          // the lock folder or file could not be made or opened
  permission,  // the folder or the lock file is not this user's alone, or is a link
  timedOut,    // another holder kept the lock past the wait bound
};

class NamedLock {
 public:
  // Sleeps between two attempts; tests pass one that moves a fake clock instead.
  using Pause = std::function<void(std::uint64_t ms)>;

  // `folder` must be absolute; it is created 0700 when missing. `name` is the lock file's
  // name, 1 to 100 characters of A-Z, a-z, 0-9, '-', '_'.
  NamedLock(std::filesystem::path folder, std::string_view name, const Clock& clock,
            std::uint64_t maxWaitMs, Pause pause = {});
  ~NamedLock();

  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // $XDG_RUNTIME_DIR/qela, or `fallback` when the runtime folder is not known.
  static std::filesystem::path folderFor(const XdgPaths& paths,
                                         const std::filesystem::path& fallback);

  // Waits for the lock until the bound has passed on the clock. Acquiring a held lock is a
  // no-op; the lock is not counted.
  Status<NamedLockError> acquire();
  void release() noexcept;
  bool held() const noexcept { return m_fd.valid(); }

 private:
  Result<UniqueFd, NamedLockError> openLockFile() const;

  std::filesystem::path m_folder;
  std::string m_name;
  const Clock& m_clock;
  std::uint64_t m_maxWaitMs;
  Pause m_pause;
  UniqueFd m_fd;  // the open lock file while the lock is held
};

}  // namespace qela::platform
