/*
 * Turns an edit session into a strict JSON record and back, and keeps each record as a protected
 * file named after the edit id in the opened-copy folder. Storing protects the text, writes it
 * under a temporary name and then moves it into place; listing reverses this and returns plain
 * texts, which the parser accepts for one account at a time. No list of records is held in memory:
 * each call asks for the folder again and looks at the disk. The writer and the parser share one
 * fixed set of members, so a change to either needs the same change in the other.
 */
#include "qela/host/files/edit_metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/file_primitives.h"
#include "qela/secret_bytes.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

constexpr std::string_view kMetaSuffix = ".meta";
// The largest signed 32-bit value: a revision of 2147483647 is accepted, 2147483648 is not.
constexpr std::uint64_t kRevisionMax = 2147483647;

// Both protect and unprotect are given these bytes, so the two calls must go on using the same
// constant.
std::span<const std::uint8_t> purpose() {
  return {reinterpret_cast<const std::uint8_t*>(kEditMetadataPurpose.data()),
          kEditMetadataPurpose.size()};
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The name must be longer than the suffix: "a.meta" (6 characters against 5) counts, a bare
// ".meta" does not.
bool isMetaName(std::string_view name) {
  return name.size() > kMetaSuffix.size() &&
         name.substr(name.size() - kMetaSuffix.size()) == kMetaSuffix;
}

// The names in the folder that end in ".meta", sorted; none when the folder cannot be read.
std::optional<std::vector<std::string>> metaNames(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  // On failure the descriptor still belongs to `fd`, which closes it. After success the directory
  // stream owns it, so it is released to avoid a second close.
  if (dir == nullptr) return std::nullopt;
  (void)fd.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; clearing errno first is what tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (isMetaName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Read before closedir, which may change errno. A listing cut short must not pass for a full
  // one, since the record limit is counted from it.
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) return std::nullopt;
  // readdir promises no order, so sorting makes repeated listings agree.
  std::sort(names.begin(), names.end());
  return names;
}

// lstat does not follow links, so a dangling link still counts as something that holds the name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The text of a member that must be an object, re-serialised; empty for anything else.
std::string objectText(const JsonValue& record, std::string_view key) {
  // A null member becomes the empty string, which editMetadataText writes as null again, so a
  // record survives the round trip.
  const JsonValue* value = record.member(key);
  return value != nullptr && value->kind == JsonKind::Object ? serializeJson(*value)
                                                             : std::string();
}

}  // namespace

std::string editMetadataText(const EditSession& s) {
  const auto orNull = [](const std::string& json) { return json.empty() ? "null" : json; };
  std::string out = R"({"version":1,"id":)" + quoteJsonString(s.id);
  out += R"(,"account":)" + quoteJsonString(s.account);
  out += R"(,"path":)" + quoteJsonString(s.path);
  out += R"(,"name":)" + quoteJsonString(s.name);
  // Inserted as it stands, without quoting: the target must already be serialised JSON. Unlike the
  // two optional targets below, an empty one is not turned into null and would spoil the record.
  out += R"(,"target":)" + s.target;
  out += R"(,"saved_plain_hash":)" + quoteJsonString(s.savedPlainHash);
  out += R"(,"request_id":)" + quoteJsonString(s.requestId);
  out += R"(,"candidate":)" + quoteJsonString(s.candidate);
  out += R"(,"backup":)" + quoteJsonString(s.backup);
  out += R"(,"source_target":)" + orNull(s.sourceTarget);
  out += R"(,"replacement_target":)" + orNull(s.replacementTarget);
  out += R"(,"save_pending":)" + std::string(s.savePending ? "true" : "false");
  out += R"(,"confirmed":)" + std::string(s.confirmed ? "true" : "false");
  out += '}';
  return out;
}

