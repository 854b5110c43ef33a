/*
 * Keeps one recovery public key as a base64 text file and checks it on the way in and on the way
 * out. The object holds only the path, so each call looks at the disk and sees what is there at
 * that moment. Both load and set demand the full length and a valid ML-KEM part, so a key that set
 * accepts also passes the checks when load reads it back.
 */
#include "qela/app/standalone/institution_recovery.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/post_quantum.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/base64.h"
#include "qela/fs/atomic_file.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// The base64 of 1216 bytes, a line feed and room for the line breaks a hand-edited copy has.
constexpr std::size_t kMaxKeyFileBytes = 4096;
// The X25519 part comes first, which leaves 1216 - 32 = 1184 bytes for the ML-KEM key.
constexpr std::size_t kX25519PublicKeyLength = 32;

FormatError invalidKey() { return FormatError("Invalid recovery public key."); }

}  // namespace

std::filesystem::path institutionRecoveryKeyFile() {
  return standaloneDataFolder() / "institution-recovery.pub.txt";
}

std::vector<std::uint8_t> parseRecoveryPublicKeyText(std::span<const std::uint8_t> text) {
  std::string base64;
  for (const std::uint8_t c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(static_cast<char>(c));
  }
  std::optional<std::vector<std::uint8_t>> key = decodeBase64(base64, kRecoveryPublicKeyLength);
  // The order matters: the length test ends the condition early for a short key, for which subspan
  // would be out of range.
  if (!key || key->size() != kRecoveryPublicKeyLength ||
      !isValidMlKemEncapsKey(std::span<const std::uint8_t>(*key).subspan(kX25519PublicKeyLength))) {
    throw invalidKey();
  }
  return std::move(*key);
}

std::string recoveryKeyIdText(std::span<const std::uint8_t> publicKey) {
  return toHex(recoveryKeyId(publicKey));
}

InstitutionRecoveryKey::InstitutionRecoveryKey(std::filesystem::path file)
    : m_file(std::move(file)) {}

bool InstitutionRecoveryKey::isSet() const {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as a key
  // that is set.
  return std::filesystem::exists(std::filesystem::symlink_status(m_file, error));
}

std::optional<std::vector<std::uint8_t>> InstitutionRecoveryKey::load() const {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(m_file, error);
  // A missing file may be reported through the error code as well, and that is the ordinary case
  // of no key. Other errors must throw, because returning none would let files be protected
  // without the envelope.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw FileSystemError("Cannot read the recovery key file", m_file.string(), error.value());
  }
  if (!std::filesystem::exists(status)) return std::nullopt;
  const SecretBytes text = readFileLimited(m_file.string(), kMaxKeyFileBytes);
  return parseRecoveryPublicKeyText(text.span());
}

void InstitutionRecoveryKey::set(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != kRecoveryPublicKeyLength ||
      !isValidMlKemEncapsKey(publicKey.subspan(kX25519PublicKeyLength))) {
    throw invalidKey();
  }
  std::string content = encodeBase64(publicKey);
  content.push_back('\n');
  // The folders above the data folder are ordinary ones; the data folder itself is the user's
  // alone, as the audit log keeps it.
  const std::filesystem::path folder = m_file.parent_path();
  std::error_code error;
  // An existing folder is not an error here, so replacing a key takes the same path as setting the
  // first one.
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) throw FileSystemError("Cannot create the data folder", folder.string(), error.value());
  const auto written = platform::writeFileAtomically(
      m_file, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (!written.ok()) throw FileSystemError("Cannot write the recovery key file", m_file.string());
}

void InstitutionRecoveryKey::clear() {
  std::error_code error;
  // Removing a file that does not exist reports no error, so clearing twice succeeds. For a link,
  // the link itself is removed and not its target.
  std::filesystem::remove(m_file, error);
  if (error) {
    throw FileSystemError("Cannot remove the recovery key file", m_file.string(), error.value());
  }
}

}  // namespace qela::app
