#include "qela/app/shell/sign_out.h"

#include <QLoggingCategory>
#include <QPointer>
#include <chrono>
#include <optional>

#include "qela/app/services/api_error.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"

Q_LOGGING_CATEGORY(lcSignOut, "qela.app.shell.signout", QtWarningMsg)

namespace qela::app {
namespace {

constexpr std::chrono::seconds kFailureNoticeDuration{4};

// The text for copies that could not be closed, as the update's own close of opened copies
// words it.
QString closeFailedText() {
  return QStringLiteral("파일을 닫지 못했어요. 저장 상태를 확인하고 다시 시도해 주세요.");
}

}  // namespace

// Not the screen's own work: the sign-out goes on when the screen goes meanwhile (the session
// it ends takes the screen down); it touches only the navigator, through a guarded pointer.
QCoro::Task<bool> confirmAndSignOut(AppContext& context, QWidget* screen, SignOutTexts texts) {
  ui::Navigator* navigator = ui::Navigator::of(screen);
  if (navigator == nullptr) co_return false;
  const QPointer<ui::Navigator> nav(navigator);
  const bool yes =
      co_await ui::showConfirmDialog(*navigator, texts.title, texts.text, texts.confirmLabel);
  if (!yes) co_return false;
  std::optional<QString> closeFailure;
  try {
    co_await context.openedFiles.closeAllOpenedFiles();
  } catch (const ApiError& e) {
    closeFailure = e.message();
  } catch (const std::exception&) {
    closeFailure = closeFailedText();
  }
  if (closeFailure) {
    // Told at once: the sign-out still waits for the service's answer to the logout.
    qCWarning(lcSignOut) << "closing the opened copies failed; signing out anyway";
    if (nav) nav->showSnackBar(*closeFailure, kFailureNoticeDuration);
  }
  try {
    co_await context.api.signOut();
  } catch (const ApiError& e) {
    qCWarning(lcSignOut) << "sign-out failed:" << e.code();
  }
  co_return true;
}

}  // namespace qela::app
