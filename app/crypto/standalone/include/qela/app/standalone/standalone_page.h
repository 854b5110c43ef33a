#pragma once
// The only screen of standalone mode: protect and restore `.qelao` files, create an institution
// recovery key, open a file with the two holders' shares and export the audit log, all on this
// PC. At most one action runs at a time; every failure becomes one Korean status text, and an
// action that finds the page gone after a wait stops quietly and wipes what it holds.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/crypto/standalone_file.h"
#include "qela/app/ui/screen_task.h"
#include "qela/secret_bytes.h"

class QLabel;
class QProgressBar;
class QAbstractButton;

namespace qela::app {

class AuditLog;
class AuditQueue;
struct RecoveryKey;

namespace ui {
class FilePicker;
}

struct StandaloneServices {
  ui::FilePicker& picker;
  AuditLog& auditLog;
  AuditQueue& auditQueue;
  // The institution's recovery public key (1216 bytes) that new files get an envelope for, or
  // none when no key is configured. Throws when a configured key cannot be read.
  using RecoveryKeySource = std::function<std::optional<std::vector<std::uint8_t>>()>;
  RecoveryKeySource recoveryPublicKey;
  // The local time that names an audit export.
  std::function<std::tm()> localTime;
};

class StandalonePage final : public QWidget {
 public:
  using Task = std::function<ui::ScreenTask<>(StandalonePage&)>;

  // `switchToServer` runs the confirmed switch back to server mode for this page.
  StandalonePage(StandaloneServices services, std::function<void(QWidget*)> switchToServer,
                 QWidget* parent = nullptr);

  bool isBusy() const { return m_busy; }
  QString statusText() const { return m_statusText; }
  bool statusIsError() const { return m_statusIsError; }

  // Runs one action with busy handling and turns its failure into the status text.
  ui::ScreenTask<> runStandaloneTask(Task task);
  void setStandaloneStatus(const QString& text, bool isError = false);

 private:
  ui::ScreenTask<> standaloneFileAction(StandaloneAction mode);
  ui::ScreenTask<std::optional<SecretBytes>> processStandaloneFile(std::string path,
                                                                   std::string name,
                                                                   StandaloneAction mode);
  ui::ScreenTask<> createRecoveryKeyAction();
  ui::ScreenTask<> openWithRecoveryAction();
  ui::ScreenTask<> exportAuditLog();
  ui::ScreenTask<> saveCopyToFolder(std::string name, std::span<const std::uint8_t> bytes);
  ui::ScreenTask<std::optional<QString>> saveRecoveryPublicKey(const RecoveryKey& key);
  // Writes a new file into `folder`, a file-system error becoming the save message.
  ui::ScreenTask<> writeIntoFolder(QString folder, std::string name,
                                   std::span<const std::uint8_t> bytes);

  void setBusy(bool busy);
  void start(Task task);

  // The services outlive the page: an action takes the audit queue before it waits, so what
  // happened is recorded even when the page is gone meanwhile.
  StandaloneServices m_services;
  std::function<void(QWidget*)> m_switchToServer;
  bool m_busy = false;
  bool m_statusIsError = false;
  QString m_statusText;
  QList<QAbstractButton*> m_actions;
  QProgressBar* m_progress;
  QLabel* m_progressLabel;
  QLabel* m_status;
};

}  // namespace qela::app
