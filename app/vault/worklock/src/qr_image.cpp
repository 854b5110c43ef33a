/*
 * Looks for a QR code by repeated attempts: the image is tried at several widths, each reduced to
 * a grey buffer that ZXing reads with two binarizers, and the first valid result ends the search.
 * Reading the file is a separate step, and the size limit applies there, not in decodeQrImage.
 */
#include "qela/app/worklock/qr_image.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
// ZXing's error header defines these as macros; they would rewrite the app's error kinds.
#undef FormatError
#undef ChecksumError
#undef UnsupportedError

#include <QFile>
#include <QImage>

#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/standalone_errors.h"

namespace qela::app {
namespace {

const char* const kUnreadable = "QR 그림을 읽을 수 없어요.";
const char* const kNotFound = "QR을 찾지 못했어요. QR이 선명한 그림을 넣어 주세요.";

// 8-bit luminance (R + 2G + B) / 4, alpha ignored.
std::vector<std::uint8_t> luminance(const QImage& rgb) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rgb.width()) *
                                static_cast<std::size_t>(rgb.height()));
  for (int y = 0; y < rgb.height(); ++y) {
    // The cast needs 32-bit pixels, which decodeQrImage ensures by converting to Format_RGB32
    // first. Going row by row through constScanLine leaves the row stride to QImage.
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x) {
      const QRgb p = line[x];
      // The weights add up to 4, so the result fits a byte: white gives (255 + 510 + 255) / 4 =
      // 255 and pure green 510 / 4 = 127.
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(rgb.width()) +
          static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>((qRed(p) + 2 * qGreen(p) + qBlue(p)) / 4);
    }
  }
  return out;
}

}  // namespace

std::vector<int> qrReadWidths(int imageWidth) {
  std::vector<int> widths = {imageWidth};
  for (const int w : {1600, 1000, 600}) {
    // Images are never enlarged: a width of 1200 gives 1200, 1000, 600, and a width of 500 gives
    // only 500.
    if (w <= imageWidth) widths.push_back(w);
  }
  return widths;
}

QString decodeQrImage(const QByteArray& bytes) {
  const QImage image = QImage::fromData(bytes);
  if (image.isNull() || image.width() <= 0) throw FormatError(kUnreadable);
  for (const int width : qrReadWidths(image.width())) {
    const QImage scaled =
        (width == image.width() ? image : image.scaledToWidth(width, Qt::SmoothTransformation))
            .convertToFormat(QImage::Format_RGB32);
    const std::vector<std::uint8_t> lum = luminance(scaled);
    // The view does not own the pixels, so lum has to live until both binarizers have run.
    const ZXing::ImageView view(lum.data(), scaled.width(), scaled.height(),
                                ZXing::ImageFormat::Lum);
    for (const auto binarizer :
         {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram}) {
      ZXing::DecodeHints hints;
      hints.setFormats(ZXing::BarcodeFormat::QRCode);
      hints.setBinarizer(binarizer);
      const ZXing::Result result = ZXing::ReadBarcode(view, hints);
      // Nothing found, a checksum or a format failure: the next attempt may still read it.
      if (result.isValid()) return QString::fromStdWString(result.text());
    }
  }
  throw FormatError(kNotFound);
}

QByteArray readQrImageFile(const QString& path) {
  const SecretBytes bytes =
      readFileLimited(path.toStdString(), static_cast<std::size_t>(kMaxQrImageBytes));
  // QByteArray copies the bytes here, so the result does not depend on the local buffer.
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

}  // namespace qela::app
