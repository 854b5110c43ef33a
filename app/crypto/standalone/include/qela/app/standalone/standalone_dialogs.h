#pragma once
// The three dialogs of the standalone page, shown through the navigator. A secret the user types
// leaves a dialog only as SecretBytes (in the holder the caller hands in, or to the caller's
// attempt), never in the navigator's result value. The text fields exist while the dialog is
// open and are cleared when it closes.

#include <qcoro/qcorotask.h>

#include <QFrame>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "qela/app/ui/screen_task.h"
#include "qela/secret_bytes.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qela::app {

struct RecoveryKey;

namespace ui {
class Navigator;
}

enum class PassphraseMode { set, enter };

// "보호 암호 정하기" (set, for protecting) or "보호 암호 입력" (enter, for restoring).
class PassphraseDialog final : public QFrame {
 public:
  PassphraseDialog(PassphraseMode mode, std::shared_ptr<SecretBytes> passphrase,
                   QWidget* parent = nullptr);

  // Validates; when both checks pass, takes the passphrase, clears the fields and closes.
  void submitPassphraseDialog();

 private:
  PassphraseMode m_mode;
  std::shared_ptr<SecretBytes> m_passphrase;
  QLineEdit* m_field;
  QLineEdit* m_confirm = nullptr;
  QLabel* m_fieldError;
  QLabel* m_confirmError = nullptr;
};

// The UTF-8 passphrase, or none when the dialog was cancelled, tapped outside or torn down.
QCoro::Task<std::optional<SecretBytes>> askPassphrase(ui::Navigator& navigator,
                                                      PassphraseMode mode);

// An action on the recovery public key beside its last message: saving it as a file, or
// setting it for this PC. `run` yields the text to show, or none to keep the old one; a failure
// shows `failureText`.
class RecoveryPublicKeyPanel final : public QWidget {
 public:
  using Action = std::function<QCoro::Task<std::optional<QString>>()>;
  // The message label is named `messageName`, so each panel's can be found.
  RecoveryPublicKeyPanel(const QString& label, const QString& failureText, const char* messageName,
                         Action run, QWidget* parent = nullptr);

 private:
  ui::ScreenTask<> runAction();

  QString m_failureText;
  Action m_run;
  QPushButton* m_button;
  QLabel* m_message;
};

// "기관 복구 키": the key id, both shares and the public key, shown once; only the filled button
// closes it. The public key can be saved as a file and set as this PC's institution key.
class RecoveryKeyDialog final : public QFrame {
 public:
  RecoveryKeyDialog(const RecoveryKey& key, RecoveryPublicKeyPanel::Action save,
                    RecoveryPublicKeyPanel::Action setForThisPc, QWidget* parent = nullptr);
};

// "기관 복구로 열기": the two holders type their shares; the dialog does not check them but hands
// them to `attempt`, and stays open while it runs. An attempt that yields a message (the shares
// did not open the file) leaves the dialog open with the message and both shares, so the
// holders correct them; one that yields none closes it. The fields are emptied when it closes.
class RecoveryOpenDialog final : public QFrame {
 public:
  using Attempt =
      std::function<QCoro::Task<std::optional<QString>>(SecretBytes first, SecretBytes second)>;
  RecoveryOpenDialog(const QString& keyId, Attempt attempt, QWidget* parent = nullptr);

  QString message() const;
  void clearShares();

 private:
  ui::ScreenTask<> submit();

  Attempt m_attempt;
  QLineEdit* m_first;
  QLineEdit* m_second;
  QLabel* m_message;
  QPushButton* m_cancel;
  QPushButton* m_recover;
};

// Shows the dialog until an attempt closes it (true) or the holders cancel (false).
QCoro::Task<bool> recoverWithShares(ui::Navigator& navigator, const QString& keyId,
                                    RecoveryOpenDialog::Attempt attempt);

}  // namespace qela::app
