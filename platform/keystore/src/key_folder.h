#pragma once
// A folder of key files that only this user may read or change: the folder 0700 and the files
// 0600, both owned by the effective user, no symbolic link followed. A file appears under its
// final name only complete (written to a temporary, flushed, then given the name without
// replacing, through platform/fs).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "qela/keystore/key_storage_provider.h"
#include "qela/unique_fd.h"

namespace qela::platform {

class KeyFolder {
 public:
  explicit KeyFolder(std::filesystem::path path);
  ~KeyFolder();
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;

  // Creates the folder (and missing parents, 0700) and checks its owner and mode.
  Status<KeyStoreError> open();

  // Names must pass isValidKeyName; a file larger than maxSize is `corrupt`.
  Result<std::vector<std::uint8_t>, KeyStoreError> read(std::string_view name,
                                                        std::size_t maxSize) const;
  Status<KeyStoreError> writeNew(std::string_view name, std::span<const std::uint8_t> bytes);
  Status<KeyStoreError> remove(std::string_view name);

 private:
  std::filesystem::path m_path;
  UniqueFd m_fd;
};

}  // namespace qela::platform
