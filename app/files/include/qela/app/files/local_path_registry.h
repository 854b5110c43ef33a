#pragma once
// Where this PC keeps the container of each protected file, known to the service only by its
// file id: one map for the PC (`paths`) and a copy per account ("desktop_paths:" + the account
// scope), both JSON objects of file id → full path in the preferences. The account's copy brings
// entries back after a sign-out or on another start; the sync merges the two both ways, the PC's
// map winning. Also the service calls about file records that the protected-file screens make.
//
// Every change reads the whole map, changes it and writes it back at once, with no wait in
// between, so changes of one map never undo each other; recording a path writes both maps in one
// write of the preferences. A run of many changes (a folder protected, a sync) hands them to
// the preferences' writer and waits once, for the last. A stored value that is not a JSON object
// of texts is a StorageError. The parsed map is kept beside the text it came from, so a batch of
// thousands of files does not parse and dump the whole map for every one.

#include <qcoro/qcorotask.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/services/api_client.h"

namespace qela::app {

using LocalPaths = std::map<std::string, std::string>;

class LocalPathRegistry {
 public:
  explicit LocalPathRegistry(ApiClient& api) : m_api(api) {}

  LocalPaths loadLocalPaths() const;
  void rememberLocalPath(const std::string& fileId, const std::string& path);
  // Only the PC's map: a later sync brings the entry back from the account's copy.
  void forgetLocalPath(const std::string& fileId);
  QString desktopPathsKey(const std::string& userId) const;
  void setAccountLocalPath(const std::string& userId, const std::string& fileId,
                           const std::string& path);
  // The account's copy first (when someone is signed in), then the PC's map.
  void recordLocalPath(const std::string& fileId, const std::string& path);
  // The same for every entry of `paths`, with the write left to the preferences' writer: the
  // entries are there for every read at once. Each map changes once for all of them, so a batch
  // hands over the paths of a few dozen files for one copy of maps of thousands of entries.
  // None when both maps already held them.
  std::optional<platform::PreferencesWrite> recordLocalPathsInBackground(const LocalPaths& paths);
  // Waits on a worker until that write was tried; one that failed is a StorageError.
  QCoro::Task<> pathsWritten(platform::PreferencesWrite write);
  // The same for a write tried already (one before a write that was waited for): no wait.
  void requirePathsWritten(platform::PreferencesWrite write) const;
  // The account's map with every entry of `paths` added (`paths` wins), written back.
  LocalPaths mergeDesktopPaths(const std::string& userId, const LocalPaths& paths);
  // Both maps end as their union with the PC's values winning; a change of the signed-in user
  // or of the session tick stops the copying into the PC's map before the next entry.
  QCoro::Task<> syncLocalPaths();

  // Whether a file (not a folder or other kind) stands there and opens for reading now.
  static bool fileExists(const std::string& path);

  // GET /v1/files: the account's file records (the reply must be a list).
  QCoro::Task<Json> listFiles();
  // DELETE /v1/files/<file id>; a file id that is not an identifier is refused before sending.
  QCoro::Task<> deleteFileRecord(QString fileId);
  // GET /v1/capabilities.
  QCoro::Task<Json> fetchCapabilities();

 private:
  struct Entry {
    std::string path;
    std::size_t length;  // of its member `"file id":"path"` in the compact JSON text
  };
  // A map as this registry last read or wrote it, with the stored text it stands for.
  struct StoredMap {
    std::optional<std::string> text;
    bool compact = false;      // the text is the compact dump of `entries`
    std::uint64_t seenAt = 0;  // the preferences' change count when `text` was last their value
    std::map<std::string, Entry> entries;
  };

  // Entries of one map by file id: a path sets the entry, none removes it.
  using EntryChanges = std::map<std::string, std::optional<std::string>>;
  // Entries set or removed in the map under `key`, with the map's text after them.
  struct Change {
    std::string key;
    EntryChanges entries;
    std::string text;
  };

  // The map under `key`, parsed again only when its stored text is not the one last seen.
  const StoredMap& readMap(std::string_view key) const;
  // Sets (`path`) or removes the entry and writes the whole map back; nothing changes on failure.
  void changeEntry(std::string_view key, const std::string& fileId,
                   const std::optional<std::string>& path);
  // The change of the entries, without those the map already holds as asked; none when that
  // leaves nothing.
  std::optional<Change> planChange(std::string_view key, EntryChanges wanted);
  // Writes every change's map in one write of the preferences, then takes them into the
  // kept maps; on failure nothing changes.
  void storeChanges(std::vector<Change> changes);
  // The same, handed to the preferences' writer; none when there was nothing to change.
  std::optional<platform::PreferencesWrite> storeChangesInBackground(std::vector<Change> changes);
  void takeIn(std::vector<Change> changes);
  std::vector<Change> recordingChanges(const LocalPaths& paths);
  void store(std::string_view key, StoredMap& map, std::string text);
  // The compact text of `map` with the members of `changed` (file id → its member text, none
  // to remove it) in place: joined from the entries, whose members are taken from the map's
  // text when it is compact, or, for one change, spliced into that text.
  using MemberChanges = std::map<std::string, std::optional<std::string>>;
  static std::string joinedText(const StoredMap& map, const MemberChanges& changed);
  static std::string splicedText(const StoredMap& map, const std::string& changedId,
                                 const std::string* member);
  static std::string memberText(const std::string& fileId, const std::string& path);
  static LocalPaths pathsOf(const StoredMap& map);

  ApiClient& m_api;
  mutable std::map<std::string, StoredMap, std::less<>> m_maps;
};

}  // namespace qela::app
