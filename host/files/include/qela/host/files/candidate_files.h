#pragma once
// The files of a protect or a save beside the protected file's path: the candidate
// (<path>.candidate.<id>), written once and kept; the apply copy (<path>.apply.<id>), a synced
// copy of the candidate that the move consumes; and in replace mode the backup
// (<path>.backup.<id>), the previous file kept under a second name. Nothing here deletes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/fs/file_system.h"

namespace qela::host {

// Writes the container as a new file <target>.candidate.<id> with the folder's default
// permissions; its path, or none (a part written before a failure stays).
std::optional<std::string> writeCandidateFile(platform::FileSystem& fs, std::string_view target,
                                              std::string_view id,
                                              std::span<const std::uint8_t> container);

struct AppliedCandidate {
  std::string backupPath;  // empty unless replacing
};

// Copies the candidate to <target>.apply.<id> (which must not exist) and syncs it. Without
// `replace` the copy then takes the target's name only while that is free; with it, nothing may
// exist at <target>.backup.<id>, the copy is given the target's permission bits, the target
// keeps its previous file there and the copy takes its place, so the protected file is never
// missing and keeps its bits.
std::optional<AppliedCandidate> applyCandidate(platform::FileSystem& fs, std::string_view target,
                                               std::string_view candidatePath, std::string_view id,
                                               bool replace);

}  // namespace qela::host
