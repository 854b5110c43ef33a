/*
 * Seals and opens blobs with AES-256-GCM under a per-user key that lives in a file. Both
 * directions fetch the key anew on each call: the folder is checked, the key file is opened
 * without following a link, and a key is made only when no file is there. The object holds just
 * the path, so two objects on one path share a key through the file. Sealing and opening must feed
 * GCM the same sequence: version byte, associated data, text.
 */
#include "qela/userprotect/user_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qela/fs/atomic_file.h"
#include "qela/ossl.h"
#include "qela/paths/xdg_paths.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
// Blobs hold preferences-sized secrets and state files; anything larger is not ours.
constexpr std::size_t kMaxPlaintext = std::size_t{1} << 30;

// ELOOP is what open gives under O_NOFOLLOW when the key file is a symbolic link, so a link counts
// as a permission error.
ProtectError errnoKind(int e) {
  return (e == EACCES || e == EPERM || e == ELOOP) ? ProtectError::permission : ProtectError::io;
}

// The mask 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails.
bool ownedByUsOnly(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

ProtectError fromFileError(FileError e) {
  switch (e) {
    case FileError::permission:
      return ProtectError::permission;
    case FileError::io:
    case FileError::tooLarge:
    case FileError::exists:
      return ProtectError::io;
  }
  return ProtectError::io;
}

// Judges the open descriptor, not the path, so the file checked is the file read. Ownership comes
// before size: a file that fails both is reported as permission.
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

// Writes a fresh key and gives it the key file's name without replacing, so the key file never
// exists half-written and two first uses at once end with the one key that was placed first.
Status<ProtectError> createKeyFile(const std::filesystem::path& keyFile) {
  SecretBytes key(kKeySize);
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Err{ProtectError::io};
  }
  const Status<FileError> written =
      writeFileAtomically(keyFile, key.span(), WriteOptions{WriteMode::noReplace});
  // Another first use was quicker: its key is the one, and the caller reads it.
  if (!written.ok() && written.error() != FileError::exists) {
    return Err{fromFileError(written.error())};
  }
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
  // The key's folder must be ours and closed to others, or another user could swap the key file.
  const Status<FileError> folder = ensurePrivateFolder(m_keyFile.parent_path());
  if (!folder.ok()) return Err{fromFileError(folder.error())};
  // The first pass may find no file and create one; the second opens it, whoever placed it. Only
  // ENOENT leads to creation: an unreadable or malformed key stays in place, since blobs sealed
  // under it would not open with a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(m_keyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return readKey(fd.get());
    if (errno != ENOENT) return Err{errnoKind(errno)};
    QELA_TRY(createKeyFile(m_keyFile));
  }
  return Err{ProtectError::io};
}

Result<std::vector<std::uint8_t>, ProtectError> UserProtect::protect(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData) {
  // The limit of 2^30 fits in the int lengths EVP takes, so the casts of the text length keep its
  // value.
  if (plaintext.size() > kMaxPlaintext) return Err{ProtectError::corrupt};
  QELA_TRY_ASSIGN(key, loadOrCreateKey());
  // GCM ciphertext is as long as its plaintext: 6 bytes give 1 + 12 + 6 + 16 = 35, with the tag at
  // offset 19.
  std::vector<std::uint8_t> blob(kHeaderSize + plaintext.size() + kTagSize);
  blob[0] = kBlobVersion;
  if (RAND_bytes(blob.data() + 1, kNonceSize) != 1) return Err{ProtectError::io};

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // A null output pointer marks the input as associated data, which must go in before the text.
  // Final adds no bytes in GCM but has to run before the tag can be read.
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
  // The length is tested first, so blob[0] exists and the subtraction cannot wrap. The shortest
  // blob accepted is 29 bytes, header and tag around an empty text.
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
  // Update has filled plain before the tag is checked, so plain may be returned only once Final
  // gave 1. A wrong key, other associated data and a changed blob all end here, indistinguishable
  // to the caller.
  if (!ok) return Err{ProtectError::corrupt};
  return plain;
}

}  // namespace qela::platform
