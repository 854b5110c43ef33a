/*
 * Gives Qt form widgets one look through fixed style sheets and paints by hand what those sheets
 * leave undrawn. Some functions put a sheet on a widget the caller already has. Others build the
 * widget, and for drop-downs, check boxes and switches they pair a sheet with a subclass whose
 * paintEvent lets Qt paint first and then draws on top. Sheet and subclass depend on the same
 * measurements, so a change to one may need a change to the other. The segmented row keeps its own
 * index and sets its buttons from it.
 */
#include "qela/app/ui/form_controls.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionButton>

namespace qela::app::ui {
namespace {

// The #filledButton rules match a button's objectName, so a button opts in by that name.
// QScrollArea > QWidget > QWidget reaches through the viewport to the content widget.
const char* const kAppStyleSheet = R"(
QWidget { color: #1F2024; }
AppRootBackground, QScrollArea, QScrollArea > QWidget > QWidget, QStackedWidget { background: #F7F6F2; }
QPushButton#filledButton { background: #F5B700; color: #1F1A10; border-radius: 10px;
                           padding: 8px 18px; font-weight: bold; border: none; }
QPushButton#filledButton:disabled { background: #E6E4DE; color: #9A9CA3; }
QPushButton:flat { color: #6B4D00; border: none; padding: 6px 12px; }
QTabBar::tab { padding: 10px 16px; background: transparent; border: none; }
QTabBar::tab:selected { color: #6B4D00; border-bottom: 2px solid #F5B700; font-weight: bold; }
QToolTip { color: #FFFFFF; background: #2A2B30; border: none; padding: 4px 8px; }
)";

// The password character is a decimal Unicode code point, here the bullet U+2022, and shows only
// while the echo mode is Password.
const char* const kFieldStyle =
    "QLineEdit { lineedit-password-character: 8226; padding: 7px 10px; "
    "border: 1px solid #D9D6CE; border-radius: 8px; background: #FFFFFF; "
    "selection-background-color: #F5B700; selection-color: #1F1A10; }"
    "QLineEdit:focus { border-color: #B38000; }"
    "QLineEdit:disabled { background: #F1F0EC; color: #8A8C93; }"
    "QLineEdit[readOnly=\"true\"] { background: #F7F6F2; }";

const char* const kTextAreaStyle =
    "QPlainTextEdit { padding: 3px 4px; border: 1px solid #D9D6CE; border-radius: 8px; "
    "background: #FFFFFF; selection-background-color: #F5B700; selection-color: #1F1A10; }"
    "QPlainTextEdit:focus { border-color: #B38000; }"
    "QPlainTextEdit:disabled { background: #F1F0EC; color: #8A8C93; }";

// The 28px right padding keeps the text clear of the 26px drop-down area, where ChoiceBox paints
// its chevron.
const char* const kChoiceStyle =
    "QComboBox { padding: 7px 28px 7px 10px; border: 1px solid #D9D6CE; border-radius: 8px; "
    "background: #FFFFFF; }"
    "QComboBox:focus { border-color: #B38000; }"
    "QComboBox:disabled { background: #F1F0EC; color: #8A8C93; }"
    "QComboBox::drop-down { border: none; width: 26px; }"
    "QComboBox QAbstractItemView { background: #FFFFFF; border: 1px solid #D9D6CE; "
    "selection-background-color: #FFF0C2; selection-color: #1F2024; outline: none; }";

// Zero-sized add-line and sub-line parts remove the arrow buttons, and the 32px minimum keeps the
// handle big enough to grab when the content is long.
const char* const kScrollBarStyle =
    "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; }"
    "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0 2px 2px 2px; }"
    "QScrollBar::handle { background: #CFCCC4; border-radius: 4px; }"
    "QScrollBar::handle:vertical { min-height: 32px; }"
    "QScrollBar::handle:horizontal { min-width: 32px; }"
    "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: #A9A6A0; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }";

// Rules of equal weight are settled by order, so :disabled stands last: a box both checked and
// disabled turns grey, not yellow.
const char* const kCheckStyle =
    "QCheckBox { spacing: 8px; }"
    "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #B8B4AA; "
    "border-radius: 5px; background: #FFFFFF; }"
    "QCheckBox::indicator:hover { border-color: #B38000; }"
    "QCheckBox::indicator:checked { background: #F5B700; border-color: #D9A300; }"
    "QCheckBox::indicator:disabled { background: #F1F0EC; border-color: #D9D6CE; }";

const char* const kSwitchStyle =
    "QCheckBox { spacing: 10px; }"
    "QCheckBox::indicator { width: 36px; height: 20px; border: none; border-radius: 10px; "
    "background: #D9D6CE; }"
    "QCheckBox::indicator:checked { background: #F5B700; }"
    "QCheckBox::indicator:disabled { background: #ECEAE4; }";

// The handle's -7px margins let it stand out of the groove: 4 + 7 + 7 = 18px, twice the 9px
// radius, which makes it round.
const char* const kSliderStyle =
    "QSlider { min-height: 22px; }"
    "QSlider::groove:horizontal { height: 4px; background: #E6E4DE; border-radius: 2px; }"
    "QSlider::sub-page:horizontal { background: #F5B700; border-radius: 2px; }"
    "QSlider::handle:horizontal { background: #FFFFFF; border: 2px solid #F5B700; width: 14px; "
    "height: 14px; margin: -7px 0; border-radius: 9px; }"
    "QSlider::handle:horizontal:disabled { border-color: #D9D6CE; }";

// The corners of a segment follow its place in the row, so the row reads as one control.
QString segmentStyle(bool first, bool last) {
  const QString left = first ? QStringLiteral("10px") : QStringLiteral("0");
  const QString right = last ? QStringLiteral("10px") : QStringLiteral("0");
  // %1 must follow the border shorthand, which would otherwise put the left edge back. Dropping
  // that edge on later segments leaves a single line between neighbours. With three labels the
  // left radii are 10px, 0, 0 and the right radii 0, 0, 10px; a lone label is rounded on both
  // sides.
  return QStringLiteral(
             "QPushButton { border: 1px solid #D9D6CE; %1 padding: 8px 18px; background: #FFFFFF; "
             "color: #1F2024; border-top-left-radius: %2; border-bottom-left-radius: %2; "
             "border-top-right-radius: %3; border-bottom-right-radius: %3; }"
             "QPushButton:checked { background: #FFF0C2; color: #4A3700; font-weight: bold; "
             "border-color: #E3C46A; }"
             "QPushButton:hover:!checked { background: #FBF7EA; }"
             "QPushButton:disabled { color: #A9ABB1; }")
      .arg(first ? QString() : QStringLiteral("border-left: none;"), left, right);
}

// A drop-down whose style sheet leaves no room for the platform's arrow draws its own chevron.
class ChoiceBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(isEnabled() ? QColor(0x6B, 0x4D, 0x00) : QColor(0x9A, 0x9C, 0xA3), 1.6,
                        Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // In a box 200 wide and 36 high the centre is (185, 18), so the chevron runs (181, 16), (185,
    // 20), (189, 16), inside the sheet's 26px drop-down area.
    const QPointF centre(width() - 15.0, height() / 2.0);
    const QPointF chevron[] = {centre + QPointF(-4, -2), centre + QPointF(0, 2),
                               centre + QPointF(4, -2)};
    painter.drawPolyline(chevron, 3);
  }
};

// The box of a check box, for what its style sheet cannot draw (the tick, the switch's knob).
QRectF indicatorOf(const QCheckBox* box) {
  // Asking the widget's own style takes the style sheet's indicator size into account, so the
  // painted parts follow the sheet. The result is in widget coordinates.
  QStyleOptionButton option;
  option.initFrom(box);
  return QRectF(box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box));
}

class CheckBox final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base class must paint first, or its indicator background would cover the tick.
    QCheckBox::paintEvent(event);
    if (!isChecked()) return;
    const QRectF box = indicatorOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(isEnabled() ? QColor(0x1F, 0x1A, 0x10) : QColor(0x9A, 0x9C, 0xA3), 2.0,
                        Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The points are fractions of the indicator, so the tick scales with it: in a 16 by 16 box
    // they lie near (4, 8.3), (7, 11.2) and (12.2, 5.1).
    const QPointF tick[] = {box.topLeft() + QPointF(box.width() * 0.25, box.height() * 0.52),
                            box.topLeft() + QPointF(box.width() * 0.44, box.height() * 0.70),
                            box.topLeft() + QPointF(box.width() * 0.76, box.height() * 0.32)};
    painter.drawPolyline(tick, 3);
  }
};

class SwitchBox final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QCheckBox::paintEvent(event);
    const QRectF track = indicatorOf(this);
    const qreal knob = track.height() - 4;
    // The knob keeps a gap of 2 on every side. On a 36 by 20 track starting at 0 it is 16 wide and
    // sits at x = 2 when off and 36 - 2 - 16 = 18 when on. QRectF::right() is left plus width,
    // without the one-pixel offset of QRect::right().
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  }
};

}  // namespace