// Exactly these five members, no more and no fewer. A revision of 0 is refused, and the hashes
// must be 64 lowercase hex digits.
bool isRecordedFileTarget(const JsonValue& t) {
  if (!hasExactMembers(
          t, {"file_id", "revision", "body_hash", "access_manifest_hash", "file_sha256"})) {
    return false;
  }
  const std::uint64_t revision = t.intMember("revision");
  return t.memberIs("file_id", JsonKind::String) && !t.stringMember("file_id").empty() &&
         t.memberIs("revision", JsonKind::Int) && revision >= 1 && revision <= kRevisionMax &&
         isLowerHex(t.stringMember("body_hash"), 64) &&
         isLowerHex(t.stringMember("access_manifest_hash"), 64) &&
         isLowerHex(t.stringMember("file_sha256"), 64);
}

// All or nothing: the first member that does not fit gives no session, and fields are filled only
// after every check has passed.
std::optional<EditSession> editSessionFromRecord(std::string_view text,
                                                 std::string_view accountRef) {
  auto record = parseJson(text);
  if (!record || !hasExactMembers(*record, {"version", "id", "account", "path", "name", "target",
                                            "saved_plain_hash", "request_id", "candidate", "backup",
                                            "source_target", "replacement_target", "save_pending",
                                            "confirmed"})) {
    return std::nullopt;
  }
  if (!record->memberIs("version", JsonKind::Int) || record->intMember("version") != 1) {
    return std::nullopt;
  }
  // Every member has the kind the writer gives it; a mistyped one is never read as a default.
  for (const std::string_view key :
       {"id", "account", "path", "name", "saved_plain_hash", "request_id", "candidate", "backup"}) {
    if (!record->memberIs(key, JsonKind::String)) return std::nullopt;
  }
  for (const std::string_view key : {"save_pending", "confirmed"}) {
    if (!record->memberIs(key, JsonKind::Bool)) return std::nullopt;
  }
  // Null is allowed here because the writer uses it for a target that is not set.
  for (const std::string_view key : {"source_target", "replacement_target"}) {
    if (!record->memberIs(key, JsonKind::Object) && !record->memberIs(key, JsonKind::Null)) {
      return std::nullopt;
    }
  }
  const std::string id = record->stringMember("id");
  // The same form that store and remove demand before they build a file name from an id.
  if (!isLowerHex(id, 32)) return std::nullopt;
  // Records of other accounts stay on disk for them.
  if (!record->memberIs("account", JsonKind::String) ||
      record->stringMember("account") != accountRef) {
    return std::nullopt;
  }
  if (!isLowerHex(record->stringMember("saved_plain_hash"), 64)) return std::nullopt;
  const JsonValue* target = record->member("target");
  if (target == nullptr || !isRecordedFileTarget(*target)) return std::nullopt;

  const auto isTrue = [&](std::string_view key) {
    const JsonValue* v = record->member(key);
    return v != nullptr && v->kind == JsonKind::Bool && v->boolValue;
  };
  EditSession s;
  s.id = id;
  s.account = std::string(accountRef);
  s.path = record->stringMember("path");
  s.name = record->stringMember("name");
  // The parsed object written out again, so the session holds ready JSON that the writer can
  // insert directly.
  s.target = serializeJson(*target);
  s.savedPlainHash = record->stringMember("saved_plain_hash");
  s.requestId = record->stringMember("request_id");
  s.candidate = record->stringMember("candidate");
  s.backup = record->stringMember("backup");
  s.sourceTarget = objectText(*record, "source_target");
  s.replacementTarget = objectText(*record, "replacement_target");
  s.savePending = isTrue("save_pending");
  s.confirmed = isTrue("confirmed");
  return s;
}

EditMetadataStore::EditMetadataStore(platform::FileSystem& fileSystem, OpenedCopies& openedCopies,
                                     const std::filesystem::path& protectKeyFile)
    : m_fs(fileSystem), m_openedCopies(openedCopies), m_protect(protectKeyFile) {}

