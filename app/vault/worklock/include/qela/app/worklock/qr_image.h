#pragma once
// Reading the unlock QR code from an image file the user saved or captured from the mail.

#include <QByteArray>
#include <QString>
#include <vector>

namespace qela::app {

inline constexpr qint64 kMaxQrImageBytes = 32 * 1024 * 1024;

// The widths tried, in order: the image's own, then 1600, 1000 and 600 where not wider than it.
std::vector<int> qrReadWidths(int imageWidth);

// The text of the first QR code found in the image (format detected from the bytes), trying
// each width with a local-block binarizer and then a global-histogram one. FormatError with the
// screen's text when the bytes are no image or no code is found.
QString decodeQrImage(const QByteArray& bytes);

// The bytes of an image file of at most kMaxQrImageBytes; a larger one is refused before it is
// read (FileTooLargeError).
QByteArray readQrImageFile(const QString& path);

}  // namespace qela::app
