#pragma once
// The page that asks for the six-digit code the service e-mails for a purpose. On entry it has a
// code sent unless one went out less than five minutes ago, holds the resend button for the
// wait the service asks, and hands the typed code to the verify action its creator gives. The
// account's own e-mail check and the device registration both use it.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "qela/app/account/account_environment.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qela::app {

struct AppContext;
class ProgressButton;

namespace ui {
class ErrorBanner;
}

struct EmailVerificationOptions {
  QString title;
  QString message;
  QString purpose;  // "VERIFY_EMAIL" or "REGISTER_DEVICE"
  std::function<QCoro::Task<>(QString code)> verify;
  QWidget* footer = nullptr;
};

class EmailVerificationPage final : public QWidget {
 public:
  EmailVerificationPage(AppContext& context, const AccountEnvironment& environment,
                        EmailVerificationOptions options, QWidget* parent = nullptr);
  ~EmailVerificationPage() override;

  // The start step; runs once, right after the page has been placed.
  ui::ScreenTask<> start();
  ui::ScreenTask<> sendCode();
  ui::ScreenTask<> verify();

  int resendCountdown() const { return m_resendCountdown; }
  bool isSending() const { return m_sending; }
  bool isVerifying() const { return m_verifying; }
  QString errorText() const { return m_error; }
  QString infoText() const { return m_info; }
  QLineEdit* codeField() const { return m_code; }
  ProgressButton* confirmButton() const { return m_confirm; }
  QPushButton* resendButton() const { return m_resend; }

 private:
  void countdown(qint64 seconds);
  void refresh();
  void setError(const QString& text);

  AppContext& m_context;
  const AccountEnvironment& m_environment;
  EmailVerificationOptions m_options;
  std::unique_ptr<ui::RepeatingTimer> m_timer;
  bool m_verifying = false;
  bool m_sending = false;
  QString m_error;
  QString m_info;
  int m_resendCountdown = 0;

  ui::ErrorBanner* m_banner = nullptr;
  QLabel* m_infoLabel = nullptr;
  QLineEdit* m_code = nullptr;
  ProgressButton* m_confirm = nullptr;
  QPushButton* m_resend = nullptr;
};

// The router's e-mail check of the signed-in account (purpose "VERIFY_EMAIL").
QWidget* accountEmailVerification(AppContext& context, const AccountEnvironment& environment);

}  // namespace qela::app
