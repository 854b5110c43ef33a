#pragma once
// Launcher: hands a file to the user's default program. The interface lets callers be tested
// with a recording launcher; XdgOpenLauncher is the real one.

#include <filesystem>

#include "qela/result.h"

namespace qela::platform {

enum class LaunchError {
  refused,  // not an absolute path to a plain, non-executable regular file, or a .desktop file
  spawn,    // xdg-open could not be started
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Status<LaunchError> open(const std::filesystem::path& file) = 0;
};

// Starts `xdg-open <file>` with posix_spawnp and an argument vector, so no shell ever parses
// the path. Refused before anything starts: a relative path (it could read as an option), a
// path that is not a regular file (a link, a folder, a device), a file with any execute bit
// and a .desktop entry, either of which would run a program instead of showing a document.
// Success means xdg-open was started; the child is reaped in the background.
class XdgOpenLauncher final : public Launcher {
 public:
  Status<LaunchError> open(const std::filesystem::path& file) override;
};

// The checks above without starting anything.
Status<LaunchError> checkOpenable(const std::filesystem::path& file);

}  // namespace qela::platform
