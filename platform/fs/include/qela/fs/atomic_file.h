#pragma once
// Whole-file replacement that a crash cannot tear: a temporary beside the target (O_EXCL, 0600),
// fsync, rename over the target, fsync of the folder. The reader sees the old or the new bytes.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "qela/result.h"

namespace qela::platform {

enum class FileError { io, permission, tooLarge };

// Creates the folder 0700 when missing; an existing folder must be the user's and closed to
// group and others.
Status<FileError> ensurePrivateFolder(const std::filesystem::path& dir);

Status<FileError> writeFileAtomically(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> bytes);

// The whole file, or none when it does not exist; a link is not followed, and a file that is
// not the user's alone or larger than maxBytes is refused.
Result<std::optional<std::vector<std::uint8_t>>, FileError> readPrivateFile(
    const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace qela::platform
