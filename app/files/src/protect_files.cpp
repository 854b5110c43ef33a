#include "qela/app/files/protect_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "protect_log.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/legacy_host_calls.h"
#include "qela/app/files/protect_dialogs.h"
#include "qela/app/files/worker_task.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"
#include "qela/base64.h"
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

// Hands the files' paths to the preferences' writer in one change of each map, each file failing
// as it would have failed recording alone: a changed account fails it (its container stays), as
// does a map that cannot be read or stored.
RecordedPaths handOverPaths(LocalPathRegistry& registry, const QString& currentUser,
                            std::vector<UnrecordedFile> files) {
  RecordedPaths out;
  std::vector<UnrecordedFile> ownFiles;
  for (UnrecordedFile& file : files) {
    if (file.owner == currentUser) {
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
// cost the batch a copy of both. Shared by the batch and the file in work; whatever is left when
// the last of them goes (the batch ended with its tab while a file was in work) is recorded
// then, unwaited.
class PathRecorder {
 public:
  explicit PathRecorder(ProtectServices services) : m_services(std::move(services)) {}
  ~PathRecorder() {
    if (m_files.empty()) return;
    const RecordedPaths recorded =
        handOverPaths(m_services.paths, m_services.api.currentUserId(), std::move(m_files));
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

QCoro::Task<std::optional<QString>> writeContainer(FileJob job, QString source, QString name,
                                                   std::vector<std::uint8_t> bytes,
                                                   std::optional<QString> outputFolder) {
  if (bytes.size() > job.services.maxBytes) throw FormatError(kTooLarge);
  const QString fileName = name + QStringLiteral(".qela");
  const QString target =
      outputFolder ? joinPath(*outputFolder, fileName) : source + QStringLiteral(".qela");
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::exception_ptr failure;
  try {
    (void)co_await writeFileExclusiveOnWorker(localPath(target), shared);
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
  (void)co_await writeFileExclusiveOnWorker(localPath(second), shared);
  co_return second;
}

// A file protected; without delete-source its path is left with the job's recorder, and it
// counts as protected once that path is on disk (`recordPaths`, `settleBatch`).
struct ProtectedFile {
  ProtectResult result;
  QString fileId;
};

QCoro::Task<ProtectedFile> protectFile(FileJob job, QString source, const SecretBytes& key,
                                       bool deleteSource, std::optional<QString> outputFolder) {
  ApiClient& api = job.services.api;
  const QString owner = api.currentUserId();
  const QString name = QFileInfo(source).fileName();
  const std::uint64_t cap = job.services.maxBytes;

  if (static_cast<std::uint64_t>(QFileInfo(source).size()) > cap) throw FormatError(kTooLarge);
  FileContent content;
  try {
    content = co_await readFileOnWorker(localPath(source), cap, true);
  } catch (const FileTooLargeError&) {
    throw FormatError(kTooLarge);
  }
  const SecretBytes dataKey = newFileDataKey();
  const QString sha = QString::fromStdString(content.sha256);
  const std::uint64_t size = content.bytes.size();
  const QString sealed =
      QString::fromStdString(sealFileKey(dataKey, key.span(), owner.toStdString()));
  const Json reply = co_await registerFile(api, name, sha, size, sealed);
  const QString fileId = memberText(reply, "file_id");

  // From here on a failure takes the registration back first.
  std::optional<QString> written;
  std::exception_ptr failure;
  try {
    requireRecordOfContent(reply, content.sha256, size);
    HeaderFields fields;
    fields.fileId = fileId.toStdString();
    fields.name = reply.at("name").get<std::string>();
    fields.owner = owner.toStdString();
    fields.sha256 = reply.at("sha256").get<std::string>();
    fields.size = size;
    ContainerHeader header = buildContainerHeader(fields);
    std::vector<std::uint8_t> bytes;
    if (size <= kSealHereBytes) {
      bytes = encryptContainerV2(content.bytes.span(), header,
                                 std::string_view(reinterpret_cast<const char*>(dataKey.data()),
                                                  dataKey.size()));
    } else {
      bytes = co_await encryptContainerV2OnWorker(std::move(content.bytes), std::move(header),
                                                  dataKey.clone());
    }
    // Started before the wait: a copy of the job's functions inside a co_await expression is
    // destroyed twice by GCC 12.
    QCoro::Task<std::optional<QString>> writing =
        writeContainer(job, source, name, std::move(bytes), outputFolder);
    written = co_await std::move(writing);
    if (!written) throw SaveLocationCancelled();
    if (deleteSource) {
      std::exception_ptr unreadable;
      std::string back;
      try {
        back = co_await containerPlaintextSha256OnWorker(localPath(*written), cap, dataKey.clone());
      } catch (...) {
        unreadable = std::current_exception();
      }
      if (unreadable || back != content.sha256) {
        qCDebug(lcProtect) << "보호파일 확인 실패: " << (unreadable ? codeOf(unreadable) : "hash");
        (void)::unlink(localPath(*written).c_str());
        throw FormatError(kVerifyFailed);
      }
    }
    if (api.currentUserId() != owner) throw sessionChanged();
    // The source goes only once this PC knows its container for good; without it the recorder
    // records the path with those of the next files, and checks the account once more then.
    if (deleteSource) {
      const auto write = job.services.paths.recordLocalPathsInBackground(
          {{fileId.toStdString(), localPath(*written)}});
      if (write) co_await job.services.paths.pathsWritten(*write);
    } else {
      job.recorder->add({fileId, owner, localPath(*written)});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QCoro::Task<> undo = takeBackRegistration(job.services.paths, fileId);  // named: see `writing`
    co_await std::move(undo);
    std::rethrow_exception(failure);
  }

  ProtectedFile file{{name, source, written, OriginalState::kept, std::nullopt}, fileId};
  if (!deleteSource) co_return file;
  ProtectResult& result = file.result;
  // The registration stays whatever happens to the source now.
  if (api.currentUserId() != owner) {
    result.message = QStringLiteral("로그인 계정이 바뀌어 원본을 삭제하지 않았습니다.");
    co_return file;
  }
  try {
    const bool deleted = co_await removeProtectedOriginal(job.services.host, source, sha);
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
  co_return file;
}

// Records the files' paths (`handOverPaths`) and waits until every failed file's registration
// was taken back. A plain task, so that happens even when the tab goes meanwhile.
QCoro::Task<RecordedPaths> recordPaths(LocalPathRegistry& registry, QString currentUser,
                                       std::vector<UnrecordedFile> files) {
  RecordedPaths out = handOverPaths(registry, currentUser, std::move(files));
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
  QCoro::Task<ProtectedFile> task =
      protectFile(job, std::move(source), key, deleteSource, std::move(outputFolder));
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
                     std::move(bytes), std::move(outputFolder));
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
  // on disk.
  const auto recorder = std::make_shared<PathRecorder>(m_services);
  BatchResults batch;
  for (const QString& source : *sources) {
    if (!tabShown()) break;
    std::exception_ptr failure;
    try {
      QCoro::Task<ProtectedFile> task = protectFile(FileJob{m_services, m_tab, recorder}, source,
                                                    *key, choice->deleteSource, outputFolder);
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
      QCoro::Task<RecordedPaths> recording =
          recordPaths(m_services.paths, m_services.api.currentUserId(), recorder->take());
      RecordedPaths recorded = co_await std::move(recording);
      batch.takeIn(std::move(recorded));
    }
  }
  QCoro::Task<RecordedPaths> recording =
      recordPaths(m_services.paths, m_services.api.currentUserId(), recorder->take());
  RecordedPaths recorded = co_await std::move(recording);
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
