#pragma once
// SecureViewerPage: a read-only page that shows a received PDF or image from memory under a
// watermark of the viewer and the time of opening. It offers no editing or saving, writes
// nothing to disk and uses no pixmap cache: the PDF is read by QtPdf through a buffer over the
// plaintext, an image is decoded into pixels this page holds. When the page goes away (its
// "닫기", or any teardown) the document is closed, the decoded pixels and then the whole
// plaintext are overwritten with zeros.

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <span>

#include "qela/app/viewer/viewer_document.h"

class QBuffer;
class QLabel;
class QPdfDocument;
class QPdfView;
class QPushButton;

namespace qela::app {

class WatermarkLayer;
class ImageView;

inline constexpr std::string_view kImageNotShown = "이 이미지를 표시하지 못했습니다.";
inline constexpr std::string_view kViewerNotice =
    "QELA 안에서만 보여 주며 편집·저장 기능이 없습니다. 화면에 열람자와 열람 시각이 "
    "표시됩니다. 내용은 파일로 저장하지 않고 닫으면 지웁니다.";

class SecureViewerPage final : public QWidget {
 public:
  explicit SecureViewerPage(ViewerDocument document, QWidget* parent = nullptr);
  ~SecureViewerPage() override;

  // Closes the document, wipes the pixels and the plaintext; the page then shows nothing.
  // Runs once; the close action and the destructor both call it.
  void dispose();

  ViewerKind kind() const { return m_kind; }
  const QString& displayName() const { return m_name; }
  // "qela-view:" + a number that names this plaintext buffer for the life of the process.
  const QString& sourceName() const { return m_source; }
  QString watermark() const;
  // The plaintext buffer this page owns (all zeros once disposed).
  std::span<const std::uint8_t> plaintext() const { return m_bytes.span(); }
  QPdfDocument* pdfDocument() const { return m_pdf; }
  // The decoded image on screen (null for a PDF, for an image that failed and once disposed).
  bool showsImage() const;
  QPushButton* closeButton() const { return m_close; }

 private:
  QWidget* buildDocumentArea(QWidget* parent);

  SecretBytes m_bytes;
  ViewerKind m_kind;
  QString m_name;
  QString m_source;
  QString m_identity;
  QDateTime m_openedAt;
  QPushButton* m_close = nullptr;
  WatermarkLayer* m_watermark = nullptr;
  QBuffer* m_buffer = nullptr;
  QPdfDocument* m_pdf = nullptr;
  QPdfView* m_pdfView = nullptr;
  ImageView* m_imageView = nullptr;
  QImage m_image;
  bool m_disposed = false;
};

}  // namespace qela::app
