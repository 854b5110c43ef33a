/*
 * Keeps a small JSON record in the folder of an opened copy, so that the copy can be tied to its
 * protected file again later. The writing side encodes a RecoveryRecord and puts it beside the
 * copy under a name the copy itself does not use. The reading side opens the folder once and
 * reaches both record and document through that descriptor. It answers with a RecoverableCopy,
 * with nothing when there is no edit to recover, or with an exception when the folder's state is
 * unclear. A pending commit and its fingerprint travel as a pair, and one without the other is
 * dropped.
 */
#include "qela/app/files/recovery_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/atomic_file.h"
#include "qela/hex.h"
#include "qela/json_text.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

// Folds A to Z only and leaves other bytes, those of UTF-8 letters included, as they are, so the
// result does not depend on the locale.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A link as the last path component or anything but a folder fails the open and is reported with
// the path and errno.
UniqueFd openFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw FileSystemError(std::string(kRecordUnreadable), folder, errno);
  return fd;
}

// The entry itself is examined, not what a link points to. The contents of st count only after a
// true result.
bool existsAt(int folder, const std::string& name, struct stat& st) {
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string readRecordText(int folder, const std::string& name, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when a FIFO sits under this name; the regular file
  // check below then turns it away.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The size is bounded before the buffer is allocated, so an oversized file costs no memory.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRecoveryRecordBytes) {
    throw FileSystemError(std::string(kRecordUnreadable), path, errno);
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, hence the loop. Zero bytes here mean the file
  // shrank after fstat, which counts as unreadable. An empty file skips the loop, and its empty
  // text is refused later as not being a JSON object.
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemError(std::string(kRecordUnreadable), path, errno);
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Whether the folder holds an entry besides `keep`.
bool holdsOtherEntries(int folder, const std::string& keep) {
  // The listing gets a descriptor of its own, so closedir does not close the caller's. A folder
  // that cannot be listed answers true, which makes readCopyMetadata report a problem instead of
  // finding nothing to recover.
  UniqueFd again(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) return true;
  // After success the DIR owns the descriptor and the UniqueFd must let go of it, or it would be
  // closed twice. After a failure the UniqueFd still closes it.
  DIR* dir = ::fdopendir(again.get());
  if (dir == nullptr) return true;
  (void)again.release();
  bool other = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    other = true;
    break;
  }
  ::closedir(dir);
  return other;
}

// Stands in for a record that has no user_id member. A container that cannot be read gives no
// owner instead of an error, so recovery of the copy goes on.
std::optional<std::string> headerOwner(const std::string& vaultPath) {
  if (vaultPath.empty()) return std::nullopt;
  try {
    const ContainerHeader header = readContainerHeaderFile(vaultPath, true);
    auto it = header.find("owner");
    if (it != header.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A missing member, a member of another type and a text that fails the hex check all look the same
// to the caller. Uppercase digits are refused, not folded.
std::optional<std::string> lowerHex64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (!isLowerHex(value, 64)) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::json PendingCommit::toJson() const {
  return nlohmann::json{
      {"session_id", sessionId}, {"sha256", sha256}, {"size", size}, {"revision", revision}};
}

std::optional<PendingCommit> PendingCommit::fromJson(const nlohmann::json& value) {
  // Exactly four members, together with the four lookups below, means that no unknown member can
  // slip in.
  if (!value.is_object() || value.size() != 4) return std::nullopt;
  const auto session = value.find("session_id");
  const auto size = value.find("size");
  const auto revision = value.find("revision");
  auto sha = lowerHex64(value, "sha256");
  // A negative size is parsed as a signed number and so fails the unsigned check; revisions count
  // from 1, so 0 is refused.
  if (session == value.end() || !session->is_string() || !sha || size == value.end() ||
      !size->is_number_unsigned() || revision == value.end() || !revision->is_number_integer() ||
      revision->get<std::int64_t>() < 1) {
    return std::nullopt;
  }
  return PendingCommit{session->get<std::string>(), std::move(*sha), size->get<std::uint64_t>(),
                       revision->get<std::int64_t>()};
}

// Record and copy share one folder. A copy named "Session.JSON" folds to "session.json", so its
// record goes to ".session.json"; with a copy named "report.docx" the record is "session.json".
// Folding the case keeps them apart on file systems that ignore it too.
std::string recoveryRecordName(std::string_view copyName) {
  return lowerAscii(copyName) == "session.json" ? ".session.json" : "session.json";
}

std::string encodeRecoveryRecord(const RecoveryRecord& record) {
  std::string out = "{";
  const auto key = [&](const char* name) {
    // Only the opening brace is there before the first key, so a length of 1 means no comma yet.
    if (out.size() > 1) out += ',';
    appendJsonString(out, name);
    out += ':';
  };
  key("file_id");
  appendJsonString(out, record.fileId);
  key("vault_path");
  appendJsonString(out, record.vaultPath);
  key("name");
  appendJsonString(out, record.name);
  key("read_only");
  out += record.readOnly ? "true" : "false";
  key("user_id");
  // The null is written out because the reader tells it from a missing member: null leaves the
  // user empty, while a missing member makes it look into the container's header.
  if (record.userId) {
    appendJsonString(out, *record.userId);
  } else {
    out += "null";
  }
  key("vault_fingerprint");
  appendJsonString(out, record.vaultFingerprint);
  // Written both or not at all, as the reader drops a half pair.
  if (record.pendingCommit && record.pendingFingerprint) {
    key("pending_commit");
    out += record.pendingCommit->toJson().dump();
    key("pending_fingerprint");
    appendJsonString(out, *record.pendingFingerprint);
  }
  out += '}';
  return out;
}

void writeRecoveryRecord(platform::FileSystem& fs, const std::string& folder,
                         const RecoveryRecord& record) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw FileSystemError("Cannot open the copy folder", folder, errno);
  const std::string text = encodeRecoveryRecord(record);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::string name = recoveryRecordName(record.name);
  const auto written = platform::writeFileAtomicallyAt(dir.get(), name, {bytes, text.size()},
                                                       {platform::WriteMode::replace, 0600});
  // The proceed check comes after the write, so a false answer raises the error with the new
  // record already in place.
  if (!written.ok() || !fs.proceed("record-written")) {
    throw FileSystemError("Cannot write the recovery record", folder + "/" + name);
  }
}

// Folder and record are moved into the job and live as long as it does; fs is held by reference
// and must outlive it.
QCoro::Task<> writeRecoveryRecordOnWorker(platform::FileSystem& fs, std::string folder,
                                          RecoveryRecord record) {
  auto future = startOnWorker([&fs, folder = std::move(folder), record = std::move(record)] {
    writeRecoveryRecord(fs, folder, record);
    return true;
  });
  const auto outcome = co_await future;
  (void)takeOutcome(outcome);
}

std::optional<RecoverableCopy> readCopyMetadata(const std::string& folder) {
  const UniqueFd dir = openFolder(folder);
  struct stat st {};
  // The dotted name is looked for first: it is used when the copy itself is called session.json,
  // and then the plain name is the document, not the record.
  const std::string recordName =
      existsAt(dir.get(), ".session.json", st) ? ".session.json" : "session.json";
  const std::string recordPath = folder + "/" + recordName;
  // With exceptions off, broken JSON comes back as a discarded value, which the object check below
  // refuses.
  const nlohmann::json record =
      nlohmann::json::parse(readRecordText(dir.get(), recordName, recordPath), nullptr, false);
  if (!record.is_object()) throw FormatError(std::string(kRecordUnreadable));
  const auto fileId = record.find("file_id");
  const auto name = record.find("name");
  if (fileId == record.end() || !fileId->is_string() || name == record.end() ||
      !name->is_string()) {
    throw FormatError(std::string(kRecordUnreadable));
  }
  const std::string sanitized = sanitizeFileName(name->get<std::string>());
  const std::string documentPath = folder + "/" + sanitized;
  // A record that names itself as the document would have its own JSON taken for the user's edit.
  if (lowerAscii(documentPath) == lowerAscii(recordPath)) {
    throw FormatError(std::string(kRecordIsDocument));
  }
  const auto readOnly = record.find("read_only");
  // A copy marked read-only has no edits to bring back. A missing or non-boolean member counts as
  // editable.
  if (readOnly != record.end() && readOnly->is_boolean() && readOnly->get<bool>()) {
    return std::nullopt;
  }
  if (!existsAt(dir.get(), sanitized, st)) {
    // Another entry may be the document under a new name, with edits in it, so this is an error. A
    // folder with nothing but the record holds nothing to recover.
    if (holdsOtherEntries(dir.get(), recordName)) throw FormatError(std::string(kDocumentRenamed));
    return std::nullopt;
  }
  // A link or anything but a plain file in the document's place is not a copy of ours.
  if (!S_ISREG(st.st_mode)) throw FileSystemError(std::string(kRecordUnreadable), documentPath);

  RecoverableCopy copy;
  copy.fileId = fileId->get<std::string>();
  const auto vaultPath = record.find("vault_path");
  if (vaultPath != record.end() && vaultPath->is_string()) {
    copy.vaultPath = vaultPath->get<std::string>();
  }
  copy.documentPath = documentPath;
  copy.name = sanitized;
  const auto userId = record.find("user_id");
  // A null or a value of another type matches neither branch and leaves the user empty.
  if (userId == record.end()) {
    copy.userId = headerOwner(copy.vaultPath);
  } else if (userId->is_string()) {
    copy.userId = userId->get<std::string>();
  }
  copy.vaultFingerprint = lowerHex64(record, "vault_fingerprint");
  const auto pending = record.find("pending_commit");
  if (pending != record.end()) copy.pendingCommit = PendingCommit::fromJson(*pending);
  copy.pendingFingerprint = lowerHex64(record, "pending_fingerprint");
  if (!copy.pendingCommit || !copy.pendingFingerprint) {
    copy.pendingCommit.reset();
    copy.pendingFingerprint.reset();
  }
  return copy;
}

}  // namespace qela::app
