#pragma once
// The edit metadata store: one file <opened>/<edit id>.meta per edit session, holding the
// session's persisted fields as one line of JSON (version 1) sealed for this user by
// platform/userprotect under the associated data "QELA SCR edit metadata". A file is written
// as <name>.new.<32 hex>, fsynced, then moved to its name without replacing, or over an
// existing file only while that one is user-only, and the folder is fsynced: a reader sees the
// old record or the new one, never a part. Files that are not user-only, do not unseal or break
// a rule are skipped and left in place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qela/fs/file_system.h"
#include "qela/host/files/file_session.h"
#include "qela/host/files/opened_copies.h"
#include "qela/host/json/json_value.h"
#include "qela/userprotect/user_protect.h"

namespace qela::host {

inline constexpr std::size_t kEditMetadataFilesMax = 128;
inline constexpr std::size_t kEditSessionsMax = 128;
inline constexpr std::size_t kEditMetadataTextMax = 65536;
inline constexpr std::size_t kEditMetadataFileMax = 131072;
inline constexpr std::string_view kEditMetadataPurpose = "QELA SCR edit metadata";

// The record of a session: its fourteen members in their fixed order, no whitespace.
std::string editMetadataText(const EditSession& session);

// A FileTarget as a record may carry it: exactly its five members, a non-empty file id, a
// revision of 1 to 2^31 - 1 and three lower-case hex hashes.
bool isRecordedFileTarget(const JsonValue& target);

// The session a record describes when it passes the record's rules and belongs to
// `accountRef`; none otherwise. The copy, the container and the edit map are not consulted.
std::optional<EditSession> editSessionFromRecord(std::string_view text,
                                                 std::string_view accountRef);

class EditMetadataStore {
 public:
  // All must outlive the store.
  EditMetadataStore(platform::FileSystem& fileSystem, OpenedCopies& openedCopies,
                    const std::filesystem::path& protectKeyFile);

  // Writes the record of `id` (32 lower-case hex); a new id is refused once 128 records exist.
  bool store(std::string_view id, std::string_view text);
  // The unsealed texts of every readable record, in name order; none when the folder cannot be
  // listed or holds more than 128 readable records.
  std::optional<std::vector<std::string>> list();
  // How many records the folder holds, readable or not, whoever they belong to.
  std::optional<std::size_t> recordCount();
  // Deletes the record of `id` while it is user-only; true when it was deleted.
  bool remove(std::string_view id);

 private:
  platform::FileSystem& m_fs;
  OpenedCopies& m_openedCopies;
  platform::UserProtect m_protect;
};

}  // namespace qela::host
