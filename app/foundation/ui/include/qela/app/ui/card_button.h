#pragma once

#include <QString>

class QAbstractButton;
class QPushButton;
class QWidget;

namespace qela::app::ui {

// The two buttons of a card or dialog: filled (the yellow main action) or flat text. Object
// names "filledButton" and "textButton" let tests find them; the look is the button's own, so a
// caller may rename it.
QPushButton* cardButton(const QString& label, bool filled, QWidget* parent);

// The flat text button's look for any button, a tool button beside a field included.
void styleAsTextButton(QAbstractButton* button);

// The secondary action beside a filled one: outlined in the brand's dark yellow. Object name
// "outlinedButton"; the style does not depend on it, so a caller may rename the button.
QPushButton* outlinedButton(const QString& label, QWidget* parent);

// A list row's main action: a light yellow ground, between the filled and the text button.
// Object name "tonalButton"; as with the outlined one, a caller may rename it.
QPushButton* tonalButton(const QString& label, QWidget* parent);

}  // namespace qela::app::ui
