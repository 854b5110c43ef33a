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
class InstitutionRecoveryKey;
struct RecoveryKey;

namespace ui {
class FilePicker;
}

struct StandaloneServices {
  ui::FilePicker& picker;
  AuditLog& auditLog;
  AuditQueue& auditQueue;
  // The institution recovery key that new files get an envelope for; the page shows it and
  // sets or clears it.
  InstitutionRecoveryKey& institutionKey;
  // The local time that names an audit export.
  std::function<std::tm()> localTime;
};

// The hint of the key that locks the screen on this platform; on Linux it follows the desktop
// named in `currentDesktop` (XDG_CURRENT_DESKTOP).
QString screenLockHint(const QString& currentDesktop);

class StandalonePage final : public QWidget {
 public:
  using Task = std::function<ui::ScreenTask<>(StandalonePage&)>;

  // `switchToServer` runs the confirmed switch back to server mode for this page.
  StandalonePage(StandaloneServices services, std::function<void(QWidget*)> switchToServer,
                 QWidget* parent = nullptr);

  bool isBusy() const { return m_busy; }
  // Whether the busy line shows: while an action works, not while it waits for the user.
  bool showsProgress() const;
  QString statusText() const { return m_statusText; }
  bool statusIsError() const { return m_statusIsError; }
  // What the page says of this PC's institution recovery key.
  QString institutionKeyText() const;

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
  ui::ScreenTask<> setInstitutionKeyFromFile();
  // The recovery-key dialog's "이 PC에 설정": the text to show in the dialog.
  ui::ScreenTask<std::optional<QString>> setInstitutionKeyFromDialog(const RecoveryKey& key);
  ui::ScreenTask<> clearInstitutionKey();
  // Records the change, then makes `publicKey` this PC's key; the text says what was set.
  ui::ScreenTask<QString> setInstitutionKey(std::vector<std::uint8_t> publicKey);
  // Awaits a chooser or a dialog: the busy line is hidden while the user is asked.
  template <typename T>
  ui::ScreenTask<T> askUser(QCoro::Task<T> asking);
  // Writes a new file into `folder`, a file-system error becoming the save message.
  ui::ScreenTask<> writeIntoFolder(QString folder, std::string name,
                                   std::span<const std::uint8_t> bytes);

  void setBusy(bool busy);
  void showProgress();
  void showInstitutionKey();
  void start(Task task);

  // The services outlive the page: an action takes the audit queue before it waits, so what
  // happened is recorded even when the page is gone meanwhile.
  StandaloneServices m_services;
  std::function<void(QWidget*)> m_switchToServer;
  bool m_busy = false;
  int m_userWaits = 0;
  bool m_statusIsError = false;
  QString m_statusText;
  QList<QAbstractButton*> m_actions;
  QProgressBar* m_progress;
  QLabel* m_progressLabel;
  QLabel* m_status;
  QLabel* m_institutionKey;
  QAbstractButton* m_clearInstitutionKey;
};

}  // namespace qela::app
