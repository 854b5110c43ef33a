#pragma once
// AnchorStore: small named values of fixed size kept apart from the files they vouch for, in
// place of the system registry. Each value is one file in a folder that only this user may use,
// replaced whole (temporary with O_EXCL, fsync, rename, fsync of the folder), so a reader sees
// the old value or the new one. A value that is missing or of another size reads as absent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qela/paths/xdg_paths.h"
#include "qela/result.h"

namespace qela::platform {

enum class AnchorError {
  io,           // the folder or the value could not be read or written
  permission,   // the folder or the value is not this user's alone, or is a link
  invalidName,  // names are 1 to 100 characters of A-Z, a-z, 0-9, '-', '_'
};

inline constexpr std::size_t kAnchorValueMax = 4096;

class AnchorStore {
 public:
  // `folder` must be absolute; it is created 0700 on the first write.
  explicit AnchorStore(std::filesystem::path folder);

  // $XDG_CONFIG_HOME/QELA/registry
  static std::filesystem::path defaultFolder(const XdgPaths& paths);

  // The value when it exists with exactly `size` bytes; none when it, or the folder, is
  // missing or the value has any other size.
  Result<std::optional<std::vector<std::uint8_t>>, AnchorError> read(std::string_view name,
                                                                     std::size_t size) const;
  // Replaces the value whole; 1 to kAnchorValueMax bytes.
  Status<AnchorError> write(std::string_view name, std::span<const std::uint8_t> value);

  const std::filesystem::path& folder() const noexcept { return m_folder; }

 private:
  std::filesystem::path m_folder;
};

}  // namespace qela::platform
