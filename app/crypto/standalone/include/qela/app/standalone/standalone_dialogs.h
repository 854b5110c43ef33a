#pragma once
// The three dialogs of the standalone page. Each is a card shown through the navigator; a secret
// the user types leaves the dialog only as SecretBytes in the holder the caller hands in, never
// in the navigator's result value. The text fields exist while the dialog is open and are
// cleared before it closes with a result.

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

// The saved-public-key action beside its last message. `save` yields the text to show, or none
// to keep the old one; a failure shows the fixed retry text.
class RecoveryPublicKeyPanel final : public QWidget {
 public:
  using Save = std::function<QCoro::Task<std::optional<QString>>()>;
  explicit RecoveryPublicKeyPanel(Save save, QWidget* parent = nullptr);

 private:
  ui::ScreenTask<> runSave();

  Save m_save;
  QPushButton* m_button;
  QLabel* m_message;
};

// "기관 복구 키": the key id, both shares and the public key, shown once; only the filled button
// closes it.
class RecoveryKeyDialog final : public QFrame {
 public:
  RecoveryKeyDialog(const RecoveryKey& key, RecoveryPublicKeyPanel::Save save,
                    QWidget* parent = nullptr);
};

// "기관 복구로 열기": the two holders type their shares; the dialog does not check them.
class RecoveryOpenDialog final : public QFrame {
 public:
  struct Shares {
    SecretBytes first;
    SecretBytes second;
  };
  RecoveryOpenDialog(const QString& keyId, std::shared_ptr<Shares> shares,
                     QWidget* parent = nullptr);

 private:
  void submit();

  std::shared_ptr<Shares> m_shares;
  QLineEdit* m_first;
  QLineEdit* m_second;
};

QCoro::Task<std::optional<RecoveryOpenDialog::Shares>> askRecoveryShares(ui::Navigator& navigator,
                                                                         const QString& keyId);

}  // namespace qela::app
