// Fuzzes the reading of the unlock QR code from image bytes. An input whose first byte is even
// is image bytes: the reader answers a text or fails with the screen's error, nothing else. An
// odd one is a payload: its bytes, folded into printable ASCII as the service's payloads are,
// are drawn as a QR code with libqrencode into a PNG (the size and margin from the next bytes),
// and the reader must give back exactly that text.

#include <qrencode.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/worklock/qr_image.h"

namespace app = qela::app;

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The code drawn `scale` pixels a module with a quiet zone of `margin` modules, as PNG.
QByteArray drawn(const std::string& text, int scale, int margin) {
  const std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return {};
  const int side = (code->width + 2 * margin) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          image.setPixel((x + margin) * scale + dx, (y + margin) * scale + dy, qRgb(0, 0, 0));
        }
      }
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    const QByteArray image(reinterpret_cast<const char*>(data + 1),
                           static_cast<qsizetype>(size - 1));
    try {
      (void)app::decodeQrImage(image);
    } catch (const app::FormatError&) {
    }
    return 0;
  }
  if (size < 4 || size > 300) return 0;
  const int scale = 2 + data[1] % 6;
  const int margin = 2 + data[2] % 4;
  std::string text;
  for (std::size_t i = 3; i < size; ++i) text.push_back(static_cast<char>(0x20 + data[i] % 0x5F));
  const QByteArray png = drawn(text, scale, margin);
  if (png.isEmpty()) return 0;
  if (app::decodeQrImage(png) != QString::fromLatin1(text)) std::abort();
  return 0;
}
