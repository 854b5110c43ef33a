#pragma once
// The vault page's import and backup flows and the backup password dialog. Each flow is work of
// the page it is given first and ends where it waits once that page is gone; what it reports
// goes to the page's error line or its navigator's snack bar.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/backup/vault_backup.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "qela/app/vaultservice/vault_operations.h"

class QLineEdit;
class QPushButton;

namespace qela::app {

// What the flows use of the vault page.
struct VaultTransferContext {
  VaultEnvironment& env;
  PassphraseKdf& kdf;
  ui::FilePicker& picker;
  VaultItemKeyCache& cache;
  // The page's error line.
  std::function<void(const QString&)> setError;
  // The page's reload of its item list; given the message of the failure that led to it, the
  // reload keeps that message on the error line instead of clearing it.
  std::function<QCoro::Task<>(std::optional<QString> failure)> reload;
  // Raised while a system file chooser is open; none where no app lock runs.
  AppLockSuppression* appLockSuppression = nullptr;
};

enum class BackupPasswordMode { set, enter };

// The dialog that asks for the backup password: in set mode twice, at least 10 characters and
// equal; in enter mode once, not empty. Both fields are masked; "취소" closes with none. The
// confirmed password goes to `answer` as its UTF-8, and the fields' texts are overwritten as the
// dialog closes either way.
class BackupPasswordDialog final : public QFrame {
 public:
  explicit BackupPasswordDialog(BackupPasswordMode mode,
                                std::shared_ptr<std::optional<SecretBytes>> answer = {},
                                QWidget* parent = nullptr);
  QLineEdit* passwordField() const { return m_first; }
  QLineEdit* confirmationField() const { return m_second; }
  QPushButton* confirmButton() const { return m_confirm; }
  QPushButton* cancelButton() const { return m_cancel; }
  QString title() const { return m_title; }

 protected:
  // The password field takes the keys, its window first taking them back where it lacks them.
  void showEvent(QShowEvent* event) override;

 private:
  void reevaluate();
  void close(bool confirmed);

  BackupPasswordMode m_mode;
  std::shared_ptr<std::optional<SecretBytes>> m_answer;
  QString m_title;
  QLineEdit* m_first;
  QLineEdit* m_second = nullptr;
  QPushButton* m_confirm;
  QPushButton* m_cancel;
};

// The password's UTF-8, or none when the dialog was cancelled. Tapping outside does not close it.
QCoro::Task<std::optional<SecretBytes>> askBackupPassword(QWidget* over, BackupPasswordMode mode);

// Saves the records as new items one after the other (new id, version 0, a new item key each),
// then reloads the list. Stops at the first failure, which goes to handleVaultError and else to
// the error line, with the number stored before it, through the reload; the stored ones stay.
// Stops silently when a save is declined (passphrase prompt closed, work lock left locked) or
// the page goes. The records' contents are wiped on every way out.
ui::ScreenTask<> importVaultItems(QWidget& page, VaultTransferContext ctx,
                                  std::vector<VaultRecord> records);

// The items of the list with their contents, after the release, in a backup file under a
// password chosen now; written 0600 through a temporary and a rename where the user chooses.
// Items whose name or contents cannot be opened are left out, and the snack bar says how many.
ui::ScreenTask<> exportVaultBackup(QWidget& page, VaultTransferContext ctx,
                                   std::vector<VaultItem> items);

// A backup file's items imported as new items.
ui::ScreenTask<> importVaultBackup(QWidget& page, VaultTransferContext ctx);

// The logins of another application's password CSV export, after a confirmation.
ui::ScreenTask<> importPasswordCsv(QWidget& page, VaultTransferContext ctx);

// Writes the bytes as `path` (replacing a file there) through a 0600 temporary in the same
// folder, fsynced and renamed: the old file or the whole new one, never a part.
void writeVaultBackupFile(const QString& path, const QByteArray& bytes);

}  // namespace qela::app
