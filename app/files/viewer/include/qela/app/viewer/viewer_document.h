#pragma once
// What the secure viewer shows: a received PDF or image, decrypted in memory only. The viewer
// road decides by the file's name and then by its bytes; a file that fails either test is not
// shown here but becomes a read-only copy, so the decision is exposed before anything is built.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/secret_bytes.h"

namespace qela::app {

enum class ViewerKind { pdf, image };

// By the text after the last "." in lower case: "pdf" is a PDF; "png", "jpg", "jpeg", "heic"
// and "heif" are images; anything else (also no dot) none.
std::optional<ViewerKind> viewerKindForName(std::string_view name);

// The name's kind, confirmed by the bytes: a PDF needs "%PDF-" to start within the first 1,024
// bytes; an image needs the platform's decoder to decode its first frame from memory (the frame
// is wiped and released at once). None when the file is to become a read-only copy instead,
// as any image the decoder here refuses (HEIF among them) does.
std::optional<ViewerKind> detectViewerKind(std::string_view name,
                                           std::span<const std::uint8_t> bytes);

// The input of SecureViewerPage. The page owns `bytes` from its creation and wipes them when
// it goes away.
struct ViewerDocument {
  std::string name;  // already sanitised
  SecretBytes bytes;
  ViewerKind kind = ViewerKind::pdf;
  QString viewerIdentity;
  QDateTime openedAt;  // local time
};

// The stored e-mail, else the user id, else the empty text.
QString viewerIdentityOf(const QString& email, const QString& userId);

// identity + " · " + the opening time as "2025-03-14 08:05" (local time, 24-hour clock).
QString watermarkText(const QString& identity, const QDateTime& openedAt);

// The viewer road's decision for a decrypted received file named `name`: its document, or none
// with the plaintext already wiped when the file is to be opened as a read-only copy.
std::optional<ViewerDocument> viewerDocumentFor(std::string name, SecretBytes plaintext,
                                                QString viewerIdentity, QDateTime openedAt);

}  // namespace qela::app
