#pragma once
// OpenedFileManager: the app-wide registry of the decrypted copies of server mode. It makes
// the copy folders under the user's qela_open root (opened_copy_folders.h), writes the recovery
// record beside each copy, turns copies left by an earlier run into recovery records, watches
// editable copies and saves their changes back into the next revision of the protected file
// (save_back.cpp), and closes copies through the native host, which deletes a copy only while
// it is still the document the app expects. Everything runs on the UI loop; at most one
// change check, one save and one close run per opened file, and a second request shares the
// running one.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qela/app/files/container_v2.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/files/revision_commits.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/services/serial_gate.h"
#include "qela/app/shell/app_context.h"
#include "qela/clock/clock.h"
#include "qela/fs/file_system.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::string_view kAlreadyEditing =
    "이미 편집 중인 파일입니다. 기존 편집을 닫은 뒤 다시 열어 주세요.";

enum class OpenedFileStatus { editing, saving, saveFailed };
// "EDITING", "SAVING", "SAVE_FAILED".
QString statusText(OpenedFileStatus status);

struct OpenedFileSettings {
  std::filesystem::path cacheHome;  // the root is <cacheHome>/QELA/tmp/qela_open
  std::chrono::milliseconds watchPeriod{2000};
  std::chrono::milliseconds stablePeriod{1500};
  int maxRetries = 3;
  // The largest copy that is saved back: its container must still open (a gibibyte).
  std::uint64_t maxCopyBytes = std::uint64_t{1} << 30;
};

// What an opening hands over once the copy is on disk.
struct OpenedFileStart {
  SecretBytes fileKey;  // standard base64 text of the 32-byte key
  std::optional<std::string> expectedHeaderSha256;
  std::string fileId;
  std::string displayName;
  bool readOnly = false;
  bool shared = false;
  std::string protectedPath;
  std::string copyPath;
  std::string sessionId;
  std::optional<std::string> expectedProtectedSha256;
};

// The copy's state as the watch compares it.
struct CopyState {
  std::int64_t mtimeNs = 0;
  std::int64_t size = 0;
  friend bool operator==(const CopyState&, const CopyState&) = default;
};

// A run that others may wait for: the gate opens when it ends.
struct InFlight {
  SerialGate gate;
  bool failed = false;
  bool result = false;
};

struct OpenedFile {
  std::string fileId;
  std::string protectedPath;
  std::string copyPath;
  std::string displayName;
  std::string sessionId;
  bool readOnly = false;
  bool shared = false;
  std::string protectedFileHash;
  std::optional<SecretBytes> fileKey;
  ContainerHeader header;
  std::string savedContentHash;
  OpenedFileStatus status = OpenedFileStatus::editing;
  std::optional<QString> message;
  std::optional<std::uint64_t> lastSavedMs;
  std::unique_ptr<QTimer> watch;
  std::shared_ptr<InFlight> saveInFlight, checkInFlight, closeInFlight;
  int retryCount = 0;
  bool retryAllowed = false;
  std::optional<PendingCommit> pendingCommit;
  std::optional<CopyState> lastSeen;
  std::optional<std::uint64_t> changedAtMs;  // on the clock's ticks
  bool closing = false;
};

class OpenedFileManager final : public QObject, public OpenedFiles {
  Q_OBJECT
 public:
  // All references must outlive the manager.
  OpenedFileManager(ApiClient& api, HostChannel& host, LocalPathRegistry& paths,
                    RevisionCommits& commits, platform::FileSystem& fs,
                    const platform::Clock& clock, OpenedFileSettings settings,
                    QObject* parent = nullptr);
  ~OpenedFileManager() override;

  // --- OpenedFiles ---------------------------------------------------------------------------
  bool hasOpenedFiles() const override;
  QList<OpenedFileSession> openedSessions() const override;
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession session) override;
  QList<OpenedFileRecovery> recoveryCopies() const override;
  QCoro::Task<> scanOpenFolders() override;
  QCoro::Task<> closeAllOpenedFiles() override;
  QCoro::Task<> syncLocalPaths() override;

  // --- Folders -------------------------------------------------------------------------------
  std::filesystem::path openRootDir() const;
  bool isInsideOpenRoot(const std::string& path) const;
  // The root made when missing and guarded by the native host, then a new "opened_" folder in
  // it; FileSystemError with the user's text when either cannot be had.
  QCoro::Task<std::string> makeCopyFolder();
  bool deleteDecryptedCopy(const std::string& copyPath);
  void deleteOpenRoot();

  // --- Registry ------------------------------------------------------------------------------
  QCoro::Task<std::shared_ptr<const OpenedFile>> startOpenedFile(OpenedFileStart start);
  std::shared_ptr<const OpenedFile> openedFile(const std::string& fileId) const;
  void forgetOpenedFile(const std::string& fileId);
  const std::vector<RecoverableCopy>& recoverableRecords() const { return m_recoverable; }
  const std::vector<std::string>& unresolvedFolders() const { return m_unresolved; }
  void dropRecoveryRecord(const std::string& documentPath);
  // Deletes the left copy's folder; FileSystemError when it is not gone.
  void discardLeftCopy(const RecoverableCopy& record);

  // --- Watching and saving back --------------------------------------------------------------
  // One tick of the watch of an opened file.
  QCoro::Task<> autoSaveOnce(std::string fileId);
  // The bytes saved as the next revision, sharing a save already running; `sha256` is theirs
  // when the caller hashed them already.
  QCoro::Task<> saveOpenedFileOnce(std::string fileId, SecretBytes bytes,
                                   std::optional<std::string> sha256 = std::nullopt);

  // Called by the start of every approval.
  QCoro::Task<> flushPendingCommits() { return m_commits.flushPendingCommits(); }

 Q_SIGNALS:
  void changed();
  // A saved revision of the file was reported to the service, which may list it now.
  void revisionCommitted(const QString& fileId);

 private:
  using FilePtr = std::shared_ptr<OpenedFile>;

  bool isRegistered(const FilePtr& file) const;
  void startWatch(const FilePtr& file);
  RecoveryRecord recordOf(const OpenedFile& file) const;
  void writeCopyMetadata(const OpenedFile& file);
  void takePendingRevision(const RecoverableCopy& copy);
  QCoro::Task<bool> closeOpenedFile(FilePtr file);
  bool abandonClose(const FilePtr& file, QString message);
  // The copy is larger than a save back takes; what its row then says.
  bool isOverSaveLimit(const OpenedFile& file) const;
  static QString overSaveLimitMessage();
  QCoro::Task<> afterSaveCheck(FilePtr file);
  QCoro::Task<> saveOpenedFile(FilePtr file, SecretBytes bytes, std::optional<std::string> sha256);
  QCoro::Task<> commitSavedRevision(FilePtr file);
  QCoro::Task<> pause(std::chrono::milliseconds wait);
  std::int64_t uniqueMicros();

  ApiClient& m_api;
  HostChannel& m_host;
  LocalPathRegistry& m_paths;
  RevisionCommits& m_commits;
  platform::FileSystem& m_fs;
  const platform::Clock& m_clock;
  OpenedFileSettings m_settings;
  std::map<std::string, FilePtr> m_opened;
  std::vector<std::string> m_openOrder;
  std::set<std::string> m_opening;
  std::vector<RecoverableCopy> m_recoverable;
  std::vector<std::string> m_unresolved;
  std::int64_t m_lastMicros = 0;
  // Cleared by the destructor so a late timer or a task resumed after it touches nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qela::app
