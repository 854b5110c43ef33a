/*
 * Builds the card on which the user compares a phone's confirmation code with the one passed in,
 * and turns the answer into a bool. makeCard() fills a DialogCard with widgets between its opening
 * text and its buttons; show() hands that card to the navigator and suspends until an answer comes
 * back.
 */
#include "qela/app/evidence/device_code_dialog.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QVBoxLayout>

#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

QLabel* paragraph(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps Qt from guessing at rich text, so markup characters show as they are.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ui::DialogCard* DeviceCodeDialog::makeCard(const QString& phoneName,
                                           const QString& confirmationCode) {
  auto* card = new ui::DialogCard(
      QStringLiteral("휴대폰 기기 확인 코드 비교"),
      phoneName + QStringLiteral(" 화면의 기기 확인 코드가 아래와 같은지 확인해 주세요. 코드는 "
                                 "승인 전후에 모두 표시됩니다."));
  // The card's layout has to be a QVBoxLayout: the cast gives null for any other kind, and the
  // insertions below go through this pointer.
  auto* column = qobject_cast<QVBoxLayout*>(card->layout());
  // Title and first paragraph come first, the button row last; ours go between them.
  int at = column->count() - 1;

  auto* code = new QLabel(confirmationCode, card);
  code->setObjectName(QStringLiteral("deviceConfirmationCode"));
  code->setTextFormat(Qt::PlainText);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(22);
  mono.setBold(true);
  code->setFont(mono);
  code->setAlignment(Qt::AlignCenter);
  // Each insertion advances the index, so the widgets keep this order above the buttons. If the
  // new card holds three items, the code goes to index 2 and the paragraphs to 3 and 4.
  column->insertWidget(at++, code);

  column->insertWidget(at++, paragraph(QStringLiteral("한 번 확인하면 이 PC가 기억합니다. 다음부터 "
                                                      "키가 바뀌면 열지 않고 알려드립니다."),
                                       card));
  column->insertWidget(
      at++, paragraph(QStringLiteral("이번 요청은 취소했습니다. 시간 제한 없이 확인해 주세요. 확인 "
                                     "후 새 QR을 휴대폰에서 한 번 더 승인해 주세요."),
                      card));
  card->addTextButton(QStringLiteral("다릅니다"), false);
  card->addFilledButton(QStringLiteral("같습니다"), true);
  return card;
}

QCoro::Task<bool> DeviceCodeDialog::show(ui::Navigator& navigator, QString phoneName,
                                         QString confirmationCode) {
  ui::DialogCard* card = makeCard(phoneName, confirmationCode);
  const QVariant answer = co_await navigator.showDialog(card, /*dismissible=*/false);
  // A result without a value counts as "not the same", so a dialog that ends unanswered cannot
  // lead to pinning.
  co_return answer.isValid() && answer.toBool();
}

}  // namespace qela::app
