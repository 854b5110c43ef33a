#pragma once
// UserProtect: seals data so that only this user can open it again. AES-256-GCM under a random
// 32-byte per-user key kept in a key file that only the user may read; the associated data
// binds each blob to its purpose, so a blob made for one purpose never opens for another.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::platform {

enum class ProtectError {
  io,          // the key file or its folder could not be read or written
  permission,  // the key file or its folder is not this user's alone
  corrupt,     // the blob or the key file is malformed, or the blob was changed
};

class UserProtect {
 public:
  explicit UserProtect(std::filesystem::path keyFile);

  // $XDG_CONFIG_HOME/QELA/user-protect.key, with $HOME/.config when XDG_CONFIG_HOME is unset
  // or not absolute.
  static std::filesystem::path defaultKeyFile();

  // Blob: version byte 1, 12-byte nonce, ciphertext, 16-byte tag. The key file is created on
  // first use.
  Result<std::vector<std::uint8_t>, ProtectError> protect(
      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData);
  Result<SecretBytes, ProtectError> unprotect(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> associatedData);

 private:
  Result<SecretBytes, ProtectError> loadOrCreateKey();

  std::filesystem::path m_keyFile;
};

}  // namespace qela::platform
