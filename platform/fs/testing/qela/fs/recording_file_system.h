#pragma once
// RecordingFileSystem (tests only): the real file system, with every change recorded as one
// line ("write 5", "fsync", "link <name>", "rename <from> <to>", "unlink <name>", "mkdir
// <name>", "fchmod 600", "removexattr <name>", "copy 5", "point <name>"), an operation stopped at a
// named point as a crash there would stop it, a hook run at each point, the network test
// replaced by a predicate, and what a FAT or exFAT stick lacks taken away on request.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qela/fs/file_system.h"

namespace qela::platform {

class RecordingFileSystem final : public FileSystem {
 public:
  std::vector<std::string> calls;
  std::string stopAt;                             // the point where operations end
  std::function<void(std::string_view)> atPoint;  // runs at every point, before the stop
  std::function<bool(int)> network = [](int) { return false; };
  // When set, link(2) fails with it after being recorded: EPERM as on FAT and exFAT, EOPNOTSUPP
  // as on some shares.
  int linkError = 0;
  // false: no unnamed files (O_TMPFILE answers EOPNOTSUPP), as on FAT, exFAT and most shares.
  bool unnamedFiles = true;
  // When set, fchmod fails with it after being recorded: EPERM as where the mount fixes every
  // file's bits (FAT and exFAT refuse even the owner).
  int chmodError = 0;

  // A file system without hard links, as FAT and exFAT are: link(2) refused with EPERM and no
  // unnamed files.
  void withoutHardLinks() {
    linkError = EPERM;
    unnamedFiles = false;
  }

  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    calls.push_back("write " + std::to_string(size));
    return m_real.write(fd, data, size);
  }
  int fsync(int fd) override {
    calls.emplace_back("fsync");
    return m_real.fsync(fd);
  }
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    calls.push_back(std::string("link ") + to);
    if (linkError != 0) {
      errno = linkError;
      return -1;
    }
    return m_real.linkat(fromDir, from, toDir, to, flags);
  }
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    calls.push_back(std::string("rename ") + from + " " + to);
    return m_real.renameat2(fromDir, from, toDir, to, flags);
  }
  int unlinkat(int dirFd, const char* name, int flags) override {
    calls.push_back(std::string("unlink ") + name);
    return m_real.unlinkat(dirFd, name, flags);
  }
  int mkdirat(int dirFd, const char* name, mode_t mode) override {
    calls.push_back(std::string("mkdir ") + name);
    return m_real.mkdirat(dirFd, name, mode);
  }
  int fchmod(int fd, mode_t mode) override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    calls.push_back(std::string("fchmod ") + octal);
    if (chmodError != 0) {
      errno = chmodError;
      return -1;
    }
    return m_real.fchmod(fd, mode);
  }
  int fremovexattr(int fd, const char* name) override {
    calls.push_back(std::string("removexattr ") + name);
    return m_real.fremovexattr(fd, name);
  }
  ssize_t copyFileRange(int from, int to, std::size_t size) override {
    calls.push_back("copy " + std::to_string(size));
    return m_real.copyFileRange(from, to, size);
  }
  int openUnnamed(int dirFd, mode_t mode) override {
    if (!unnamedFiles) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return m_real.openUnnamed(dirFd, mode);
  }
  bool onNetworkFileSystem(int fd) override { return network(fd); }
  bool proceed(std::string_view point) override {
    calls.push_back("point " + std::string(point));
    if (atPoint) atPoint(point);
    return point != stopAt;
  }

  // The recorded lines that begin with `prefix`.
  std::vector<std::string> only(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  SystemFileSystem m_real;
};

}  // namespace qela::platform
