#include "qela/fs/guarded_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <qela/ossl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qela/hex.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// The lease-break signal. By default the kernel sends SIGIO, whose default action ends the
// process; SIGURG's default is to ignore it. The break itself is read back with F_GETLEASE.
constexpr int kLeaseBreakSignal = SIGURG;

FileError errnoKind(int e) {
  return (e == EACCES || e == EPERM || e == ELOOP) ? FileError::permission : FileError::io;
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// No extended ACL of this kind; a file system without ACLs has none.
bool aclAbsent(int fd, const char* name) {
  if (::fgetxattr(fd, name, nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

bool userOnlyFd(int fd, const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if (!aclAbsent(fd, kAccessAcl)) return false;
  return !S_ISDIR(st.st_mode) || aclAbsent(fd, kDefaultAcl);
}

Status<FileError> removeAcl(FileSystem& fs, int fd, const char* name) {
  if (fs.fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return Err{errnoKind(errno)};
}

// Drops the ACLs a new file or folder inherited from its parent's default ACL, then sets the
// mode, which the ACL's mask would otherwise have shaped.
Status<FileError> makeUserOnly(FileSystem& fs, int fd, bool folder) {
  QELA_TRY(removeAcl(fs, fd, kAccessAcl));
  if (folder) QELA_TRY(removeAcl(fs, fd, kDefaultAcl));
  if (fs.fchmod(fd, folder ? 0700 : 0600) != 0) return Err{errnoKind(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{errnoKind(errno)};
  if (!userOnlyFd(fd, st)) return Err{FileError::permission};
  return {};
}

struct Parent {
  UniqueFd folder;
  std::string name;
};

// The folder of `path`, opened without following a link in its last component, and the plain
// last component.
Result<Parent, FileError> openParent(std::string_view path) {
  if (!isValidPath(path) || path.front() != '/' || path.back() == '/') return Err{FileError::io};
  const std::size_t slash = path.rfind('/');
  Parent parent;
  parent.name = std::string(path.substr(slash + 1));
  if (parent.name == "." || parent.name == "..") return Err{FileError::io};
  const std::string folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  parent.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.folder) return Err{errnoKind(errno)};
  return parent;
}

Status<FileError> writePieces(FileSystem& fs, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kIoPieceBytes ? bytes.size() : kIoPieceBytes;
    const ssize_t n = fs.write(fd, bytes.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{n < 0 ? errnoKind(errno) : FileError::io};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads exactly out.size() bytes; a short read means the file changed under the reader.
bool readExactly(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool atEnd(int fd) {
  std::uint8_t probe = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &probe, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// The lower-case hex SHA-256 of the file's `size` bytes from where `fd` stands, read in 1 MiB
// pieces into a buffer that is wiped afterwards; empty when the read or the hash fails.
std::string hashWhole(int fd, std::uint64_t size) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<std::uint8_t> buffer(size < kIoPieceBytes ? static_cast<std::size_t>(size)
                                                        : kIoPieceBytes);
  bool ok = true;
  for (std::uint64_t left = size; ok && left > 0;) {
    const std::size_t piece = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    ok = readExactly(fd, std::span(buffer).first(piece)) &&
         EVP_DigestUpdate(ctx.get(), buffer.data(), piece) == 1;
    left -= piece;
  }
  secureWipe(buffer);
  std::uint8_t digest[32];
  unsigned int length = 0;
  if (!ok || !atEnd(fd) || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) {
    return {};
  }
  return toHex(digest);
}

// Whether the file holds exactly `expected` from where `fd` stands to its end, read in 1 MiB
// pieces into a buffer that is wiped afterwards. A direct comparison: hashing both sides would
// cost two SHA-256 passes to learn the same.
bool holdsExactly(int fd, std::span<const std::uint8_t> expected) {
  std::vector<std::uint8_t> buffer(std::min(expected.size(), kIoPieceBytes));
  bool same = true;
  for (std::size_t at = 0; same && at < expected.size();) {
    const std::size_t piece = std::min(expected.size() - at, buffer.size());
    same = readExactly(fd, std::span(buffer).first(piece)) &&
           std::memcmp(buffer.data(), expected.data() + at, piece) == 0;
    at += piece;
  }
  secureWipe(buffer);
  return same && atEnd(fd);
}

}  // namespace

bool isStrictUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      // Long texts (a stored map of paths) are mostly ASCII: eight bytes at a time.
      for (std::uint64_t word = 0; n - i >= 8; i += 8) {
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
      }
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte first, an overlong lead (C0, C1) or F5 and above
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and anything above U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool isValidPath(std::string_view path) noexcept {
  return !path.empty() && path.size() <= kMaxPathBytes &&
         path.find('\0') == std::string_view::npos && isStrictUtf8(path);
}

bool samePath(std::string_view a, std::string_view b) noexcept { return isValidPath(a) && a == b; }

Result<std::string, FileError> finalPathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[kMaxPathBytes + 2];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxPathBytes) return Err{FileError::io};
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.front() != '/' || !isValidPath(path)) return Err{FileError::io};
  // A deleted or moved file still has a text here; it counts only while it leads back.
  struct stat byFd {};
  struct stat byName {};
  if (::fstat(fd, &byFd) != 0 || ::lstat(path.c_str(), &byName) != 0) return Err{FileError::io};
  if (byFd.st_dev != byName.st_dev || byFd.st_ino != byName.st_ino) return Err{FileError::io};
  return path;
}

Result<std::string, FileError> finalPath(std::string_view path) {
  if (!isValidPath(path)) return Err{FileError::io};
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  return finalPathOf(fd.get());
}

Result<StableFile, FileError> fileIdentity(FileSystem& fs, std::string_view path,
                                           std::uint64_t limit, NetworkFiles network) {
  if (!isValidPath(path)) return Err{FileError::io};
  const std::string p(path);
  // Non-blocking, so a FIFO is refused by its type instead of waiting for a writer.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(first.st_mode)) return Err{FileError::permission};
  if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit) {
    return Err{FileError::tooLarge};
  }
  if (network == NetworkFiles::refuse && fs.onNetworkFileSystem(fd.get())) {
    return Err{FileError::permission};
  }
  QELA_TRY_ASSIGN(final, finalPathOf(fd.get()));

  StableFile out;
  out.bytes.resize(static_cast<std::size_t>(first.st_size));
  for (std::size_t at = 0; at < out.bytes.size(); at += kIoPieceBytes) {
    const std::size_t piece =
        out.bytes.size() - at < kIoPieceBytes ? out.bytes.size() - at : kIoPieceBytes;
    if (!readExactly(fd.get(), out.bytes.span().subspan(at, piece))) return Err{FileError::io};
  }
  if (!atEnd(fd.get()) || !fs.proceed("read")) return Err{FileError::io};
  struct stat second {};
  if (::fstat(fd.get(), &second) != 0 || !sameIdentity(first, second)) return Err{FileError::io};
  out.finalPath = std::move(final);
  return out;
}

Result<std::string, FileError> fileIdentityHash(FileSystem& fs, std::string_view path,
                                                std::uint64_t limit, NetworkFiles network) {
  if (!isValidPath(path)) return Err{FileError::io};
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(first.st_mode)) return Err{FileError::permission};
  if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit) {
    return Err{FileError::tooLarge};
  }
  if (network == NetworkFiles::refuse && fs.onNetworkFileSystem(fd.get())) {
    return Err{FileError::permission};
  }
  std::string hash = hashWhole(fd.get(), static_cast<std::uint64_t>(first.st_size));
  if (hash.empty() || !fs.proceed("read")) return Err{FileError::io};
  struct stat second {};
  if (::fstat(fd.get(), &second) != 0 || !sameIdentity(first, second)) return Err{FileError::io};
  return hash;
}

bool deleteIfHashMatches(FileSystem& fs, std::string_view path, std::string_view expectedSha256,
                         DeleteGuard guard) {
  if (!isLowerHex(expectedSha256, 64)) return false;
  auto parent = openParent(path);
  if (!parent) return false;
  const int folder = parent->folder.get();
  const char* name = parent->name.c_str();
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 0 ||
      static_cast<std::uint64_t>(first.st_size) > kMaxHashCheckedDelete) {
    return false;
  }
  auto final = finalPathOf(fd.get());
  if (!final || !samePath(*final, path)) return false;
  switch (guard) {
    case DeleteGuard::owned:
      if (first.st_uid != ::geteuid()) return false;
      break;
    case DeleteGuard::userOnly:
      if (!userOnlyFd(fd.get(), first)) return false;
      break;
  }
  // Leases are not kept across machines.
  if (fs.onNetworkFileSystem(fd.get())) return false;
  // The kernel refuses the lease while anyone holds the file open for writing; it is released
  // when the descriptor closes, on every way out.
  if (::fcntl(fd.get(), F_SETSIG, kLeaseBreakSignal) != 0) return false;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return false;
  if (!fs.proceed("leased")) return false;

  const std::string hash = hashWhole(fd.get(), static_cast<std::uint64_t>(first.st_size));
  if (hash.empty() || hash != expectedSha256) return false;
  if (!fs.proceed("hashed")) return false;
  // A writer that opened the file meanwhile has started to break the lease; F_GETLEASE then
  // answers the type it is being broken to.
  if (::fcntl(fd.get(), F_GETLEASE) != F_RDLCK) return false;
  struct stat second {};
  struct stat named {};
  if (::fstat(fd.get(), &second) != 0 || !sameIdentity(first, second)) return false;
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != first.st_dev ||
      named.st_ino != first.st_ino) {
    return false;
  }
  if (fs.unlinkat(folder, name, 0) != 0) return false;
  // The deletion is done; whether it reached the disk yet does not change the answer.
  (void)fs.fsync(folder);
  return true;
}

