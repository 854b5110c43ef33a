#pragma once
// The start-screen router of server mode: from the signed-in state it picks the one screen the
// user sees (loading, login, account error, e-mail verification, the enhanced-security link
// screen, the main shell or device registration), re-checks device and session every few
// seconds and on resume, and follows every session change.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/ui/screen_task.h"

class QVBoxLayout;

namespace qela::app {

struct AppContext;

namespace ui {
class ErrorBanner;
}

enum class RouterScreen {
  loading,
  login,
  accountError,
  emailVerification,
  secureLink,
  mainShell,
  deviceRegistration,
};

class HomeRouter final : public QWidget {
  Q_OBJECT

 public:
  explicit HomeRouter(AppContext& context, QWidget* parent = nullptr);
  ~HomeRouter() override;

  RouterScreen screen() const { return m_screen; }
  QWidget* screenWidget() const { return m_content; }
  const std::optional<QString>& accountError() const { return m_accountError; }
  const std::optional<QString>& deviceError() const { return m_deviceError; }
  bool isLeaving() const { return m_leaving; }

  // Runs on every session change: a session that ended closes every pushed page and the
  // opened copies before the next screen appears.
  ui::ScreenTask<> recheckSession();
  // The periodic check of the device and the session.
  ui::ScreenTask<> checkDeviceAndSession();
  ui::ScreenTask<> loadAccount();

 Q_SIGNALS:
  // A new screen was put in place (the app lock keeps its cover until the sign-in is shown).
  void screenShown(qela::app::RouterScreen screen);

 private:
  RouterScreen chooseScreen() const;
  void rebuild();
  QWidget* buildScreen(RouterScreen screen);
  QWidget* buildAccountErrorView();
  ui::ScreenTask<> signInWithAnotherAccount();
  void onLifecycle(LifecycleState state);

  AppContext& m_context;
  QVBoxLayout* m_layout;
  QWidget* m_content = nullptr;
  ui::ErrorBanner* m_deviceBanner = nullptr;
  RouterScreen m_screen = RouterScreen::loading;
  std::optional<QString> m_shownAccountError;
  bool m_built = false;

  bool m_loading = true;
  bool m_leaving = false;
  std::optional<QString> m_accountError;
  std::optional<QString> m_deviceError;
  QTimer m_checkTimer;
  bool m_checking = false;
  bool m_foreground = true;
};

// Finds the router that shows `screen` (above it, or under the first route of its navigator
// for pushed pages) and re-checks the session there.
void recheckHomeRouter(QWidget* screen);

}  // namespace qela::app