// Creates or replaces the record of one edit. The final name changes only in the last move, so a
// failure before it leaves an earlier record as it was.
bool EditMetadataStore::store(std::string_view id, std::string_view text) {
  if (!isLowerHex(id, 32) || text.empty() || text.size() > kEditMetadataTextMax) return false;
  auto folder = m_openedCopies.openedDirectory();
  if (!folder) return false;
  const std::string final = *folder + "/" + std::string(id) + std::string(kMetaSuffix);
  const bool replacing = exists(final);
  // Replacing adds no file, so the limit is checked only for a new record; an existing one can
  // still be updated when the folder is full.
  if (!replacing) {
    auto names = metaNames(*folder);
    if (!names || names->size() >= kEditMetadataFilesMax) return false;
  }
  auto blob = m_protect.protect(bytesOf(text), purpose());
  if (!blob) return false;
  // Declared after the blob, so it is destroyed first and wipes the bytes on every return below.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { secureWipe(bytes); }
  } wipe{*blob};
  auto suffix = newHandleId();
  if (!suffix) return false;
  // Not a ".meta" name, so a temporary left by a failed move is never read.
  const std::string temporary = final + ".new." + *suffix;
  if (!platform::writeNewFile(m_fs, temporary, *blob, true).ok()) return false;
  // If the name was taken since the check above, this move fails instead of overwriting what is
  // there.
  if (!replacing) return platform::moveNoReplace(m_fs, temporary, final).ok();
  // Only a record of the user's own is replaced.
  if (!platform::isUserOnlyFile(final)) return false;
  return platform::moveReplacing(m_fs, temporary, final).ok();
}

// No value means the folder could not be read or holds too many records; an empty list means no
// record was readable. Single files that fail a check are skipped, so the result can be shorter
// than recordCount.
std::optional<std::vector<std::string>> EditMetadataStore::list() {
  auto folder = m_openedCopies.openedDirectory();
  if (!folder) return std::nullopt;
  auto names = metaNames(*folder);
  if (!names) return std::nullopt;
  std::vector<std::string> texts;
  for (const std::string& name : *names) {
    // A further record past the limit fails the whole listing, readable or not.
    if (texts.size() >= kEditMetadataFilesMax) return std::nullopt;
    const std::string path = *folder + "/" + name;
    if (!platform::isUserOnlyFile(path)) continue;
    auto read = platform::fileIdentity(m_fs, path, kEditMetadataFileMax);
    if (!read) continue;
    auto plain = m_protect.unprotect(read->bytes.span(), purpose());
    // The same text limits that store applies before protecting.
    if (!plain || plain->size() == 0 || plain->size() > kEditMetadataTextMax) continue;
    texts.emplace_back(bytesToString(plain->span()));
  }
  return texts;
}

// Counts names without opening the files, so records that list would skip are included.
std::optional<std::size_t> EditMetadataStore::recordCount() {
  auto folder = m_openedCopies.openedDirectory();
  if (!folder) return std::nullopt;
  auto names = metaNames(*folder);
  if (!names) return std::nullopt;
  return names->size();
}

// False also when there is no such record, because the ownership check fails first.
bool EditMetadataStore::remove(std::string_view id) {
  if (!isLowerHex(id, 32)) return false;
  auto folder = m_openedCopies.openedDirectory();
  if (!folder) return false;
  const std::string path = *folder + "/" + std::string(id) + std::string(kMetaSuffix);
  if (!platform::isUserOnlyFile(path)) return false;
  // The open folder serves twice: the name is unlinked relative to it, and it is then synced so
  // the removal reaches the disk. The sync result is ignored, as the record is already gone by
  // then.
  UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  const std::string name = std::string(id) + std::string(kMetaSuffix);
  if (m_fs.unlinkat(dir.get(), name.c_str(), 0) != 0) return false;
  (void)m_fs.fsync(dir.get());
  return true;
}

}  // namespace qela::host
