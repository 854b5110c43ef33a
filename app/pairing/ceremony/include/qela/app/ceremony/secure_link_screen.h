#pragma once
// SecureLinkScreen: the home screen of a device-key session. From it the user restores the
// host's binding through a witness checkpoint and renews the device-key login, checks a pairing
// or lock operation the host keeps frozen, opens the device-key file page once authenticated,
// and signs out. Nothing starts by itself: every step starts from one of its buttons, and one
// runs at a time.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "qela/app/ui/screen_task.h"

class QLabel;
class QPushButton;

namespace qela::app {

namespace ui {
class ErrorBanner;
}

struct AppContext;
class WitnessClient;

class SecureLinkScreen final : public QWidget {
  Q_OBJECT
 public:
  // The device-key file page is pushed from AppContext::pages.scrFilePage.
  SecureLinkScreen(AppContext& context, WitnessClient& witness, QWidget* parent = nullptr);
  ~SecureLinkScreen() override;

  ui::ScreenTask<> authenticateWithDeviceKey();
  ui::ScreenTask<> resumePreservedOperation();
  ui::ScreenTask<> signOutFromLinkScreen();
  void openFilePage();

  bool busy() const { return m_busy; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  const std::optional<QString>& infoText() const { return m_infoText; }
  const ui::ErrorBanner& errorBanner() const { return *m_banner; }

 private:
  void refresh();
  // One action at a time: busy and without an error (and, with clearInfo, without a note)
  // meanwhile, then its failure shown, or `succeeded` run when it ended well. False when the
  // screen was busy; the action must not reach the screen itself.
  using Action = std::function<QCoro::Task<>()>;
  ui::ScreenTask<bool> runAction(bool clearInfo, Action action, std::function<void()> succeeded);

  AppContext& m_context;
  WitnessClient& m_witness;
  bool m_busy = false;
  std::optional<QString> m_errorText;
  std::optional<QString> m_infoText;

  QLabel* m_email;
  QLabel* m_status;
  ui::ErrorBanner* m_banner;
  QLabel* m_info;
  QPushButton* m_authenticate;
  QPushButton* m_resume;
  QPushButton* m_files;
  QPushButton* m_signOut;
};

}  // namespace qela::app
