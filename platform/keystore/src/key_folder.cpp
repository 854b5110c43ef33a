/*
 * Keeps small key files in one private folder and reaches them through a descriptor of that
 * folder. open() creates and checks the folder and keeps its descriptor; read, writeNew and remove
 * answer `unavailable` until then. Each of them checks the name first and then works relative to
 * the descriptor, so the folder that was checked is the one used even if its path is later
 * renamed.
 */
#include "key_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "qela/fs/atomic_file.h"

namespace qela::platform {
namespace {

// Owned by us and closed to group and others.
bool isPrivateTo(const struct stat& st) noexcept {
  // The mask 077 covers the group and other bits: modes 0700 and 0600 pass, while 0640 leaves 040
  // and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Makes the path one component at a time, parents first. Components that exist are accepted with
// the mode they have; the owner and mode of the last one are checked in open().
Status<KeyStoreError> makeFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err{errno == EACCES || errno == EPERM ? KeyStoreError::permission : KeyStoreError::io};
    }
  }
  return {};
}

}  // namespace

// With neither a dot nor a slash allowed, a name can't be "..", or a path that leads out of the
// folder.
bool isValidKeyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxKeyNameSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

KeyFolder::KeyFolder(std::filesystem::path path) : m_path(std::move(path)) {}

KeyFolder::~KeyFolder() = default;

Status<KeyStoreError> KeyFolder::open() {
  if (m_fd) return {};
  if (m_path.empty() || !m_path.is_absolute()) return Err{KeyStoreError::io};
  QELA_TRY(makeFolders(m_path));
  // O_NOFOLLOW applies to the last component of the path, so a link in place of the folder itself
  // is refused as `permission`.
  UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return Err{errno == ELOOP || errno == ENOTDIR ? KeyStoreError::permission : KeyStoreError::io};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivateTo(st)) {
    return Err{KeyStoreError::permission};
  }
  // Stored after the checks have passed, because a set m_fd is what the other methods take as
  // open.
  m_fd = std::move(fd);
  return {};
}

Result<std::vector<std::uint8_t>, KeyStoreError> KeyFolder::read(std::string_view nameView,
                                                                 std::size_t maxSize) const {
  if (!m_fd) return Err{KeyStoreError::unavailable};
  if (!isValidKeyName(nameView)) return Err{KeyStoreError::invalidName};
  const std::string name(nameView);
  // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO; the S_ISREG test below
  // then refuses it.
  UniqueFd fd(::openat(m_fd.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Err{KeyStoreError::notFound};
    return Err{errno == ELOOP || errno == EACCES ? KeyStoreError::permission : KeyStoreError::io};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{KeyStoreError::io};
  if (!S_ISREG(st.st_mode) || !isPrivateTo(st)) return Err{KeyStoreError::permission};
  // Checked before the buffer is allocated, so maxSize also bounds the memory used. An empty file
  // counts as corrupt.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > maxSize) {
    return Err{KeyStoreError::corrupt};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal. A result of 0 means
  // the file shrank after fstat, which is reported as `io`.
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{KeyStoreError::io};
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

Status<KeyStoreError> KeyFolder::writeNew(std::string_view nameView,
                                          std::span<const std::uint8_t> bytes) {
  if (!m_fd) return Err{KeyStoreError::unavailable};
  if (!isValidKeyName(nameView)) return Err{KeyStoreError::invalidName};
  // Never replacing, so a key that appeared meanwhile is kept and reported.
  const Status<FileError> written =
      writeFileAtomicallyAt(m_fd.get(), nameView, bytes, WriteOptions{WriteMode::noReplace});
  if (!written.ok()) {
    return Err{written.error() == FileError::exists ? KeyStoreError::exists : KeyStoreError::io};
  }
  return {};
}

Status<KeyStoreError> KeyFolder::remove(std::string_view nameView) {
  if (!m_fd) return Err{KeyStoreError::unavailable};
  if (!isValidKeyName(nameView)) return Err{KeyStoreError::invalidName};
  const std::string name(nameView);
  if (::unlinkat(m_fd.get(), name.c_str(), 0) != 0) {
    return Err{errno == ENOENT ? KeyStoreError::notFound : KeyStoreError::io};
  }
  // Flushes the directory entry, so that a deleted key does not come back after a crash.
  if (::fsync(m_fd.get()) != 0) return Err{KeyStoreError::io};
  return {};
}

}  // namespace qela::platform
