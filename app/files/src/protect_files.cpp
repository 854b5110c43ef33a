#include "qela/app/files/protect_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "protect_log.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/legacy_host_calls.h"
#include "qela/app/files/protect_dialogs.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"
#include "qela/app/worker/worker_task.h"
#include "qela/base64.h"
#include "qela/fs/guarded_file.h"
#include "qela/unique_fd.h"

Q_LOGGING_CATEGORY(lcProtect, "qela.app.files.protect", QtWarningMsg)

namespace qela::app {
namespace {

using namespace std::chrono_literals;

const char* const kTooLarge =
    "PC에서는 1 GB 이하인 파일만 보호할 수 있습니다. 파일을 나눠 다시 시도해 주세요.";
const char* const kVerifyFailed =
    "보호파일 확인에 실패해 저장하지 않았습니다. 원본은 그대로 있습니다.";

// A file this small is sealed on the event loop, in some tens of microseconds: handing it to a
// worker and back would cost more than that.
constexpr std::uint64_t kSealHereBytes = 64 * 1024;
// The largest next file of a batch prepared while the one before it is written.
constexpr std::uint64_t kReadAheadBytes = 1024 * 1024;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// What the result of a failed file tells the user.
QString fileFailureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return QString::fromStdString(e.message());
  } catch (const FileSystemError&) {
    return text("파일을 읽거나 저장하지 못했습니다. 저장 공간과 파일 접근 권한을 확인해 주세요.");
  } catch (...) {
    return text("파일을 보호하지 못했습니다. 다시 선택해 주세요.");
  }
}

// What the tab's error line says of a batch that failed before its first file.
QString batchFailureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return QString::fromStdString(e.message());
  } catch (...) {
    return text("파일에 접근하지 못했습니다. 폴더의 접근 권한과 파일 위치를 확인해 주세요.");
  }
}

// Logs carry the error's code only: messages may name the file.
const char* codeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

