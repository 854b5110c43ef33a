/*
 * Decides whether a file can be shown and, if so, bundles it for the viewer. The extension is read
 * first and selects the single content check that follows: a search for the PDF signature or a
 * trial image decode. A file is taken only when its name and its content agree. The document is
 * built after that check, and a refusal wipes the plaintext instead.
 */
#include "qela/app/viewer/viewer_document.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <array>
#include <cctype>

namespace qela::app {
namespace {

// The whole signature must fit in the window: with 5 bytes, offset 1019 is the last one accepted,
// since 1019 + 5 = 1024.
constexpr std::size_t kPdfSignatureWindow = 1024;
constexpr std::array<std::uint8_t, 5> kPdfSignature = {0x25, 0x50, 0x44, 0x46, 0x2D};

bool startsPdfWithinWindow(std::span<const std::uint8_t> bytes) {
  const auto window = bytes.first(std::min(bytes.size(), kPdfSignatureWindow));
  return std::search(window.begin(), window.end(), kPdfSignature.begin(), kPdfSignature.end()) !=
         window.end();
}

// Decodes the first frame only, from a buffer over the caller's bytes (no copy is made).
bool decodesFirstFrame(std::span<const std::uint8_t> bytes) {
  const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<qsizetype>(bytes.size()));
  QBuffer buffer;
  buffer.setData(view);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImage frame;
  {
    // bits() copies pixels that are still shared, so the reader goes out of scope first; otherwise
    // the wipe below could clear a copy and leave the decoded frame.
    QImageReader reader(&buffer);
    if (!reader.read(&frame)) return false;
  }
  const bool decoded = !frame.isNull();
  if (decoded) secureWipe(frame.bits(), static_cast<std::size_t>(frame.sizeInBytes()));
  return decoded;
}

}  // namespace

std::optional<ViewerKind> viewerKindForName(std::string_view name) {
  // Only the part after the last dot counts: a.pdf.zip yields zip, and a name without a dot or
  // ending in one yields an empty extension, which matches no kind.
  const std::size_t dot = name.rfind('.');
  std::string extension;
  if (dot != std::string_view::npos) {
    for (const char c : name.substr(dot + 1)) {
      // tolower is undefined for negative values other than EOF, which a signed char gives for the
      // bytes of a non-ASCII name.
      extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (extension == "pdf") return ViewerKind::pdf;
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "heic" ||
      extension == "heif") {
    return ViewerKind::image;
  }
  return std::nullopt;
}

std::optional<ViewerKind> detectViewerKind(std::string_view name,
                                           std::span<const std::uint8_t> bytes) {
  const auto byName = viewerKindForName(name);
  if (!byName) return std::nullopt;
  switch (*byName) {
    case ViewerKind::pdf:
      if (startsPdfWithinWindow(bytes)) return ViewerKind::pdf;
      return std::nullopt;
    case ViewerKind::image:
      if (decodesFirstFrame(bytes)) return ViewerKind::image;
      return std::nullopt;
  }
  return std::nullopt;
}

QString viewerIdentityOf(const QString& email, const QString& userId) {
  if (!email.isEmpty()) return email;
  return userId;
}

QString watermarkText(const QString& identity, const QDateTime& openedAt) {
  return identity + QStringLiteral(" · ") +
         openedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::optional<ViewerDocument> viewerDocumentFor(std::string name, SecretBytes plaintext,
                                                QString viewerIdentity, QDateTime openedAt) {
  const auto kind = detectViewerKind(name, plaintext.span());
  if (!kind) {
    plaintext.wipe();
    return std::nullopt;
  }
  return ViewerDocument{std::move(name), std::move(plaintext), *kind, std::move(viewerIdentity),
                        std::move(openedAt)};
}

}  // namespace qela::app
