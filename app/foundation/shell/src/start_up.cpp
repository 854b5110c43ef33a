#include "qela/app/shell/start_up.h"

#include <QLoggingCategory>
#include <QMainWindow>

#include "qela/app/services/await_guard.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/window_close_handler.h"

Q_LOGGING_CATEGORY(lcStartUp, "qela.app.shell.startup", QtWarningMsg)

namespace qela::app {

// Not a screen's work: it runs before any screen exists and hands back none, not a failure,
// when the window went away; the window is asked for through a guarded pointer after each wait.
QCoro::Task<AppRoot*> runStartUp(QMainWindow& window, AppContext& context,
                                 WindowCloseHandler& closeHandler) {
  const QPointer<QMainWindow> alive(&window);
  // Whatever keeps the stored session from coming back (a host that refuses logout, a store
  // that refuses the move of an older build's token), the app starts signed out and still shows
  // its first screen, where the user can sign in again or close the window.
  try {
    co_await context.api.restoreSession();
  } catch (const ObjectGone&) {
    co_return nullptr;
  } catch (const ApiError& e) {
    qCWarning(lcStartUp) << "the stored session could not be restored:" << e.code();
  } catch (const std::exception& e) {
    qCWarning(lcStartUp) << "the stored session could not be restored:" << e.what();
  } catch (...) {
    qCWarning(lcStartUp) << "the stored session could not be restored";
  }
  if (!alive) co_return nullptr;
  context.modeStore.loadAppMode(context.api.accessToken().has_value());
  ProtectionKeys& keys = context.protectionKeys;
  context.api.setOnSessionReset([&keys] { keys.forgetKey(); });
  closeHandler.intercept();
  try {
    co_await context.openedFiles.scanOpenFolders();
  } catch (...) {
    qCWarning(lcStartUp) << "the folder of opened copies could not be scanned";
  }
  if (!alive) co_return nullptr;
  auto* root = new AppRoot(context);
  window.setCentralWidget(root);
  // The window keeps the size every screen needs, also before its layout first runs.
  window.setMinimumSize(AppRoot::kMinimumSize);
  co_return root;
}

}  // namespace qela::app
