/*
 * Builds the rename and revocation cards by hand, shows them through the navigator and turns the
 * QVariant each one closes with into a typed result. An invalid QVariant stands for no answer,
 * which becomes nullopt for a rename and false for a revocation. The approval or rejection dialog
 * needs no card of its own: its text is composed here and handed to the shared confirm dialog.
 */
#include "qela/app/devices/device_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "qela/app/devices/device_service.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

const QString kErrorColour = QStringLiteral("#C62828");

// Plain text format matters because device names pass through here: a name such as "<b>PC</b>" is
// shown literally instead of being rendered as markup.
QLabel* bodyLabel(const QString& text, const char* name, const QString& style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(style);
  return label;
}

}  // namespace

QCoro::Task<std::optional<QString>> showRenameDeviceDialog(ui::Navigator& navigator,
                                                           QString currentName) {
  auto* card = new ui::DialogCard(QStringLiteral("기기 이름 변경"), QString());
  // The cast is unchecked, so the card's layout must be a QVBoxLayout. Inserting from index 1
  // keeps the layout's first item on top.
  auto* column = static_cast<QVBoxLayout*>(card->layout());
  column->insertWidget(1, bodyLabel(QStringLiteral("이름"), "nameLabel",
                                    QStringLiteral("font-size: 12px; color: #5A6270;"), card));
  auto* field = new QLineEdit(currentName, card);
  field->setObjectName(QStringLiteral("nameField"));
  field->setPlaceholderText(QStringLiteral("예: 사무실 PC, 내 휴대폰"));
  // QLineEdit cuts text that is already too long, so a current name of 70 characters opens with
  // its first 64.
  field->setMaxLength(kDeviceNameMaxLength);
  column->insertWidget(2, field);
  card->addTextButton(QStringLiteral("취소"), QVariant());
  // The value given here is not the answer. The button's own connection to the card is cut next,
  // and that must precede the connects below: they also have the card as receiver and would be cut
  // with it.
  QPushButton* save = card->addFilledButton(QStringLiteral("저장"), QVariant());
  // The saving paths close with the field's text as it stands when pressed.
  save->disconnect(card);
  // Reads the field at the moment of closing, not when the dialog was built. The card is the
  // connection's context, so the handler goes away with it.
  auto closeWithText = [card, field] {
    if (ui::Navigator* nav = ui::Navigator::of(card)) nav->closeDialog(card, field->text());
  };
  QObject::connect(save, &QPushButton::clicked, card, closeWithText);
  QObject::connect(field, &QLineEdit::returnPressed, card, closeWithText);
  // Focus can only go to the field once the navigator has shown the card.
  QTimer::singleShot(0, field, [field] { field->setFocus(); });
  const QVariant answer = co_await navigator.showDialog(card);
  // An emptied field still closes with a valid string, so the caller gets "" and not nullopt;
  // rejecting an empty name is left to the caller.
  if (!answer.isValid()) co_return std::nullopt;
  co_return answer.toString();
}

// The record is taken by value so that the coroutine keeps its own copy while it is suspended; the
// navigator is a reference and must outlive the dialog.
QCoro::Task<bool> showRevokeDeviceDialog(ui::Navigator& navigator, DeviceRecord device,
                                         bool thisDevice) {
  auto* card = new ui::DialogCard(QStringLiteral("이 기기를 해지할까요?"), QString());
  auto* column = static_cast<QVBoxLayout*>(card->layout());
  // Counts the insert position, so the optional warning lands right after the consequence, at
  // index 3.
  int at = 1;
  column->insertWidget(
      at++, bodyLabel(device.name, "deviceName", QStringLiteral("font-weight: 600;"), card));
  column->insertWidget(
      at++, bodyLabel(device.isPhone()
                          ? QStringLiteral("해지하면 이 휴대폰에서 파일을 열거나 요청을 승인할 수 "
                                           "없습니다.")
                          : QStringLiteral("해지하면 이 PC에서 보호파일을 열 수 없습니다."),
                      "consequence", QString(), card));
  if (thisDevice) {
    column->insertWidget(
        at++,
        bodyLabel(QStringLiteral("지금 쓰고 계신 기기입니다. 해지하면 다시 로그인해야 "
                                 "합니다."),
                  "thisDeviceWarning", QStringLiteral("color: ") + kErrorColour + u';', card));
  }
  card->addTextButton(QStringLiteral("취소"), false);
  QPushButton* revoke = card->addFilledButton(QStringLiteral("해지"), true);
  revoke->setStyleSheet(QStringLiteral("QPushButton { background: ") + kErrorColour +
                        QStringLiteral("; color: white; border: none; border-radius: 10px; "
                                       "padding: 8px 18px; font-weight: bold; }"));
  const QVariant answer = co_await navigator.showDialog(card);
  // Both tests are needed: cancelling gives a valid false, and a close without an answer gives an
  // invalid value.
  co_return answer.isValid() && answer.toBool();
}

// Rejection is decided first, so its advice is the same for phones and PCs; only an approval
// depends on the platform.
QString deviceDecisionDialogText(const DeviceRecord& device, bool approve) {
  QString consequence;
  if (!approve) {
    consequence = QStringLiteral(
        "내가 로그인한 기기가 아니라면 거절하고 로그인 화면에서 비밀번호를 다시 설정하세요.");
  } else if (device.isPhone()) {
    consequence =
        QStringLiteral("이 휴대폰에서 보호파일을 열고 다른 기기의 요청을 승인할 수 있습니다.");
  } else {
    consequence = QStringLiteral("이 PC에서 보호파일을 열 수 있게 됩니다.");
  }
  // The empty middle entry makes a blank line: the name "A" gives "A", an empty line, then the
  // consequence.
  return QStringList{device.name, QString(), consequence}.join(QLatin1Char('\n'));
}

QCoro::Task<bool> showDeviceDecisionDialog(ui::Navigator& navigator, DeviceRecord device,
                                           bool approve) {
  const QString title = approve ? QStringLiteral("이 기기 등록을 승인할까요?")
                                : QStringLiteral("이 기기 등록을 거절할까요?");
  const QString text = deviceDecisionDialogText(device, approve);
  const QString confirm = approve ? QStringLiteral("승인") : QStringLiteral("거절");
  co_return co_await ui::showConfirmDialog(navigator, title, text, confirm);
}

}  // namespace qela::app
