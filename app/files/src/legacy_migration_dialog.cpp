#include "qela/app/files/legacy_migration_dialog.h"

#include <QString>

#include "qela/app/ui/dialogs.h"

namespace qela::app {

QCoro::Task<bool> askLegacyMigration(ui::Navigator& navigator) {
  // Named locals: temporaries inside a co_await expression are not safe with GCC 12.
  const QString title = QStringLiteral("구형 보호파일 이전");
  const QString text = QStringLiteral(
      "휴대폰 승인 후 서버 기록과 파일 내용을 확인하고 최신 보호 형식으로 이전합니다. 파일 "
      "형식을 바꾸는 경우 기존 암호화 파일의 복구본을 같은 폴더에 남깁니다. 이전 뒤에는 이 보호 "
      "암호가 있어야 파일을 열 수 있습니다. 서버에 기록된 현재 내용과 같은 구형 복사본만 새 "
      "앱에서 승인 후 이전할 수 있습니다.");
  const QString confirm = QStringLiteral("이전하고 열기");
  const bool accepted = co_await ui::showConfirmDialog(navigator, title, text, confirm);
  co_return accepted;
}

}  // namespace qela::app
