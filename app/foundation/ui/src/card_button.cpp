/*
 * Builds the app's push buttons in four looks: filled, plain text, outlined and tonal. Each
 * builder makes a QPushButton under the given parent, names it after its look and sets the style
 * sheet on the button itself. The text look sits in a function of its own that also takes tool
 * buttons, and the filled/text builder calls it for its unfilled case.
 */
#include "qela/app/ui/card_button.h"

#include <QAbstractButton>
#include <QPushButton>

namespace qela::app::ui {

QPushButton* cardButton(const QString& label, bool filled, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(filled ? QStringLiteral("filledButton") : QStringLiteral("textButton"));
  // A flat button gets no raised panel from Qt, which suits the text look; the filled one paints
  // its own background.
  button->setFlat(!filled);
  // The look is the button's own, so it is the same in every window and under any name.
  if (filled) {
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: #F5B700; color: #1F1A10; border: none; "
                       "border-radius: 10px; padding: 8px 18px; font-weight: bold; }"
                       "QPushButton:hover { background: #E8AD00; }"
                       "QPushButton:disabled { background: #E6E4DE; color: #9A9CA3; }"));
  } else {
    styleAsTextButton(button);
  }
  return button;
}

// Replaces the whole style sheet, so rules set on the button earlier are lost and extra ones must
// be added afterwards. The selectors match QPushButton and QToolButton; a button of another class
// would keep its own look.
void styleAsTextButton(QAbstractButton* button) {
  button->setStyleSheet(
      QStringLiteral("QPushButton, QToolButton { color: #6B4D00; background: transparent; "
                     "border: none; border-radius: 10px; padding: 6px 12px; }"
                     "QPushButton:hover, QToolButton:hover { background: #FBF3DA; }"
                     "QPushButton:disabled, QToolButton:disabled { color: #9A9CA3; }"
                     // A menu button's glyph says it opens a menu; no arrow beside it.
                     "QToolButton::menu-indicator { image: none; width: 0px; }"));
}

QPushButton* outlinedButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QStringLiteral("outlinedButton"));
  button->setStyleSheet(
      QStringLiteral("QPushButton { border: 1px solid #B38000; border-radius: 10px; "
                     "padding: 8px 18px; color: #6B4D00; background: transparent; }"
                     "QPushButton:disabled { border-color: #D9D7D0; color: #9A9CA3; }"));
  return button;
}

QPushButton* tonalButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QStringLiteral("tonalButton"));
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: #FBEFC7; color: #4A3700; border: none; "
                     "border-radius: 10px; padding: 8px 18px; font-weight: 600; }"
                     "QPushButton:hover { background: #F8E6AE; }"
                     "QPushButton:disabled { background: #EFEDE8; color: #9A9CA3; }"));
  return button;
}

}  // namespace qela::app::ui
