/*
 * Keeps maps of file ids to local paths as JSON texts in the preferences, one for the PC and one
 * per account, and sends the service's file requests. A change is built by planChange, written by
 * storeChanges or storeChangesInBackground, and then taken into the cached m_maps by takeIn. The
 * cache holds the parsed entries beside the exact text, so one change can be cut into the text
 * without writing it all anew. A plan rests on the map as it was read, so it must be stored before
 * the same key changes again.
 */
#include "qela/app/files/local_path_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <iterator>
#include <string_view>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/services/api_error.h"
#include "qela/app/worker/worker_task.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

constexpr std::string_view kPathsKey = "paths";

}  // namespace

// Returns a reference into m_maps, so a caller that wants to alter the map without touching the
// cache has to copy it, as mergeDesktopPaths does. A stored text of the wrong shape throws before
// the cache is touched, and the next read tries again.
const LocalPathRegistry::StoredMap& LocalPathRegistry::readMap(std::string_view key) const {
  // Unchanged preferences need no read: a batch of thousands of files would copy and compare
  // both maps, of a megabyte and more, for each file.
  const std::uint64_t count = m_api.prefs().changeCount();
  auto cached = m_maps.find(key);
  if (cached != m_maps.end() && cached->second.seenAt == count) return cached->second;
  std::optional<std::string> text = m_api.prefs().getString(key);
  // The count is not tied to one key, so it also moves when another preference is written. An
  // equal text then needs only the new count, not a new parse.
  if (cached != m_maps.end() && cached->second.text == text) {
    cached->second.seenAt = count;
    return cached->second;
  }
  // First read, or another writer (a sign-out's clean-up, another registry) changed the value.
  StoredMap read;
  // A key with no value gives an empty map that is not compact, so its first change is written by
  // joinedText.
  if (text) {
    const Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a text that does not parse gives a discarded value, which is no object
    // either, so broken JSON ends here too.
    if (!parsed.is_object()) throw StorageError("stored path map is not a JSON object");
    for (const auto& [fileId, path] : parsed.items()) {
      if (!path.is_string()) throw StorageError("stored path is not a text");
      std::string value = path.get<std::string>();
      // The length is that of the member as dump writes it, quotes and escapes included, because
      // it serves as an offset into the stored text. Id a with path /x gives "a":"/x", which is 8
      // bytes.
      const std::size_t length = memberText(fileId, value).size();
      read.entries.emplace(fileId, Entry{std::move(value), length});
    }
  }
  read.text = std::move(text);
  // read.compact is still at its default here, so joinedText builds each member from the entries
  // instead of slicing the text. Equality then proves that the lengths fit the text; other
  // spacing, key order or escapes make the map not compact.
  read.compact = read.text && *read.text == joinedText(read, {});
  read.seenAt = count;
  if (cached == m_maps.end()) cached = m_maps.emplace(std::string(key), StoredMap{}).first;
  cached->second = std::move(read);
  return cached->second;
}

std::string LocalPathRegistry::memberText(const std::string& fileId, const std::string& path) {
  return Json(fileId).dump() + ':' + Json(path).dump();
}

// Merges two sequences sorted by id, the entries and the changes, in one pass; a change without a
// member drops its entry. With entries a and c, a new b and a removal of c, it writes a, then b,
// and leaves c out.
std::string LocalPathRegistry::joinedText(const StoredMap& map, const MemberChanges& changed) {
  std::string joined;
  joined.reserve(map.compact ? map.text->size() + 2 : 2);
  joined += '{';
  const auto append = [&](std::string_view text) {
    if (joined.size() > 1) joined += ',';
    joined += text;
  };
  const auto appendChange = [&](const std::optional<std::string>& member) {
    if (member) append(*member);
  };
  // A compact text holds each member where the lengths of those before it say.
  const std::string_view text = map.compact ? std::string_view(*map.text) : std::string_view();
  std::size_t at = 1;
  auto change = changed.begin();
  for (const auto& [id, entry] : map.entries) {
    for (; change != changed.end() && change->first < id; ++change) appendChange(change->second);
    if (change != changed.end() && change->first == id) {
      appendChange(change->second);
      ++change;
    } else if (map.compact) {
      append(text.substr(at, entry.length));
    } else {
      append(memberText(id, entry.path));
    }
    // Moves on by the old length even past a changed member, since the offset runs through the old
    // text. The 1 is the comma.
    at += entry.length + 1;
  }
  // What is left has ids after the last entry, or is the whole set of changes when the map is
  // empty.
  for (; change != changed.end(); ++change) appendChange(change->second);
  joined += '}';
  return joined;
}

