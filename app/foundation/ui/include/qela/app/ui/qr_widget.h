#pragma once
// A QR code painted from text: square black modules on white with a quiet margin, the version
// chosen by the encoder for the text at the requested error-correction level. Every screen that
// shows a code to be scanned by a phone uses it.

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <vector>

namespace qela::app::ui {

enum class QrErrorCorrection { low, medium, quartile, high };

// The modules of a code, row by row; empty when the text does not fit any version.
struct QrMatrix {
  int width = 0;
  std::vector<bool> dark;  // width * width
  bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

QrMatrix encodeQr(const QByteArray& data, QrErrorCorrection level);

class QrWidget final : public QWidget {
 public:
  // `side` is the whole square, margin included; the text is encoded as UTF-8 bytes.
  QrWidget(const QString& text, int side, int margin, QrErrorCorrection level,
           QWidget* parent = nullptr);
  const QString& text() const { return m_text; }
  const QrMatrix& matrix() const { return m_matrix; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_text;
  int m_margin;
  QrMatrix m_matrix;
};

}  // namespace qela::app::ui
