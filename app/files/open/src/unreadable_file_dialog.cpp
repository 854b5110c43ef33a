#include "qela/app/open/unreadable_file_dialog.h"

#include <QVariant>

#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {

QCoro::Task<bool> askAfterUnreadableFile(ui::Navigator& navigator, QString text) {
  auto* card = new ui::DialogCard(QStringLiteral("파일을 확인해 주세요"), text);
  card->addTextButton(QStringLiteral("닫기"), false);
  card->addFilledButton(QStringLiteral("다른 파일 선택"), true);
  const QVariant answer = co_await navigator.showDialog(card);
  co_return answer.isValid() && answer.toBool();
}

}  // namespace qela::app
