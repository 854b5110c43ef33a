#include "qela/userprotect/user_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qela/ossl.h"
#include "qela/paths/xdg_paths.h"

namespace qela::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
// Blobs hold preferences-sized secrets and state files; anything larger is not ours.
constexpr std::size_t kMaxPlaintext = std::size_t{1} << 30;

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

ProtectError errnoKind(int e) {
  return (e == EACCES || e == EPERM || e == ELOOP) ? ProtectError::permission : ProtectError::io;
}

bool ownedByUsOnly(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The key's folder must be ours and closed to others, or another user could swap the key file.
Status<ProtectError> ensureFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{errnoKind(errno)};
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err{errnoKind(ec.value())};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{errnoKind(errno)};
    if (::lstat(dir.c_str(), &st) != 0) return Err{errnoKind(errno)};
  }
  if (!S_ISDIR(st.st_mode) || !ownedByUsOnly(st)) return Err{ProtectError::permission};
  return {};
}

Result<SecretBytes, ProtectError> readKey(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{errnoKind(errno)};
  if (!S_ISREG(st.st_mode) || !ownedByUsOnly(st)) return Err{ProtectError::permission};
  if (st.st_size != static_cast<off_t>(kKeySize)) return Err{ProtectError::corrupt};
  SecretBytes key(kKeySize);
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{errnoKind(errno)};
    if (n == 0) return Err{ProtectError::corrupt};
    got += static_cast<std::size_t>(n);
  }
  return key;
}

Status<ProtectError> writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{errnoKind(errno)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a fresh key under a temporary name and links it into place, so the key file never
// exists half-written and two first uses at once end with the one key that was linked first.
Status<ProtectError> createKeyFile(const std::filesystem::path& keyFile) {
  SecretBytes key(kKeySize);
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Err{ProtectError::io};
  }
  std::uint8_t suffix[8];
  if (RAND_bytes(suffix, sizeof suffix) != 1) return Err{ProtectError::io};
  std::string tmpName = keyFile.filename().string() + ".tmp-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : suffix) {
    tmpName.push_back(kHex[b >> 4]);
    tmpName.push_back(kHex[b & 15]);
  }
  const std::filesystem::path tmp = keyFile.parent_path() / tmpName;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err{errnoKind(errno)};
  Status<ProtectError> written = writeAll(fd.get(), key.span());
  if (written.ok() && ::fsync(fd.get()) != 0) written = Err{errnoKind(errno)};
  int linkErr = 0;
  if (written.ok() && ::link(tmp.c_str(), keyFile.c_str()) != 0) linkErr = errno;
  ::unlink(tmp.c_str());
  if (!written.ok()) return written;
  if (linkErr != 0 && linkErr != EEXIST) return Err{errnoKind(linkErr)};
  Fd dir(::open(keyFile.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace

UserProtect::UserProtect(std::filesystem::path keyFile) : m_keyFile(std::move(keyFile)) {}

std::filesystem::path UserProtect::defaultKeyFile() {
  // Without a home folder there is no place of the user's: an empty path fails to open.
  auto paths = XdgPaths::resolve(XdgEnvironment::current());
  return paths ? paths->configHome() / "QELA" / "user-protect.key" : std::filesystem::path();
}

Result<SecretBytes, ProtectError> UserProtect::loadOrCreateKey() {
  QELA_TRY(ensureFolder(m_keyFile.parent_path()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::open(m_keyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return readKey(fd.get());
    if (errno != ENOENT) return Err{errnoKind(errno)};
    QELA_TRY(createKeyFile(m_keyFile));
  }
  return Err{ProtectError::io};
}

Result<std::vector<std::uint8_t>, ProtectError> UserProtect::protect(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData) {
  if (plaintext.size() > kMaxPlaintext) return Err{ProtectError::corrupt};
  QELA_TRY_ASSIGN(key, loadOrCreateKey());
  std::vector<std::uint8_t> blob(kHeaderSize + plaintext.size() + kTagSize);
  blob[0] = kBlobVersion;
  if (RAND_bytes(blob.data() + 1, kNonceSize) != 1) return Err{ProtectError::io};

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
      (associatedData.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), blob.data() + kHeaderSize, &len, plaintext.data(),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kHeaderSize + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          blob.data() + kHeaderSize + plaintext.size()) == 1;
  if (!ok) return Err{ProtectError::io};
  return blob;
}

Result<SecretBytes, ProtectError> UserProtect::unprotect(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> associatedData) {
  if (blob.size() < kHeaderSize + kTagSize || blob[0] != kBlobVersion ||
      blob.size() - kHeaderSize - kTagSize > kMaxPlaintext) {
    return Err{ProtectError::corrupt};
  }
  QELA_TRY_ASSIGN(key, loadOrCreateKey());
  const std::size_t ctLen = blob.size() - kHeaderSize - kTagSize;
  SecretBytes plain(ctLen);
  std::uint8_t tag[kTagSize];
  std::copy(blob.end() - kTagSize, blob.end(), tag);

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The version byte is authenticated too, so a blob cannot be re-labelled as another format.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
      (associatedData.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) == 1) &&
      (ctLen == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, blob.data() + kHeaderSize,
                                       static_cast<int>(ctLen)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + ctLen, &len) == 1;
  if (!ok) return Err{ProtectError::corrupt};
  return plain;
}

}  // namespace qela::platform