// Needs a compact map; a null member means removal. planChange has already dropped the removal of
// an absent id, so member is not null once the present cases are done.
std::string LocalPathRegistry::splicedText(const StoredMap& map, const std::string& changedId,
                                           const std::string* member) {
  // The compact text is '{', the members in key order joined by ',', and '}', so the changed
  // member's place follows from the lengths of those before it.
  const std::string_view text = *map.text;
  const auto at = map.entries.lower_bound(changedId);
  std::size_t start = 1;
  // In {"a":"x","b":"y"} each member is 7 bytes, so a starts at 1 and b at 1 + 7 + 1 = 9.
  for (auto it = map.entries.begin(); it != at; ++it) start += it->second.length + 1;
  const bool present = at != map.entries.end() && at->first == changedId;
  const bool last = at == map.entries.end() || (present && std::next(at) == map.entries.end());
  const auto concat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    out.reserve(size);
    for (std::string_view part : parts) out += part;
    return out;
  };
  if (present && member != nullptr) {
    return concat({text.substr(0, start), *member, text.substr(start + at->second.length)});
  }
  if (present) {
    if (map.entries.size() == 1) return "{}";
    if (last) return concat({text.substr(0, start - 1), "}"});  // without ",member"
    // The comma after the member goes with it, hence the extra 1: removing a from the example
    // resumes at 1 + 7 + 1 = 9, where b begins.
    return concat({text.substr(0, start), text.substr(start + at->second.length + 1)});
  }
  if (map.entries.empty()) return concat({"{", *member, "}"});
  // Past the largest id, the closing brace is cut off and written again after the new member.
  if (last) return concat({text.substr(0, text.size() - 1), ",", *member, "}"});
  // lower_bound gave the first larger id, so the new member goes in before that one and brings its
  // own comma.
  return concat({text.substr(0, start), *member, ",", text.substr(start)});
}

// Writes a whole map and updates the given StoredMap only once the write went through. The text
// must come from joinedText over the same entries, since it is marked compact without a check.
void LocalPathRegistry::store(std::string_view key, StoredMap& map, std::string text) {
  if (!m_api.prefs().set(key, text).ok()) throw StorageError("path map could not be stored");
  map.text = std::move(text);
  map.compact = true;
  // Read after the write, so that this registry's own change does not look like another writer's.
  map.seenAt = m_api.prefs().changeCount();
}

// Drops from wanted what the map already holds and returns nothing when no change is left, so that
// the caller writes nothing. A path sets an entry and nullopt removes it. The cached entries stay
// as they are until takeIn.
std::optional<LocalPathRegistry::Change> LocalPathRegistry::planChange(std::string_view key,
                                                                      EntryChanges wanted) {
  const StoredMap& map = readMap(key);
  MemberChanges members;
  for (auto it = wanted.begin(); it != wanted.end();) {
    const auto& [fileId, path] = *it;
    const auto old = map.entries.find(fileId);
    // Rewriting the same value would leave the same text: the sync sets every entry it holds.
    if (path ? old != map.entries.end() && old->second.path == *path : old == map.entries.end()) {
      it = wanted.erase(it);
      continue;
    }
    members.emplace(fileId, path ? std::optional(memberText(fileId, *path)) : std::nullopt);
    ++it;
  }
  if (wanted.empty()) return std::nullopt;
  // A compact text (the one this registry writes) takes a single change in place; any other is
  // written anew once.
  std::string text;
  if (map.compact && members.size() == 1) {
    const auto& [fileId, member] = *members.begin();
    text = splicedText(map, fileId, member ? &*member : nullptr);
  } else {
    text = joinedText(map, members);
  }
  return Change{std::string(key), std::move(wanted), std::move(text)};
}

