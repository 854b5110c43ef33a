#include <QLoggingCategory>
#include <QMainWindow>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/start_up.h"
#include "qela/app/shell/window_close_handler.h"

Q_LOGGING_CATEGORY(lcStartUp, "qela.app.shell.startup", QtWarningMsg)

namespace qela::app {

QCoro::Task<AppRoot*> runStartUp(QMainWindow& window, AppContext& context,
                                 WindowCloseHandler& closeHandler) {
  const QPointer<QMainWindow> alive(&window);
  try {
    co_await context.api.restoreSession();
  } catch (const ApiError& e) {
    // The host of this system never refuses logout; a start without a session is the safe way on.
    qCWarning(lcStartUp) << "the stored session could not be restored:" << e.code();
  }
  if (!alive) co_return nullptr;
  context.modeStore.loadAppMode(context.api.accessToken().has_value());
  ProtectionKeys& keys = context.protectionKeys;
  context.api.setOnSessionReset([&keys] { keys.forgetKey(); });
  closeHandler.intercept();
  try {
    co_await context.openedFiles.scanOpenFolders();
  } catch (const std::exception&) {
    qCWarning(lcStartUp) << "the folder of opened copies could not be scanned";
  }
  if (!alive) co_return nullptr;
  auto* root = new AppRoot(context);
  window.setCentralWidget(root);
  co_return root;
}

}  // namespace qela::app
