#include "qela/app/ui/progress_circle.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace qela::app::ui {

namespace {

// One turn in twelve steps of 30 degrees, about one turn a second.
constexpr int kFrameMs = 80;
constexpr int kStepDegrees = 30;
constexpr int kArcDegrees = 270;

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
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal width = m_size / 9.0;
  QPen pen(m_button.palette().color(QPalette::ButtonText), width);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  const qreal inset = width;
  const QRectF circle(inset, inset, m_size - 2 * inset, m_size - 2 * inset);
  // Qt counts arcs in sixteenths of a degree, counter-clockwise: minus turns it clockwise.
  painter.drawArc(circle, -m_angle * 16, kArcDegrees * 16);
  painter.end();
  m_button.setIcon(QIcon(frame));
}

}  // namespace qela::app::ui
