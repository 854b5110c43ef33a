/*
 * Builds the page around one plaintext buffer and takes it apart again in a fixed order. The
 * constructor moves the buffer in, then stacks the title bar, the notice and the document area,
 * where the bytes are opened as a PDF or decoded as an image by the kind the caller passed. The
 * PDF objects read from the page's plaintext and the image view points at the page's pixels, so
 * dispose() has to detach them before it wipes that memory.
 */
#include "qela/app/viewer/secure_viewer_page.h"

#include <QBuffer>
#include <QByteArray>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageRenderer>
#include <QPdfView>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <atomic>

#include "image_view.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/viewer/watermark_painter.h"

namespace qela::app {
namespace {

QString fromUtf8(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A number for each plaintext buffer shown in this process, never reused.
quint64 nextBufferIdentity() {
  // fetch_add returns the value before the addition, so the first page gets "qela-view:1". The
  // atomic keeps the numbers distinct even if pages were built on several threads.
  static std::atomic<quint64> next{1};
  return next.fetch_add(1);
}

// The document's name on at most two lines, the second cut with an ellipsis.
class NameLabel final : public QLabel {
 public:
  NameLabel(QString name, QWidget* parent) : QLabel(parent), m_name(std::move(name)) {
    setTextFormat(Qt::PlainText);
    setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    setMinimumWidth(80);
    // An ignored width hint lets the layout alone set the width. Otherwise the fitted text would
    // influence the width it is fitted to.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A provisional width, so the label has text before its first resize event.
    refit(400);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit(event->size().width());
  }

 private:
  void refit(int width) {
    QTextLayout layout(m_name, font());
    layout.beginLayout();
    QStringList lines;
    int consumed = 0;
    for (int i = 0; i < 2; ++i) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (i == 1) {
        // The second line takes all the remaining text and elides it to the width, not just the
        // part the layout would put there. Without this a longer name would end without an
        // ellipsis.
        lines << fontMetrics().elidedText(m_name.mid(line.textStart()), Qt::ElideRight, width);
        consumed = static_cast<int>(m_name.size());
      } else {
        lines << m_name.mid(line.textStart(), line.textLength()).trimmed();
        consumed = line.textStart() + line.textLength();
      }
    }
    layout.endLayout();
    if (consumed < m_name.size() && lines.size() == 1) lines << QString();
    const QString fitted = lines.join(QLatin1Char('\n')).trimmed();
    // Setting a label's text can cause a new layout pass, so an unchanged result is not set again
    // from within a resize.
    if (fitted != text()) setText(fitted);
  }

  QString m_name;
};

// The document with the watermark layer over it, both filling the area; children are clipped
// to it.
class DocumentArea final : public QWidget {
 public:
  using QWidget::QWidget;
  void setLayers(QWidget* document, QWidget* watermark) {
    m_document = document;
    m_watermark = watermark;
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { fit(); }

 private:
  void fit() {
    if (m_document) m_document->setGeometry(rect());
    if (m_watermark) {
      m_watermark->setGeometry(rect());
      // Siblings are painted in stacking order, so the watermark is put back on top after each
      // fit.
      m_watermark->raise();
    }
  }
  // dispose() deletes the PDF view while this area lives on. QPointer then turns null, and a later
  // resize skips the view.
  QPointer<QWidget> m_document;
  QPointer<QWidget> m_watermark;
};

}  // namespace

SecureViewerPage::SecureViewerPage(ViewerDocument document, QWidget* parent)
    : QWidget(parent),
      m_bytes(std::move(document.bytes)),
      m_kind(document.kind),
      m_name(fromUtf8(document.name)),
      m_source(QStringLiteral("qela-view:") + QString::number(nextBufferIdentity())),
      m_identity(document.viewerIdentity),
      m_openedAt(document.openedAt) {
  setObjectName(QStringLiteral("qelaSecureViewer"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("qelaViewerBar"));
  bar->setStyleSheet(QStringLiteral("#qelaViewerBar { background: #FFFFFF; }"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(20, 10, 16, 10);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(new NameLabel(m_name, bar));
  auto* who = new QLabel(QStringLiteral("열람 전용 · 열람자 ") + m_identity, bar);
  who->setTextFormat(Qt::PlainText);
  who->setStyleSheet(QStringLiteral("font-size: 12pt; color: #5F6368;"));
  titles->addWidget(who);
  barRow->addLayout(titles, 1);
  m_close = ui::cardButton(QStringLiteral("닫기"), false, bar);
  barRow->addWidget(m_close, 0, Qt::AlignVCenter);
  column->addWidget(bar);

  auto* notice = new QLabel(fromUtf8(kViewerNotice), this);
  notice->setTextFormat(Qt::PlainText);
  notice->setWordWrap(true);
  notice->setContentsMargins(20, 6, 20, 6);
  notice->setStyleSheet(QStringLiteral("font-size: 12pt; background: #F1F3F4; color: #3C4043;"));
  column->addWidget(notice);

  // Reads m_bytes, m_source, m_identity and m_openedAt, so it must run after the initialiser list
  // has filled them.
  column->addWidget(buildDocumentArea(this), 1);

  connect(m_close, &QPushButton::clicked, this, [this] {
    // The content is wiped before the page is popped, so the wipe doesn't depend on when the page
    // is deleted, or on a navigator being found.
    dispose();
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this);
  });
}

// Runs before QWidget deletes the children, so the child pointers used in dispose() are still
// valid here.
SecureViewerPage::~SecureViewerPage() { dispose(); }

QWidget* SecureViewerPage::buildDocumentArea(QWidget* parent) {
  auto* area = new DocumentArea(parent);
  QWidget* shown = nullptr;
  switch (m_kind) {
    case ViewerKind::pdf: {
      // A view over the plaintext itself: QtPdf reads through the buffer, no copy is made and
      // no file name is involved.
      m_buffer = new QBuffer(area);
      m_buffer->setObjectName(m_source);
      // The byte array only points into m_bytes, which must not be moved, resized or wiped until
      // dispose() has emptied the buffer.
      m_buffer->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(m_bytes.data()),
                                                static_cast<qsizetype>(m_bytes.size())));
      m_buffer->open(QIODevice::ReadOnly);
      m_pdf = new QPdfDocument(area);
      m_pdf->setObjectName(m_source);
      m_pdf->load(m_buffer);
      m_pdfView = new QPdfView(area);
      // Pages are rendered on the UI loop: no other thread ever reads the plaintext, so the
      // dispose below closes a document nobody is reading.
      if (auto* renderer = m_pdfView->findChild<QPdfPageRenderer*>()) {
        renderer->setRenderMode(QPdfPageRenderer::RenderMode::SingleThreaded);
      }
      m_pdfView->setDocument(m_pdf);
      shown = m_pdfView;
      break;
    }
    case ViewerKind::image: {
      const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char*>(m_bytes.data()),
                                                      static_cast<qsizetype>(m_bytes.size()));
      // A local buffer is enough here, because the image is fully decoded before this block ends,
      // while the PDF buffer must last as long as its document.
      QBuffer buffer;
      buffer.setData(view);
      if (buffer.open(QIODevice::ReadOnly)) {
        QImageReader reader(&buffer);
        // Whether opening or decoding fails, m_image ends up null, and that alone selects the
        // message shown below.
        if (!reader.read(&m_image)) m_image = QImage();
      }
      if (m_image.isNull()) {
        auto* failed = new QLabel(fromUtf8(kImageNotShown), area);
        failed->setAlignment(Qt::AlignCenter);
        shown = failed;
      } else {
        // The view gets a pointer and no QImage of its own. QImage shares its pixels, and bits()
        // copies shared ones first, so the wipe in dispose() would then miss the original.
        m_imageView = new ImageView(&m_image, area);
        shown = m_imageView;
      }
      break;
    }
  }
  m_watermark = new WatermarkLayer(area);
  m_watermark->setText(watermarkText(m_identity, m_openedAt));
  area->setLayers(shown, m_watermark);
  return area;
}

QString SecureViewerPage::watermark() const {
  return m_watermark ? m_watermark->text() : QString();
}

bool SecureViewerPage::showsImage() const { return m_imageView && m_imageView->showsImage(); }

void SecureViewerPage::dispose() {
  if (m_disposed) return;
  // Set before the teardown, so the destructor's call after a click on the close button does
  // nothing.
  m_disposed = true;
  // The teardown goes from user to source: the view lets go of the document, the document closes,
  // and then the buffer it read from is released.
  if (m_pdfView) m_pdfView->setDocument(nullptr);
  if (m_pdf) m_pdf->close();
  delete m_pdfView;
  m_pdfView = nullptr;
  delete m_pdf;
  m_pdf = nullptr;
  if (m_buffer) {
    m_buffer->close();
    // Drops the array that points into m_bytes before those bytes are overwritten.
    m_buffer->setData(QByteArray());
  }
  delete m_buffer;
  m_buffer = nullptr;
  // Detached first, so a later paint fills only the background and doesn't touch the pixels.
  // sizeInBytes() below also covers the padding at the end of each row.
  if (m_imageView) m_imageView->clear();
  if (!m_image.isNull())
    secureWipe(m_image.bits(), static_cast<std::size_t>(m_image.sizeInBytes()));
  m_image = QImage();
  // Comes last, when the PDF document and its buffer, which read these bytes, are gone.
  secureWipe(m_bytes.span());
}

}  // namespace qela::app
