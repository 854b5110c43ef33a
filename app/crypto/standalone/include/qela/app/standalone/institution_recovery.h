#pragma once
// The institution recovery key of this PC: the public key that every newly protected file
// carries a recovery envelope for. It is kept as a public-key file (the base64 text of the
// 1216-byte key and a line feed, the form the recovery-key dialog saves) at one place in the
// standalone data folder; setting writes that file whole, clearing removes it. Nothing secret
// is kept: the master and the shares never reach this PC's disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qela::app {

// `$XDG_DATA_HOME/QELA Standalone/institution-recovery.pub.txt`.
std::filesystem::path institutionRecoveryKeyFile();

// The recovery public key a public-key file's text holds (whitespace ignored): 1216 bytes whose
// ML-KEM part is a valid encapsulation key. FormatError "Invalid recovery public key." otherwise.
std::vector<std::uint8_t> parseRecoveryPublicKeyText(std::span<const std::uint8_t> text);

// The key id of a recovery public key as 16 lower-case hexadecimal digits.
std::string recoveryKeyIdText(std::span<const std::uint8_t> publicKey);

class InstitutionRecoveryKey {
 public:
  explicit InstitutionRecoveryKey(std::filesystem::path file);

  const std::filesystem::path& file() const { return m_file; }

  // Whether anything is kept as the key, readable or not.
  bool isSet() const;

  // The key set for this PC, or none. A file there that cannot be read or holds no valid key
  // throws (FileSystemError, FormatError), so nothing is protected without the envelope that was
  // asked for.
  std::optional<std::vector<std::uint8_t>> load() const;

  // Makes `publicKey` the key of this PC, replacing any other: FormatError when it is not a
  // recovery public key, FileSystemError when the file cannot be written. A crash leaves the
  // old key or the new one.
  void set(std::span<const std::uint8_t> publicKey);

  // This PC protects without an envelope from now on; FileSystemError when the file stays.
  void clear();

 private:
  std::filesystem::path m_file;
};

}  // namespace qela::app