// Hands all texts over in one call and touches the cache only after it succeeds, so a failure
// leaves m_maps describing the old values.
void LocalPathRegistry::storeChanges(std::vector<Change> changes) {
  if (changes.empty()) return;
  platform::PreferenceChanges values;
  values.reserve(changes.size());
  for (const Change& change : changes) values.emplace_back(change.key, change.text);
  if (!m_api.prefs().setValues(std::move(values)).ok()) {
    throw StorageError("path map could not be stored");
  }
  takeIn(std::move(changes));
}

// The cache takes the new values once the write is accepted, before it is known to be on disk;
// pathsWritten or requirePathsWritten waits for that with the returned write. An empty list gives
// nothing to wait for.
std::optional<platform::PreferencesWrite> LocalPathRegistry::storeChangesInBackground(
    std::vector<Change> changes) {
  if (changes.empty()) return std::nullopt;
  platform::PreferenceChanges values;
  values.reserve(changes.size());
  for (const Change& change : changes) values.emplace_back(change.key, change.text);
  auto write = m_api.prefs().setValuesInBackground(std::move(values));
  if (!write.ok()) throw StorageError("path map could not be stored");
  takeIn(std::move(changes));
  return *write;
}

void LocalPathRegistry::takeIn(std::vector<Change> changes) {
  for (Change& change : changes) {
    // The key is present because planChange read it through readMap, which enters it in m_maps.
    StoredMap& map = m_maps.find(change.key)->second;
    for (auto& [fileId, path] : change.entries) {
      if (path) {
        // Measured before the path is moved out below.
        const std::size_t length = memberText(fileId, *path).size();
        map.entries.insert_or_assign(fileId, Entry{std::move(*path), length});
      } else {
        map.entries.erase(fileId);
      }
    }
    map.text = std::move(change.text);
    // Both joinedText and splicedText give compact text, so the next single change can be spliced
    // in.
    map.compact = true;
    map.seenAt = m_api.prefs().changeCount();
  }
}

void LocalPathRegistry::changeEntry(std::string_view key, const std::string& fileId,
                                    const std::optional<std::string>& path) {
  std::vector<Change> changes;
  if (auto change = planChange(key, {{fileId, path}})) changes.push_back(std::move(*change));
  storeChanges(std::move(changes));
}

LocalPaths LocalPathRegistry::pathsOf(const StoredMap& map) {
  LocalPaths paths;
  for (const auto& [fileId, entry] : map.entries) {
    paths.emplace_hint(paths.end(), fileId, entry.path);
  }
  return paths;
}

LocalPaths LocalPathRegistry::loadLocalPaths() const { return pathsOf(readMap(kPathsKey)); }

void LocalPathRegistry::rememberLocalPath(const std::string& fileId, const std::string& path) {
  changeEntry(kPathsKey, fileId, path);
}

// Changes the PC's map alone. An entry in an account's map stays, and syncLocalPaths would bring
// it back from there.
void LocalPathRegistry::forgetLocalPath(const std::string& fileId) {
  changeEntry(kPathsKey, fileId, std::nullopt);
}

QString LocalPathRegistry::desktopPathsKey(const std::string& userId) const {
  return QStringLiteral("desktop_paths:") + accountScopeJson(m_api.baseUrl(), userId);
}

void LocalPathRegistry::setAccountLocalPath(const std::string& userId, const std::string& fileId,
                                            const std::string& path) {
  changeEntry(desktopPathsKey(userId).toStdString(), fileId, path);
}

std::vector<LocalPathRegistry::Change> LocalPathRegistry::recordingChanges(
    const LocalPaths& paths) {
  // One write for both maps: the account's copy and the PC's map are stored together or not at
  // all.
  const EntryChanges wanted(paths.begin(), paths.end());
  // Each planChange gets its own copy of wanted, as the two maps may already hold different
  // entries. Without a signed-in user only the PC's map is planned.
  std::vector<Change> changes;
  if (const auto user = m_api.prefs().getString("user_id")) {
    if (auto change = planChange(desktopPathsKey(*user).toStdString(), wanted)) {
      changes.push_back(std::move(*change));
    }
  }
  if (auto change = planChange(kPathsKey, wanted)) changes.push_back(std::move(*change));
  return changes;
}

