#pragma once
// What the file operations' tests build them with: a fake clock, the recording file system, a
// launcher that records instead of starting programs, and a home of its own under /tmp with
// $XDG_DATA_HOME and $XDG_CACHE_HOME inside.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qela/clock/fake_clock.h"
#include "qela/fs/recording_file_system.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/shell/launcher.h"

namespace qela::host::testkit {

class RecordingLauncher final : public platform::Launcher {
 public:
  std::vector<std::filesystem::path> opened;

  Result<platform::LaunchedProgram, platform::LaunchError> open(
      const std::filesystem::path& file) override {
    // The real launcher's refusals, without starting anything.
    QELA_TRY(platform::checkOpenable(file));
    opened.push_back(file);
    return platform::LaunchedProgram::finished(0);
  }
};

class FilesHome {
 public:
  FilesHome() {
    char pattern[] = "/tmp/qela-files-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root = pattern;
    folders.dataHome = root / "data";
    folders.cacheHome = root / "cache";
  }
  ~FilesHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  FilesHome(const FilesHome&) = delete;
  FilesHome& operator=(const FilesHome&) = delete;

  std::unique_ptr<ScrFileOperations> operations(ScrProtocolEngine* engine = nullptr,
                                                ScrFileFolders where = {}) {
    if (where.dataHome.empty() && where.cacheHome.empty()) where = folders;
    return std::make_unique<ScrFileOperations>(
        engine, ScrFileEnvironment{clock, fileSystem, launcher, where, std::string()});
  }

  std::filesystem::path root;
  ScrFileFolders folders;
  platform::FakeClock clock;
  platform::RecordingFileSystem fileSystem;
  RecordingLauncher launcher;
};

}  // namespace qela::host::testkit
