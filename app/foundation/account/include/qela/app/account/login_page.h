/*
 * Declares a page with two modes, login and sign-up, that share one set of fields and one submit()
 * coroutine. The mode, busy, password and install-code flags are plain members, and private steps
 * such as applyMode() and applyBusy() are declared beside them to work on the widgets. The
 * accessors hand out the page's own widgets and state, so that a caller can fill in the fields and
 * read back the outcome.
 */
#pragma once
// The sign-in and sign-up page the router shows while no access token is held. It keeps no
// session itself: on success it hands over to ApiClient::signIn and asks the router to choose
// the next screen, which replaces the page.

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "qela/app/account/account_environment.h"
#include "qela/app/ui/screen_task.h"

// Forward declarations are enough here because the header only holds or returns pointers and
// references to these types. Calling a member on one of them, or converting it to a base class,
// needs the full header in the source file.
class QLineEdit;
class QPushButton;
class QToolButton;
class QLabel;
class QVBoxLayout;

namespace qela::app {

struct AppContext;
class ProgressButton;

namespace ui {
class ErrorBanner;
class HangulInputNotice;
class QrWidget;
}  // namespace ui

class LoginPage final : public QWidget {
 public:
  LoginPage(AppContext& context, const AccountEnvironment& environment, QWidget* parent = nullptr);

  void chooseMode(bool signUp);
  ui::ScreenTask<> submit();

  bool isSignUp() const { return m_signUp; }
  bool isBusy() const { return m_busy; }
  QString errorText() const { return m_error; }
  QLineEdit* emailField() const { return m_email; }
  QLineEdit* passwordField() const { return m_password; }
  QLineEdit* confirmationField() const { return m_confirmation; }
  QLineEdit* referralField() const { return m_referral; }
  // Returned as ProgressButton, since a conversion to QPushButton would need the complete class,
  // which is only declared above.
  ProgressButton* submitButton() const { return m_submit; }
  QPushButton* loginSegment() const { return m_loginSegment; }
  QPushButton* signUpSegment() const { return m_signUpSegment; }
  QPushButton* qrToggle() const { return m_qrToggle; }
  QToolButton* visibilityButton() const { return m_visibility; }
  QPushButton* forgotButton() const { return m_forgot; }
  QPushButton* privacyButton() const { return m_privacy; }
  QPushButton* standaloneButton() const { return m_standalone; }
  ui::ErrorBanner* banner() const { return m_banner; }
  QList<ui::QrWidget*> installCodes() const;
  bool referralShown() const;

 private:
  QWidget* buildModeSwitch();
  QWidget* buildOnboarding(QWidget* parent);
  void applyMode();
  void applyBusy();
  void setError(const QString& text);
  void setPasswordVisible(bool visible);
  void setInstallQrShown(bool shown);
  ui::ScreenTask<> lookUpPendingReferral();
  void openPasswordReset();
  std::optional<QString> validate() const;

  AppContext& m_context;
  // Held by reference, like the context, so both must outlive the page.
  const AccountEnvironment& m_environment;
  QString m_serviceAddress;
  // The starting values stand for login mode, not busy, password hidden and install codes closed.
  bool m_signUp = false;
  bool m_busy = false;
  bool m_passwordVisible = false;
  bool m_installQrShown = false;
  QString m_error;
  int m_referralRequest = 0;

  QPushButton* m_loginSegment = nullptr;
  QPushButton* m_signUpSegment = nullptr;
  QLabel* m_steps = nullptr;
  QPushButton* m_qrToggle = nullptr;
  QWidget* m_qrPanel = nullptr;
  // Holds pointers, so a copy of the list still refers to the same widgets.
  QList<ui::QrWidget*> m_codes;
  QLabel* m_loginLine = nullptr;
  ui::ErrorBanner* m_banner = nullptr;
  QLineEdit* m_email = nullptr;
  QLineEdit* m_password = nullptr;
  QLabel* m_passwordHelper = nullptr;
  QToolButton* m_visibility = nullptr;
  QLabel* m_confirmationLabel = nullptr;
  QLineEdit* m_confirmation = nullptr;
  QWidget* m_referralBox = nullptr;
  QLineEdit* m_referral = nullptr;
  QVBoxLayout* m_noticeSlot = nullptr;
  ui::HangulInputNotice* m_notice = nullptr;
  ProgressButton* m_submit = nullptr;
  QPushButton* m_forgot = nullptr;
  QPushButton* m_privacy = nullptr;
  QPushButton* m_standalone = nullptr;
};

}  // namespace qela::app
