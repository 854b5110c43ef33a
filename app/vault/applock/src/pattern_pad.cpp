/*
 * Lets the user draw a pattern over a grid of three by three dots and hands the finished stroke to
 * a callback as a list of dot numbers. Dots count from 0 to 8, row by row, and m_selected holds
 * them in drawing order, each at most once. m_point is set only between press and release and so
 * doubles as the sign that a stroke is under way. The last stroke stays visible until the next
 * press clears it.
 */
#include "qela/app/applock/pattern_pad.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <cmath>

#include "qela/app/ui/tone.h"

namespace qela::app {

// Dot positions come from constants and not from the current widget size, hence the fixed size.
PatternPad::PatternPad(Completed completed, QWidget* parent)
    : QWidget(parent), m_completed(std::move(completed)) {
  setFixedSize(kSize, kSize);
  setAccessibleName(QStringLiteral("패턴 입력"));
  setCursor(Qt::PointingHandCursor);
}

// Dot 5, for example, is in column 2 and row 1, so its centre lies at 2.5 by 1.5 cells.
QPointF PatternPad::dotCentre(int dot) {
  return QPointF(((dot % 3) + 0.5) * kCell, ((dot / 3) + 0.5) * kCell);
}

// Keeps the drawing order: 0, 1, 2, 5 becomes "0-1-2-5". An empty list gives an empty string.
QString PatternPad::patternText(const QList<int>& dots) {
  QStringList parts;
  for (int d : dots) parts.append(QString::number(d));
  return parts.join(QLatin1Char('-'));
}

void PatternPad::hit(QPointF point) {
  std::optional<int> found;
  for (int dot = 0; dot < 9; ++dot) {
    if (m_selected.contains(dot)) continue;
    const QPointF d = point - dotCentre(dot);
    if (std::hypot(d.x(), d.y()) <= kHitRadius) {
      found = dot;
      break;
    }
  }
  if (!found) return;
  if (!m_selected.isEmpty()) {
    const int last = m_selected.last();
    // Both sums are even exactly when the midpoint of the two dots is itself a dot. From 0 to 8
    // the sums are 2 and 2, so the middle is 1 * 3 + 1 = 4; from 0 to 5 the row sum is 1 and
    // nothing is added. The middle goes in before the new dot to keep the stroke's order, unless
    // it was already taken.
    const int rows = last / 3 + *found / 3;
    const int columns = last % 3 + *found % 3;
    // A straight stroke across a dot picks it, as it passes right over it.
    if (rows % 2 == 0 && columns % 2 == 0) {
      const int middle = (rows / 2) * 3 + columns / 2;
      if (!m_selected.contains(middle)) m_selected.append(middle);
    }
  }
  m_selected.append(*found);
}

// A press beside the dots still starts a stroke, as m_point is set either way.
void PatternPad::mousePressEvent(QMouseEvent* event) {
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  m_selected.clear();
  m_point = event->position();
  hit(*m_point);
  update();
}

void PatternPad::mouseMoveEvent(QMouseEvent* event) {
  if (!isEnabled() || !m_point) return;
  m_point = event->position();
  hit(*m_point);
  update();
}

// The stroke has ended before the callback runs, and the pad does nothing after it. A stroke that
// met no dot is not reported, but a single dot is: no minimum length is applied here.
void PatternPad::mouseReleaseEvent(QMouseEvent* event) {
  if (!isEnabled() || !m_point || event->button() != Qt::LeftButton) return;
  m_point.reset();
  update();
  if (!m_selected.isEmpty() && m_completed) m_completed(QList<int>(m_selected));
}

void PatternPad::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    // A drag that was going on when the pad was disabled ends without a pattern.
    if (!isEnabled()) m_point.reset();
    update();
  }
  QWidget::changeEvent(event);
}

// The line is drawn first so that the dots lie on top of it. Its last piece, from the latest dot
// to the pointer, exists only during a stroke.
void PatternPad::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor accent = ui::primaryColor();
  if (!m_selected.isEmpty()) {
    QPainterPath path(dotCentre(m_selected.first()));
    for (int dot : m_selected) path.lineTo(dotCentre(dot));
    if (m_point) path.lineTo(*m_point);
    QPen pen(accent, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  painter.setPen(Qt::NoPen);
  QColor halo = accent;
  halo.setAlphaF(0.25);
  const QColor dotColor = isEnabled() ? QColor(0x1F, 0x20, 0x24) : QColor(0xA0, 0xA2, 0xA8);
  for (int dot = 0; dot < 9; ++dot) {
    const bool selected = m_selected.contains(dot);
    if (selected) {
      painter.setBrush(halo);
      painter.drawEllipse(dotCentre(dot), 18, 18);
    }
    painter.setBrush(dotColor);
    const double r = selected ? 9 : 7;
    painter.drawEllipse(dotCentre(dot), r, r);
  }
}

}  // namespace qela::app
