#include "qela/app/ui/progress_circle.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "qela/app/ui/tone.h"

namespace qela::app::ui {

namespace {

// One turn in twelve steps of 30 degrees, about one turn a second.
constexpr int kFrameMs = 80;
constexpr int kStepDegrees = 30;
constexpr int kArcDegrees = 270;

// The arc in a square of `size` at the given turn, the pen a ninth of the size.
void drawTurningArc(QPainter& painter, int size, int angle, const QColor& colour) {
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal width = size / 9.0;
  QPen pen(colour, width);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  const qreal inset = width;
  const QRectF circle(inset, inset, size - 2 * inset, size - 2 * inset);
  // Qt counts arcs in sixteenths of a degree, counter-clockwise: minus turns it clockwise.
  painter.drawArc(circle, -angle * 16, kArcDegrees * 16);
}

}  // namespace

ButtonProgressCircle::ButtonProgressCircle(QAbstractButton& button, int size)
    : QObject(&button), m_button(button), m_size(size) {
  m_timer.setInterval(kFrameMs);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    m_angle = (m_angle + kStepDegrees) % 360;
    drawFrame();
  });
}

void ButtonProgressCircle::setRunning(bool running) {
  if (running == isRunning()) return;
  if (running) {
    m_angle = 0;
    m_button.setIconSize(QSize(m_size, m_size));
    drawFrame();
    m_timer.start();
  } else {
    m_timer.stop();
    m_button.setIcon(QIcon());
  }
}

void ButtonProgressCircle::drawFrame() {
  const qreal ratio = m_button.devicePixelRatioF();
  QPixmap frame(QSize(m_size, m_size) * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  drawTurningArc(painter, m_size, m_angle, m_button.palette().color(QPalette::ButtonText));
  painter.end();
  m_button.setIcon(QIcon(frame));
}

ProgressCircle::ProgressCircle(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  m_timer.setInterval(kFrameMs);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    m_angle = (m_angle + kStepDegrees) % 360;
    update();
  });
}

void ProgressCircle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawTurningArc(painter, width(), m_angle, primaryColor());
}

void ProgressCircle::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  m_timer.start();
}

void ProgressCircle::hideEvent(QHideEvent* event) {
  m_timer.stop();
  QWidget::hideEvent(event);
}

}  // namespace qela::app::ui
