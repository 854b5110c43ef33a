#pragma once
// The folders of the file operations, and the opened-copy folder of device-key openings:
// $XDG_DATA_HOME/QELA/SCR/opened, user-only (0700, no ACL), with one user-only folder per edit
// named by the edit id and the plaintext copy inside under the container's file name. A copy
// is written only as a new user-only file, read only while it is still user-only and stable,
// and handed to the user's default program only while it is still user-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/fs/file_system.h"
#include "qela/paths/xdg_paths.h"
#include "qela/secret_bytes.h"
#include "qela/shell/launcher.h"

namespace qela::host {

inline constexpr std::uint64_t kOpenedCopyMax = 536870912;

// Where the file operations keep their files; both empty when the user has no home folder, and
// then every operation on them fails.
struct ScrFileFolders {
  std::filesystem::path dataHome;   // QELA/SCR/opened beneath it
  std::filesystem::path cacheHome;  // QELA/tmp/qela_open beneath it: the app's server-mode copies
  std::filesystem::path protectKeyFile;  // platform/userprotect's key, which seals edit records

  static ScrFileFolders forUser(const platform::XdgPaths& paths);
};

class OpenedCopies {
 public:
  // All three must outlive this object.
  OpenedCopies(platform::FileSystem& fileSystem, platform::Launcher& launcher,
               const ScrFileFolders& folders);

  // The opened-copy folder by its final path (links above the data folder resolved), its
  // parents made when missing: the data folder, QELA and SCR must be folders of the user's (not
  // links), `opened` user-only, and none on a network file system.
  std::optional<std::string> openedDirectory();
  // <opened>/<editId>/<name>; `editId` 32 lower-case hex characters, `name` one plain
  // component (no '/', '\' or ':', not "." or ".."). With `create` the edit folder is made
  // user-only when missing; without, it must already be user-only.
  std::optional<std::string> openedCopyPath(std::string_view editId, std::string_view name,
                                            bool create);
  // Whether a copy named `name` could be written for a new edit: a plain component whose path
  // <opened>/<32 hex>/<name> stays a valid path. Makes the opened-copy folder when missing.
  bool copyPathFits(std::string_view name);
  // A new user-only file of at most 512 MiB; an existing copy is never overwritten.
  bool writeOpenedCopy(std::string_view editId, std::string_view name,
                       std::span<const std::uint8_t> plaintext);
  // The whole copy while it is user-only and stable; none otherwise.
  std::optional<SecretBytes> readOpenedCopy(std::string_view editId, std::string_view name);
  // Hands the copy to the user's default program while it is still user-only; true when the
  // program was started.
  bool shellOpen(std::string_view editId, std::string_view name);
  // After a failed write of a new copy: deletes what the write may have left under the copy's
  // name while it is user-only and has `expectedSha256`. True when no copy is there any more.
  bool discardUnfinishedCopy(std::string_view editId, std::string_view name,
                             std::string_view expectedSha256);
  // Deletes the copy while it is user-only and its content still has `expectedSha256`; the edit
  // folder stays. True when it was deleted.
  bool deleteOpenedCopy(std::string_view editId, std::string_view name,
                        std::string_view expectedSha256);

 private:
  platform::FileSystem& m_fs;
  platform::Launcher& m_launcher;
  const ScrFileFolders& m_folders;
};

}  // namespace qela::host
