/*
 * Encodes text as a QR code once, at construction, and scales the stored grid of modules to the
 * widget at each paint.
 */
#include "qela/app/ui/qr_widget.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace qela::app::ui {
namespace {

QRecLevel toLevel(QrErrorCorrection level) {
  switch (level) {
    case QrErrorCorrection::low:
      return QR_ECLEVEL_L;
    case QrErrorCorrection::medium:
      return QR_ECLEVEL_M;
    case QrErrorCorrection::quartile:
      return QR_ECLEVEL_Q;
    case QrErrorCorrection::high:
      return QR_ECLEVEL_H;
  }
  // Reached only by a value outside the listed enumerators, which then gets the strongest
  // correction.
  return QR_ECLEVEL_H;
}

// libqrencode allocates the code together with its data, so QRcode_free has to release it.
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrMatrix encodeQr(const QByteArray& data, QrErrorCorrection level) {
  // Version 0 lets the encoder pick the smallest version that holds the bytes.
  std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(
      static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
      toLevel(level)));
  QrMatrix matrix;
  // The encoder returns null when it fails, for example on too many bytes; the matrix then goes
  // back as constructed.
  if (!code) return matrix;
  matrix.width = code->width;
  // Widening before the multiplication keeps the product out of int.
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  matrix.dark.resize(count);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (std::size_t i = 0; i < count; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

QrWidget::QrWidget(const QString& text, int side, int margin, QrErrorCorrection level,
                   QWidget* parent)
    : QWidget(parent), m_text(text), m_margin(margin), m_matrix(encodeQr(text.toUtf8(), level)) {
  setFixedSize(side, side);
}

void QrWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (m_matrix.width == 0) return;
  // With a side of 232 and a margin of 16, 200 pixels remain; a 25-module code gets 8 pixels per
  // module, and module (2, 1) starts at (32, 24). The division is in floating point, so sides that
  // do not divide evenly still fill the space.
  const double inner = std::min(width(), height()) - 2.0 * m_margin;
  const double module = inner / m_matrix.width;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < m_matrix.width; ++y) {
    for (int x = 0; x < m_matrix.width; ++x) {
      if (!m_matrix.isDark(x, y)) continue;
      // Neighbouring modules share their edges, so no seam shows between them.
      const QPointF topLeft(m_margin + x * module, m_margin + y * module);
      painter.drawRect(QRectF(topLeft, QSizeF(module, module)).adjusted(0, 0, 0.5, 0.5));
    }
  }
}

}  // namespace qela::app::ui
