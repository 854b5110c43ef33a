#pragma once
// For tests of a screen's look: the form controls in it that only the platform's style draws.
// Every shared control (form_controls.h, card_button.h) carries its look as a style sheet of its
// own, so it looks the same in any window; a field, button, drop-down or scroll bar without one
// is drawn as a bare Fusion control beside the app's styled ones.

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <QWidget>
#include <string>
#include <vector>

namespace qela::app::ui::testing {

// Names a control for a failure message: its class, text and object name.
inline QString describeControl(const QWidget* control) {
  QString text;
  if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
    text = button->text();
  } else if (!control->accessibleName().isEmpty()) {
    text = control->accessibleName();
  } else if (const auto* field = qobject_cast<const QLineEdit*>(control)) {
    text = field->placeholderText();
  }
  return QString::fromLatin1(control->metaObject()->className()) + QStringLiteral(" \"") + text +
         QStringLiteral("\" ") + control->objectName();
}

// The controls under `screen`, but for those in `except`, that carry no style sheet of their
// own, named for a test's message. The parts of a field or drop-down (a clear button, the list
// that drops down) go with it.
inline std::vector<std::string> plainControls(const QWidget& screen,
                                              const QList<const QWidget*>& except = {}) {
  std::vector<std::string> found;
  for (const QWidget* widget : screen.findChildren<QWidget*>()) {
    if (except.contains(widget)) continue;
    bool part = false;
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != &screen;
         up = up->parentWidget()) {
      if (qobject_cast<const QLineEdit*>(up) || qobject_cast<const QComboBox*>(up)) part = true;
    }
    if (part) continue;
    const bool control =
        qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
        qobject_cast<const QTextEdit*>(widget) || qobject_cast<const QComboBox*>(widget) ||
        qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QScrollBar*>(widget);
    if (control && widget->styleSheet().isEmpty()) {
      found.push_back(describeControl(widget).toStdString());
    }
  }
  return found;
}

}  // namespace qela::app::ui::testing
