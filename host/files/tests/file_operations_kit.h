#pragma once
// What the file operations' tests build them with: a fake clock, the recording file system, a
// launcher that records instead of starting programs, and a home of its own under /tmp with
// $XDG_DATA_HOME and $XDG_CACHE_HOME inside.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qela/channels/channel_value.h"
#include "qela/clock/fake_clock.h"
#include "qela/fs/recording_file_system.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/shell/launcher.h"

namespace qela::host::testkit {

inline const std::string& str(const channels::ChannelValue& map, std::string_view key) {
  static const std::string none;
  const channels::ChannelValue* v = map.find(key);
  return v != nullptr && v->asString() != nullptr ? *v->asString() : none;
}

inline channels::ChannelBytes bytesOf(const std::string& text) {
  return channels::ChannelBytes(text.begin(), text.end());
}

// A path's permission bits; 0 when it does not exist.
inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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

// The recording file system with chosen fsyncs failing, as a disk that cannot flush answers:
// before each fsync `failFsync` is asked with the calls recorded so far, and when it answers
// true the fsync is recorded as "fsync failed" and fails with EIO without reaching the disk.
// Everything else goes to the recording file system as it is.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(platform::RecordingFileSystem& recording) : m_r(recording) {}

  std::function<bool(const std::vector<std::string>& calls)> failFsync;

  // Fails the fsync that follows a change (points aside) that begins with `prefix` and holds
  // `part`, such as "rename" and ".apply.".
  void failFsyncAfter(std::string prefix, std::string part) {
    failFsync = [prefix = std::move(prefix), part = std::move(part)](const auto& calls) {
      for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
        if (c->starts_with("point ")) continue;
        return c->starts_with(prefix) && c->find(part) != std::string::npos;
      }
      return false;
    };
  }

  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    return m_r.write(fd, data, size);
  }
  int fsync(int fd) override {
    if (failFsync && failFsync(m_r.calls)) {
      m_r.calls.emplace_back("fsync failed");
      errno = EIO;
      return -1;
    }
    return m_r.fsync(fd);
  }
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return m_r.linkat(fromDir, from, toDir, to, flags);
  }
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return m_r.renameat2(fromDir, from, toDir, to, flags);
  }
  int unlinkat(int dirFd, const char* name, int flags) override {
    return m_r.unlinkat(dirFd, name, flags);
  }
  int mkdirat(int dirFd, const char* name, mode_t mode) override {
    return m_r.mkdirat(dirFd, name, mode);
  }
  int fchmod(int fd, mode_t mode) override { return m_r.fchmod(fd, mode); }
  int fremovexattr(int fd, const char* name) override { return m_r.fremovexattr(fd, name); }
  ssize_t copyFileRange(int from, int to, std::size_t size) override {
    return m_r.copyFileRange(from, to, size);
  }
  int openUnnamed(int dirFd, mode_t mode) override { return m_r.openUnnamed(dirFd, mode); }
  bool onNetworkFileSystem(int fd) override { return m_r.onNetworkFileSystem(fd); }
  bool proceed(std::string_view point) override { return m_r.proceed(point); }

 private:
  platform::RecordingFileSystem& m_r;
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
