/*
 * Tracks the decrypted copies of protected files from opening to close, and finds those left on
 * disk. startOpenedFile checks the protected file, registers it in m_opened and starts a watch for
 * edits. closeOpenedFileOnce saves what is unsaved, has the host close the copy and then forgets
 * the file. scanOpenFolders looks through the folders that are not open and lists the user's
 * recoverable copies and the entries it cannot resolve. The close coroutines keep a copy of
 * m_alive and look at it after a wait, because the manager may be gone by then.
 */
#include "qela/app/files/opened_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/legacy_host_calls.h"
#include "qela/app/files/opened_copy_folders.h"
#include "qela/app/shell/detach.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/guarded_file.h"
#include "qela/paths/opened_copy_root.h"

Q_LOGGING_CATEGORY(lcOpened, "qela.app.files.opened", QtWarningMsg)

namespace qela::app {
namespace {

// One gibibyte plus twice the header limit; reads and hashes of a protected file here are bounded
// by it.
constexpr std::uint64_t kMaxProtectedFileBytes = (1ull << 30) + 2 * kMaxContainerHeaderBytes;

constexpr std::string_view kBaseMismatch =
    "복구 기준과 현재 보호파일이 다릅니다. 수정본을 일반 파일로 저장해 확인해 주세요. 기존 "
    "보호파일은 유지했습니다.";
constexpr std::string_view kOtherFile = "승인한 파일과 보호파일이 다릅니다.";
constexpr std::string_view kOtherVersion =
    "승인한 파일과 현재 파일 버전이 다릅니다. 최신 파일로 다시 승인해 주세요.";
constexpr std::string_view kDiscardFailed =
    "수정본을 삭제하지 못했습니다. 파일을 닫은 뒤 다시 시도해 주세요.";

// The whole protected file (not a link, unchanged while read) and its SHA-256, on a worker.
struct ReadContainer {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
};
// Reads and hashes in one worker step, so the hash is of exactly the bytes returned. A failed read
// throws, unlike in readStableFile, which returns nothing.
QCoro::Task<ReadContainer> readProtectedFile(platform::FileSystem& fs, std::string path) {
  auto future = startOnWorker([&fs, path = std::move(path)] {
    auto read =
        platform::fileIdentity(fs, path, kMaxProtectedFileBytes, platform::NetworkFiles::accept);
    if (!read.ok()) throw FileSystemError("Cannot read the protected file", path);
    ReadContainer out;
    out.bytes.assign(read.value().bytes.data(),
                     read.value().bytes.data() + read.value().bytes.size());
    out.sha256 = sha256Hex(out.bytes);
    return out;
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// A missing key and a value that is not text both give an empty string, so callers can compare
// without a separate check.
std::string headerString(const ContainerHeader& header, const char* key) {
  auto it = header.find(key);
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

QString statusText(OpenedFileStatus status) {
  switch (status) {
    case OpenedFileStatus::editing:
      return QStringLiteral("EDITING");
    case OpenedFileStatus::saving:
      return QStringLiteral("SAVING");
    case OpenedFileStatus::saveFailed:
      return QStringLiteral("SAVE_FAILED");
  }
  return {};
}

OpenedFileManager::OpenedFileManager(ApiClient& api, HostChannel& host, LocalPathRegistry& paths,
                                     RevisionCommits& commits, platform::FileSystem& fs,
                                     const platform::Clock& clock, OpenedFileSettings settings,
                                     QObject* parent)
    : QObject(parent),
      m_api(api),
      m_host(host),
      m_paths(paths),
      m_commits(commits),
      m_fs(fs),
      m_clock(clock),
      m_settings(std::move(settings)) {}

// Clears the flag shared with suspended coroutines, which tells them to stop before using a
// member, and wipes the keys still held.
OpenedFileManager::~OpenedFileManager() {
  *m_alive = false;
  for (auto& [id, file] : m_opened) {
    if (file->fileKey) file->fileKey->wipe();
  }
}

// --- Folders ---------------------------------------------------------------------------------

std::filesystem::path OpenedFileManager::openRootDir() const {
  return platform::openedCopyRoot(m_settings.cacheHome);
}

// Compares normalised text and follows no link. The slash at the end of the prefix matters: with
// the root /c/open, /c/open2/f is outside. /c/open/../f becomes /c/f and is outside too, and the
// root itself does not count as inside.
bool OpenedFileManager::isInsideOpenRoot(const std::string& path) const {
  const std::filesystem::path root = openRootDir();
  if (root.empty()) return false;
  const std::string prefix = root.lexically_normal().string() + "/";
  const std::string given = std::filesystem::absolute(path).lexically_normal().string();
  return given.size() > prefix.size() && given.compare(0, prefix.size(), prefix) == 0;
}

// The order is fixed: the root must exist before the host is asked to guard it, and the new folder
// is made only after that.
QCoro::Task<std::string> OpenedFileManager::makeCopyFolder() {
  const std::string root = openRootDir().string();
  ensureOpenRoot(m_fs, platform::openedCopyTemporaryFolder(m_settings.cacheHome).string(), root);
  co_await protectLegacyOpenedDirectory(m_host);
  // The host guarded the root; it must still be the folder it guarded.
  if (!isPlainFolder(root)) throw FileSystemError(std::string(kRootInvalid), root);
  co_return makeOpenedFolder(root);
}

// Answers true also when the copy is already gone, and turns an exception into false.
bool OpenedFileManager::deleteDecryptedCopy(const std::string& copyPath) {
  try {
    if (!isInsideOpenRoot(copyPath)) return false;
    struct stat st {};
    if (::lstat(copyPath.c_str(), &st) != 0) return errno == ENOENT;
    const std::string root = openRootDir().string();
    if (!isPlainFolder(root)) return false;
    std::error_code ec;
    // isInsideOpenRoot saw only the text of the path. Resolving both sides also catches a folder
    // link that leads out of the root.
    const auto realRoot = std::filesystem::canonical(root, ec);
    if (ec) return false;
    const auto realCopy = std::filesystem::canonical(copyPath, ec);
    if (ec) return false;
    const std::string prefix = realRoot.string() + "/";
    if (realCopy.string().compare(0, prefix.size(), prefix) != 0) return false;
    if (m_fs.unlinkat(AT_FDCWD, realCopy.c_str(), 0) != 0) return false;
    const auto folder = realCopy.parent_path();
    // AT_REMOVEDIR takes only an empty folder, so one that still holds something stays, and the
    // copy counts as deleted all the same.
    if (folder != realRoot) (void)m_fs.unlinkat(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void OpenedFileManager::deleteOpenRoot() {
  const std::string root = openRootDir().string();
  struct stat st {};
  if (root.empty() || ::lstat(root.c_str(), &st) != 0) return;
  // For a link only the link goes, not what it points to. Something that is neither a link nor a
  // folder is left alone.
  if (S_ISLNK(st.st_mode)) {
    (void)m_fs.unlinkat(AT_FDCWD, root.c_str(), 0);
  } else if (S_ISDIR(st.st_mode)) {
    (void)removeTree(root);
  }
}

// --- Registry --------------------------------------------------------------------------------

bool OpenedFileManager::hasOpenedFiles() const { return !m_opened.empty() || !m_opening.empty(); }

QList<OpenedFileSession> OpenedFileManager::openedSessions() const {
  QList<OpenedFileSession> out;
  // Walks m_openOrder, so the list follows the order of opening.
  for (const std::string& id : m_openOrder) {
    const auto it = m_opened.find(id);
    if (it == m_opened.end()) continue;
    out.push_back({QString::fromStdString(id), QString::fromStdString(it->second->displayName)});
  }
  return out;
}

QList<OpenedFileRecovery> OpenedFileManager::recoveryCopies() const {
  QList<OpenedFileRecovery> out;
  for (const RecoverableCopy& copy : m_recoverable) {
    out.push_back({QString::fromStdString(copy.name)});
  }
  return out;
}

QCoro::Task<> OpenedFileManager::syncLocalPaths() { co_await m_paths.syncLocalPaths(); }

std::shared_ptr<const OpenedFile> OpenedFileManager::openedFile(const std::string& fileId) const {
  const auto it = m_opened.find(fileId);
  return it == m_opened.end() ? nullptr : it->second;
}

// Compares the object and not just the id: during a wait the same file may have been closed and
// opened anew.
bool OpenedFileManager::isRegistered(const FilePtr& file) const {
  const auto it = m_opened.find(file->fileId);
  return it != m_opened.end() && it->second == file;
}

RecoveryRecord OpenedFileManager::recordOf(const OpenedFile& file) const {
  RecoveryRecord record;
  record.fileId = file.fileId;
  record.vaultPath = file.protectedPath;
  record.name = file.displayName;
  record.readOnly = file.readOnly;
  record.userId = m_api.prefs().getString("user_id");
  record.vaultFingerprint = file.protectedFileHash;
  return record;
}

// The record lies in the copy's own folder, where scanOpenFolders reads it back if the copy is
// left behind.
void OpenedFileManager::writeCopyMetadata(const OpenedFile& file) {
  writeRecoveryRecord(m_fs, std::filesystem::path(file.copyPath).parent_path().string(),
                      recordOf(file));
}

void OpenedFileManager::startWatch(const FilePtr& file) {
  if (file->readOnly) return;
  file->watch = std::make_unique<QTimer>();
  // The handler takes the id and not the FilePtr: the file owns the timer, so a pointer held by
  // the handler would keep the file alive in a circle.
  const std::string id = file->fileId;
  QObject::connect(file->watch.get(), &QTimer::timeout, this,
                   [this, id] { detach(autoSaveOnce(id), "the watch of an opened copy"); });
  file->watch->start(m_settings.watchPeriod);
}

QCoro::Task<std::shared_ptr<const OpenedFile>> OpenedFileManager::startOpenedFile(
    OpenedFileStart start) {
  if (m_opened.count(start.fileId) != 0 || m_opening.count(start.fileId) != 0) {
    throw FormatError(std::string(kAlreadyEditing));
  }
  const std::string id = start.fileId;
  // Reserves the id across the waits below, so a second start of the same file is refused before
  // the first has reached m_opened.
  m_opening.insert(id);
  struct Opening {
    OpenedFileManager* self;
    std::shared_ptr<bool> alive;
    std::string id;
    // Runs on each way out, thrown errors included. It holds its own pointer to the flag because
    // the manager may be gone by then.
    ~Opening() {
      if (*alive) self->m_opening.erase(id);
    }
  } opening{this, m_alive, id};

  ReadContainer container = co_await readProtectedFile(m_fs, start.protectedPath);
  if (!*m_alive) throw FormatError(std::string(kAlreadyEditing));
  // Checks the plaintext against the header's hash; the plaintext itself is not kept.
  std::vector<std::uint8_t> bytes = container.bytes;
  (void)co_await decryptContainerV2OnWorker(std::move(bytes), start.fileKey.clone());
  // This hash covers the whole protected file, header included, while expectedHeaderSha256 below
  // is compared with the content hash that the header states.
  if (start.expectedProtectedSha256 && *start.expectedProtectedSha256 != container.sha256) {
    throw FormatError(std::string(kBaseMismatch));
  }
  const ContainerHeader header = validateHeaderV2(container.bytes);
  if (headerString(header, "file_id") != start.fileId) throw FormatError(std::string(kOtherFile));
  if (start.expectedHeaderSha256 && headerString(header, "sha256") != *start.expectedHeaderSha256) {
    throw FormatError(std::string(kOtherVersion));
  }

  auto file = std::make_shared<OpenedFile>();
  file->fileId = start.fileId;
  file->protectedPath = start.protectedPath;
  file->copyPath = start.copyPath;
  file->displayName = start.displayName;
  file->sessionId = start.sessionId;
  file->readOnly = start.readOnly;
  file->shared = start.shared;
  file->protectedFileHash = container.sha256;
  file->fileKey = std::move(start.fileKey);
  file->header = header;
  // The header's hash is that of the plaintext, so the close can compare a hash of the copy with
  // it to find unsaved edits.
  file->savedContentHash = headerString(header, "sha256");
  // Written before the file is registered, so that if it throws, nothing is left in m_opened.
  writeCopyMetadata(*file);
  file->lastSeen = readCopyState(file->copyPath);

  m_opened[id] = file;
  // An older place of the id is removed first, so that it appears once and last.
  m_openOrder.erase(std::remove(m_openOrder.begin(), m_openOrder.end(), id), m_openOrder.end());
  m_openOrder.push_back(id);
  startWatch(file);
  Q_EMIT changed();
  co_return file;
}

void OpenedFileManager::forgetOpenedFile(const std::string& fileId) {
  const auto it = m_opened.find(fileId);
  if (it == m_opened.end()) return;
  // Keeps the object alive to the end: fileId may refer to the object's own fileId, as in the call
  // from closeOpenedFile, and it is still used after the erase.
  FilePtr file = it->second;
  file->watch.reset();
  if (file->fileKey) file->fileKey->wipe();
  file->fileKey.reset();
  m_opened.erase(it);
  m_openOrder.erase(std::remove(m_openOrder.begin(), m_openOrder.end(), fileId), m_openOrder.end());
  Q_EMIT changed();
}

// Takes the copy off the list only; its folder on disk is not touched.
void OpenedFileManager::dropRecoveryRecord(const std::string& documentPath) {
  std::erase_if(m_recoverable,
                [&](const RecoverableCopy& c) { return c.documentPath == documentPath; });
  Q_EMIT changed();
}

void OpenedFileManager::discardLeftCopy(const RecoverableCopy& record) {
  const std::string folder = std::filesystem::path(record.documentPath).parent_path().string();
  struct stat st {};
  // The folder must lie inside the root before it is deleted, and one that is already missing
  // counts as gone. A failure throws before the record is dropped, so the copy stays listed for
  // another try.
  const bool gone = isInsideOpenRoot(folder) &&
                    ((::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) || removeTree(folder));
  if (!gone) throw FileSystemError(std::string(kDiscardFailed), record.documentPath);
  dropRecoveryRecord(record.documentPath);
}

// --- Scan ------------------------------------------------------------------------------------

void OpenedFileManager::takePendingRevision(const RecoverableCopy& copy) {
  // A revision that replaced the protected file before its commit was stored: the service
  // must hear of it, or the file no longer matches its record and cannot be opened again.
  std::string vaultHash;
  auto hashed = platform::fileIdentityHash(m_fs, copy.vaultPath, kMaxProtectedFileBytes,
                                           platform::NetworkFiles::accept);
  if (hashed.ok()) vaultHash = std::move(hashed).value();
  const std::string folder = std::filesystem::path(copy.documentPath).parent_path().string();
  const auto stored = readCopyMetadata(folder);
  if (!stored) return;
  RecoveryRecord record;
  record.fileId = copy.fileId;
  record.vaultPath = copy.vaultPath;
  record.name = copy.name;
  record.userId = copy.userId;
  record.vaultFingerprint = copy.vaultFingerprint.value_or(std::string());
  // Equal hashes mean that the new revision is in place. With A recorded and B pending, a file
  // that hashes to B has its commit stored and the record moves on to B; one that hashes to A
  // keeps A.
  if (!vaultHash.empty() && vaultHash == *copy.pendingFingerprint) {
    std::optional<std::string> owner;
    try {
      owner = headerString(readContainerHeaderFile(copy.vaultPath), "owner");
    } catch (const std::exception&) {
      return;  // kept for the next scan
    }
    // Stored before the folder's record is rewritten: if the program ends between the two, the
    // record still names the pending commit and the next scan takes it up again.
    m_commits.storePendingCommit(copy.fileId, copy.pendingCommit->toJson(), owner);
    record.vaultFingerprint = vaultHash;
  }
  // The new record is given no pending commit, so writing it ends the pending state in the folder.
  writeRecoveryRecord(m_fs, folder, record);
}

QCoro::Task<> OpenedFileManager::scanOpenFolders() {
  m_recoverable.clear();
  m_unresolved.clear();
  const std::string root = openRootDir().string();
  // A missing root leaves both lists empty. A link in its place is removed, not followed.
  if (!isPlainFolder(root)) {
    deleteOpenRoot();
    Q_EMIT changed();
    co_return;
  }
  std::set<std::string> openFolders;
  for (const auto& [id, file] : m_opened) {
    // The folder of a copy that is open now must show up neither as recoverable nor as unresolved.
    openFolders.insert(std::filesystem::path(file->copyPath).parent_path().string());
  }
  const std::optional<std::string> user = m_api.prefs().getString("user_id");
  for (const RootEntry& entry : listRoot(root)) {
    if (!entry.folder) {
      m_unresolved.push_back(entry.path);
      continue;
    }
    if (openFolders.count(entry.path) != 0) continue;
    std::optional<RecoverableCopy> copy;
    try {
      copy = readCopyMetadata(entry.path);
    } catch (const std::exception&) {
      copy.reset();
    }
    if (!copy) {
      m_unresolved.push_back(entry.path);
      continue;
    }
    // Without a signed-in user no copy is listed either.
    if (!user || copy->userId != user) continue;  // another account's copy stays, unlisted
    if (copy->pendingCommit) {
      try {
        takePendingRevision(*copy);
        // Read again because takePendingRevision rewrites the record. If either call throws, copy
        // keeps what was read first and is still listed.
        copy = readCopyMetadata(entry.path);
      } catch (const std::exception& e) {
        qCWarning(lcOpened) << "pending revision kept:" << e.what();
      }
      if (!copy) continue;
    }
    m_recoverable.push_back(std::move(*copy));
  }
  Q_EMIT changed();
}

// --- Closing ---------------------------------------------------------------------------------

bool OpenedFileManager::abandonClose(const FilePtr& file, QString message) {
  // Takes back what closeOpenedFileOnce did at its start: closing is cleared, and the watch runs
  // again unless the file was forgotten or replaced meanwhile. The result is false in each case,
  // so a caller can return it directly.
  file->message = std::move(message);
  file->closing = false;
  if (isRegistered(file)) startWatch(file);
  Q_EMIT changed();
  return false;
}

QCoro::Task<bool> OpenedFileManager::closeOpenedFileOnce(OpenedFileSession session) {
  const auto it = m_opened.find(session.fileId.toStdString());
  // A file that is not open counts as closed.
  if (it == m_opened.end()) co_return true;
  FilePtr file = it->second;
  if (file->closeInFlight) {
    // A second caller waits at the gate and gets the first one's result instead of starting
    // another close. This local pointer keeps the gate alive after closeInFlight is reset.
    std::shared_ptr<InFlight> running = file->closeInFlight;
    co_await running->gate.wait();
    co_return running->result;
  }
  auto flight = std::make_shared<InFlight>();
  file->closeInFlight = flight;
  file->closing = true;
  file->watch.reset();
  Q_EMIT changed();
  std::shared_ptr<bool> alive = m_alive;
  // An exception becomes a false result, because the gate has to open in any case or the other
  // callers would wait for good.
  try {
    flight->result = co_await closeOpenedFile(file);
  } catch (const std::exception& e) {
    qCWarning(lcOpened) << "close failed:" << e.what();
    flight->result = false;
  }
  // Cleared before the gate opens, so a caller that is woken and tries again starts a new close.
  if (*alive) file->closeInFlight.reset();
  flight->gate.open();
  co_return flight->result;
}

QCoro::Task<bool> OpenedFileManager::closeOpenedFile(FilePtr file) {
  std::shared_ptr<bool> alive = m_alive;
  // Takes hold of a running check and a running save, so that both finish before the copy is read.
  // The pointers are copied because the file's own may be reset during the waits.
  std::vector<std::shared_ptr<InFlight>> runs;
  runs.push_back(file->checkInFlight);
  runs.push_back(file->saveInFlight);
  for (const std::shared_ptr<InFlight>& running : runs) {
    if (!running) continue;
    co_await running->gate.wait();
    if (!*alive) co_return false;
    // The outcome of that run is unknown, so the close is given up rather than built on it.
    if (running->failed) {
      co_return abandonClose(
          file, QStringLiteral("진행 중인 저장 결과를 확인하지 못했습니다. 다시 닫아 주세요."));
    }
  }
  std::string expected;
  if (file->readOnly) {
    // A read-only copy has nothing to save; the hash of what it holds now is what the host gets.
    std::optional<StableCopy> read =
        co_await readStableFile(m_fs, file->copyPath, m_settings.maxCopyBytes);
    if (!*alive) co_return false;
    if (!read) {
      co_return abandonClose(file, QStringLiteral("문서가 저장 중입니다. 문서 프로그램을 닫은 "
                                                  "뒤 다시 시도해 주세요."));
    }
    expected = read->sha256;
  } else {
    try {
      if (isOverSaveLimit(*file)) co_return abandonClose(file, overSaveLimitMessage());
      std::optional<StableCopy> read =
          co_await readStableFile(m_fs, file->copyPath, m_settings.maxCopyBytes);
      if (!*alive) co_return false;
      if (!read) {
        co_return abandonClose(file, QStringLiteral("문서가 저장 중이거나 잠겨 있습니다. 저장을 "
                                                    "마친 뒤 다시 닫아 주세요."));
      }
      // Unchanged content goes through the save too while a commit is pending, so that the file is
      // not closed with that commit still open.
      if (read->sha256 != file->savedContentHash || file->pendingCommit) {
        QCoro::Task<> save =
            saveOpenedFileOnce(file->fileId, std::move(read->bytes), std::move(read->sha256));
        co_await std::move(save);
        if (!*alive) co_return false;
        // Unlike abandonClose this leaves the file's message alone, so one that came with the
        // failed save is not replaced.
        if (file->status == OpenedFileStatus::saveFailed) {
          file->closing = false;
          if (isRegistered(file)) startWatch(file);
          Q_EMIT changed();
          co_return false;
        }
      }
      // Asked after the save, so edits already written to the copy have been dealt with even if
      // the program still has the document open.
      if (isCopyStillHeld(file->copyPath)) {
        co_return abandonClose(file, QStringLiteral("문서가 아직 열려 있습니다. 프로그램에서 "
                                                    "문서를 닫은 뒤 다시 시도해 주세요."));
      }
    } catch (const std::exception& e) {
      qCWarning(lcOpened) << "close failed:" << e.what();
      co_return abandonClose(file, QStringLiteral("수정본을 확인하지 못했습니다. 문서를 닫은 뒤 "
                                                  "다시 시도해 주세요."));
    }
    // The host is given the hash of the last saved content and not one from a new read, which
    // could include edits made since.
    expected = file->savedContentHash;
  }
  LegacyCloseResult closed;
  try {
    QString copyPath = QString::fromStdString(file->copyPath);
    QString hash = QString::fromStdString(expected);
    closed = co_await closeLegacyEdit(m_host, std::move(copyPath), std::move(hash));
  } catch (const std::exception&) {
    if (!*alive) co_return false;
    co_return abandonClose(file, QStringLiteral("수정본을 안전하게 닫지 못했습니다. 문서 "
                                                "프로그램을 닫은 뒤 다시 시도해 주세요."));
  }
  if (!*alive) co_return false;
  if (!closed.closed) {
    co_return abandonClose(file, QStringLiteral("문서가 변경됐거나 아직 열려 있습니다. 문서 "
                                                "프로그램을 닫은 뒤 다시 시도해 주세요."));
  }
  // The file still counts as closed; its folder is only noted as unresolved.
  if (closed.cleanupPending) {
    m_unresolved.push_back(std::filesystem::path(file->copyPath).parent_path().string());
  }
  // Reached only once the host reports the copy closed. Forgetting wipes the key, so it must not
  // come before a save that could still be needed.
  forgetOpenedFile(file->fileId);
  co_return true;
}

QCoro::Task<> OpenedFileManager::closeAllOpenedFiles() {
  // A snapshot, because each finished close changes m_opened and m_openOrder.
  std::vector<FilePtr> snapshot;
  for (const std::string& id : m_openOrder) {
    const auto it = m_opened.find(id);
    if (it != m_opened.end()) snapshot.push_back(it->second);
  }
  std::shared_ptr<bool> alive = m_alive;
  // All at once: each close waits on its own copy's program, not on the others'.
  std::vector<QCoro::Task<bool>> closes;
  for (const FilePtr& file : snapshot) {
    OpenedFileSession session{QString::fromStdString(file->fileId),
                              QString::fromStdString(file->displayName)};
    // A QCoro task starts when it is called and runs to its first wait, so the closes are all
    // under way before the loop below awaits the first.
    closes.push_back(closeOpenedFileOnce(std::move(session)));
  }
  for (std::size_t i = 0; i < closes.size(); ++i) {
    try {
      (void)co_await std::move(closes[i]);
    } catch (const std::exception&) {
    }
    if (!*alive) co_return;
    // A file whose close failed is forgotten here too and its key wiped, but nothing is deleted on
    // disk by this.
    if (isRegistered(snapshot[i])) forgetOpenedFile(snapshot[i]->fileId);
  }
  // Comes last, when the files just forgotten are out of m_opened and their folders can be listed
  // for recovery.
  co_await scanOpenFolders();
}

}  // namespace qela::app
