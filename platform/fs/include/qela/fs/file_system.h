#pragma once
// FileSystem: the calls through which the guarded file primitives change the disk, the test
// of a network file system, and named points between their steps. SystemFileSystem is the
// real one; a test version records each call and can stop an operation at a named point, as a
// crash there would.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qela::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Each answers as the system call of the same name (-1 and errno on failure).
  virtual ssize_t write(int fd, const std::uint8_t* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) = 0;
  virtual int renameat2(int fromDir, const char* from, int toDir, const char* to,
                        unsigned flags) = 0;
  virtual int unlinkat(int dirFd, const char* name, int flags) = 0;
  virtual int mkdirat(int dirFd, const char* name, mode_t mode) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fremovexattr(int fd, const char* name) = 0;
  // copy_file_range(2) of `size` bytes between the two files' current offsets.
  virtual ssize_t copyFileRange(int from, int to, std::size_t size) = 0;
  // An unnamed file in the folder, open for reading and writing: open(2) with O_TMPFILE, which
  // this default calls, so a wrapper that leaves it alone gets the real one.
  virtual int openUnnamed(int dirFd, mode_t mode);

  // Whether the open file lies on a file system that other machines serve.
  virtual bool onNetworkFileSystem(int fd) = 0;

  // Called between the steps of an operation; false ends the operation there as a failure,
  // leaving the disk as that point left it.
  virtual bool proceed(std::string_view /*point*/) { return true; }
};

class SystemFileSystem final : public FileSystem {
 public:
  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override;
  int fsync(int fd) override;
  int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override;
  int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override;
  int unlinkat(int dirFd, const char* name, int flags) override;
  int mkdirat(int dirFd, const char* name, mode_t mode) override;
  int fchmod(int fd, mode_t mode) override;
  int fremovexattr(int fd, const char* name) override;
  ssize_t copyFileRange(int from, int to, std::size_t size) override;
  bool onNetworkFileSystem(int fd) override;
};

// The kernel's network file-system types by fstatfs, and for FUSE the network subtypes named
// in /proc/self/mountinfo (sshfs and the like); local FUSE (ntfs-3g, ...) is not one. A file
// whose file system cannot be told counts as a network one.
bool isNetworkFileSystem(int fd);
// The decision itself: `fsType` is fstatfs's f_type; `mountType` the type field of the file's
// mount in /proc/self/mountinfo ("fuse.sshfs"), read only for FUSE and empty when unknown.
bool isNetworkFileSystemType(unsigned long fsType, std::string_view mountType);
// FUSE's f_type, the one type whose mount must be looked up.
inline constexpr unsigned long kFuseSuperMagic = 0x65735546UL;

}  // namespace qela::platform
