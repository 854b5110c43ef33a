#pragma once
// Whole-file writes that a crash cannot tear, and guarded reads of private files. A write goes
// to a temporary beside the target (O_EXCL, a random name), is flushed, and only then takes the
// target's name: renamed over it (replace) or linked to a free name (never replacing); then the
// folder is flushed. A reader sees the old bytes or the new ones, never a part, and the
// temporary is removed on every failure.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qela/result.h"

namespace qela::platform {

enum class FileError {
  io,          // could not be read or written (also: a name that is not one plain component)
  permission,  // not the user's alone, a link where none may be, or access denied
  tooLarge,    // larger than the reader's bound
  exists,      // a never-replacing write found the name taken (by anything, a link included)
};

enum class WriteMode {
  // Renames over whatever holds the name; a link there is replaced itself, never followed.
  replace,
  // The name must be free; when it is not, `exists` and nothing under the name changes.
  // Uses renameat2(RENAME_NOREPLACE), or link(2) on file systems without it.
  noReplace,
};

struct WriteOptions {
  WriteMode mode = WriteMode::replace;
  // Given to open(2) when the temporary is made, so the umask still applies.
  mode_t permissions = 0600;
};

// Creates the folder 0700 when missing; an existing folder must be the user's and closed to
// group and others, and not a link.
Status<FileError> ensurePrivateFolder(const std::filesystem::path& dir);

// Replaces `file` with `bytes`, 0600. Its folder is made private (ensurePrivateFolder) and is
// checked again once open, so it cannot be swapped for a link in between.
Status<FileError> writeFileAtomically(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> bytes);

// As above, with the replace / never-replace choice and the file's mode.
Status<FileError> writeFileAtomically(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> bytes, WriteOptions options);

// The same write relative to a folder the caller has opened (O_RDONLY | O_DIRECTORY, not
// O_PATH) and vouches for: nothing here checks the folder's owner or mode. `name` is one plain
// component (no '/', not "." or ".."); the descriptor stays the caller's.
Status<FileError> writeFileAtomicallyAt(int folderFd, std::string_view name,
                                        std::span<const std::uint8_t> bytes,
                                        WriteOptions options = {});

// The whole file, or none when it does not exist; a link is not followed, and a file that is
// not the user's alone or larger than maxBytes is refused.
Result<std::optional<std::vector<std::uint8_t>>, FileError> readPrivateFile(
    const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace qela::platform
