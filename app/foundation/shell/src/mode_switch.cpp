#include "qela/app/shell/mode_switch.h"

#include <QLoggingCategory>

#include "qela/app/shell/app_context.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

Q_LOGGING_CATEGORY(lcModeSwitch, "qela.app.shell.mode", QtWarningMsg)

namespace qela::app {

QString modeSwitchTitle(AppMode target) {
  return appModeLabel(target) + QStringLiteral("으로 바꿀까요?");
}

QString modeSwitchBody(AppMode target) {
  switch (target) {
    case AppMode::standalone:
      return QStringLiteral(
          "열려 있는 보호파일을 닫고 임시 사본을 지운 뒤 단독형으로 바꿉니다. 서버형 계정과 파일은 "
          "그대로 남고, 서버형으로 돌아오면 다시 쓸 수 있습니다.\n\n단독형에서는 단독형 "
          "파일(.qelao)만 엽니다. 서버형 파일을 옮기려면 서버형에서 파일을 연 뒤 단독형에서 다시 "
          "보호하세요.");
    case AppMode::server:
      return QStringLiteral(
          "서버형으로 바꿉니다. 단독형 파일(.qelao)은 그대로 남고, 단독형으로 돌아오면 다시 열 수 "
          "있습니다.\n\n서버형에서는 로그인과 휴대폰 승인이 필요합니다. 전환 후 PC 잠금 해제를 "
          "요청할 수 있습니다. 단독형 파일을 옮기려면 단독형에서 복원한 뒤 서버형에서 다시 "
          "보호하세요.");
  }
  return {};
}

// Not the screen's own work: the screen is one of the pages the switch closes, and the switch
// goes on without it; only the answer to the question is taken while it is still shown.
QCoro::Task<> switchAppMode(AppContext& context, QWidget* screen, AppMode target) {
  ui::Navigator* navigator = ui::Navigator::of(screen);
  if (navigator == nullptr) co_return;
  const ui::StillShown shown(screen);
  const QPointer<ui::Navigator> nav(navigator);
  const bool yes =
      co_await ui::showConfirmDialog(*navigator, modeSwitchTitle(target), modeSwitchBody(target),
                                     appModeLabel(target) + QStringLiteral("으로 바꾸기"));
  if (!yes || !shown() || !nav) co_return;
  nav->popToFirst();
  co_await context.openedFiles.closeAllOpenedFiles();
  context.protectionKeys.forgetKey();
  if (auto stored = context.modeStore.setAppMode(target); !stored.ok()) {
    qCWarning(lcModeSwitch) << "the chosen mode could not be stored";
  }
}

}  // namespace qela::app
