/*
 * Provides a dialog card with a title, an optional text and a row of answer buttons, and two
 * coroutines that show such a card and wait for it. Each button carries a value; a click looks up
 * the navigator and closes the dialog with that value, which the waiting coroutine receives.
 */
#include "qela/app/ui/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"

namespace qela::app::ui {

DialogCard::DialogCard(const QString& title, const QString& text, QWidget* parent)
    : QFrame(parent), m_title(title), m_text(text) {
  // The navigator draws the card itself; the name only tells the card apart, so callers may
  // rename it.
  setObjectName(QStringLiteral("qelaDialogCard"));
  setMaximumWidth(480);
  setMinimumWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(14);
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setWordWrap(true);
  titleLabel->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(titleLabel);
  if (!text.isEmpty()) {
    auto* textLabel = new QLabel(text, this);
    textLabel->setTextFormat(Qt::PlainText);
    textLabel->setWordWrap(true);
    column->addWidget(textLabel);
  }
  // The buttons get a widget of their own so that addButton() can reach their row later through
  // its layout. The stretch pushes them to the right, in the order they are added.
  m_buttons = new QWidget(this);
  auto* row = new QHBoxLayout(m_buttons);
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  column->addWidget(m_buttons);
}

QPushButton* DialogCard::addTextButton(const QString& label, QVariant value) {
  return addButton(label, std::move(value), false);
}

QPushButton* DialogCard::addFilledButton(const QString& label, QVariant value) {
  return addButton(label, std::move(value), true);
}

QPushButton* DialogCard::addButton(const QString& label, QVariant value, bool filled) {
  QPushButton* button = cardButton(label, filled, m_buttons);
  if (filled) button->setDefault(true);
  m_buttons->layout()->addWidget(button);
  // The handler keeps its own copy of the value for the time of the click. The navigator is looked
  // up only then, because the card is built before it is shown; if none is found, the click does
  // nothing.
  connect(button, &QPushButton::clicked, this, [this, value = std::move(value)] {
    if (Navigator* nav = Navigator::of(this)) nav->closeDialog(this, value);
  });
  return button;
}

QCoro::Task<bool> showConfirmDialog(Navigator& navigator, const QString& title, const QString& text,
                                    const QString& confirmLabel) {
  auto* card = new DialogCard(title, text);
  card->addTextButton(QStringLiteral("취소"), false);
  card->addFilledButton(confirmLabel, true);
  const QVariant answer = co_await navigator.showDialog(card);
  // An invalid answer, one that carries no button's value, counts as a no.
  co_return answer.isValid() && answer.toBool();
}

QCoro::Task<> showInfoDialog(Navigator& navigator, const QString& title, const QString& text) {
  auto* card = new DialogCard(title, text);
  card->addFilledButton(QStringLiteral("확인"), {});
  co_await navigator.showDialog(card);
}

}  // namespace qela::app::ui
