// Not a test by itself: viewer_disk_test runs this program with fresh home, XDG and temporary
// folders. It shows a PDF and a PNG that carry the marker given as its argument in two viewer
// pages, renders both, prints "shown", waits for a line on standard input, closes both pages,
// prints "closed" and waits for another line. The marker itself is never printed.

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QPdfDocument>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "qela/app/ui/navigator.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "viewer_test_documents.h"

namespace qela::app {
namespace {

SecureViewerPage* showPage(ui::Navigator& nav, const char* name, std::vector<std::uint8_t> bytes,
                           ViewerKind kind) {
  auto document = viewerDocumentFor(name, SecretBytes(bytes), QStringLiteral("viewer@example.com"),
                                    QDateTime::currentDateTime());
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!document || document->kind != kind) return nullptr;
  auto* page = new SecureViewerPage(std::move(*document));
  nav.push(page);
  return page;
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void waitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

int probe(const std::string& marker) {
  ui::Navigator nav;
  nav.resize(1000, 720);
  nav.setFirstRoute(new QWidget);
  nav.show();
  if (!QTest::qWaitForWindowExposed(&nav)) return 2;

  QPointer<SecureViewerPage> pdf =
      showPage(nav, "marker.pdf", viewer_testing::onePagePdf(marker), ViewerKind::pdf);
  if (!pdf) return 3;
  if (!QTest::qWaitFor([&] { return pdf->pdfDocument()->status() == QPdfDocument::Status::Ready; }))
    return 4;
  // PDFium renders the page here as it does for the view, with its fonts.
  if (pdf->pdfDocument()->render(0, QSize(420, 300)).isNull()) return 5;
  (void)nav.grab();

  QPointer<SecureViewerPage> image =
      showPage(nav, "marker.png", viewer_testing::greyPng(marker), ViewerKind::image);
  if (!image || !image->showsImage()) return 6;
  (void)nav.grab();
  QCoreApplication::processEvents();
  std::cout << "shown" << std::endl;
  waitForLine();

  for (SecureViewerPage* page : {image.data(), pdf.data()}) {
    page->closeButton()->click();
    if (!allZero(page->plaintext())) return 7;
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  if (pdf || image || nav.pageCount() != 1) return 8;
  std::cout << "closed" << std::endl;
  waitForLine();
  return 0;
}

}  // namespace
}  // namespace qela::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 1;
  return qela::app::probe(argv[1]);
}
