/*
 * Reads and writes small values as private files in one folder. Both calls check the name and the
 * absolute path first, then open and check the folder, and reach the value relative to that
 * descriptor, so a folder swapped in later under the same path is not used. Errors from the system
 * and from the file writer are folded into AnchorError, while a missing or wrongly sized value is
 * an empty optional and not an error.
 */
#include "qela/anchor/anchor_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "qela/fs/atomic_file.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

constexpr std::size_t kNameMax = 100;

// Any group or other bit fails the test: 0600 & 077 is 0, but 0640 & 077 is 040. Ownership is
// compared with the effective user, the one that file access is checked against.
bool isPrivateTo(const struct stat& st) noexcept {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// ELOOP and ENOTDIR count as permission because O_NOFOLLOW reports a link that way: ELOOP for a
// value, ENOTDIR for a folder opened with O_DIRECTORY as well.
AnchorError errnoKind(int e) noexcept {
  return (e == EACCES || e == EPERM || e == ELOOP || e == ENOTDIR) ? AnchorError::permission
                                                                   : AnchorError::io;
}

// With neither '.' nor '/' allowed, a name cannot be a path, "..", or a hidden file.
bool isValidName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Opens the folder without following a link and requires it to be ours alone, so no other
// user can swap a value underneath us.
Result<UniqueFd, AnchorError> openFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivateTo(st)) {
    return Err{AnchorError::permission};
  }
  return fd;
}

// Creates each level in turn: for /a/b it tries /, /a and /a/b. EEXIST is accepted whatever the
// entry is or its mode, so openFolder must follow to check the last level.
Status<AnchorError> makeFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err{errnoKind(errno)};
  }
  return {};
}

AnchorError fromFileError(FileError e) noexcept {
  switch (e) {
    case FileError::permission:
      return AnchorError::permission;
    case FileError::io:
    case FileError::tooLarge:
    case FileError::exists:
      return AnchorError::io;
  }
  return AnchorError::io;
}

}  // namespace

AnchorStore::AnchorStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

std::filesystem::path AnchorStore::defaultFolder(const XdgPaths& paths) {
  return paths.configHome() / "QELA" / "registry";
}

Result<std::optional<std::vector<std::uint8_t>>, AnchorError> AnchorStore::read(
    std::string_view nameView, std::size_t size) const {
  if (!isValidName(nameView)) return Err{AnchorError::invalidName};
  if (!m_folder.is_absolute()) return Err{AnchorError::io};
  struct stat folderStat {};
  // Looked up first so that a folder not yet created reads as absent; openFolder would turn the
  // same ENOENT into an io error.
  if (::lstat(m_folder.c_str(), &folderStat) != 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
    return Err{errnoKind(errno)};
  }
  QELA_TRY_ASSIGN(dir, openFolder(m_folder));
  // openat needs a terminating NUL, which a string_view does not promise.
  const std::string name(nameView);
  // O_NONBLOCK: a FIFO planted under the value's name must not stall the reader.
  const UniqueFd fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
    return Err{errnoKind(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{AnchorError::io};
  // Comes before the size check, so a value others can reach is an error even when its size is
  // wrong too.
  if (!S_ISREG(st.st_mode) || !isPrivateTo(st)) return Err{AnchorError::permission};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  std::vector<std::uint8_t> value(size);
  std::size_t done = 0;
  // One read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // `size` bytes are in. For size 0 the loop is skipped and an existing empty file yields a
  // present, empty value.
  while (done < size) {
    const ssize_t n = ::read(fd.get(), value.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{AnchorError::io};
    // The file shrank while we read it: it is no longer a value of this size.
    if (n == 0) return std::optional<std::vector<std::uint8_t>>{};
    done += static_cast<std::size_t>(n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(value));
}

Status<AnchorError> AnchorStore::write(std::string_view nameView,
                                       std::span<const std::uint8_t> value) {
  if (!isValidName(nameView)) return Err{AnchorError::invalidName};
  // A value of 4096 bytes passes; 4097, an empty value or a relative folder gives io before
  // anything is created.
  if (!m_folder.is_absolute() || value.empty() || value.size() > kAnchorValueMax) {
    return Err{AnchorError::io};
  }
  QELA_TRY(makeFolders(m_folder));
  QELA_TRY_ASSIGN(dir, openFolder(m_folder));
  // The folder was checked through this descriptor, so the value lands in the folder checked.
  Status<FileError> written = writeFileAtomicallyAt(dir.get(), nameView, value);
  if (!written.ok()) return Err{fromFileError(written.error())};
  return {};
}

}  // namespace qela::platform
