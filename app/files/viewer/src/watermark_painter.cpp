/*
 * Draws one line of text again and again over a canvas, in a rotated grid whose alternate rows are
 * shifted. The text is laid out once per paint; its measured size sets the grid's steps, and the
 * same layout is drawn at each position. The widget at the end holds a painter, replaces it only
 * when a new text calls for a repaint, and lets mouse events pass through.
 */
#include "qela/app/viewer/watermark_painter.h"

#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace qela::app {
namespace {

// The text laid out on one line; its natural width and line height are the step's basis.
struct LaidOut {
  QTextLayout layout;
  QSizeF size;
};

void layOut(LaidOut& out, const QString& text) {
  out.layout.setText(text);
  out.layout.setFont(WatermarkPainter::font());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  out.layout.setTextOption(option);
  out.layout.beginLayout();
  QTextLine line = out.layout.createLine();
  if (line.isValid()) {
    line.setLineWidth(1e6);  // one line whatever its length
    line.setPosition(QPointF(0, 0));
    out.size = QSizeF(line.naturalTextWidth(), line.height());
  }
  out.layout.endLayout();
}

}  // namespace

QFont WatermarkPainter::font() {
  QFont f;
  f.setPixelSize(16);
  f.setWeight(QFont::DemiBold);
  return f;
}

QColor WatermarkPainter::colour() { return QColor(90, 90, 90, 61); }

QSizeF WatermarkPainter::laidOutSize(const QString& text) {
  LaidOut laid;
  layOut(laid, text);
  return laid.size;
}

std::vector<QPointF> WatermarkPainter::placements(QSizeF canvas, QSizeF text) {
  std::vector<QPointF> out;
  // The grid runs from -d to d around the canvas centre, where d is the diagonal. A corner is only
  // d/2 from the centre, so the grid reaches it at any rotation.
  const double d = std::sqrt(canvas.width() * canvas.width() + canvas.height() * canvas.height());
  const double rowStep = text.height() + kRowGap;
  const double columnStep = text.width() + kColumnGap;
  // A step of zero or less would never bring y or x up to d, and the loops would not end.
  if (rowStep <= 0 || columnStep <= 0) return out;
  for (double y = -d; y < d; y += rowStep) {
    // std::round takes halves away from zero.
    const long long row = std::llround(y / rowStep);
    // Odd negative rows give a remainder of -1, so the test is against 0 and not 1.
    const double offset = (row % 2 != 0) ? columnStep / 2 : 0;
    for (double x = -d + offset; x < d; x += columnStep) out.emplace_back(x, y);
  }
  return out;
}

void WatermarkPainter::paint(QPainter& painter, QSizeF canvas) const {
  if (m_text.isEmpty()) return;
  LaidOut text;
  layOut(text, m_text);
  painter.save();
  // Placements are relative to the centre, so the origin moves there before the rotation.
  painter.translate(canvas.width() / 2, canvas.height() / 2);
  painter.rotate(kRotation * 180.0 / M_PI);
  painter.setPen(colour());
  for (const QPointF& at : placements(canvas, text.size)) text.layout.draw(&painter, at);
  painter.restore();
  text.layout.clearLayout();
}

WatermarkLayer::WatermarkLayer(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
}

void WatermarkLayer::setText(const QString& text) {
  WatermarkPainter next(text);
  if (!next.shouldRepaint(m_painter)) return;
  m_painter = std::move(next);
  update();
}

void WatermarkLayer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  m_painter.paint(painter, QSizeF(size()));
}

}  // namespace qela::app
