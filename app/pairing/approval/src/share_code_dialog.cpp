/*
 * Asks the user for a share code on a modal card and gives the typed text back to the awaiting
 * coroutine. ask() shows the card through the navigator and suspends; both buttons and the Enter
 * key end that wait by closing the dialog, with the code or with an empty QVariant for a cancel. A
 * code below the minimum length leaves the card open with an error line, so the caller hears
 * nothing of failed tries.
 */
#include "qela/app/approval/share_code_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/approval/approval_session.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

// Plain text keeps Qt from reading a label as rich text, and wrapping lets long lines fit the
// card's 480 pixel limit.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ShareCodeDialog::ShareCodeDialog(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("shareCodeDialog"));
  setStyleSheet(QStringLiteral("#shareCodeDialog { background: #FFFFFF; border-radius: 18px; }"));
  setMinimumWidth(360);
  setMaximumWidth(480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  auto* title = plainLabel(QStringLiteral("공유 코드 입력"), this);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(title);

  column->addWidget(plainLabel(QStringLiteral("공유 코드"), this));
  m_field = new QLineEdit(this);
  m_field->setObjectName(QStringLiteral("shareCodeField"));
  m_field->setAccessibleName(QStringLiteral("공유 코드"));
  m_field->setEchoMode(QLineEdit::Password);
  m_field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  column->addWidget(m_field);
  auto* support =
      plainLabel(QStringLiteral("8자 이상 · 승인 후 코드가 틀려도 1회 사용됩니다."), this);
  support->setStyleSheet(QStringLiteral("color: %1;").arg(ui::secondaryTextColor().name()));
  column->addWidget(support);
  m_error = plainLabel(QString(), this);
  m_error->setObjectName(QStringLiteral("shareCodeError"));
  m_error->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
  m_error->hide();
  column->addWidget(m_error);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  QPushButton* cancel = ui::cardButton(QStringLiteral("취소"), false, buttons);
  QPushButton* submit = ui::cardButton(QStringLiteral("승인으로 계속"), true, buttons);
  submit->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(submit);
  column->addWidget(buttons);

  // The empty QVariant is what ask() turns into nullopt.
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, {});
  });
  connect(submit, &QPushButton::clicked, this, [this] { submitShareCode(); });
  connect(m_field, &QLineEdit::returnPressed, this, [this] { submitShareCode(); });
  // The navigator focuses the card when it shows it; the field takes that focus.
  setFocusProxy(m_field);
}

// The hidden flag of the label is the error state. isHidden() reports an explicit hide(), so this
// also works while the card itself is not on screen.
QString ShareCodeDialog::errorText() const {
  return m_error->isHidden() ? QString() : m_error->text();
}

void ShareCodeDialog::submitShareCode() {
  const QString code = m_field->text();
  // The text is measured and returned as typed, spaces included. The messages spell out the 8
  // themselves, so they must change along with kMinShareCodeLength.
  if (code.size() < kMinShareCodeLength) {
    m_error->setText(QStringLiteral("공유 코드를 8자 이상 입력해 주세요."));
    m_error->show();
    return;
  }
  if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, code);
}

QCoro::Task<std::optional<QString>> ShareCodeDialog::ask(ui::Navigator& navigator) {
  auto* dialog = new ShareCodeDialog;
  const QVariant answer = co_await navigator.showDialog(dialog, /*dismissible=*/false);
  // Validity, not emptiness, marks a cancel: a QVariant holding a QString is valid even when the
  // string is empty.
  if (!answer.isValid()) co_return std::nullopt;
  co_return answer.toString();
}

}  // namespace qela::app
