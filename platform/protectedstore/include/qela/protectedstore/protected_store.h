#pragma once
// ProtectedStore: the app's encrypted key-value store of secrets (tokens, lock settings, device
// credentials). Values are texts. A store that cannot be read is an error, never "nothing
// stored".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qela/result.h"
#include "qela/userprotect/user_protect.h"

namespace qela::platform {

enum class ProtectedStoreError {
  io,          // the store file could not be read or written
  permission,  // the file, its folder or the user key is not the user's alone
  corrupt,     // the file does not open under the user's key or is malformed
};

class ProtectedStore {
 public:
  virtual ~ProtectedStore() = default;
  virtual Result<std::optional<std::string>, ProtectedStoreError> read(std::string_view key) = 0;
  virtual Status<ProtectedStoreError> write(std::string_view key, std::string_view value) = 0;
  // Removing an absent key succeeds.
  virtual Status<ProtectedStoreError> remove(std::string_view key) = 0;
};

// All entries as one JSON object sealed by UserProtect in one file, rewritten whole and
// atomically on every change; nothing is cached between calls.
class FileProtectedStore final : public ProtectedStore {
 public:
  static constexpr std::size_t kMaxFileBytes = 1u << 20;

  FileProtectedStore(std::filesystem::path file, UserProtect protector);
  // $XDG_CONFIG_HOME/QELA/protected-store.bin (or ~/.config when unset).
  static std::filesystem::path defaultFile();

  Result<std::optional<std::string>, ProtectedStoreError> read(std::string_view key) override;
  Status<ProtectedStoreError> write(std::string_view key, std::string_view value) override;
  Status<ProtectedStoreError> remove(std::string_view key) override;

 private:
  std::filesystem::path m_file;
  UserProtect m_protector;
};

}  // namespace qela::platform