void LocalPathRegistry::recordLocalPath(const std::string& fileId, const std::string& path) {
  storeChanges(recordingChanges({{fileId, path}}));
}

std::optional<platform::PreferencesWrite> LocalPathRegistry::recordLocalPathsInBackground(
    const LocalPaths& paths) {
  return storeChangesInBackground(recordingChanges(paths));
}

QCoro::Task<> LocalPathRegistry::pathsWritten(platform::PreferencesWrite write) {
  // The preferences outlive every registry and wait; this frame touches nothing of `this` after.
  auto future = startOnWorker([&prefs = m_api.prefs(), write] { return prefs.waitWritten(write); });
  const auto outcome = co_await future;
  if (!takeOutcome(outcome).ok()) throw StorageError("path map could not be stored");
}

// Waits on the calling thread, where pathsWritten waits on a worker.
void LocalPathRegistry::requirePathsWritten(platform::PreferencesWrite write) const {
  if (!m_api.prefs().waitWritten(write).ok()) throw StorageError("path map could not be stored");
}

// Lays the given paths over the account's map, so for an id in both the given path wins. It works
// on a copy and puts that into m_maps only after store has succeeded.
LocalPaths LocalPathRegistry::mergeDesktopPaths(const std::string& userId,
                                                const LocalPaths& paths) {
  const std::string key = desktopPathsKey(userId).toStdString();
  StoredMap merged = readMap(key);
  merged.compact = false;  // its text no longer holds its entries
  for (const auto& [fileId, path] : paths) {
    merged.entries.insert_or_assign(fileId, Entry{path, memberText(fileId, path).size()});
  }
  store(key, merged, joinedText(merged, {}));
  m_maps.insert_or_assign(key, merged);
  return pathsOf(merged);
}

// Adds the PC's paths to the account's map, then copies back what the PC lacks. With a and b on
// the PC and b and c in the account, the account ends with a, b and c, b being the PC's, and only
// c is written to the PC's map.
QCoro::Task<> LocalPathRegistry::syncLocalPaths() {
  const auto user = m_api.prefs().getString("user_id");
  if (!user) co_return;
  const int tick = m_api.sessionTick();
  const LocalPaths merged = mergeDesktopPaths(*user, loadLocalPaths());
  // A changed user or session tick ends the copying, so that one account's paths are not carried
  // on into another's session. Writes already handed over are still waited for.
  const auto unchanged = [&] {
    return m_api.prefs().getString("user_id") == user && m_api.sessionTick() == tick;
  };
  // An account's map can hold thousands of entries that this PC's lacks: they go to the
  // preferences' writer, which stores a run of them in a few writes, and the sync ends once the
  // last is on disk.
  std::optional<platform::PreferencesWrite> last;
  for (const auto& [fileId, path] : merged) {
    if (!unchanged()) break;
    std::vector<Change> changes;
    if (auto change = planChange(kPathsKey, {{fileId, path}})) changes.push_back(std::move(*change));
    // An entry the PC already has gives no change and so no write, and last keeps the latest real
    // one.
    if (auto write = storeChangesInBackground(std::move(changes))) last = write;
  }
  if (last) co_await pathsWritten(*last);
}

bool LocalPathRegistry::fileExists(const std::string& path) {
  // Tests that the file can be opened for reading, not merely that the name exists; a link is
  // followed. O_NONBLOCK keeps a named pipe without a writer from blocking the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A folder opens for reading too; only a file can be the protected file.
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

QCoro::Task<Json> LocalPathRegistry::listFiles() {
  Json reply = co_await m_api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/files"));
  // Valid JSON that is not a list counts as a bad reply, so a caller can go through the result as
  // an array.
  if (!reply.is_array()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return reply;
}

QCoro::Task<> LocalPathRegistry::deleteFileRecord(QString fileId) {
  // The id becomes part of the request path, so it is checked before it is appended.
  if (!isIdentifier(fileId)) throw FormatError(std::string(kHeaderInvalid));
  (void)co_await m_api.request(QStringLiteral("DELETE"), QStringLiteral("/v1/files/") + fileId);
}

QCoro::Task<Json> LocalPathRegistry::fetchCapabilities() {
  co_return co_await m_api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/capabilities"));
}

}  // namespace qela::app
