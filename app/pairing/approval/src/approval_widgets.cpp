/*
 * Builds the countdown and the row of three steps shown during an approval. Each widget is put
 * together in its constructor from the values passed in, and the step row creates its steps and
 * the lines between them as children. A small accessibility class, registered when the first step
 * is built, tells screen readers which step is current.
 */
#include "qela/app/approval/approval_widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

QString css(const QColor& color) { return color.name(); }

// Assistive technology reads the current step as selected; a plain widget has no such state.
class StepAccessible final : public QAccessibleWidget {
 public:
  explicit StepAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // The cast is unchecked and relies on the factory below, which creates this class for
    // ApprovalStep widgets alone.
    const auto* step = static_cast<const ApprovalStep*>(widget());
    s.selectable = true;
    s.selected = step->state() == ApprovalStep::State::current;
    return s;
  }
};

QAccessibleInterface* stepAccessibleFactory(const QString& className, QObject* object) {
  // Qt asks by class name, namespace included, so renaming the class or its namespace without
  // changing this text would silently lose the selected state. A null answer lets Qt go on to
  // other factories.
  if (className == QLatin1String("qela::app::ApprovalStep") && object->isWidgetType()) {
    return new StepAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

// The seconds are held between 0 and 30 whatever is passed: 45 shows as 30 and -3 as 0. The text,
// the colour and the bar then work from that figure.
ApprovalCountdown::ApprovalCountdown(int secondsLeft, QWidget* parent)
    : QWidget(parent), m_seconds(std::clamp(secondsLeft, 0, 30)) {
  setObjectName(QStringLiteral("approvalCountdown"));
  setAccessibleName(QStringLiteral("남은 시간 ") + QString::number(m_seconds) +
                    QStringLiteral("초"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  m_figure = new QLabel(QString::number(m_seconds) + QStringLiteral("초"), this);
  m_figure->setObjectName(QStringLiteral("countdownFigure"));
  QFont font = m_figure->font();
  font.setPointSize(30);
  font.setBold(true);
  m_figure->setFont(font);
  // The widest figure's width, so the text does not move as the digits change.
  m_figure->setMinimumWidth(QFontMetrics(font).horizontalAdvance(QStringLiteral("30초")));
  m_figure->setAlignment(Qt::AlignCenter);
  m_figure->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(isWarning() ? css(ui::errorColor()) : QStringLiteral("#1F2024")));
  column->addWidget(m_figure, 0, Qt::AlignHCenter);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QStringLiteral("countdownBar"));
  // The same range as the clamp above, so 12 seconds fill two fifths of the bar.
  m_bar->setRange(0, 30);
  m_bar->setValue(m_seconds);
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(6);
  // Copies the name set on the widget at the top, which therefore has to come first. The bar then
  // reads out the remaining time as well.
  m_bar->setAccessibleName(accessibleName());
  column->addWidget(m_bar);
}

ApprovalStep::ApprovalStep(int number, const QString& label, State state, QWidget* parent)
    : QWidget(parent), m_state(state) {
  // A static local is initialised once per process, so the factory is installed a single time
  // however many steps are built.
  static const bool installed = [] {
    QAccessible::installFactory(stepAccessibleFactory);
    return true;
  }();
  (void)installed;
  setAccessibleName(QString::number(number) + QStringLiteral("단계 ") + label);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // A finished step shows a check mark in place of its number. The accessible name keeps the
  // number in every state.
  const QString mark =
      state == State::done ? ui::iconGlyph(ui::Icon::check) : QString::number(number);
  const QColor colour = state == State::done      ? ui::toneColors(ui::QelaTone::success).foreground
                        : state == State::current ? QColor(0x1F, 0x20, 0x24)
                                                  : ui::secondaryTextColor();
  auto* badge = new QLabel(mark, this);
  badge->setObjectName(QStringLiteral("stepMark"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(28, 28);
  // The radius is half of the 28-pixel side, which makes the badge a circle. Both places marked %1
  // are filled by the one colour.
  badge->setStyleSheet(QStringLiteral("border: 2px solid %1; border-radius: 14px; color: %1; "
                                      "font-weight: bold;")
                           .arg(css(colour)));
  column->addWidget(badge, 0, Qt::AlignHCenter);
  auto* text = new QLabel(label, this);
  text->setObjectName(QStringLiteral("stepLabel"));
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("color: %1; %2")
                          .arg(css(colour), state == State::current
                                                ? QStringLiteral("font-weight: bold;")
                                                : QString()));
  column->addWidget(text, 0, Qt::AlignHCenter);
}

// Steps are counted from zero: with current at 1 the first is done, the second current and the
// third later. allDone overrides current and marks all three as done.
ApprovalStepIndicator::ApprovalStepIndicator(int current, bool allDone, const QString& lastLabel,
                                             QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("approvalSteps"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  const QString labels[] = {QStringLiteral("QR 스캔"), QStringLiteral("휴대폰 승인"), lastLabel};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // The joining line runs at the height of the marks' centres.
      auto* joint = new QWidget(this);
      auto* jointColumn = new QVBoxLayout(joint);
      // Half of the badge's 28 pixels, so this margin has to change together with the badge size.
      jointColumn->setContentsMargins(0, 14, 0, 0);
      auto* line = new QFrame(joint);
      line->setFixedHeight(1);
      line->setStyleSheet(QStringLiteral("background: #D5D3CC;"));
      jointColumn->addWidget(line);
      jointColumn->addStretch(1);
      // The joints alone have a stretch factor, so they take up the spare width and the steps stay
      // as narrow as their labels allow.
      row->addWidget(joint, 1);
    }
    const ApprovalStep::State state = allDone || i < current ? ApprovalStep::State::done
                                      : i == current         ? ApprovalStep::State::current
                                                             : ApprovalStep::State::later;
    auto* step = new ApprovalStep(i + 1, labels[i], state, this);
    // Object names count from 1 like the visible numbers, so the first step is approvalStep1.
    step->setObjectName(QStringLiteral("approvalStep%1").arg(i + 1));
    row->addWidget(step);
  }
}

}  // namespace qela::app
