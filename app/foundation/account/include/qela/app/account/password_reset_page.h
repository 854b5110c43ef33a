#pragma once
// The reset of a forgotten login password with a code the service e-mails: step 1 asks for the
// address and requests the code, step 2 takes the code and the new password, then a done state
// sends the user back to the login page. It never touches the local session.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "qela/app/account/account_environment.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace qela::app {

struct AppContext;
class ProgressButton;

namespace ui {
class ErrorBanner;
}

// True when the trimmed text has the form name@host.tld with no white space of any script.
bool isResetEmailAddress(const QString& text);

class PasswordResetPage final : public QWidget {
 public:
  PasswordResetPage(AppContext& context, const AccountEnvironment& environment,
                    const QString& initialEmail, QWidget* parent = nullptr);
  ~PasswordResetPage() override;

  ui::ScreenTask<> requestCode();
  ui::ScreenTask<> confirm();
  int remainingSeconds() const;

  bool codeSent() const { return m_codeSent; }
  bool isDone() const { return m_done; }
  bool isBusy() const { return m_busy; }
  QString errorText() const { return m_error; }
  QString titleText() const;
  QLineEdit* emailField() const { return m_email; }
  QLineEdit* codeField() const { return m_code; }
  QLineEdit* newPasswordField() const { return m_newPassword; }
  QLineEdit* confirmationField() const { return m_confirmation; }
  ProgressButton* mainButton() const { return m_main; }
  QPushButton* resendButton() const { return m_resend; }
  QPushButton* backButton() const { return m_back; }

 private:
  void refresh();
  void setError(const QString& text);
  void startTicks();

  AppContext& m_context;
  const AccountEnvironment& m_environment;
  std::unique_ptr<ui::RepeatingTimer> m_tick;
  bool m_codeSent = false;
  bool m_busy = false;
  bool m_done = false;
  bool m_passwordVisible = false;
  QString m_error;
  std::optional<std::int64_t> m_resendAtMs;

  QLabel* m_icon = nullptr;
  QLabel* m_title = nullptr;
  QLabel* m_message = nullptr;
  ui::ErrorBanner* m_banner = nullptr;
  QWidget* m_form = nullptr;
  QLineEdit* m_email = nullptr;
  QWidget* m_step2 = nullptr;
  QLineEdit* m_code = nullptr;
  QLineEdit* m_newPassword = nullptr;
  QToolButton* m_visibility = nullptr;
  QLineEdit* m_confirmation = nullptr;
  ProgressButton* m_main = nullptr;
  QPushButton* m_resend = nullptr;
  QPushButton* m_back = nullptr;
};

}  // namespace qela::app
