#pragma once
// The folders of the decrypted copies: the root <cache>/QELA/tmp/qela_open, made whole in one
// step (a 0700 folder from mkdtemp beside it, moved there with renameat2 without replacing),
// and one 0700 "opened_" + 6 random letters and digits folder per opening, also from mkdtemp.
// Also the checks the watch and the close make on a copy. Nothing here follows a link.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

#include "qela/fs/file_system.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::string_view kRootInvalid = "임시 폴더가 올바르지 않습니다.";
inline constexpr std::string_view kRootUnprotected = "임시 폴더의 접근 권한을 보호하지 못했습니다.";

// Makes `temporaryFolder` (user-only) and the root in it when nothing stands at the root; then
// the root must be a folder, else FileSystemError kRootInvalid.
void ensureOpenRoot(platform::FileSystem& fs, const std::string& temporaryFolder,
                    const std::string& root);
// A new copy folder in the root; FileSystemError when it cannot be made.
std::string makeOpenedFolder(const std::string& root);

// Whether the path, links not followed, is a folder.
bool isPlainFolder(const std::string& path);

struct RootEntry {
  std::string path;
  bool folder = false;  // a real folder; a link to one is not
};
// The entries of the root in listing order; empty when it cannot be listed.
std::vector<RootEntry> listRoot(const std::string& root);

// Removes a link, or a folder with all it holds (links inside removed, never followed).
bool removeTree(const std::string& path);

// The modification time (ns) and size of a plain file; none for anything else.
struct CopyState;
std::optional<CopyState> readCopyState(const std::string& path);

// A copy read whole on a worker only if it did not change while being read (device, inode,
// size, modification and change time), not a link, at most `limit` bytes; with its SHA-256.
// None for any failure. A copy on a network file system is read like any other.
struct StableCopy {
  SecretBytes bytes;
  std::string sha256;
};
QCoro::Task<std::optional<StableCopy>> readStableFile(platform::FileSystem& fs, std::string path,
                                                      std::uint64_t limit);

// Whether another program still holds the copy: the kernel refuses a write lease on it
// (another open descriptor), or an office suite's lock file ".~lock.<name>#" stands beside it.
// A copy that cannot be tested counts as held.
bool isCopyStillHeld(const std::string& path);

}  // namespace qela::app
