#include "qela/fs/file_system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace qela::platform {
namespace {

// The one list of file systems refused as network ones (by f_type; not every magic is in
// linux/magic.h, so they are spelled out).
constexpr std::array<unsigned long, 17> kNetworkTypes = {
    0x6969UL,      // NFS
    0x517BUL,      // SMB (smbfs)
    0xFF534D42UL,  // CIFS
    0xFE534D42UL,  // SMB2
    0x73757245UL,  // Coda
    0x5346414FUL,  // OpenAFS
    0x6B414653UL,  // kAFS
    0x00C36400UL,  // Ceph
    0x01021997UL,  // 9P (v9fs)
    0x564CUL,      // NCP
    0x0BD00BD0UL,  // Lustre
    0x01161970UL,  // GFS2
    0x7461636FUL,  // OCFS2
    0x19830326UL,  // OrangeFS
    0x47504653UL,  // GPFS
    0x013111A8UL,  // IBRIX
    0x6E667364UL,  // NFSD
};

// FUSE subtypes ("fuse.<subtype>" in mountinfo) that reach other machines.
constexpr std::array<std::string_view, 16> kNetworkFuseSubtypes = {
    "sshfs",  "s3fs",     "gcsfuse",   "rclone",   "davfs", "davfs2", "curlftpfs", "glusterfs",
    "goofys", "blobfuse", "blobfuse2", "smbnetfs", "afpfs", "cifs",   "nfs",       "moosefs",
};

// The mount id of the open file, from /proc/self/fdinfo.
bool mountIdOf(int fd, std::string& id) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("mnt_id:", 0) == 0) {
      std::istringstream rest(line.substr(7));
      rest >> id;
      return !id.empty();
    }
  }
  return false;
}

// The file-system type field ("fuse.sshfs") of one mount in /proc/self/mountinfo.
bool mountTypeOf(const std::string& mountId, std::string& type) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    if (id != mountId) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return false;
    std::istringstream after(line.substr(dash + 3));
    after >> type;
    return !type.empty();
  }
  return false;
}

}  // namespace

bool isNetworkFileSystemType(unsigned long fsType, std::string_view mountType) {
  for (unsigned long network : kNetworkTypes) {
    if (fsType == network) return true;
  }
  if (fsType != kFuseSuperMagic) return false;
  // A FUSE mount that cannot be told apart counts as a network one.
  if (mountType.empty()) return true;
  const std::string_view prefix = "fuse.";
  if (mountType.substr(0, prefix.size()) != prefix) return false;  // "fuse", "fuseblk"
  const std::string_view subtype = mountType.substr(prefix.size());
  for (std::string_view network : kNetworkFuseSubtypes) {
    if (subtype == network) return true;
  }
  return false;
}

bool isNetworkFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  const auto type = static_cast<unsigned long>(info.f_type);
  std::string mountType;
  if (type == kFuseSuperMagic) {
    std::string mountId;
    if (!mountIdOf(fd, mountId) || !mountTypeOf(mountId, mountType)) mountType.clear();
  }
  return isNetworkFileSystemType(type, mountType);
}

ssize_t SystemFileSystem::write(int fd, const std::uint8_t* data, std::size_t size) {
  return ::write(fd, data, size);
}
int SystemFileSystem::fsync(int fd) { return ::fsync(fd); }
int SystemFileSystem::linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
int SystemFileSystem::renameat2(int fromDir, const char* from, int toDir, const char* to,
                                unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}
int SystemFileSystem::unlinkat(int dirFd, const char* name, int flags) {
  return ::unlinkat(dirFd, name, flags);
}
int SystemFileSystem::mkdirat(int dirFd, const char* name, mode_t mode) {
  return ::mkdirat(dirFd, name, mode);
}
int SystemFileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SystemFileSystem::fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
ssize_t SystemFileSystem::copyFileRange(int from, int to, std::size_t size) {
  return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
}
int FileSystem::openUnnamed(int dirFd, mode_t mode) {
  return ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}
bool SystemFileSystem::onNetworkFileSystem(int fd) { return isNetworkFileSystem(fd); }

}  // namespace qela::platform