namespace {

// The permission bits a new file is given.
struct NewFileAccess {
  enum class Kind { folderDefault, userOnly, bits };
  Kind kind = Kind::folderDefault;
  mode_t bits = 0;

  static NewFileAccess of(bool userOnly) {
    return {userOnly ? Kind::userOnly : Kind::folderDefault, 0};
  }
  static NewFileAccess of(PermissionBits given) { return {Kind::bits, given.bits & 0777}; }
};

// Exactly `bits`, where the file system keeps permission bits. A mount that fixes every file's
// bits (FAT, exFAT) refuses even the owner's chmod: the file then keeps the bits it gives.
Status<FileError> setBits(FileSystem& fs, int fd, mode_t bits) {
  QELA_TRY(removeAcl(fs, fd, kAccessAcl));
  if (fs.fchmod(fd, bits) == 0) return {};
  if (errno != EPERM) return Err{errnoKind(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return Err{FileError::permission};
  return {};
}

// The answers of link(2) that mean the file system has no hard links: EPERM (FAT, exFAT) and
// EOPNOTSUPP (some shares; ENOTSUP is the same value on Linux).
bool hardLinksRefused(int error) { return error == EPERM || error == EOPNOTSUPP; }

// Gives a named temporary in `folder` the name `name`, never replacing anything: a hard link,
// or where hard links are refused, a rename without replacing, after which `temporary` is
// cleared, as the name is the file's now.
Status<FileError> nameTemporary(FileSystem& fs, int folder, std::string& temporary,
                                const std::string& name) {
  if (fs.linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0) return {};
  if (errno == EEXIST) return Err{FileError::exists};
  if (!hardLinksRefused(errno)) return Err{errnoKind(errno)};
  if (fs.renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    return Err{errno == EEXIST ? FileError::exists : errnoKind(errno)};
  }
  temporary.clear();
  return {};
}

// A file that must not exist yet: an unnamed O_TMPFILE in the folder (or, where the file system
// has none, a named temporary removed on every way out), filled by `fill`, fsynced, vouched for
// by `check`, then given its name without replacing anything, then the folder fsynced unless
// that is left to the caller (`NameSync::deferred`); so the name appears only complete.
template <typename Fill, typename Check>
Status<FileError> createNewFile(FileSystem& fs, std::string_view path, NewFileAccess access,
                                Fill fill, Check check, NameSync sync = NameSync::now) {
  QELA_TRY_ASSIGN(parent, openParent(path));
  const int folder = parent.folder.get();
  struct stat existing {};
  if (::fstatat(folder, parent.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return Err{FileError::exists};
  }
  // Given bits are set once the file exists; until then it is the user's alone.
  const mode_t mode = access.kind == NewFileAccess::Kind::folderDefault ? 0666 : 0600;
  UniqueFd fd(fs.openUnnamed(folder, mode));
  std::string temporary;
  if (!fd) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Err{errnoKind(errno)};
    std::uint8_t raw[8];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      return Err{FileError::io};
    }
    temporary = ".qela-" + toHex(raw) + ".tmp";
    fd.reset(::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
    if (!fd) return Err{errnoKind(errno)};
  }
  struct RemoveTemporary {
    FileSystem& fs;
    int folder;
    const std::string& name;
    ~RemoveTemporary() {
      if (!name.empty()) (void)fs.unlinkat(folder, name.c_str(), 0);
    }
  } removeTemporary{fs, folder, temporary};

  switch (access.kind) {
    case NewFileAccess::Kind::folderDefault:
      break;
    case NewFileAccess::Kind::userOnly:
      QELA_TRY(makeUserOnly(fs, fd.get(), false));
      break;
    case NewFileAccess::Kind::bits:
      QELA_TRY(setBits(fs, fd.get(), access.bits));
      break;
  }
  QELA_TRY(fill(fd.get()));
  if (!fs.proceed("written")) return Err{FileError::io};
  if (fs.fsync(fd.get()) != 0) return Err{errnoKind(errno)};
  if (!fs.proceed("synced")) return Err{FileError::io};
  QELA_TRY(check(fd.get()));
  if (temporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (fs.linkat(AT_FDCWD, self.c_str(), folder, parent.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return Err{errno == EEXIST ? FileError::exists : errnoKind(errno)};
    }
  } else {
    QELA_TRY(nameTemporary(fs, folder, temporary, parent.name));
  }
  if (!fs.proceed("linked")) return Err{FileError::io};
  // The name is durable only once the folder reaches the disk.
  if (sync == NameSync::now && fs.fsync(folder) != 0) return Err{FileError::io};
  return {};
}

// Copies `size` bytes from where `from` stands, in the kernel where it can (no buffer of ours
// holds them), else through 1 MiB pieces; the source must end exactly there.
Status<FileError> copyPieces(FileSystem& fs, int from, int to, std::uint64_t size) {
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t piece = left < kIoPieceBytes ? static_cast<std::size_t>(left) : kIoPieceBytes;
    const ssize_t n = fs.copyFileRange(from, to, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      break;  // this pair of file systems cannot copy in the kernel
    }
    if (n <= 0) return Err{n < 0 ? errnoKind(errno) : FileError::io};
    left -= static_cast<std::uint64_t>(n);
  }
  if (left > 0) {
    std::vector<std::uint8_t> buffer(kIoPieceBytes);
    while (left > 0) {
      const std::size_t piece =
          left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
      if (!readExactly(from, std::span(buffer).first(piece))) return Err{FileError::io};
      QELA_TRY(writePieces(fs, to, std::span(buffer).first(piece)));
      left -= piece;
    }
    secureWipe(buffer);
  }
  if (!atEnd(from)) return Err{FileError::io};
  return {};
}

// The whole of the regular file `from` (as `first` found it) into `to`; refused when `from`
// changed meanwhile, as the copy is the source only while the source stayed the same file.
Status<FileError> copyWhole(FileSystem& fs, int from, const struct stat& first, int to) {
  QELA_TRY(copyPieces(fs, from, to, static_cast<std::uint64_t>(first.st_size)));
  struct stat second {};
  if (::fstat(from, &second) != 0 || !sameIdentity(first, second)) return Err{FileError::io};
  return {};
}

Status<FileError> noCheck(int) { return {}; }

Status<FileError> writeReadBack(FileSystem& fs, std::string_view path,
                                std::span<const std::uint8_t> bytes, NewFileAccess access,
                                NameSync sync) {
  return createNewFile(
      fs, path, access, [&](int fd) { return writePieces(fs, fd, bytes); },
      [&](int fd) -> Status<FileError> {
        // What the kernel hands back from the synced file, not what was meant to go in: a
        // short or torn write on a full or failing disk shows here, before the name exists.
        if (::lseek(fd, 0, SEEK_SET) != 0 || !holdsExactly(fd, bytes)) return Err{FileError::io};
        if (!fs.proceed("checked")) return Err{FileError::io};
        return {};
      },
      sync);
}

// The backup of a replacement where hard links are refused: a new file beside the target with
// its content and bits, named only complete, content and name on the disk before it returns.
Status<FileError> copyForBackup(FileSystem& fs, int folder, const std::string& targetName,
                                std::string_view backup) {
  UniqueFd in(::openat(folder, targetName.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Err{errnoKind(errno)};
  struct stat first {};
  if (::fstat(in.get(), &first) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(first.st_mode)) return Err{FileError::permission};
  return createNewFile(
      fs, backup, NewFileAccess::of(PermissionBits{first.st_mode}),
      [&](int out) { return copyWhole(fs, in.get(), first, out); }, noCheck);
}

}  // namespace

Status<FileError> writeNewFile(FileSystem& fs, std::string_view path,
                               std::span<const std::uint8_t> bytes, bool userOnly) {
  return createNewFile(
      fs, path, NewFileAccess::of(userOnly), [&](int fd) { return writePieces(fs, fd, bytes); },
      noCheck);
}

Status<FileError> writeNewFileReadBack(FileSystem& fs, std::string_view path,
                                       std::span<const std::uint8_t> bytes, bool userOnly) {
  return writeReadBack(fs, path, bytes, NewFileAccess::of(userOnly), NameSync::now);
}

Status<FileError> writeNewFileReadBack(FileSystem& fs, std::string_view path,
                                       std::span<const std::uint8_t> bytes, PermissionBits bits,
                                       NameSync sync) {
  return writeReadBack(fs, path, bytes, NewFileAccess::of(bits), sync);
}

Status<FileError> syncFolder(FileSystem& fs, std::string_view path) {
  if (!isValidPath(path)) return Err{FileError::io};
  const std::string folder(path);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  if (fs.fsync(fd.get()) != 0) return Err{FileError::io};
  return {};
}

Status<FileError> copyToNewFile(FileSystem& fs, std::string_view from, std::string_view to,
                                std::uint64_t limit) {
  if (!isValidPath(from)) return Err{FileError::io};
  const std::string source(from);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Err{errnoKind(errno)};
  struct stat first {};
  if (::fstat(in.get(), &first) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(first.st_mode)) return Err{FileError::permission};
  if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit) {
    return Err{FileError::tooLarge};
  }
  if (fs.onNetworkFileSystem(in.get())) return Err{FileError::permission};
  return createNewFile(
      fs, to, NewFileAccess::of(false),
      [&](int out) { return copyWhole(fs, in.get(), first, out); }, noCheck);
}

Status<FileError> createUserOnlyDirectory(FileSystem& fs, std::string_view path) {
  QELA_TRY_ASSIGN(parent, openParent(path));
  const int folder = parent.folder.get();
  const bool created = fs.mkdirat(folder, parent.name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return Err{errnoKind(errno)};
  UniqueFd fd(
      ::openat(folder, parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  if (created) {
    QELA_TRY(makeUserOnly(fs, fd.get(), true));
    if (fs.fsync(folder) != 0) return Err{FileError::io};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{errnoKind(errno)};
  if (!S_ISDIR(st.st_mode) || !userOnlyFd(fd.get(), st)) return Err{FileError::permission};
  return {};
}

Status<FileError> restrictFolderToUser(FileSystem& fs, std::string_view path) {
  if (!isValidPath(path)) return Err{FileError::io};
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{errnoKind(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{errnoKind(errno)};
  if (st.st_uid != ::geteuid()) return Err{FileError::permission};
  return makeUserOnly(fs, fd.get(), true);
}

bool isUserOnlyFile(std::string_view path) {
  if (!isValidPath(path)) return false;
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && userOnlyFd(fd.get(), st);
}

bool isOwnedPath(std::string_view path) {
  if (!isValidPath(path)) return false;
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

bool isOwnedDirectory(std::string_view path) {
  if (!isValidPath(path)) return false;
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

Status<FileError> moveNoReplace(FileSystem& fs, std::string_view from, std::string_view to) {
  QELA_TRY_ASSIGN(source, openParent(from));
  QELA_TRY_ASSIGN(destination, openParent(to));
  const int fromDir = source.folder.get();
  const int toDir = destination.folder.get();
  if (fs.renameat2(fromDir, source.name.c_str(), toDir, destination.name.c_str(),
                   RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Err{FileError::exists};
    if (errno != EINVAL && errno != ENOSYS) return Err{errnoKind(errno)};
    // link(2) never replaces either; the file then has both names until the first goes.
    if (fs.linkat(fromDir, source.name.c_str(), toDir, destination.name.c_str(), 0) != 0) {
      return Err{errno == EEXIST ? FileError::exists : errnoKind(errno)};
    }
    if (fs.unlinkat(fromDir, source.name.c_str(), 0) != 0) return Err{errnoKind(errno)};
  }
  if (fs.fsync(toDir) != 0 || fs.fsync(fromDir) != 0) return Err{FileError::io};
  return {};
}

Status<FileError> moveReplacing(FileSystem& fs, std::string_view from, std::string_view to) {
  QELA_TRY_ASSIGN(source, openParent(from));
  QELA_TRY_ASSIGN(destination, openParent(to));
  if (from.substr(0, from.rfind('/')) != to.substr(0, to.rfind('/'))) return Err{FileError::io};
  const int folder = source.folder.get();
  if (fs.renameat2(folder, source.name.c_str(), folder, destination.name.c_str(), 0) != 0) {
    return Err{errnoKind(errno)};
  }
  if (fs.fsync(folder) != 0) return Err{FileError::io};
  return {};
}

Status<FileError> replaceKeepingBackup(FileSystem& fs, std::string_view target,
                                       std::string_view replacement, std::string_view backup) {
  const auto folderOf = [](std::string_view p) { return p.substr(0, p.rfind('/')); };
  if (folderOf(target) != folderOf(replacement) || folderOf(target) != folderOf(backup)) {
    return Err{FileError::io};
  }
  QELA_TRY_ASSIGN(parent, openParent(target));
  QELA_TRY_ASSIGN(replacementParent, openParent(replacement));
  QELA_TRY_ASSIGN(backupParent, openParent(backup));
  const int folder = parent.folder.get();
  // The backup's name must reach the disk before the rename can: else a power loss could keep
  // the new file under the target's name and lose the only copy of the old one.
  if (fs.linkat(folder, parent.name.c_str(), folder, backupParent.name.c_str(), 0) == 0) {
    if (fs.fsync(folder) != 0) return Err{FileError::io};
    if (!fs.proceed("backup-linked")) return Err{FileError::io};
  } else {
    if (errno == EEXIST) return Err{FileError::exists};
    if (!hardLinksRefused(errno)) return Err{errnoKind(errno)};
    // No hard links here (FAT, exFAT, some shares): the backup is a copy, whole on the disk.
    QELA_TRY(copyForBackup(fs, folder, parent.name, backup));
    if (!fs.proceed("backup-copied")) return Err{FileError::io};
  }
  if (fs.renameat2(folder, replacementParent.name.c_str(), folder, parent.name.c_str(), 0) != 0) {
    return Err{errnoKind(errno)};
  }
  if (fs.fsync(folder) != 0) return Err{FileError::io};
  return {};
}

}  // namespace qela::platform
