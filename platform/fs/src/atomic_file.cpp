#include "qela/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "qela/hex.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

FileError errnoKind(int e) {
  return (e == EACCES || e == EPERM || e == ELOOP) ? FileError::permission : FileError::io;
}

bool userOnly(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Not derived from the target's name, so a name near NAME_MAX still gets its temporary.
std::string temporaryName() {
  std::uint8_t raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
  std::string name = ".qela-";
  appendHex(name, raw);
  name += ".tmp";
  return name;
}

Status<FileError> writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing is a full disk that did not say so.
    if (n <= 0) return Err{n < 0 ? errnoKind(errno) : FileError::io};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Gives the flushed temporary its final name; on success the temporary's name is gone. Never
// replacing: renameat2 where the file system
// has it, else link(2), which never replaces either.
Status<FileError> publish(int folderFd, const std::string& temp, const std::string& name,
                          WriteMode mode) {
  switch (mode) {
    case WriteMode::replace:
      if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
        return Err{errnoKind(errno)};
      }
      return {};
    case WriteMode::noReplace:
      if (::renameat2(folderFd, temp.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
      }
      if (errno == EEXIST) return Err{FileError::exists};
      if (errno != EINVAL && errno != ENOSYS) return Err{errnoKind(errno)};
      if (::linkat(folderFd, temp.c_str(), folderFd, name.c_str(), 0) != 0) {
        return Err{errno == EEXIST ? FileError::exists : errnoKind(errno)};
      }
      // The file now has both names; the final one stays.
      ::unlinkat(folderFd, temp.c_str(), 0);
      return {};
  }
  return Err{FileError::io};
}

}  // namespace

Status<FileError> ensurePrivateFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{errnoKind(errno)};
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err{errnoKind(ec.value())};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{errnoKind(errno)};
    if (::lstat(dir.c_str(), &st) != 0) return Err{errnoKind(errno)};
  }
  if (!S_ISDIR(st.st_mode) || !userOnly(st)) return Err{FileError::permission};
  return {};
}

Status<FileError> writeFileAtomically(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> bytes) {
  return writeFileAtomically(file, bytes, WriteOptions{});
}

Status<FileError> writeFileAtomically(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> bytes, WriteOptions options) {
  QELA_TRY(ensurePrivateFolder(file.parent_path()));
  // The check above went by path; the folder written into is the one checked again here.
  UniqueFd folder(
      ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return Err{errnoKind(errno)};
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return Err{errnoKind(errno)};
  if (!S_ISDIR(st.st_mode) || !userOnly(st)) return Err{FileError::permission};
  return writeFileAtomicallyAt(folder.get(), file.filename().native(), bytes, options);
}

Status<FileError> writeFileAtomicallyAt(int folderFd, std::string_view nameView,
                                        std::span<const std::uint8_t> bytes, WriteOptions options) {
  if (!isPlainName(nameView)) return Err{FileError::io};
  const std::string name(nameView);
  if (options.mode == WriteMode::noReplace) {
    // Refused before the bytes are written out; the publish step decides all the same.
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Err{FileError::exists};
    }
  }
  const std::string temp = temporaryName();
  if (temp.empty()) return Err{FileError::io};
  UniqueFd fd(::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       options.permissions));
  if (!fd) return Err{errnoKind(errno)};

  Status<FileError> done = writeAll(fd.get(), bytes);
  if (done.ok() && ::fsync(fd.get()) != 0) done = Err{errnoKind(errno)};
  // A close that fails may have lost written data (NFS reports it there).
  if (done.ok() && ::close(fd.release()) != 0) done = Err{FileError::io};
  if (done.ok()) done = publish(folderFd, temp, name, options.mode);
  if (!done.ok()) {
    ::unlinkat(folderFd, temp.c_str(), 0);
    return done;
  }
  // The new name is durable only once the folder itself reaches the disk.
  if (::fsync(folderFd) != 0) return Err{FileError::io};
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, FileError> readPrivateFile(
    const std::filesystem::path& file, std::size_t maxBytes) {
  // Non-blocking, so a FIFO at the path is refused by the type check instead of waiting for a
  // writer; reads of a regular file are not affected.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
    return Err{errnoKind(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(st.st_mode) || !userOnly(st)) return Err{FileError::permission};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Err{FileError::tooLarge};
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{errnoKind(errno)};
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return Err{FileError::tooLarge};
    out.insert(out.end(), buf, buf + n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace qela::platform