template <typename Kind>
bool isKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Kind&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The last part of a path, without asking the file system as QFileInfo does: a folder's
// thousands of names are taken on the event loop.
QString baseName(const QString& path) { return path.sliced(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString joinPath(const QString& folder, const QString& name) {
  return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString memberText(const Json& object, const char* key) {
  return QString::fromStdString(object.at(key).get<std::string>());
}

// The service's record goes into the header only when it is of this very content: under another
// hash the container would never open, yet count as made. Our own hash is lower-case hex, so the
// reply's must be that text exactly; a size, when the reply has one, must be this one.
void requireRecordOfContent(const Json& reply, const std::string& sha256, std::uint64_t size) {
  const auto replySize = reply.find("size");
  const bool sameSize = replySize == reply.end() || (replySize->is_number_unsigned() &&
                                                     replySize->get<std::uint64_t>() == size);
  if (reply.at("sha256").get_ref<const std::string&>() != sha256 || !sameSize) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle openFolderAt(int parent, const char* name, int flags, const QByteArray& path) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  if (!fd) throw FileSystemError("Cannot list folder", path.toStdString(), errno);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) throw FileSystemError("Cannot list folder", path.toStdString(), errno);
  (void)fd.release();
  return DirHandle(dir);
}

// A file whose container is written and whose path waits to be recorded with others.
struct UnrecordedFile {
  QString fileId;
  QString owner;  // the signed-in user when the file began
  std::string path;
};

// A failure after the registration takes it back; one of taking it back is only logged.
QCoro::Task<> takeBackRegistration(LocalPathRegistry& paths, QString fileId) {
  try {
    co_await paths.deleteFileRecord(fileId);
  } catch (const std::exception& e) {
    qCDebug(lcProtect) << "미완료 파일 등록 정리 실패: " << e.what();
  }
}

ApiError sessionChanged() {
  return ApiError(QStringLiteral("SESSION_CHANGED"),
                  QStringLiteral("로그인 계정이 변경되었습니다. 원본 파일은 유지됩니다."));
}

// A folder of thousands of files takes a moment to list: not on the event loop.
QCoro::Task<QStringList> listFolderSourcesOnWorker(QString folder) {
  auto future = startOnWorker([folder = std::move(folder)] { return listFolderSources(folder); });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// A file of a batch whose path is being written by the preferences' writer.
struct PathInWriting {
  QString fileId;
  platform::PreferencesWrite write;
};

// A file that failed after its registration, which is to be taken back.
struct FailedFile {
  QString fileId;
  std::exception_ptr failure;
};

struct RecordedPaths {
  std::vector<PathInWriting> writing;
  std::vector<FailedFile> failed;
};

// The folder a container was written in, as its exclusive write resolved it.
std::string folderOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  return (ec ? std::filesystem::path(path) : absolute).parent_path().string();
}

// The folders of the files' containers, each once.
std::vector<std::string> foldersOf(const std::vector<UnrecordedFile>& files) {
  std::vector<std::string> folders;
  for (const UnrecordedFile& file : files) folders.push_back(folderOf(file.path));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// Syncs each folder, so the names of the containers written there without it are on the disk;
// answers the folders that could not be synced.
std::vector<std::string> syncFolders(const std::vector<std::string>& folders) {
  platform::SystemFileSystem fs;
  std::vector<std::string> unsynced;
  for (const std::string& folder : folders) {
    if (!platform::syncFolder(fs, folder).ok()) unsynced.push_back(folder);
  }
  return unsynced;
}

QCoro::Task<std::vector<std::string>> syncFoldersOnWorker(std::vector<std::string> folders) {
  auto future = startOnWorker([folders = std::move(folders)] { return syncFolders(folders); });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// Hands the files' paths to the preferences' writer in one change of each map, each file failing
// as it would have failed recording alone: a changed account fails it (its container stays), as
// does a map that cannot be read or stored, or a folder whose sync failed (`unsynced`), where a
// crash could still lose the container's name.
RecordedPaths handOverPaths(LocalPathRegistry& registry, const QString& currentUser,
                            std::vector<UnrecordedFile> files,
                            const std::vector<std::string>& unsynced) {
  RecordedPaths out;
  std::vector<UnrecordedFile> ownFiles;
  for (UnrecordedFile& file : files) {
    const std::string folder = folderOf(file.path);
    if (std::find(unsynced.begin(), unsynced.end(), folder) != unsynced.end()) {
      out.failed.push_back({file.fileId, std::make_exception_ptr(
                                             FileSystemError("Cannot sync folder", folder, EIO))});
    } else if (file.owner == currentUser) {
      ownFiles.push_back(std::move(file));
    } else {
      out.failed.push_back({file.fileId, std::make_exception_ptr(sessionChanged())});
    }
  }
  LocalPaths paths;
  for (const UnrecordedFile& file : ownFiles) paths.emplace(file.fileId.toStdString(), file.path);
  try {
    if (const auto write = registry.recordLocalPathsInBackground(paths)) {
      for (const UnrecordedFile& file : ownFiles) out.writing.push_back({file.fileId, *write});
    }
  } catch (...) {
    // Nothing of the group was taken: the map could not be read, or not handed over.
    for (const UnrecordedFile& file : ownFiles) {
      out.failed.push_back({file.fileId, std::current_exception()});
    }
  }
  return out;
}

// The paths of a batch's written containers, recorded a group at a time: recording one changes
// both path maps, whose texts at 10,000 files are a megabyte and more, so a path a file would
// cost the batch a copy of both; and the containers' folders are synced once a group, where a
// sync a file doubled what the disk waited for. Shared by the batch and the file in work;
// whatever is left when the last of them goes (the batch ended with its tab while a file was in
// work) is recorded then, unwaited.
class PathRecorder {
 public:
  explicit PathRecorder(ProtectServices services) : m_services(std::move(services)) {}
  ~PathRecorder() {
    if (m_files.empty()) return;
    const std::vector<std::string> unsynced = syncFolders(foldersOf(m_files));
    const RecordedPaths recorded = handOverPaths(m_services.paths, m_services.api.currentUserId(),
                                                 std::move(m_files), unsynced);
    for (const FailedFile& file : recorded.failed) {
      qCDebug(lcProtect) << "protect failed: " << codeOf(file.failure);
      detach(takeBackRegistration(m_services.paths, file.fileId), "protect registration undo");
    }
  }
  PathRecorder(const PathRecorder&) = delete;
  PathRecorder& operator=(const PathRecorder&) = delete;

  void add(UnrecordedFile file) {
    if (m_files.empty()) m_firstAddedMs = now();
    m_files.push_back(std::move(file));
  }
  // A group is recorded once its first path has waited 50 ms: where files take longer than
  // that (a distant service, large files), each is recorded alone, as soon as it is written.
  bool due() const {
    const std::int64_t waited = now() - m_firstAddedMs;
    return !m_files.empty() && (waited >= 50 || waited < 0);
  }
  std::vector<UnrecordedFile> take() { return std::exchange(m_files, {}); }

 private:
  std::int64_t now() const { return m_services.api.clock().nowUnixMs(); }

  ProtectServices m_services;
  std::vector<UnrecordedFile> m_files;
  std::int64_t m_firstAddedMs = 0;
};

// One file of a batch. It works only from its arguments, so the file in work is finished, its
// path handed to the recorder, even when the tab and its protector are gone meanwhile.
struct FileJob {
  ProtectServices services;
  QPointer<QWidget> tab;
  std::shared_ptr<PathRecorder> recorder;
};

// With `NameSync::deferred` the container's name is durable only once its folder is synced, which
// the recorder does before its path is recorded.
QCoro::Task<std::optional<QString>> writeContainer(FileJob job, QString source, QString name,
                                                   std::vector<std::uint8_t> bytes,
                                                   std::optional<QString> outputFolder,
                                                   platform::NameSync sync) {
  if (bytes.size() > job.services.maxBytes) throw FormatError(kTooLarge);
  const QString fileName = name + QStringLiteral(".qela");
  const QString target =
      outputFolder ? joinPath(*outputFolder, fileName) : source + QStringLiteral(".qela");
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::exception_ptr failure;
  try {
    (void)co_await writeFileExclusiveOnWorker(localPath(target), shared, sync);
    co_return target;
  } catch (const FileSystemError&) {
    failure = std::current_exception();
  }
  if (!ui::StillShown(job.tab)()) throw SaveLocationCancelled();
  const QString start = outputFolder ? *outputFolder : QFileInfo(source).absolutePath();
  const QString title = QStringLiteral("다른 저장 폴더 선택 (") + fileName +
                        QStringLiteral(": 같은 이름의 파일이 있거나 쓸 수 없는 폴더)");
  const std::optional<QString> chosen =
      co_await job.services.files.pickFolder(job.tab, title, start);
  if (!chosen) co_return std::nullopt;
  const QString second = joinPath(*chosen, fileName);
  (void)co_await writeFileExclusiveOnWorker(localPath(second), shared, sync);
  co_return second;
}

// A file protected; without delete-source its path is left with the job's recorder, and it
// counts as protected once that path is on disk (`recordPaths`, `settleBatch`).
struct ProtectedFile {
  ProtectResult result;
  QString fileId;
};

// A file read, registered and sealed: its container waits to be written.
struct PreparedFile {
  QString name;
  QString source;
  QString owner;  // the signed-in user when the file began
  QString fileId;
  std::string sha256;  // of the source's bytes
  SecretBytes dataKey;
  std::vector<std::uint8_t> container;
};

// A source's bytes and their hash, read on a worker.
QCoro::Task<FileContent> readSource(QString source, std::uint64_t cap) {
  if (static_cast<std::uint64_t>(QFileInfo(source).size()) > cap) throw FormatError(kTooLarge);
  try {
    co_return co_await readFileOnWorker(localPath(source), cap, true);
  } catch (const FileTooLargeError&) {
    throw FormatError(kTooLarge);
  }
}

// Registers and seals the file `reading` reads; a failure after the registration takes it back
// first. `whenRead` is called once its bytes are read. The key is the task's own: a batch
// prepares its next file while it writes the one before, and may end meanwhile.
QCoro::Task<PreparedFile> prepareFile(FileJob job, QString source, QCoro::Task<FileContent> reading,
                                      SecretBytes key, std::function<void()> whenRead) {
  ApiClient& api = job.services.api;
  PreparedFile file;
  file.owner = api.currentUserId();
  file.name = QFileInfo(source).fileName();
  file.source = source;
  FileContent content = co_await std::move(reading);
  if (whenRead) std::exchange(whenRead, nullptr)();
  file.dataKey = newFileDataKey();
  file.sha256 = content.sha256;
  const std::uint64_t size = content.bytes.size();
  const QString sealed =
      QString::fromStdString(sealFileKey(file.dataKey, key.span(), file.owner.toStdString()));
  const Json reply =
      co_await registerFile(api, file.name, QString::fromStdString(file.sha256), size, sealed);
  file.fileId = memberText(reply, "file_id");

  std::exception_ptr failure;
  try {
    requireRecordOfContent(reply, content.sha256, size);
    HeaderFields fields;
    fields.fileId = file.fileId.toStdString();
    fields.name = reply.at("name").get<std::string>();
    fields.owner = file.owner.toStdString();
    fields.sha256 = reply.at("sha256").get<std::string>();
    fields.size = size;
    ContainerHeader header = buildContainerHeader(fields);
    if (size <= kSealHereBytes) {
      file.container =
          encryptContainerV2(content.bytes.span(), header,
                             std::string_view(reinterpret_cast<const char*>(file.dataKey.data()),
                                              file.dataKey.size()));
    } else {
      file.container = co_await encryptContainerV2OnWorker(std::move(content.bytes),
                                                           std::move(header), file.dataKey.clone());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QCoro::Task<> undo = takeBackRegistration(job.services.paths, file.fileId);  // see `writing`
    co_await std::move(undo);
    std::rethrow_exception(failure);
  }
  co_return std::move(file);
}

// Takes back the registration of a file prepared ahead that its batch does not come to write. One
// whose preparing failed took its own back.
QCoro::Task<> dropPreparedFile(LocalPathRegistry& paths, QCoro::Task<PreparedFile> preparing) {
  QString fileId;
  try {
    const PreparedFile file = co_await std::move(preparing);
    fileId = file.fileId;
  } catch (...) {
    co_return;
  }
  QCoro::Task<> undo = takeBackRegistration(paths, fileId);
  co_await std::move(undo);
}

// What an optional holds, leaving it empty.
template <typename T>
T taken(std::optional<T>& slot) {
  T value = std::move(*slot);
  slot.reset();
  return value;
}

// What a batch does ahead of the file it writes: the next file's bytes are read while this
// file's registration is sent, and the next file is registered and sealed while this one is
// written, so the service's replies and the disk's fsyncs are waited for side by side. Only for
// small files: two large ones would be in memory at once. The files' tasks reach it through
// callbacks that hold it weakly, so nothing more is started once the batch is gone. A file it
// prepared that the batch does not come to hand to `protectFile` (it stopped, or its tab went)
// has its registration taken back.
class BatchReadAhead : public std::enable_shared_from_this<BatchReadAhead> {
 public:
  BatchReadAhead(FileJob job, QStringList sources, SecretBytes key)
      : m_job(std::move(job)), m_sources(std::move(sources)), m_key(std::move(key)) {}
  ~BatchReadAhead() { dropPreparedUnwaited(); }
  BatchReadAhead(const BatchReadAhead&) = delete;
  BatchReadAhead& operator=(const BatchReadAhead&) = delete;

  // The preparing of file `i`: the one started ahead, or one started now.
  QCoro::Task<PreparedFile> preparing(qsizetype i) {
    if (m_preparing && m_preparingIndex == i) return taken(m_preparing);
    dropPreparedUnwaited();
    QCoro::Task<FileContent> reading = m_reading && m_readingIndex == i
                                           ? taken(m_reading)
                                           : readSource(m_sources.at(i), m_job.services.maxBytes);
    return prepareFile(m_job, m_sources.at(i), std::move(reading), m_key.clone(), whenRead(i));
  }
  // For the task of file `i`, to call once that file is prepared.
  std::function<void()> whenPrepared(qsizetype i) {
    return [weak = weak_from_this(), i] {
      if (const auto self = weak.lock()) self->startPreparing(i + 1);
    };
  }
  // Starts nothing more, and takes back the registration of a file prepared ahead.
  QCoro::Task<> stop() {
    m_stopped = true;
    m_reading.reset();
    if (!m_preparing) co_return;
    QCoro::Task<> dropping = dropPreparedFile(m_job.services.paths, taken(m_preparing));
    co_await std::move(dropping);
  }

 private:
  void dropPreparedUnwaited() {
    if (m_preparing) {
      detach(dropPreparedFile(m_job.services.paths, taken(m_preparing)), "protect read-ahead undo");
    }
  }
  std::function<void()> whenRead(qsizetype i) {
    return [weak = weak_from_this(), i] {
      if (const auto self = weak.lock()) self->startReading(i + 1);
    };
  }
  void startReading(qsizetype i) {
    if (m_stopped || i >= m_sources.size() ||
        QFileInfo(m_sources.at(i)).size() > static_cast<qint64>(kReadAheadBytes)) {
      return;
    }
    m_readingIndex = i;
    m_reading.emplace(readSource(m_sources.at(i), m_job.services.maxBytes));
  }
  void startPreparing(qsizetype i) {
    if (m_stopped || !m_reading || m_readingIndex != i) return;
    m_preparingIndex = i;
    m_preparing.emplace(
        prepareFile(m_job, m_sources.at(i), taken(m_reading), m_key.clone(), whenRead(i)));
  }

  FileJob m_job;
  QStringList m_sources;
  SecretBytes m_key;
  bool m_stopped = false;
  qsizetype m_readingIndex = -1;
  std::optional<QCoro::Task<FileContent>> m_reading;
  qsizetype m_preparingIndex = -1;
  std::optional<QCoro::Task<PreparedFile>> m_preparing;
};

// One file, from its preparing (`prepareFile`, started by the caller) to its result: its container
// written, then, without delete-source, its path left with the job's recorder, or, with it, the
// path recorded and waited for and the source removed. A failure before the path is recorded
// takes the registration back first. `whenPrepared` is called once the file is prepared and its
// container's write started. A plain task: the file is finished even when the tab and its
// protector go meanwhile.
QCoro::Task<ProtectedFile> protectFile(FileJob job, QCoro::Task<PreparedFile> preparing,
                                       std::function<void()> whenPrepared, bool deleteSource,
                                       std::optional<QString> outputFolder) {
  PreparedFile file = co_await std::move(preparing);
  ApiClient& api = job.services.api;
  const QString& fileId = file.fileId;
  std::optional<QString> written;
  std::exception_ptr failure;
  try {
    // Before the source goes its container's name must be on the disk; otherwise the recorder
    // syncs the folder once for a group of files. Started before the wait: a copy of the job's
    // functions inside a co_await expression is destroyed twice by GCC 12.
    QCoro::Task<std::optional<QString>> writing =
        writeContainer(job, file.source, file.name, std::move(file.container), outputFolder,
                       deleteSource ? platform::NameSync::now : platform::NameSync::deferred);
    // Only now, with the container on its way to the disk: the next file's registration is put
    // together on the event loop while the worker writes, not before the write starts.
    if (whenPrepared) std::exchange(whenPrepared, nullptr)();
    written = co_await std::move(writing);
    if (!written) throw SaveLocationCancelled();
    if (deleteSource) {
      std::exception_ptr unreadable;
      std::string back;
      try {
        back = co_await containerPlaintextSha256OnWorker(localPath(*written), job.services.maxBytes,
                                                         file.dataKey.clone());
      } catch (...) {
        unreadable = std::current_exception();
      }
      if (unreadable || back != file.sha256) {
        qCDebug(lcProtect) << "보호파일 확인 실패: " << (unreadable ? codeOf(unreadable) : "hash");
        (void)::unlink(localPath(*written).c_str());
        throw FormatError(kVerifyFailed);
      }
    }
    if (api.currentUserId() != file.owner) throw sessionChanged();
    // The source goes only once this PC knows its container for good; without it the recorder
    // records the path with those of the next files, and checks the account once more then.
    if (deleteSource) {
      const auto write = job.services.paths.recordLocalPathsInBackground(
          {{fileId.toStdString(), localPath(*written)}});
      if (write) co_await job.services.paths.pathsWritten(*write);
    } else {
      job.recorder->add({fileId, file.owner, localPath(*written)});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QCoro::Task<> undo = takeBackRegistration(job.services.paths, fileId);  // named: see `writing`
    co_await std::move(undo);
    std::rethrow_exception(failure);
  }

  ProtectedFile done{{file.name, file.source, written, OriginalState::kept, std::nullopt}, fileId};
  if (!deleteSource) co_return done;
  ProtectResult& result = done.result;
  // The registration stays whatever happens to the source now.
  if (api.currentUserId() != file.owner) {
    result.message = QStringLiteral("로그인 계정이 바뀌어 원본을 삭제하지 않았습니다.");
    co_return done;
  }
  try {
    const bool deleted = co_await removeProtectedOriginal(job.services.host, file.source,
                                                          QString::fromStdString(file.sha256));
    if (deleted) {
      result.originalState = OriginalState::deleted;
    } else {
      result.originalState = OriginalState::deleteFailed;
      result.message = QStringLiteral(
          "원본이 변경됐거나 사용 중이라 삭제하지 않았습니다. 원본을 확인하고 문서 프로그램을 "
          "닫아 주세요.");
    }
  } catch (const std::exception& e) {
    qCDebug(lcProtect) << "원본 삭제 실패: " << e.what();
    result.originalState = OriginalState::deleteFailed;
    result.message = QStringLiteral("원본을 지우지 못했습니다. 직접 삭제해 주세요.");
  }
  co_return done;
}

// Syncs the files' folders, records their paths (`handOverPaths`) and waits until every failed
// file's registration was taken back. A plain task, so that happens even when the tab goes
// meanwhile.
QCoro::Task<RecordedPaths> recordPaths(LocalPathRegistry& registry, QString currentUser,
                                       std::vector<UnrecordedFile> files) {
  if (files.empty()) co_return RecordedPaths{};
  QCoro::Task<std::vector<std::string>> syncing = syncFoldersOnWorker(foldersOf(files));
  const std::vector<std::string> unsynced = co_await std::move(syncing);
  RecordedPaths out = handOverPaths(registry, currentUser, std::move(files), unsynced);
  for (const FailedFile& file : out.failed) {
    QCoro::Task<> undo = takeBackRegistration(registry, file.fileId);  // named: see `writing`
    co_await std::move(undo);
  }
  co_return out;
}

// The failed result of a file that was written.
void failResult(ProtectResult& result, const std::exception_ptr& failure) {
  qCDebug(lcProtect) << "protect failed: " << codeOf(failure);
  result = {result.name, result.sourcePath, std::nullopt, OriginalState::kept,
            fileFailureMessage(failure)};
}

// A batch's results so far, and the files among them whose paths are being written.
struct BatchResults {
  std::vector<ProtectResult> results;
  std::map<QString, std::size_t> resultOf;  // by file id, the result of each file registered
  std::vector<PathInWriting> writing;

  void takeIn(RecordedPaths recorded) {
    for (const FailedFile& file : recorded.failed) {
      failResult(results[resultOf.at(file.fileId)], file.failure);
    }
    writing.insert(writing.end(), recorded.writing.begin(), recorded.writing.end());
  }
};

// The batch's results once every path it handed to the preferences' writer was tried; a file
// whose write failed fails as one whose path could not be recorded, its registration taken
// back. A plain task, so those registrations are taken back even when the tab goes meanwhile.
QCoro::Task<std::vector<ProtectResult>> settleBatch(
    LocalPathRegistry& registry, std::vector<ProtectResult> results,
    std::map<QString, std::size_t> resultOf, std::vector<PathInWriting> writing) {
  if (writing.empty()) co_return results;
  try {
    co_await registry.pathsWritten(writing.back().write);
  } catch (const StorageError&) {
    // Told below, with every other file whose write failed.
  }
  for (const PathInWriting& file : writing) {
    std::exception_ptr failure;
    try {
      registry.requirePathsWritten(file.write);  // tried before the last: no wait
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    failResult(results[resultOf.at(file.fileId)], failure);
    QCoro::Task<> undo = takeBackRegistration(registry, file.fileId);
    co_await std::move(undo);
  }
  co_return results;
}

}  // namespace

SecretBytes newFileDataKey() {
  const SecretBytes raw = secureRandomBytes(32);
  SecretBytes text(base64EncodedLength(raw.size()));
  encodeBase64Into(raw.span(), std::span(reinterpret_cast<char*>(text.data()), text.size()));
  return text;
}

std::string sealFileKey(const SecretBytes& dataKeyBase64, std::span<const std::uint8_t> key,
                        const std::string& owner) {
  const std::string_view textKey(reinterpret_cast<const char*>(dataKeyBase64.data()),
                                 dataKeyBase64.size());
  auto decoded = decodeBase64(textKey, 32);
  if (!decoded || decoded->size() != 32) {
    if (decoded) secureWipe(*decoded);
    throw std::invalid_argument("a data key is 32 bytes in base64");
  }
  const SecretBytes raw(*decoded);
  secureWipe(*decoded);
  return sealString(raw.span(), key, owner);
}

QCoro::Task<Json> registerFile(ApiClient& api, QString name, QString sha256, std::uint64_t size,
                               QString sealedKey) {
  const std::optional<QString> deviceId = api.currentDeviceId();
  RequestOptions options;
  options.body = Json{{"terminal_id", deviceId ? Json(deviceId->toStdString()) : Json(nullptr)},
                      {"name", name.toStdString()},
                      {"sha256", sha256.toStdString()},
                      {"size", size},
                      {"dek", sealedKey.toStdString()}};
  const Json reply = co_await api.requestJson(QStringLiteral("POST"), QStringLiteral("/v1/files"),
                                              std::move(options));
  const auto isText = [&](const char* key) {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string();
  };
  // The file id goes into request paths and the path registry's keys.
  if (!reply.is_object() || !isText("file_id") || !isText("name") || !isText("sha256") ||
      !isIdentifier(memberText(reply, "file_id"))) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return reply;
}

bool hasContainerExtension(const QString& name) {
  return name.endsWith(QStringLiteral(".qela"), Qt::CaseInsensitive);
}

QStringList listFolderSources(const QString& folder) {
  struct Level {
    DirHandle dir;
    QByteArray path;
  };
  const QByteArray root = QFile::encodeName(QFileInfo(folder).absoluteFilePath());
  std::vector<Level> stack;
  // The chosen folder itself is the user's choice, link or not; nothing below it is followed.
  stack.push_back({openFolderAt(AT_FDCWD, root.constData(), 0, root), root});
  QStringList sources;
  while (!stack.empty()) {
    Level& level = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw FileSystemError("Cannot list folder", level.path.toStdString(), errno);
      stack.pop_back();
      continue;
    }
    const QByteArray name(entry->d_name);
    if (name == "." || name == "..") continue;
    const QByteArray path = level.path.endsWith('/') ? level.path + name : level.path + '/' + name;
    struct stat st {};
    if (::fstatat(::dirfd(level.dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw FileSystemError("Cannot list folder", path.toStdString(), errno);
    }
    if (S_ISDIR(st.st_mode)) {
      DirHandle sub = openFolderAt(::dirfd(level.dir.get()), entry->d_name, O_NOFOLLOW, path);
      stack.push_back({std::move(sub), path});  // `level` is not used after this
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, devices, sockets
    const QString fileName = QFile::decodeName(name);
    if (fileName.startsWith(QLatin1Char('.')) || hasContainerExtension(fileName)) continue;
    sources.push_back(QFile::decodeName(path));
  }
  return sources;
}

FileProtector::FileProtector(ProtectServices services, QWidget* tab, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_tab(tab) {}

bool FileProtector::tabShown() const { return ui::StillShown(m_tab)(); }

// A plain task: the file in work is finished even when the protector is gone meanwhile.
QCoro::Task<ProtectResult> FileProtector::protectOneFile(QString source, const SecretBytes& key,
                                                         bool deleteSource,
                                                         std::optional<QString> outputFolder) {
  // Only the job after the first wait: the protector may be gone by then.
  const FileJob job{m_services, m_tab, std::make_shared<PathRecorder>(m_services)};
  QCoro::Task<FileContent> reading = readSource(source, job.services.maxBytes);
  QCoro::Task<ProtectedFile> task = protectFile(
      job, prepareFile(job, std::move(source), std::move(reading), key.clone(), nullptr), nullptr,
      deleteSource, std::move(outputFolder));
  ProtectedFile file = co_await std::move(task);
  QCoro::Task<RecordedPaths> recording =
      recordPaths(job.services.paths, job.services.api.currentUserId(), job.recorder->take());
  const RecordedPaths recorded = co_await std::move(recording);
  // Failed files had their registration taken back already.
  if (!recorded.failed.empty()) std::rethrow_exception(recorded.failed.front().failure);
  if (recorded.writing.empty()) co_return std::move(file.result);
  std::exception_ptr failure;
  try {
    co_await job.services.paths.pathsWritten(recorded.writing.front().write);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::move(file.result);
  QCoro::Task<> undo = takeBackRegistration(job.services.paths, file.fileId);
  co_await std::move(undo);
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> FileProtector::writeProtectedFile(
    QString source, QString name, std::vector<std::uint8_t> bytes,
    std::optional<QString> outputFolder) {
  QCoro::Task<std::optional<QString>> task =
      writeContainer(FileJob{m_services, m_tab, nullptr}, std::move(source), std::move(name),
                     std::move(bytes), std::move(outputFolder), platform::NameSync::now);
  co_return co_await std::move(task);
}

ui::ScreenTask<> FileProtector::protectSelectedFiles(bool folderMode) {
  if (m_protecting || (m_rowOperationRunning && m_rowOperationRunning())) co_return;
  m_protecting = true;
  m_errorText.clear();
  m_total = 0;
  m_done = 0;
  Q_EMIT changed();

  std::exception_ptr failure;
  try {
    co_await runBatch(folderMode);
  } catch (...) {
    failure = std::current_exception();
  }
  m_protecting = false;
  m_working = false;
  if (failure && !isKind<ObjectGone>(failure)) {
    if (isWorkLockedError(failure)) {
      Q_EMIT changed();
      if (tabShown()) (void)co_await m_services.showWorkUnlock(m_tab, m_services.api);
      co_return;
    }
    qCDebug(lcProtect) << "protect failed: " << codeOf(failure);
    m_errorText = batchFailureMessage(failure);
  }
  Q_EMIT changed();
}

ui::ScreenTask<std::optional<QStringList>> FileProtector::pickSources(bool folderMode) {
  if (folderMode) {
    const std::optional<QString> folder =
        co_await m_services.files.pickFolder(m_tab, QStringLiteral("보호할 폴더 선택"), QString());
    if (!folder) co_return std::nullopt;
    QCoro::Task<QStringList> listing = listFolderSourcesOnWorker(*folder);
    co_return co_await std::move(listing);
  }
  const std::vector<ui::PickedFile> picked = co_await m_services.files.pickFiles(
      m_tab, QStringLiteral("보호할 파일 선택"), QStringList(), QString());
  if (picked.empty()) co_return std::nullopt;
  QStringList sources;
  for (const ui::PickedFile& file : picked) {
    if (file.path.isEmpty()) {
      throw FormatError(
          "선택한 파일을 가져오지 못했습니다. 기기에 내려받은 뒤 다시 선택해 주세요.");
    }
  }
  for (const ui::PickedFile& file : picked) {
    if (sources.contains(file.path) || hasContainerExtension(QFileInfo(file.path).fileName())) {
      continue;
    }
    sources.push_back(file.path);
  }
  co_return sources;
}

ui::ScreenTask<> FileProtector::showDrawn() {
  Q_EMIT changed();
  // Painted now, so the progress is on screen before the first file is read.
  if (m_tab && m_tab->isVisible()) m_tab->repaint();
  co_await QCoro::sleepFor(0ms);
}

ui::ScreenTask<> FileProtector::runBatch(bool folderMode) {
  // The batch is the protector's work and ends with it; it also stops once the tab is no longer
  // shown, whose dialogs and choosers it asks.
  QCoro::Task<bool> gate = ensureWorkUnlocked(m_tab, m_services.api, m_services.showWorkUnlock);
  if (!co_await std::move(gate) || !tabShown()) co_return;

  const std::optional<QStringList> sources = co_await pickSources(folderMode);
  if (!sources || !tabShown()) co_return;
  if (sources->isEmpty()) {
    m_errorText = QStringLiteral(
        "보호할 파일이 없습니다. 이미 보호된 .qela 파일은 아래 목록에서 바로 열 수 있습니다.");
    co_return;
  }
  std::optional<QString> outputFolder;
  if (!folderMode) outputFolder = QFileInfo(sources->front()).absolutePath();

  ui::Navigator* navigator = ui::Navigator::of(m_tab);
  if (navigator == nullptr) co_return;
  QStringList names;
  names.reserve(sources->size());
  for (const QString& source : *sources) names.push_back(baseName(source));
  const std::optional<ProtectChoice> choice = co_await showProtectConfirmDialog(
      *navigator, m_services.files, names, folderMode, outputFolder);
  if (!choice || !tabShown()) co_return;
  outputFolder = choice->outputFolder;

  std::optional<SecretBytes> key = co_await m_services.keys.obtainKey(m_tab);
  if (!key || !tabShown()) co_return;

  m_total = static_cast<int>(sources->size());
  m_working = true;
  co_await showDrawn();

  // Each file's path goes to the recorder, which hands a group of them to the preferences'
  // writer while the next files are done; the batch waits once, at its end, for the paths to be
  // on disk. While a file is written, the next small one is prepared (`BatchReadAhead`).
  const FileJob job{m_services, m_tab, std::make_shared<PathRecorder>(m_services)};
  const std::shared_ptr<PathRecorder>& recorder = job.recorder;
  BatchResults batch;
  const auto ahead = std::make_shared<BatchReadAhead>(job, *sources, std::move(*key));
  key.reset();
  // A group's folders are synced and its paths handed over while the next files are done. One
  // group at a time, so that the paths reach the preferences' writer in the order they came.
  std::optional<QCoro::Task<RecordedPaths>> recording;
  for (qsizetype i = 0; i < sources->size(); ++i) {
    const QString& source = sources->at(i);
    if (!tabShown()) break;
    std::exception_ptr failure;
    try {
      QCoro::Task<ProtectedFile> task = protectFile(
          job, ahead->preparing(i), ahead->whenPrepared(i), choice->deleteSource, outputFolder);
      ProtectedFile file = co_await std::move(task);
      batch.resultOf.emplace(file.fileId, batch.results.size());
      batch.results.push_back(std::move(file.result));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const QString name = QFileInfo(source).fileName();
      if (isKind<SaveLocationCancelled>(failure)) {
        batch.results.push_back({name, source, std::nullopt, OriginalState::kept,
                                 QStringLiteral("저장 위치 선택을 취소해 보호하지 않았습니다.")});
        break;
      }
      if (isKind<ObjectGone>(failure)) std::rethrow_exception(failure);
      if (isWorkLockedError(failure)) {
        m_working = false;
        Q_EMIT changed();
        if (tabShown()) (void)co_await m_services.showWorkUnlock(m_tab, m_services.api);
        if (ui::Navigator* nav = ui::Navigator::of(m_tab)) {
          nav->showSnackBar(QStringLiteral("남은 파일은 다시 선택해서 보호해 주세요."), 4s);
        }
        break;
      }
      qCDebug(lcProtect) << "protect failed: " << codeOf(failure);
      batch.results.push_back(
          {name, source, std::nullopt, OriginalState::kept, fileFailureMessage(failure)});
    }
    ++m_done;
    Q_EMIT changed();
    if (recorder->due()) {
      if (recording) {
        QCoro::Task<RecordedPaths> previous = taken(recording);
        RecordedPaths recorded = co_await std::move(previous);
        batch.takeIn(std::move(recorded));
      }
      recording.emplace(
          recordPaths(m_services.paths, m_services.api.currentUserId(), recorder->take()));
    }
  }
  QCoro::Task<> stopping = ahead->stop();
  co_await std::move(stopping);
  if (recording) {
    QCoro::Task<RecordedPaths> previous = taken(recording);
    RecordedPaths recorded = co_await std::move(previous);
    batch.takeIn(std::move(recorded));
  }
  QCoro::Task<RecordedPaths> last =
      recordPaths(m_services.paths, m_services.api.currentUserId(), recorder->take());
  RecordedPaths recorded = co_await std::move(last);
  batch.takeIn(std::move(recorded));
  QCoro::Task<std::vector<ProtectResult>> settling = settleBatch(
      m_services.paths, std::move(batch.results), std::move(batch.resultOf), batch.writing);
  std::vector<ProtectResult> results = co_await std::move(settling);
  m_working = false;

  if (m_reloadList) m_reloadList();
  if (!results.empty() && tabShown()) {
    if (ui::Navigator* nav = ui::Navigator::of(m_tab)) {
      detach(showProtectResultDialog(*nav, std::move(results), m_services.reveal),
             "protect result dialog");
    }
  }
}

}  // namespace qela::app