QString appStyleSheet() { return QString::fromUtf8(kAppStyleSheet); }

// A parent owns the returned field; with a null parent the caller does.
QLineEdit* textField(const QString& accessibleName, QWidget* parent, FieldEcho echo) {
  auto* field = new QLineEdit(parent);
  field->setAccessibleName(accessibleName);
  styleTextField(field);
  if (echo == FieldEcho::secret) {
    field->setEchoMode(QLineEdit::Password);
    // This call replaces the whole set of hints, so every flag wanted has to be listed here. They
    // ask input methods not to store, predict or capitalise what is typed.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
  }
  return field;
}

// Replaces any style sheet the field carried before.
void styleTextField(QLineEdit* field) { field->setStyleSheet(QString::fromUtf8(kFieldStyle)); }

void styleTextArea(QPlainTextEdit* area) {
  area->setStyleSheet(QString::fromUtf8(kTextAreaStyle));
  // The text area's sheet selects only QPlainTextEdit, so the bars need their own.
  styleScrollBars(area);
}

QComboBox* choiceBox(const QString& accessibleName, QWidget* parent) {
  // The sheet hides the native arrow area's border, and only this subclass adds the chevron;
  // callers see a plain QComboBox.
  auto* box = new ChoiceBox(parent);
  box->setAccessibleName(accessibleName);
  box->setStyleSheet(QString::fromUtf8(kChoiceStyle));
  return box;
}

