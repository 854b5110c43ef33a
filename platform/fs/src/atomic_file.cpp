#include "qela/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qela::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

FileError errnoKind(int e) {
  return (e == EACCES || e == EPERM || e == ELOOP) ? FileError::permission : FileError::io;
}

bool userOnly(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

std::string randomSuffix() {
  unsigned char raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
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
  QELA_TRY(ensurePrivateFolder(file.parent_path()));
  const std::string suffix = randomSuffix();
  if (suffix.empty()) return Err{FileError::io};
  const std::filesystem::path tmp =
      file.parent_path() / ("." + file.filename().string() + "." + suffix);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err{errnoKind(errno)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return Err{errnoKind(e)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err{errnoKind(e)};
  }
  Fd dirFd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) return Err{FileError::io};
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, FileError> readPrivateFile(
    const std::filesystem::path& file, std::size_t maxBytes) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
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
