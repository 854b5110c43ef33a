// Paints QrWidget into an image and reads it back with ZXing, so text, error correction level,
// size and margin are checked by a decoder independent of the one that drew them. The macro has to
// stand before the ZXing header, because it makes text() return a UTF-8 std::string.
#define ZX_USE_UTF8 1
#include "qela/app/ui/qr_widget.h"

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include <QImage>

namespace qela::app::ui {
namespace {

// What a phone reads from the painted widget, decoded by ZXing rather than by our encoder.
struct Read {
  std::string text;
  std::string ecLevel;
  bool valid = false;
};

Read readPainted(QrWidget& widget) {
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  // The view only points into the image, so the image must outlive the read. The row stride is
  // passed because QImage pads its rows to four bytes.
  const ZXing::ImageView view(image.constBits(), image.width(), image.height(),
                              ZXing::ImageFormat::Lum, static_cast<int>(image.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return {result.text(), result.ecLevel(), result.isValid()};
}

TEST(QrWidgetTest, PaintedCodeReadsBackAtLevelL) {
  const struct {
    const char* text;
  } cases[] = {{"https://apps.apple.com/app/qela/id0000000000"},
               {"https://play.google.com/store/apps/details?id=example.qela"},
               {"qela://scr/open?nonce=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcd"}};
  for (const auto& c : cases) {
    QrWidget widget(QString::fromUtf8(c.text), 200, 10, QrErrorCorrection::low);
    const Read read = readPainted(widget);
    ASSERT_TRUE(read.valid) << c.text;
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.ecLevel, "L") << c.text;
  }
}

TEST(QrWidgetTest, VersionGrowsWithTheTextAndWhiteMarginStays) {
  QrWidget shortCode(QStringLiteral("a"), 100, 10, QrErrorCorrection::low);
  QrWidget longCode(QString(300, QLatin1Char('x')), 100, 10, QrErrorCorrection::low);
  // A code of version v is 17 + 4v modules wide, so version 1 gives 21.
  EXPECT_EQ(shortCode.matrix().width, 21);  // version 1
  EXPECT_GT(longCode.matrix().width, 21);
  const QImage image = shortCode.grab().toImage();
  EXPECT_EQ(image.size(), QSize(100, 100));
  for (int i = 0; i < 100; ++i) {
    // Row 5 and column 5 run through the middle of the 10 pixel margin.
    EXPECT_EQ(image.pixelColor(i, 5), QColor(Qt::white)) << i;
    EXPECT_EQ(image.pixelColor(5, i), QColor(Qt::white)) << i;
  }
}

TEST(QrWidgetTest, TextTooLongForAnyVersionPaintsNothing) {
  // Even the largest version holds only 2953 bytes at level L.
  QrWidget widget(QString(8000, QLatin1Char('x')), 100, 10, QrErrorCorrection::low);
  EXPECT_EQ(widget.matrix().width, 0);
  EXPECT_FALSE(readPainted(widget).valid);
}

}  // namespace
}  // namespace qela::app::ui