QCheckBox* checkBox(const QString& label, QWidget* parent) {
  auto* box = new CheckBox(label, parent);
  box->setCursor(Qt::PointingHandCursor);
  box->setStyleSheet(QString::fromUtf8(kCheckStyle));
  return box;
}

QCheckBox* switchBox(const QString& label, QWidget* parent) {
  auto* box = new SwitchBox(label, parent);
  box->setCursor(Qt::PointingHandCursor);
  box->setStyleSheet(QString::fromUtf8(kSwitchStyle));
  return box;
}

void styleSlider(QSlider* slider) { slider->setStyleSheet(QString::fromUtf8(kSliderStyle)); }

void styleScrollBars(QAbstractScrollArea* area) {
  // Styles the bars present now; a bar installed on the area later needs another call.
  for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
    bar->setStyleSheet(QString::fromUtf8(kScrollBarStyle));
  }
}

SegmentedChoice::SegmentedChoice(const QStringList& labels, std::function<void(int)> onChosen,
                                 QWidget* parent)
    : QWidget(parent), m_onChosen(std::move(onChosen)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (qsizetype i = 0; i < labels.size(); ++i) {
    auto* segment = new QPushButton(labels[i], this);
    segment->setCheckable(true);
    segment->setCursor(Qt::PointingHandCursor);
    segment->setStyleSheet(segmentStyle(i == 0, i == labels.size() - 1));
    const int index = static_cast<int>(i);
    // Clicking the checked segment has already unchecked it when clicked arrives, so setCurrent
    // checks it again and the row never ends a click with nothing chosen. The callback runs after
    // that, also when the choice is unchanged. Programmatic setChecked calls do not emit clicked,
    // so setCurrent cannot re-enter this handler.
    connect(segment, &QPushButton::clicked, this, [this, index] {
      setCurrent(index);
      if (m_onChosen) m_onChosen(index);
    });
    row->addWidget(segment, 1);
    m_segments.append(segment);
  }
  // Comes after the loop because it checks buttons in m_segments. The initial choice does not call
  // the callback.
  setCurrent(0);
}

// Sets every button, since nothing else here makes them exclusive. An index outside the row is
// stored and leaves all of them unchecked.
void SegmentedChoice::setCurrent(int index) {
  m_current = index;
  for (qsizetype i = 0; i < m_segments.size(); ++i) m_segments[i]->setChecked(i == index);
}

}  // namespace qela::app::ui
