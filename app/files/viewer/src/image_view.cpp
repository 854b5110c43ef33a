/*
 * Draws a borrowed image and turns mouse input into a zoom factor and a pan offset, which the next
 * paint applies around the widget's centre.
 */
#include "image_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace qela::app {

ImageView::ImageView(const QImage* image, QWidget* parent) : QWidget(parent), m_image(image) {
  // Qt doesn't clear the background of an opaque widget, so paintEvent() must fill the whole area
  // even without an image.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::OpenHandCursor);
}

void ImageView::clear() {
  m_image = nullptr;
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  if (!showsImage()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The pan is applied before the scale, so it stays in widget pixels and a drag follows the
  // pointer at any zoom.
  painter.translate(QPointF(width() / 2.0, height() / 2.0) + m_pan);
  painter.scale(m_zoom, m_zoom);
  painter.drawImage(QPointF(-m_image->width() / 2.0, -m_image->height() / 2.0), *m_image);
}

void ImageView::wheelEvent(QWheelEvent* event) {
  const double steps = event->angleDelta().y() / 120.0;
  // One wheel notch is 120 units, a factor of 1.1. Ten notches up from 1.0 would give about 2.59
  // and stop at 2.5.
  m_zoom = std::clamp(m_zoom * std::pow(1.1, steps), kMinZoom, kMaxZoom);
  update();
  event->accept();
}

void ImageView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  m_dragFrom = event->position();
  setCursor(Qt::ClosedHandCursor);
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
  if (!m_dragFrom) return;
  m_pan += event->position() - *m_dragFrom;
  m_dragFrom = event->position();
  update();
}

void ImageView::mouseReleaseEvent(QMouseEvent*) {
  m_dragFrom.reset();
  setCursor(Qt::OpenHandCursor);
}

}  // namespace qela::app
