// The watch of an editable opened copy and the save back of its changes into the next
// revision of the protected file, with the commit of each revision.

#include <fcntl.h>
#include <sys/stat.h>

#include <QCoroTimer>
#include <QLoggingCategory>
#include <chrono>
#include <filesystem>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/opened_copy_folders.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/protected_file_replace.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/guarded_file.h"

Q_LOGGING_CATEGORY(lcSave, "qela.app.files.save", QtWarningMsg)

namespace qela::app {
namespace {

// Upper limit for hashing a protected file: 1 GiB, or 1,073,741,824 bytes, and twice the header
// limit on top.
constexpr std::uint64_t kMaxContainerBytes = (1ull << 30) + 2 * kMaxContainerHeaderBytes;

constexpr std::string_view kVerifyFailed = "재암호화 검증에 실패했습니다.";
constexpr std::string_view kChangedElsewhere = "다른 곳에서 보호파일이 변경되었습니다.";

QString conflictMessage() {
  return QStringLiteral(
      "다른 곳에서 보호파일이 변경되어 덮어쓰지 않았습니다. 수정본을 일반 파일로 "
      "저장하고 최신 보호파일을 다시 열어 주세요.");
}
QString replaceMessage() {
  return QStringLiteral(
      "보호파일 교체에 실패했습니다. 수정본과 복구용 후보를 보존했습니다. 문서 "
      "프로그램을 닫은 뒤 복구를 확인해 주세요.");
}
// The permission bits of the protected file, which its next revision keeps; the user's alone
// when they cannot be read.
mode_t protectedFileBits(const std::string& path) {
  struct stat st {};
  // The mask leaves out the file type and the set-id and sticky bits: mode 0100644 gives 0644.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
}

QString otherMessage() {
  return QStringLiteral(
      "수정한 파일을 QELA 보호파일에 저장하지 못했습니다. 기존 보호파일은 "
      "유지되었습니다. 다시 저장하거나 수정본 복구를 진행해 주세요.");
}

// The SHA-256 of a file's current bytes (not a link, unchanged while read), on a worker.
QCoro::Task<std::string> hashFileOnWorker(platform::FileSystem& fs, std::string path) {
  auto future = startOnWorker([&fs, path = std::move(path)] {
    auto hash =
        platform::fileIdentityHash(fs, path, kMaxContainerBytes, platform::NetworkFiles::accept);
    if (!hash.ok()) throw FileSystemError("Cannot read the protected file", path);
    return std::move(hash).value();
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// Opens the written container with the key and hashes its bytes, side by side on two workers.
// The exclusive write already read the file back and matched it to these bytes, so they are
// what the disk holds. The plaintext is wiped on its worker.
struct CandidateCheck {
  std::string contentSha256;
  std::string containerSha256;
};
QCoro::Task<CandidateCheck> checkCandidateOnWorker(
    std::shared_ptr<const std::vector<std::uint8_t>> container, SecretBytes key) {
  // The shared pointer keeps the closure copyable, and copies of it share one key instead of
  // duplicating the secret.
  auto opened = startOnWorker([container, key = std::make_shared<SecretBytes>(std::move(key))] {
    const std::string_view keyText(reinterpret_cast<const char*>(key->data()), key->size());
    // Opening checks the plaintext against the stored header's sha256, so that member is
    // the hash of what the candidate holds.
    (void)decryptContainerV2(*container, keyText);
    const ContainerHeader header = parseContainerHeader(*container);
    const auto sha = header.find("sha256");
    // A header without a text here gives an empty string, which fails the caller's comparison with
    // the expected hash.
    return sha != header.end() && sha->is_string() ? sha->get<std::string>() : std::string();
  });
  auto hashed = startOnWorker([container] { return sha256Hex(*container); });
  // Both jobs are awaited before either outcome is taken, so an error in one does not end this
  // coroutine while the other still runs.
  const auto content = co_await opened;
  const auto whole = co_await hashed;
  co_return CandidateCheck{takeOutcome(content), takeOutcome(whole)};
}

// The candidate beside the protected file, with the protected file's permission bits.
QCoro::Task<> writeCandidateOnWorker(platform::FileSystem& fs, std::string path,
                                     std::string protectedPath,
                                     std::shared_ptr<const std::vector<std::uint8_t>> container) {
  auto future = startOnWorker(
      [&fs, path = std::move(path), protectedPath = std::move(protectedPath), container] {
        return writeFileExclusive(fs, path, *container,
                                  platform::PermissionBits{protectedFileBits(protectedPath)});
      });
  const auto outcome = co_await future;
  (void)takeOutcome(outcome);
}

// The job holds a share of the bytes, so they stay alive until it has finished.
QCoro::Task<std::string> hashBytesOnWorker(std::shared_ptr<SecretBytes> bytes) {
  auto future = startOnWorker([bytes] { return sha256Hex(bytes->span()); });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// Which step of a save failed, for its message and for whether a retry may follow.
enum class SaveStep { write, verify, conflict, replace };

// The text goes to the log only; the step picks the message shown and whether a retry is allowed.
struct SaveFailure : std::runtime_error {
  SaveFailure(SaveStep s, const std::string& what) : std::runtime_error(what), step(s) {}
  SaveStep step;
};

}  // namespace

// Gives strictly rising numbers for file names. With the clock at 5 ms the first call gives 5000
// and a second one in the same millisecond 5001; a clock that was set back also continues from the
// last number plus one.
std::int64_t OpenedFileManager::uniqueMicros() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::milliseconds(m_clock.nowUnixMs()))
                       .count();
  m_lastMicros = std::max<std::int64_t>(now, m_lastMicros + 1);
  return m_lastMicros;
}

// A copy whose state cannot be read does not count as too large, and neither does one of exactly
// the limit.
bool OpenedFileManager::isOverSaveLimit(const OpenedFile& file) const {
  const std::optional<CopyState> state = readCopyState(file.copyPath);
  return state && static_cast<std::uint64_t>(state->size) > m_settings.maxCopyBytes;
}

QString OpenedFileManager::overSaveLimitMessage() {
  return QStringLiteral(
      "수정본이 1 GB보다 커서 보호파일에 저장하지 못했습니다. 기존 보호파일은 유지되었습니다. "
      "크기를 줄이거나 수정본을 일반 파일로 저장해 주세요.");
}

QCoro::Task<> OpenedFileManager::pause(std::chrono::milliseconds wait) {
  co_await QCoro::sleepFor(wait);
}

// Runs at most one check per file. A caller that finds one running waits for it and returns
// without starting its own, and failures are logged instead of thrown.
QCoro::Task<> OpenedFileManager::autoSaveOnce(std::string fileId) {
  const auto it = m_opened.find(fileId);
  if (it == m_opened.end()) co_return;
  FilePtr file = it->second;
  if (file->readOnly || file->closing || !file->fileKey) co_return;
  if (file->checkInFlight) {
    // The local share keeps the gate alive, since the running check drops the file's own reference
    // before it opens the gate.
    std::shared_ptr<InFlight> running = file->checkInFlight;
    co_await running->gate.wait();
    co_return;
  }
  auto flight = std::make_shared<InFlight>();
  file->checkInFlight = flight;
  // The manager may go away during an await. This share of the flag outlives it, so the flag is
  // read after an await before any member is touched.
  std::shared_ptr<bool> alive = m_alive;
  try {
    QCoro::Task<> check = afterSaveCheck(file);
    co_await std::move(check);
  } catch (const std::exception& e) {
    qCWarning(lcSave) << "change check failed:" << e.what();
    flight->failed = true;
  }
  // The slot is cleared only if it still holds this flight, and before the gate opens, so that a
  // woken waiter does not find a finished check there.
  if (*alive && file->checkInFlight == flight) file->checkInFlight.reset();
  flight->gate.open();
}

// Waits until the copy has stopped changing before it reads it. One call notes a new state and its
// time, and a later one acts once the stable period has passed. With a period of 2000 ms and a
// change noted at 10000, a call at 11500 returns and one at 12000 goes on.
QCoro::Task<> OpenedFileManager::afterSaveCheck(FilePtr file) {
  if (file->saveInFlight || file->closing) co_return;
  const std::optional<CopyState> state = readCopyState(file->copyPath);
  if (!state) co_return;
  const std::uint64_t now = m_clock.ticksMs();
  if (!file->lastSeen || *file->lastSeen != *state) {
    file->lastSeen = state;
    // A new change gets the full number of retries, whatever happened to the one before.
    file->retryCount = 0;
    file->changedAtMs = now;
    co_return;
  }
  const auto stable = static_cast<std::uint64_t>(m_settings.stablePeriod.count());
  // An empty time means this state has been dealt with, so nothing happens until the copy changes
  // or a retry sets the time again.
  if (!file->changedAtMs || now - *file->changedAtMs < stable) co_return;
  file->changedAtMs.reset();
  if (static_cast<std::uint64_t>(state->size) > m_settings.maxCopyBytes) {
    // Its read would fail at every tick: the row says why, once for this change.
    file->status = OpenedFileStatus::saveFailed;
    file->message = overSaveLimitMessage();
    file->retryAllowed = false;
    Q_EMIT changed();
    co_return;
  }
  std::shared_ptr<bool> alive = m_alive;
  std::optional<StableCopy> read =
      co_await readStableFile(m_fs, file->copyPath, m_settings.maxCopyBytes);
  if (!*alive) co_return;
  if (!read) {
    // The copy could not be read in a stable state, so the waiting period starts over.
    file->changedAtMs = m_clock.ticksMs();
    co_return;
  }
  if (!file->closing && file->fileKey) {
    // A copy written again with the same content needs no save. A pending commit does, even with
    // unchanged content, because the last save has not been finished.
    if (read->sha256 != file->savedContentHash || file->pendingCommit) {
      try {
        QCoro::Task<> save =
            saveOpenedFileOnce(file->fileId, std::move(read->bytes), std::move(read->sha256));
        co_await std::move(save);
      } catch (const std::exception& e) {
        if (!*alive) co_return;
        qCWarning(lcSave) << "edit save follow-up failed:" << e.what();
        file->status = OpenedFileStatus::saveFailed;
        file->message = QStringLiteral(
            "저장 결과를 확인하지 못했습니다. 수정본을 유지하고 다시 "
            "확인합니다.");
        Q_EMIT changed();
      }
      if (!*alive) co_return;
    }
  }
  // Setting the time again makes the same state due after another stable period. With maxRetries
  // at 3 there is the first attempt and up to three more; after that only a new change starts a
  // save.
  if (file->status == OpenedFileStatus::saveFailed && !file->closing && file->retryAllowed &&
      file->retryCount < m_settings.maxRetries) {
    ++file->retryCount;
    file->changedAtMs = m_clock.ticksMs();
  }
}

// A caller that finds a save running waits for it and shares its outcome; the bytes it brought are
// not saved.
QCoro::Task<> OpenedFileManager::saveOpenedFileOnce(std::string fileId, SecretBytes bytes,
                                                    std::optional<std::string> sha256) {
  const auto it = m_opened.find(fileId);
  if (it == m_opened.end()) co_return;
  FilePtr file = it->second;
  if (file->saveInFlight) {
    std::shared_ptr<InFlight> running = file->saveInFlight;
    co_await running->gate.wait();
    if (running->failed) throw std::runtime_error("the running save failed");
    co_return;
  }
  auto flight = std::make_shared<InFlight>();
  file->saveInFlight = flight;
  std::shared_ptr<bool> alive = m_alive;
  std::exception_ptr error;
  try {
    QCoro::Task<> save = saveOpenedFile(file, std::move(bytes), std::move(sha256));
    co_await std::move(save);
  } catch (...) {
    // The error is held back so that the slot is cleared and the gate opened first; otherwise
    // those waiting at the gate would never wake up. The failed mark is set before the gate opens,
    // as they read it right after.
    error = std::current_exception();
    flight->failed = true;
  }
  if (*alive) {
    if (file->saveInFlight == flight) file->saveInFlight.reset();
    Q_EMIT changed();
  }
  flight->gate.open();
  if (error) std::rethrow_exception(error);
}

// Encrypts into a candidate, checks it, makes sure the protected file is still the known one,
// notes the revision beside the copy, replaces the file and then commits. This order keeps the
// protected file untouched until the candidate has been verified. Failures up to the replacement
// end in a status and a message, while those of the commit leave as exceptions.
QCoro::Task<> OpenedFileManager::saveOpenedFile(FilePtr file, SecretBytes bytes,
                                                std::optional<std::string> sha256) {
  if (!file->fileKey) co_return;
  std::shared_ptr<bool> alive = m_alive;
  file->status = OpenedFileStatus::saving;
  file->retryAllowed = false;
  Q_EMIT changed();
  auto plain = std::make_shared<SecretBytes>(std::move(bytes));
  std::string newHash;
  if (sha256) {
    newHash = std::move(*sha256);
  } else {
    newHash = co_await hashBytesOnWorker(plain);
  }
  if (!*alive) co_return;

  // The earlier revision is already in the protected file, so its commit is finished before
  // another is built on it. If the copy still holds that same content, nothing more is left to
  // save.
  if (file->pendingCommit) {
    QCoro::Task<> earlier = commitSavedRevision(file);
    co_await std::move(earlier);
    if (!*alive) co_return;
    if (newHash == file->savedContentHash) co_return;
    file->status = OpenedFileStatus::saving;
  }
  // The key may have been dropped during the awaits above.
  if (!file->fileKey) co_return;

  const ContainerHeader next = nextContainerHeader(file->header, newHash, plain->size());
  // Lies in the protected file's folder: "/a/b" with the number 5000 gives "/a/b.new.5000".
  const std::string candidate = file->protectedPath + ".new." + std::to_string(uniqueMicros());
  // The size has to be taken here, before the plaintext is moved into the encryption.
  PendingCommit commit{file->sessionId, newHash, plain->size(), headerRevision(next)};
  std::shared_ptr<const std::vector<std::uint8_t>> container;
  bool written = false;
  bool replaceTried = false;
  std::string containerHash;
  try {
    try {
      container = std::make_shared<const std::vector<std::uint8_t>>(
          co_await encryptContainerV2OnWorker(std::move(*plain), next, file->fileKey->clone()));
      if (!*alive) co_return;
      QCoro::Task<> write = writeCandidateOnWorker(m_fs, candidate, file->protectedPath, container);
      co_await std::move(write);
      written = true;
      if (!*alive || !file->fileKey) co_return;
      if (!m_fs.proceed("candidate-written")) throw std::runtime_error("stopped");
    } catch (const std::exception& e) {
      throw SaveFailure(SaveStep::write, e.what());
    }
    try {
      const CandidateCheck check =
          co_await checkCandidateOnWorker(container, file->fileKey->clone());
      // Lets go of the encrypted bytes, which can be large and are not needed below.
      container.reset();
      if (!*alive) co_return;
      if (check.contentSha256 != newHash) throw std::runtime_error(std::string(kVerifyFailed));
      containerHash = check.containerSha256;
    } catch (const std::exception& e) {
      throw SaveFailure(SaveStep::verify, e.what());
    }
    // A protected file that can no longer be read has changed too.
    std::string current;
    try {
      current = co_await hashFileOnWorker(m_fs, file->protectedPath);
    } catch (const std::exception&) {
      current.clear();
    }
    if (!*alive) co_return;
    // The known hash is that of the container this copy is based on. Another one means a different
    // writer got there first, and replacing the file would lose that writer's revision.
    if (current != file->protectedFileHash) {
      throw SaveFailure(SaveStep::conflict, std::string(kChangedElsewhere));
    }
    // The revision is noted beside the copy before it replaces the protected file, so a crash
    // after the replacement still leaves the commit the service needs.
    try {
      RecoveryRecord record = recordOf(*file);
      record.pendingCommit = commit;
      // This is the hash of the candidate's whole container, so comparing it with the protected
      // file tells whether the replacement took place.
      record.pendingFingerprint = containerHash;
      QCoro::Task<> noted = writeRecoveryRecordOnWorker(
          m_fs, std::filesystem::path(file->copyPath).parent_path().string(), std::move(record));
      co_await std::move(noted);
      if (!*alive) co_return;
    } catch (const std::exception& e) {
      throw SaveFailure(SaveStep::verify, e.what());
    }
    // Set before the attempt, so that the handler below keeps the candidate even if the
    // replacement fails halfway.
    replaceTried = true;
    try {
      auto wait = [this](std::chrono::milliseconds ms) { return pause(ms); };
      std::function<QCoro::Task<>(std::chrono::milliseconds)> pauser = wait;
      QCoro::Task<> replace = replaceProtectedFile(m_fs, file->protectedPath, candidate,
                                                   uniqueMicros(), std::move(pauser));
      co_await std::move(replace);
    } catch (const std::exception& e) {
      throw SaveFailure(SaveStep::replace, e.what());
    }
  } catch (const SaveFailure& failure) {
    if (!*alive) co_return;
    qCWarning(lcSave) << "reencrypt failed:" << failure.what();
    // Before a replacement was tried the candidate is a mere leftover, and a retry writes a new
    // one. Afterwards it is kept for recovery, as the message promises.
    if (written && !replaceTried) (void)m_fs.unlinkat(AT_FDCWD, candidate.c_str(), 0);
    file->status = OpenedFileStatus::saveFailed;
    // Writing and verifying leave the protected file as it was, so starting over is possible. A
    // conflict or a failed replacement needs the user.
    file->retryAllowed = failure.step == SaveStep::write || failure.step == SaveStep::verify;
    switch (failure.step) {
      case SaveStep::conflict:
        file->message = conflictMessage();
        break;
      case SaveStep::replace:
        file->message = replaceMessage();
        break;
      case SaveStep::write:
      case SaveStep::verify:
        file->message = otherMessage();
        break;
    }
    Q_EMIT changed();
    co_return;
  }
  if (!*alive) co_return;
  // Header and hash change only after the replacement, as the next save builds on one and compares
  // with the other. The pending commit stays set until commitSavedRevision is through, so a
  // failure there is taken up again by a later check.
  file->header = next;
  file->protectedFileHash = containerHash;
  file->pendingCommit = commit;
  QCoro::Task<> commitTask = commitSavedRevision(file);
  co_await std::move(commitTask);
}

// Finishes a revision that is already in the protected file. The commit is first put into the
// preferences and the recovery record rewritten; only then does the copy count as saved. Sending
// comes last, and its failure does not undo the save, since the stored commit can be sent later.
QCoro::Task<> OpenedFileManager::commitSavedRevision(FilePtr file) {
  if (!file->pendingCommit) co_return;
  std::shared_ptr<bool> alive = m_alive;
  const std::string owner = [&] {
    auto it = file->header.find("owner");
    return it != file->header.end() && it->is_string() ? it->get<std::string>() : std::string();
  }();
  // A copy, because the member is reset before the commit is sent.
  const PendingCommit commit = *file->pendingCommit;
  try {
    const std::string current = co_await hashFileOnWorker(m_fs, file->protectedPath);
    if (!*alive) co_return;
    if (current != file->protectedFileHash)
      throw FileSystemError(std::string(kChangedElsewhere), file->protectedPath);
    // Allowed only once the hash has matched: a protected file changed elsewhere is not retried,
    // but a failed store or record write is.
    file->retryAllowed = true;
    // Filed under the owner in the header, not under whoever is signed in. It comes before the
    // record is rewritten, so the commit is already stored if that write fails.
    m_commits.storePendingCommit(file->fileId, commit.toJson(), std::optional<std::string>(owner));
    if (!m_fs.proceed("commit-stored")) throw std::runtime_error("stopped");
    QCoro::Task<> saved = writeRecoveryRecordOnWorker(
        m_fs, std::filesystem::path(file->copyPath).parent_path().string(), recordOf(*file));
    co_await std::move(saved);
    if (!*alive) co_return;
  } catch (...) {
    if (*alive) file->status = OpenedFileStatus::saveFailed;
    throw;
  }
  // From here on this content counts as saved, and a check that reads the same hash does nothing.
  file->savedContentHash = commit.sha256;
  file->pendingCommit.reset();
  file->status = OpenedFileStatus::editing;
  file->message.reset();
  file->lastSavedMs = m_clock.nowUnixMs();
  Q_EMIT changed();
  std::string id = file->fileId;
  // Must equal the record stored above, because retryCommit sends nothing when the two differ.
  Json record = commit.toJson();
  std::optional<std::optional<std::string>> who{std::optional<std::string>{owner}};
  QCoro::Task<> send = m_commits.retryCommit(std::move(id), std::move(record), std::move(who));
  co_await std::move(send);
  // Emitted after the attempt to send, also when the service has not taken the commit, since
  // retryCommit handles those errors itself.
  if (*alive) Q_EMIT revisionCommitted(QString::fromStdString(file->fileId));
}

}  // namespace qela::app
