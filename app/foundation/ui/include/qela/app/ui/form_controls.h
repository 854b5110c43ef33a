#pragma once
// The form controls that every screen and dialog shares, in the app's one look: one-line text
// fields, drop-downs, segmented choices and the slim scroll bars of scrolling areas, and the
// style sheet of the whole app that the root view (and each preview window) carries. Their look
// never hangs on an object name, so callers name them as their tests need.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QAbstractScrollArea;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;

namespace qela::app::ui {

// The light theme of the whole app, also on a dark desktop: text colour, the background of
// pages and scrolling areas, the flat and filled buttons, tab bars, tooltips and menus.
QString appStyleSheet();

enum class FieldEcho { plain, secret };

// A one-line field with the app's border, corner and padding; a secret field shows "•" for each
// character and keeps input methods from predicting, correcting or remembering what is typed.
QLineEdit* textField(const QString& accessibleName, QWidget* parent,
                     FieldEcho echo = FieldEcho::plain);
void styleTextField(QLineEdit* field);

// A field of several lines in the one-line fields' look, scrolling with the slim bars.
void styleTextArea(QPlainTextEdit* area);

// A drop-down of choices in the fields' look.
QComboBox* choiceBox(const QString& accessibleName, QWidget* parent);

// A check box with its label, the box rounded and, while checked, filled in the brand's yellow
// with a dark tick.
QCheckBox* checkBox(const QString& label, QWidget* parent);

// An on/off switch with its label: a rounded track, yellow while on, whose white knob stands at
// the end it is switched to. For its callers it is a check box.
QCheckBox* switchBox(const QString& label, QWidget* parent);

// A slider on a slim rounded groove, yellow up to its round handle.
void styleSlider(QSlider* slider);

// Slim, rounded scroll bars that do not crowd the content, for any scrolling area.
void styleScrollBars(QAbstractScrollArea* area);

// Two or more segments side by side of which exactly one is chosen, drawn filled in the brand's
// light tone. A click chooses its segment and reports it; setCurrent does not report.
class SegmentedChoice final : public QWidget {
 public:
  SegmentedChoice(const QStringList& labels, std::function<void(int)> onChosen,
                  QWidget* parent = nullptr);

  QPushButton* segment(int index) const { return m_segments.value(index); }
  int current() const { return m_current; }
  void setCurrent(int index);

 private:
  QList<QPushButton*> m_segments;
  std::function<void(int)> m_onChosen;
  int m_current = 0;
};

}  // namespace qela::app::ui
