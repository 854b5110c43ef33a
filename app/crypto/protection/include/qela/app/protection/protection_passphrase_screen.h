#pragma once
// ProtectionPassphraseScreen: the dialog that creates the account's protection passphrase
// (create mode, while the account has no salt) or asks for it (enter mode), shown over the
// navigator without closing on a tap outside. A key leaves it only into the holder its caller
// hands in, never in the navigator's result; "취소" closes it without one. Create mode turns
// into enter mode when the service answers with a passphrase another device created first.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <memory>
#include <optional>

#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/app/ui/screen_task.h"
#include "qela/secret_bytes.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace qela::app {

namespace ui {
class ErrorBanner;
class HangulInputNotice;
class Navigator;
}  // namespace ui

using KeySlot = std::shared_ptr<std::optional<SecretBytes>>;

class ProtectionPassphraseScreen final : public QFrame {
 public:
  ProtectionPassphraseScreen(ApiClient& api, PassphraseKdf& kdf, VaultSettings settings,
                             KeySlot result, QWidget* parent = nullptr);

  bool isCreateMode() const { return !m_salt.has_value(); }
  bool isBusy() const { return m_busy; }
  QString title() const;
  QString errorText() const { return m_error; }

  QLineEdit* passphraseField() const { return m_passphrase; }
  QLineEdit* confirmationField() const { return m_confirmation; }
  QCheckBox* writtenDownBox() const { return m_writtenDown; }
  QToolButton* showTextButton() const { return m_showText; }
  QPushButton* primaryButton() const { return m_primary; }
  QPushButton* cancelButton() const { return m_cancel; }

  ui::ScreenTask<> submitProtectionPassphrase();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fitBody();
  void applyMode();
  void applyBusy();
  void setError(const QString& text);
  void setShowText(bool shown);
  void closeWithKey(SecretBytes key);

  ApiClient& m_api;
  PassphraseKdf& m_kdf;
  std::optional<QString> m_salt;
  std::optional<QString> m_check;
  KeySlot m_result;
  bool m_tookServiceSalt = false;
  bool m_busy = false;
  bool m_showTextOn = false;
  QString m_error;

  QScrollArea* m_scroll;
  QWidget* m_body;
  QLabel* m_title;
  ui::ErrorBanner* m_banner;
  QLabel* m_explanation;
  QLineEdit* m_passphrase;
  QToolButton* m_showText;
  QLabel* m_hint;
  QLabel* m_confirmationLabel;
  QLineEdit* m_confirmation;
  QPointer<ui::HangulInputNotice> m_notice;
  QVBoxLayout* m_noticeSlot;
  QCheckBox* m_writtenDown;
  QPushButton* m_cancel;
  QPushButton* m_primary;
};

// Shows the screen over the navigator and yields the key it closed with, or none.
QCoro::Task<std::optional<SecretBytes>> askProtectionPassphrase(ui::Navigator& navigator,
                                                                ApiClient& api, PassphraseKdf& kdf,
                                                                VaultSettings settings);

}  // namespace qela::app
