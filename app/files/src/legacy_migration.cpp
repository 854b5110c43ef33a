/*
 * Converts a legacy container on disk to version 2, checking it against a record of its id, name,
 * digest, size and revision. migrateLegacyFile drives the steps in a fixed order: open the
 * original, write a backup, write and verify a candidate, confirm that the original is unchanged,
 * replace it and verify the result. File access and decryption run in worker tasks that share the
 * key and the record through shared pointers. The file system object is captured by reference and
 * must outlive the whole migration.
 */
#include "qela/app/files/legacy_migration.h"

#include <sys/stat.h>

#include <QCoroTimer>
#include <chrono>
#include <functional>

#include "qela/app/crypto/container_cipher.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/protected_file_replace.h"
#include "qela/app/worker/worker_task.h"
#include "qela/base64.h"
#include "qela/fs/guarded_file.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// The largest container the app writes: a gibibyte of plaintext and its header.
constexpr std::uint64_t kMaxMigratedBytes = (1ull << 30) + 2 * kMaxContainerHeaderBytes;

[[noreturn]] void fail(std::string_view message) { throw FormatError(std::string(message)); }

bool isInteger(const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
// Null means absent or not a string.
const std::string* textMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct RecordFields {
  std::string fileId;
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t revision = 1;
};

// The record's members as the migration needs them, each of its form; anything else is a
// record the file cannot be checked against. A `revision` that no version-2 header may carry
// is refused here, before anything is written, rather than by the new file's verification.
RecordFields recordFields(const nlohmann::json& record) {
  if (!record.is_object()) fail(kLegacyRecordMismatch);
  const std::string* fileId = textMember(record, "file_id");
  const std::string* name = textMember(record, "name");
  const std::string* sha = textMember(record, "sha256");
  const auto size = record.find("size");
  // The sign test makes the later conversion to uint64 sound; without it a size of -1 would turn
  // into a huge number.
  if (fileId == nullptr || name == nullptr || sha == nullptr || sha->size() != 64 ||
      !isLowerHex(*sha, 64) || size == record.end() || !isInteger(*size) ||
      (size->is_number_integer() && size->get<std::int64_t>() < 0)) {
    fail(kLegacyRecordMismatch);
  }
  RecordFields out{*fileId, *name, *sha, size->get<std::uint64_t>(), 1};
  const auto revision = record.find("revision");
  // An absent or null revision stays at 1, while one of any other wrong form is refused rather
  // than replaced by that default.
  if (revision != record.end() && !revision->is_null()) {
    if (!revision->is_number_integer() || revision->get<std::int64_t>() < 1 ||
        (revision->is_number_unsigned() && revision->get<std::uint64_t>() > INT64_MAX)) {
      fail(kLegacyRecordMismatch);
    }
    out.revision = revision->get<std::int64_t>();
  }
  return out;
}

SecretBytes decodeKey(std::string_view base64) {
  auto decoded = decodeBase64(base64, kCipherKeyBytes + 1);
  if (!decoded || decoded->size() != kCipherKeyBytes) {
    if (decoded) secureWipe(*decoded);
    throw std::invalid_argument("data key is not 32 bytes of base64");
  }
  SecretBytes key(*decoded);
  secureWipe(*decoded);
  return key;
}

bool isVersion2(const ContainerHeader& header) {
  const auto it = header.find("version");
  return it != header.end() && isInteger(*it) && it->get<std::int64_t>() == 2;
}

// The whole regular file at `path` (not a link, unchanged while read).
std::vector<std::uint8_t> readWhole(platform::FileSystem& fs, const std::string& path) {
  // The size limit bounds what is loaded into memory, and every failure is reported as one
  // unreadable-file error.
  auto read = platform::fileIdentity(fs, path, kMaxMigratedBytes, platform::NetworkFiles::accept);
  if (!read.ok()) throw FileSystemError("Cannot read the protected file", path);
  const SecretBytes& bytes = read.value().bytes;
  return {bytes.data(), bytes.data() + bytes.size()};
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when its target is a regular
  // file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The permission bits of the file being converted, which its backup and its new container keep.
platform::PermissionBits bitsOf(const std::string& path) {
  struct stat st {};
  // Keeps only the nine rwx bits, and falls back to 0600 when the file cannot be examined, so that
  // the new files are not wider than the user.
  return platform::PermissionBits{::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0600};
}

// A view into the key's own memory, valid only as long as `key` is.
std::string_view keyText(const SecretBytes& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

struct Opened {
  std::vector<std::uint8_t> old;
  std::shared_ptr<SecretBytes> plaintext;
  bool version2 = false;
};

// Reading, parsing and decryption happen together on the worker, and takeOutcome hands the result
// back to the awaiting coroutine. The old bytes are returned as well because the backup is written
// from them.
QCoro::Task<Opened> readAndOpenOnWorker(platform::FileSystem& fs, std::string path,
                                        std::shared_ptr<const SecretBytes> key,
                                        std::shared_ptr<const nlohmann::json> record) {
  auto future = startOnWorker([&fs, path = std::move(path), key, record] {
    Opened out;
    out.old = readWhole(fs, path);
    const ContainerHeader header = checkContainerVersion(out.old);
    out.plaintext =
        std::make_shared<SecretBytes>(decryptLegacyForMigration(out.old, keyText(*key), *record));
    out.version2 = isVersion2(header);
    return out;
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

QCoro::Task<> writeExclusiveOnWorker(platform::FileSystem& fs, std::string path,
                                     std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                     platform::PermissionBits bits) {
  auto future = startOnWorker([&fs, path = std::move(path), bytes, bits] {
    return writeFileExclusive(fs, path, *bytes, bits);
  });
  const auto outcome = co_await future;
  (void)takeOutcome(outcome);
}

// Reads the file at `path` and opens it as a migrated file must open; throws when it does not.
QCoro::Task<> verifyOnWorker(platform::FileSystem& fs, std::string path,
                             std::shared_ptr<const SecretBytes> key,
                             std::shared_ptr<const nlohmann::json> record) {
  // Reads the bytes back from disk instead of reusing those in memory, so the check covers what
  // was really stored.
  auto future = startOnWorker([&fs, path = std::move(path), key, record] {
    const std::vector<std::uint8_t> bytes = readWhole(fs, path);
    (void)decryptLegacyForMigration(bytes, keyText(*key), *record);
    return true;
  });
  const auto outcome = co_await future;
  (void)takeOutcome(outcome);
}

// Whether `path` is still a regular file with exactly the SHA-256 `sha256`.
QCoro::Task<bool> stillHoldsOnWorker(platform::FileSystem& fs, std::string path,
                                     std::string sha256) {
  auto future = startOnWorker([&fs, path = std::move(path), sha256 = std::move(sha256)] {
    // A vanished, replaced or unreadable file answers false instead of throwing, so the caller has
    // a single result to handle.
    if (!isRegularFile(path)) return false;
    auto read = platform::fileIdentity(fs, path, kMaxMigratedBytes, platform::NetworkFiles::accept);
    return read.ok() && sha256Hex(read.value().bytes.span()) == sha256;
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

QCoro::Task<> pauseBetweenAttempts(std::chrono::milliseconds wait) {
  co_await QCoro::sleepFor(wait);
}

}  // namespace

// Opens version 1 and version 2 containers alike and ties three things together: the header must
// match the record, and the plaintext must match the record's digest and size. Because both
// versions are accepted, the same function serves the original, the candidate and the replaced
// file.
SecretBytes decryptLegacyForMigration(std::span<const std::uint8_t> container,
                                      std::string_view dataKeyBase64,
                                      const nlohmann::json& record) {
  const ContainerHeader header = checkContainerVersion(container);
  const RecordFields expected = recordFields(record);
  const std::string* fileId = textMember(header, "file_id");
  const std::string* name = textMember(header, "name");
  const std::string* sha = textMember(header, "sha256");
  // Compared before any decryption. checkContainerVersion leaves legacy members unchecked, hence
  // the null tests.
  if (fileId == nullptr || name == nullptr || sha == nullptr || *fileId != expected.fileId ||
      *name != expected.name || *sha != expected.sha256) {
    fail(kLegacyRecordMismatch);
  }
  SecretBytes plaintext;
  if (isVersion2(header)) {
    plaintext = decryptContainerV2(container, dataKeyBase64);
  } else {
    // The offsets are the same as in version 2, and the framing check has already ensured l + 36
    // bytes.
    const std::size_t l = containerHeaderLength(container);
    const SecretBytes key = decodeKey(dataKeyBase64);
    // Version 1 sealed its body without associated data.
    plaintext = containerCipher().open(key.span(), container.subspan(8 + l, kCipherNonceBytes), {},
                                       container.subspan(36 + l),
                                       container.subspan(20 + l).first<kCipherTagBytes>());
  }
  // A version 1 header is not covered by the tag, so it is the record, not the header, that the
  // content is held to.
  if (sha256Hex(plaintext.span()) != expected.sha256 || plaintext.size() != expected.size) {
    fail(kLegacyContentMismatch);
  }
  return plaintext;
}

// The backup sits beside the file: "/d/a" with stamp 5 gives "/d/a.legacy-backup.5". The candidate
// is named the same way, so both stay in the file's directory.
std::string legacyBackupPath(const std::string& path, std::int64_t stamp) {
  return path + ".legacy-backup." + std::to_string(stamp);
}

std::string migratedCandidatePath(const std::string& path, std::int64_t stamp) {
  return path + ".v2-new." + std::to_string(stamp);
}

// Returns the backup's path after a conversion, or nullopt when the file is already version 2. Any
// failed step throws and ends the migration, and a backup already written is not removed here.
QCoro::Task<std::optional<std::string>> migrateLegacyFile(platform::FileSystem& fs,
                                                          std::string path,
                                                          SecretBytes dataKeyBase64,
                                                          nlohmann::json record,
                                                          std::string ownerUserId) {
  if (!isRegularFile(path)) throw FileSystemError(std::string(kMigrationNotRegular), "");
  const auto key = std::make_shared<const SecretBytes>(std::move(dataKeyBase64));
  const auto recordShared = std::make_shared<const nlohmann::json>(std::move(record));

  // Each task is made before it is awaited: GCC 12 mishandles temporaries inside co_await.
  QCoro::Task<Opened> opening = readAndOpenOnWorker(fs, path, key, recordShared);
  Opened opened = co_await std::move(opening);
  // Leaves before anything is written, but only after the file has been decrypted and matched
  // against the record.
  if (opened.version2) co_return std::nullopt;
  const RecordFields fields = recordFields(*recordShared);
  // Must be computed before opened.old is moved away below; it is the reference for the later test
  // that the file has not changed.
  const std::string oldSha256 = sha256Hex(opened.old);

  // One instant supplies both the stamp in the two file names and the timestamps in the new
  // header.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::string backup = legacyBackupPath(path, stamp);
  const platform::PermissionBits bits = bitsOf(path);
  auto old = std::make_shared<const std::vector<std::uint8_t>>(std::move(opened.old));
  // The backup comes before every other write, so the original bytes exist twice before the path
  // itself is touched. The exclusive create refuses to overwrite an existing file of that name.
  QCoro::Task<> backingUp = writeExclusiveOnWorker(fs, backup, old, bits);
  co_await std::move(backingUp);
  old.reset();

  HeaderFields header;
  header.fileId = fields.fileId;
  header.name = fields.name;
  header.owner = std::move(ownerUserId);
  header.sha256 = fields.sha256;
  header.size = opened.plaintext->size();
  // The revision is carried over without an increment, since the content stays the same and only
  // its container changes.
  header.revision = fields.revision;
  const ContainerHeader header2 = buildContainerHeader(header, now);
  const std::string candidate = migratedCandidatePath(path, stamp);
  auto container = std::make_shared<const std::vector<std::uint8_t>>(
      encryptContainerV2(opened.plaintext->span(), header2, keyText(*key)));
  // The plaintext is not needed once it is sealed, so it is wiped before the slower disk work
  // begins.
  opened.plaintext->wipe();
  QCoro::Task<> writing = writeExclusiveOnWorker(fs, candidate, container, bits);
  co_await std::move(writing);
  container.reset();
  // The candidate must open from disk with the same key and record before the original may be
  // replaced.
  QCoro::Task<> checkingNew = verifyOnWorker(fs, candidate, key, recordShared);
  co_await std::move(checkingNew);

  // Checked last before the replacement, because the earlier steps take time and another program
  // may have saved the file meanwhile. Replacing it then would discard that newer content.
  QCoro::Task<bool> unchanged = stillHoldsOnWorker(fs, path, oldSha256);
  if (!co_await std::move(unchanged)) throw FileSystemError(std::string(kMigrationChanged), "");
  std::function<QCoro::Task<>(std::chrono::milliseconds)> pause = pauseBetweenAttempts;
  QCoro::Task<> replacing = replaceProtectedFile(fs, path, candidate, stamp, std::move(pause));
  co_await std::move(replacing);
  // Verifies again under the final path, so the backup's path is returned only when the file now
  // in place opens and matches the record.
  QCoro::Task<> checkingReplaced = verifyOnWorker(fs, path, key, recordShared);
  co_await std::move(checkingReplaced);
  co_return backup;
}

}  // namespace qela::app
