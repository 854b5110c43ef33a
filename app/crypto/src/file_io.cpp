#include "qela/app/crypto/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "primitives.h"
#include "qela/app/crypto/standalone_errors.h"

namespace qela::app {
namespace {

constexpr std::size_t kWritePiece = 65'536;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes now and reports the result, so a failed close is not lost.
  int close() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
  }

 private:
  int m_fd;
};

void writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(kWritePiece, bytes.size() - done);
    const ssize_t written = ::write(fd, bytes.data() + done, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw FileSystemError("Write failed", path, written < 0 ? errno : 0);
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

SecretBytes readFileLimited(const std::string& path, std::size_t limit) {
  // O_NONBLOCK so that a FIFO under the chosen name cannot stall the open; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileSystemError("Cannot open file", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileSystemError("Cannot open file", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileSystemError("Expected a regular file", path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw FileTooLargeError();

  // One byte more than fstat saw, so the usual read ends at EOF without a second buffer.
  SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > limit) throw FileTooLargeError();
      // The file may have grown since fstat: look for more, one byte past the limit at most.
      bytes.resize(std::min(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Read failed", path, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) throw FileTooLargeError();
  bytes.resize(used);
  return bytes;
}

void writeNewFileExclusive(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw FileSystemError("Exclusive create failed", path, EINVAL);
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw FileSystemError("Exclusive create failed", path, errno);

  // Refuse early, before writing up to 64 MiB, when the name is taken (a dangling link too).
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw FileSystemError("Exclusive create failed", path, EEXIST);
  }

  std::array<std::uint8_t, 8> suffix{};
  detail::randomBytes(suffix);
  // Not derived from the name, so a name near the length limit still gets its temporary.
  const std::string tempName = ".qela-new-" + detail::hexLower(suffix) + ".tmp";
  Fd fd(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (fd.get() < 0) throw FileSystemError("Exclusive create failed", path, errno);

  try {
    writeAll(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) throw FileSystemError("Flush failed", path, errno);
    if (fd.close() != 0) throw FileSystemError("Close failed", path, errno);
    // Move into place without replacing; a file system without RENAME_NOREPLACE gets the same
    // guarantee from link(2), which never replaces either.
    if (::renameat2(dir.get(), tempName.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) {
        throw FileSystemError("Exclusive create failed", path, errno);
      }
      if (::linkat(dir.get(), tempName.c_str(), dir.get(), name.c_str(), 0) != 0) {
        throw FileSystemError("Exclusive create failed", path, errno);
      }
      ::unlinkat(dir.get(), tempName.c_str(), 0);
    }
  } catch (...) {
    ::unlinkat(dir.get(), tempName.c_str(), 0);
    throw;
  }
  // The new name is durable only once the folder itself is flushed.
  if (::fsync(dir.get()) != 0) throw FileSystemError("Flush failed", path, errno);
}

}  // namespace qela::app
