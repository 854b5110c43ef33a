#pragma once
// Launcher: hands a file to the user's default program. The interface lets callers be tested
// with a recording launcher; XdgOpenLauncher is the real one.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "qela/result.h"
#include "qela/unique_fd.h"

namespace qela::platform {

enum class LaunchError {
  refused,  // not an absolute path to a plain, non-executable regular file, or a .desktop file
  spawn,    // xdg-open could not be started
};

// A started xdg-open whose end the caller may await: readyFd() becomes readable once it ended,
// and exitCode() then reaps it. One dropped before it was reaped is reaped in the background,
// so no zombie is left and nobody blocks on it.
class LaunchedProgram {
 public:
  // A program that has ended already with `code`, as a launcher that starts nothing hands back.
  static LaunchedProgram finished(int code);
  // Takes over the unreaped child `pid`, watched through `pidfd` (-1: none, then exitCode()
  // waits without one).
  LaunchedProgram(pid_t pid, UniqueFd pidfd);

  LaunchedProgram(LaunchedProgram&& other) noexcept;
  LaunchedProgram& operator=(LaunchedProgram&& other) noexcept;
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;
  ~LaunchedProgram();

  // A descriptor that polls readable once the program has ended (a pidfd); -1 when its end is
  // known already or the kernel gave no pidfd.
  int readyFd() const { return m_pidfd.get(); }
  // The exit code once the program has ended (128 + the signal for one a signal ended), none
  // while it still runs. Never blocks.
  std::optional<int> exitCode();

 private:
  LaunchedProgram() = default;
  void reapInBackground();

  pid_t m_pid = -1;
  UniqueFd m_pidfd;
  std::optional<int> m_code;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<LaunchedProgram, LaunchError> open(const std::filesystem::path& file) = 0;
};

// Starts `xdg-open <file>` with posix_spawnp and an argument vector, so no shell ever parses
// the path. Refused before anything starts: a relative path (it could read as an option), a
// path that is not a regular file (a link, a folder, a device), a file with any execute bit
// and a .desktop entry, either of which would run a program instead of showing a document.
// Success means xdg-open was started; its exit code is the handle's to read.
class XdgOpenLauncher final : public Launcher {
 public:
  Result<LaunchedProgram, LaunchError> open(const std::filesystem::path& file) override;
};

// The checks above without starting anything.
Status<LaunchError> checkOpenable(const std::filesystem::path& file);

}  // namespace qela::platform
