#pragma once
// Protecting files in server mode: each chosen file (or every file below a chosen folder) is
// sealed into a version-2 container under a data key of its own, registered with the service
// with that key sealed under the protection key, written next to its source or into a chosen
// folder and remembered for its file id; on request the source is then removed by the native
// host, after the container was read back and checked. A failed file undoes its registration
// (and a container that failed its check), never the source.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qela/app/errors/app_error.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/reveal_in_explorer.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/worklock/work_lock.h"
#include "qela/secret_bytes.h"

class QWidget;

namespace qela::app {

class ProtectionKeys;

// The largest source, and the largest container, protecting takes.
inline constexpr std::uint64_t kMaxProtectBytes = 1ull << 30;

enum class OriginalState { kept, deleted, deleteFailed };

struct ProtectResult {
  QString name;                          // the source's base name
  QString sourcePath;                    // the source's full path
  std::optional<QString> protectedPath;  // none when no container remains
  OriginalState originalState = OriginalState::kept;
  std::optional<QString> message;
};

// The user declined to choose another folder for a container that could not be written.
class SaveLocationCancelled : public AppError {
 public:
  SaveLocationCancelled() : AppError("SAVE_LOCATION_CANCELLED", "no other folder chosen") {}
};

// 32 random bytes as standard base64 text. Not "newDataKey": the vault items have a function of
// that name and signature, and both end up in one program.
SecretBytes newFileDataKey();
// sealString of the data key's 32 raw bytes under the protection key, labelled with the owner.
std::string sealFileKey(const SecretBytes& dataKeyBase64, std::span<const std::uint8_t> key,
                        const std::string& owner);
// POST /v1/files; the reply must be an object with the strings `file_id` (an identifier),
// `name` and `sha256`, else ApiError INVALID_RESPONSE.
QCoro::Task<Json> registerFile(ApiClient& api, QString name, QString sha256, std::uint64_t size,
                               QString sealedKey);

// True for a name ending in ".qela" in any letter case.
bool hasContainerExtension(const QString& name);
// Every regular file below `folder` in listing order, without names that begin with "." or end
// in ".qela". Links are skipped, never followed: one may loop or lead out of the folder. A
// folder that cannot be listed is a FileSystemError.
QStringList listFolderSources(const QString& folder);

// What protecting runs on; everything must outlive the protector.
struct ProtectServices {
  ApiClient& api;
  HostChannel& host;
  LocalPathRegistry& paths;
  ProtectionKeys& keys;
  ui::FilePicker& files;
  ShowWorkUnlock showWorkUnlock;
  RevealRoutes reveal = desktopRevealRoutes();
  std::uint64_t maxBytes = kMaxProtectBytes;  // tests give a smaller one
};

// The batch of one press of a protect button on the protected-files tab, and the state the tab
// draws while it runs. Lives as long as the tab; dialogs are shown over the tab's navigator.
class FileProtector final : public QObject {
  Q_OBJECT
 public:
  FileProtector(ProtectServices services, QWidget* tab, QObject* parent = nullptr);

  // From the press until the batch ends, waits for the user included: the tab is busy.
  bool isProtecting() const { return m_protecting; }
  // While files are being protected, not while a chooser, the confirmation or the work-unlock
  // screen waits for the user: the tab says it is protecting.
  bool isWorking() const { return m_working; }
  int total() const { return m_total; }
  int done() const { return m_done; }
  const QString& errorText() const { return m_errorText; }

  // The tab's row operations: a batch starts only while this answers false.
  void setRowOperationRunning(std::function<bool()> running) {
    m_rowOperationRunning = std::move(running);
  }
  // The tab's list reload, run at the end of every batch that got past its start.
  void setReloadList(std::function<void()> reload) { m_reloadList = std::move(reload); }

  // One press of "파일 보호하기" (folderMode false) or "폴더 보호하기"; does nothing unless idle.
  // Everything is reported on the tab and in the result dialog.
  ui::ScreenTask<> protectSelectedFiles(bool folderMode);

  // One file; `key` must outlive the call. Throws what the batch handles: SaveLocationCancelled,
  // ApiError (WORK_LOCKED among them), FormatError, FileSystemError, others.
  QCoro::Task<ProtectResult> protectOneFile(QString source, const SecretBytes& key,
                                            bool deleteSource, std::optional<QString> outputFolder);

  // Writes the container next to the source (`outputFolder` none) or into the folder; on a
  // file-system error asks once for another folder. The path written, or none when no other
  // folder was chosen.
  QCoro::Task<std::optional<QString>> writeProtectedFile(QString source, QString name,
                                                         std::vector<std::uint8_t> bytes,
                                                         std::optional<QString> outputFolder);

 Q_SIGNALS:
  // Protecting, the counters or the error text changed.
  void changed();

 private:
  ui::ScreenTask<> runBatch(bool folderMode);
  ui::ScreenTask<std::optional<QStringList>> pickSources(bool folderMode);
  ui::ScreenTask<> showDrawn();
  void failBatch(const std::exception_ptr& error);
  bool tabShown() const;

  ProtectServices m_services;
  QPointer<QWidget> m_tab;
  std::function<bool()> m_rowOperationRunning;
  std::function<void()> m_reloadList;
  bool m_protecting = false;
  bool m_working = false;
  int m_total = 0;
  int m_done = 0;
  QString m_errorText;
};

}  // namespace qela::app
