// The secure viewer: which received files it takes, the watermark's rows, and the pages of a
// PDF and an image up to the wiping of their plaintext.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPdfDocument>
#include <QPushButton>
#include <QTest>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <map>

#include "qela/app/ui/navigator.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "qela/app/viewer/viewer_document.h"
#include "qela/app/viewer/watermark_painter.h"
#include "viewer_test_documents.h"

namespace qela::app {
namespace {

using viewer_testing::greyPng;
using viewer_testing::onePagePdf;

// Takes the characters without a terminating zero, so bytesOf("%PDF") has exactly 4 bytes.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Besides letter case, the table fixes which dot counts. "a.pdf.zip" is judged by zip, "pdf" has
// no dot and so no extension, and "report.pdf." has an empty one; all three are refused.
TEST(ViewerKindTest, TheExtensionIsComparedInLowerCase) {
  const struct {
    const char* name;
    std::optional<ViewerKind> kind;
  } cases[] = {
      {"report.PDF", ViewerKind::pdf}, {"a.pdf.zip", std::nullopt},
      {"scan.pdf", ViewerKind::pdf},   {"photo.JPG", ViewerKind::image},
      {"x.jpeg", ViewerKind::image},   {"x.png", ViewerKind::image},
      {"x.heic", ViewerKind::image},   {"x.HEIF", ViewerKind::image},
      {"pdf", std::nullopt},           {"report.pdf.", std::nullopt},
      {"notes.txt", std::nullopt},     {"image.gif", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(viewerKindForName(c.name), c.kind) << c.name;
}

// The second argument of onePagePdf sets where the signature begins. At 1019 its five bytes fill
// positions 1019 to 1023, the last ones searched; at 1020 the final byte falls at position 1024,
// just outside, so the file is refused.
TEST(ViewerKindTest, APdfSignatureMustStartWithinTheFirst1024Bytes) {
  const struct {
    std::size_t offset;
    bool shown;
  } cases[] = {{0, true}, {1, true}, {1019, true}, {1020, false}, {1021, false}, {4096, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detectViewerKind("report.PDF", onePagePdf("hello", c.offset)),
              c.shown ? std::optional(ViewerKind::pdf) : std::nullopt)
        << "signature at " << c.offset;
  }
  // Fewer than 1,024 bytes are searched whole; a cut signature is none.
  EXPECT_EQ(detectViewerKind("a.pdf", bytesOf("%PDF-")), ViewerKind::pdf);
  EXPECT_EQ(detectViewerKind("a.pdf", bytesOf("%PDF")), std::nullopt);
  // The content is a valid PDF, but the name is judged first and its zip extension ends the check
  // before the bytes are looked at.
  EXPECT_EQ(detectViewerKind("a.pdf.zip", onePagePdf("hello")), std::nullopt);
}

TEST(ViewerKindTest, AnImageIsOneTheDecoderReads) {
  EXPECT_EQ(detectViewerKind("photo.png", greyPng("pixels")), ViewerKind::image);
  // A PNG under a JPEG name still decodes: the content decides the decoder.
  EXPECT_EQ(detectViewerKind("photo.jpg", greyPng("pixels")), ViewerKind::image);
  // A pdf name leads only to the signature search. The image decoder is not tried as a fallback,
  // so a good PNG is refused under this name.
  EXPECT_EQ(detectViewerKind("photo.pdf", greyPng("pixels")), std::nullopt);
  std::vector<std::uint8_t> cut = greyPng("pixels");
  // Twenty bytes end inside the PNG's header chunk, before its dimensions are complete, so the
  // decoder cannot produce a frame.
  cut.resize(20);
  EXPECT_EQ(detectViewerKind("photo.png", cut), std::nullopt);
  EXPECT_EQ(detectViewerKind("photo.png", {}), std::nullopt);
  // The start of an HEIF file: no decoder here reads it, so it becomes a read-only copy.
  const std::uint8_t heif[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',
                               0, 0, 0, 0,  'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  EXPECT_EQ(detectViewerKind("photo.heic", heif), std::nullopt);
}

// The first file has the right extension but no signature, so the content check alone refuses it.
// The second shows that the bytes arrive in the document at full length.
TEST(ViewerDocumentTest, ARefusedFileGivesNoDocument) {
  EXPECT_FALSE(viewerDocumentFor("a.pdf", SecretBytes(bytesOf("plain text")), QString(),
                                 QDateTime::currentDateTime()));
  auto taken = viewerDocumentFor("a.pdf", SecretBytes(onePagePdf("x")), QStringLiteral("me"),
                                 QDateTime::currentDateTime());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, ViewerKind::pdf);
  EXPECT_EQ(taken->bytes.size(), onePagePdf("x").size());
}

// The minute is cut, not rounded: 07:05:59 becomes 07:05. Both times are built as local time, so
// the conversion in watermarkText leaves them unchanged and the result does not depend on the
// machine's time zone.
TEST(WatermarkTextTest, IdentityAndTheLocalMinuteOfOpening) {
  const QDateTime at(QDate(2025, 3, 4), QTime(7, 5, 59), Qt::LocalTime);
  EXPECT_EQ(watermarkText(QStringLiteral("kim@example.com"), at),
            QStringLiteral("kim@example.com · 2025-03-04 07:05"));
  EXPECT_EQ(watermarkText(QStringLiteral("u1"), QDateTime(QDate(2031, 12, 9), QTime(23, 40))),
            QStringLiteral("u1 · 2031-12-09 23:40"));
  EXPECT_EQ(viewerIdentityOf(QStringLiteral("kim@example.com"), QStringLiteral("user_7")),
            QStringLiteral("kim@example.com"));
  // The user id is used only when the email is empty; with neither, the identity is empty too.
  EXPECT_EQ(viewerIdentityOf(QString(), QStringLiteral("user_7")), QStringLiteral("user_7"));
  EXPECT_EQ(viewerIdentityOf(QString(), QString()), QString());
}

// The canvas point `p` in the painter's frame: moved to the centre, turned by -22.5 degrees.
QPointF intoRotatedFrame(QPointF p, QSizeF canvas) {
  // The same order as in WatermarkPainter::paint, translation and then rotation, so the inverse
  // takes a canvas point back to the coordinates in which placements are given. Here the angle
  // stays in radians, while paint converts it to degrees.
  QTransform t;
  t.translate(canvas.width() / 2, canvas.height() / 2);
  t.rotateRadians(WatermarkPainter::kRotation);
  return t.inverted().map(p);
}

TEST(WatermarkPainterTest, EveryOtherRowIsShiftedByHalfAStepAndTheRowsCoverTheCanvas) {
  const QSizeF canvas(900, 500);
  const QSizeF text(210, 22);
  const double rowStep = text.height() + WatermarkPainter::kRowGap;
  const double columnStep = text.width() + WatermarkPainter::kColumnGap;
  const auto placed = WatermarkPainter::placements(canvas, text);
  // Placements of one row share exactly the same y, so y can serve as the key. The map keeps the
  // smallest x of each row, its starting offset, and orders the rows from the top down.
  std::map<double, double> firstXOfRow;
  for (const QPointF& p : placed) {
    auto [it, added] = firstXOfRow.emplace(p.y(), p.x());
    if (!added) it->second = std::min(it->second, p.x());
  }
  ASSERT_GE(firstXOfRow.size(), 3u);
  // For a 900 by 500 canvas the diagonal is about 1029.6, so the first row lies at about -1029.6.
  const double d = std::hypot(canvas.width(), canvas.height());
  auto row = firstXOfRow.begin();
  EXPECT_DOUBLE_EQ(row->first, -d);
  // The first row's index rounds to an even or odd number; the next one to the other.
  const double first = row->second;
  const double second = std::next(row)->second;
  // One of the two neighbouring rows starts at -d and the other half a column step further on. The
  // absolute difference holds whichever of them is shifted, and the third row must repeat the
  // first.
  EXPECT_DOUBLE_EQ(std::abs(second - first), columnStep / 2);
  EXPECT_DOUBLE_EQ(std::next(row, 2)->second, first);

  // Every point of the canvas lies in the cell (text plus gaps) of some placed text.
  for (double x = 0; x <= canvas.width(); x += 25) {
    for (double y = 0; y <= canvas.height(); y += 25) {
      const QPointF q = intoRotatedFrame(QPointF(x, y), canvas);
      const bool inCell = std::any_of(placed.begin(), placed.end(), [&](const QPointF& p) {
        return q.x() >= p.x() && q.x() < p.x() + columnStep && q.y() >= p.y() &&
               q.y() < p.y() + rowStep;
      });
      ASSERT_TRUE(inCell) << "uncovered canvas point " << x << ", " << y;
    }
  }
}

TEST(WatermarkPainterTest, RenderedRowsAreShiftedAndReachEveryPartOfTheArea) {
  const QSize canvas(1280, 840);
  QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const WatermarkPainter painter(QStringLiteral("viewer@example.com · 2025-03-04 07:05"));
  {
    // The painter ends with this block, before the image's pixels are read.
    QPainter p(&image);
    painter.paint(p, QSizeF(canvas));
  }
  const QSizeF text = WatermarkPainter::laidOutSize(painter.text());
  const double rowStep = text.height() + WatermarkPainter::kRowGap;
  const double columnStep = text.width() + WatermarkPainter::kColumnGap;
  const double d = std::hypot(canvas.width(), canvas.height());

  // For each row, which phases along the row (position modulo the column step) carry ink.
  const int bins = static_cast<int>(std::ceil(columnStep));
  std::map<long, std::vector<bool>> inkOfRow;
  std::map<std::pair<int, int>, bool> inked;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() == 0) continue;
      ASSERT_LE(c.alpha(), 62);  // 61, give or take the rounding of premultiplied pixels
      if (c.alpha() >= 40) {     // fainter edge pixels lose their colour to the premultiplication
        ASSERT_NEAR(c.red(), 90, 8);
        ASSERT_NEAR(c.blue(), c.red(), 3);
      }
      // Splits the canvas into three columns and two rows: x up to 1279 gives 0 to 2, and y up to
      // 839 gives 0 or 1.
      inked[{x / 427, y / 420}] = true;
      // The half pixel addresses the pixel's centre. A canvas point is at most d/2 from the
      // frame's origin, so adding d below keeps both the row number and the phase from going
      // negative.
      const QPointF q = intoRotatedFrame(QPointF(x + 0.5, y + 0.5), QSizeF(canvas));
      // Rows are counted from the first one at -d, so index 0 is the topmost placed row, even
      // though it lies outside the canvas.
      const long rowIndex = std::lround(std::floor((q.y() + d) / rowStep));
      auto& ink = inkOfRow.try_emplace(rowIndex, bins, false).first->second;
      ink[static_cast<std::size_t>(std::fmod(q.x() + d, columnStep))] = true;
    }
  }
  EXPECT_EQ(inked.size(), 6u);  // every third of the width in both halves of the height

  const auto inkCount = [](const std::vector<bool>& v) {
    return static_cast<long>(std::count(v.begin(), v.end(), true));
  };
  // Where a row's texts start: the end of the widest run without ink, the gap between texts.
  const auto startOf = [&](const std::vector<bool>& ink) {
    int best = 0;
    int bestEnd = 0;
    for (int from = 0; from < bins; ++from) {
      int run = 0;
      while (run < bins && !ink[static_cast<std::size_t>((from + run) % bins)]) ++run;
      if (run > best) best = run, bestEnd = (from + run) % bins;
    }
    return bestEnd;
  };
  // The row with the most inked bins stands for a fully visible text. Rows cut short by the canvas
  // edges have fewer and are skipped below.
  long most = 0;
  for (const auto& [index, ink] : inkOfRow) most = std::max(most, inkCount(ink));
  int compared = 0;
  for (auto it = inkOfRow.begin(); std::next(it) != inkOfRow.end(); ++it) {
    const auto next = std::next(it);
    // Only rows seen across a whole text and gap tell where their texts start.
    const long whole = most * 9 / 10;
    // The indexes must be consecutive: two rows with another between them have the same offset and
    // would show no shift.
    if (next->first != it->first + 1 || inkCount(it->second) < whole ||
        inkCount(next->second) < whole) {
      continue;
    }
    // Adding columnStep keeps the value positive before fmod. With a step of 400, starts at 350
    // and 150 give 200, and so do 150 and 350, so the direction of the shift does not matter.
    const double shift =
        std::fmod(startOf(next->second) - startOf(it->second) + columnStep, columnStep);
    EXPECT_NEAR(shift, columnStep / 2, 4.0) << "rows " << it->first << " and " << next->first;
    ++compared;
  }
  // Without this count the test would also pass if every pair had been skipped.
  EXPECT_GE(compared, 2);
}

// The two painters in the first check are separate objects with equal text, so it is the text that
// is compared and not the object.
TEST(WatermarkPainterTest, RepaintsOnlyForAnotherText) {
  const WatermarkPainter a(QStringLiteral("a · 2025-03-04 07:05"));
  EXPECT_FALSE(WatermarkPainter(QStringLiteral("a · 2025-03-04 07:05")).shouldRepaint(a));
  EXPECT_TRUE(WatermarkPainter(QStringLiteral("b · 2025-03-04 07:05")).shouldRepaint(a));
}

// Each test starts with one plain widget as the first route, so a page count of 1 later means that
// every pushed viewer page has left the stack.
class SecureViewerPageTest : public ::testing::Test {
 protected:
  SecureViewerPageTest() {
    m_nav.resize(1000, 720);
    m_nav.setFirstRoute(new QWidget);
    m_nav.show();
  }

  // Builds the document directly, without viewerDocumentFor, so a test can give the page bytes
  // that detection would refuse.
  SecureViewerPage* push(std::string name, std::vector<std::uint8_t> bytes, ViewerKind kind) {
    auto* page = new SecureViewerPage(ViewerDocument{std::move(name), SecretBytes(bytes), kind,
                                                     QStringLiteral("kim@example.com"), m_at});
    m_nav.push(page);
    return page;
  }

  ui::Navigator m_nav;
  QDateTime m_at{QDate(2025, 3, 4), QTime(7, 5)};
};

TEST_F(SecureViewerPageTest, APdfWithItsSignatureAtOffset1019IsShownFromMemory) {
  const auto bytes = onePagePdf("signature late", 1019);
  ASSERT_EQ(detectViewerKind("late.pdf", bytes), ViewerKind::pdf);
  // A QPointer turns null when the page is deleted, which lets the end of the test tell a page
  // that was only popped from one that is gone.
  QPointer<SecureViewerPage> page = push("late.pdf", bytes, ViewerKind::pdf);
  // The document's status must be Ready before its page count is read, so the test runs the event
  // loop until then.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page->pdfDocument()->status() == QPdfDocument::Status::Ready; }));
  EXPECT_EQ(page->pdfDocument()->pageCount(), 1);
  EXPECT_TRUE(page->sourceName().startsWith(QStringLiteral("qela-view:")));
  EXPECT_EQ(page->pdfDocument()->objectName(), page->sourceName());
  EXPECT_EQ(page->watermark(), QStringLiteral("kim@example.com · 2025-03-04 07:05"));
  const auto labels = page->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == QStringLiteral("열람 전용 · 열람자 kim@example.com");
  }));
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == QString::fromUtf8(kViewerNotice.data(), kViewerNotice.size());
  }));
  EXPECT_FALSE(page->grab().isNull());

  page->closeButton()->click();
  // Popped at once; the widget itself goes with the next deferred delete.
  EXPECT_EQ(m_nav.pageCount(), 1);
  ASSERT_TRUE(page);
  // The wipe zeroes the bytes in place and keeps their number. Checking the size first matters
  // because allZero is also true for an empty span.
  EXPECT_EQ(page->plaintext().size(), bytes.size());
  EXPECT_TRUE(allZero(page->plaintext()));
  EXPECT_EQ(page->pdfDocument(), nullptr);
  // Delivers the pending deferred deletes at once, without waiting for an event loop to return to
  // them.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(page);
}

TEST_F(SecureViewerPageTest, APngIsShownAndItsPixelsAndBytesAreWipedOnClose) {
  const auto bytes = greyPng("a grey image row");
  QPointer<SecureViewerPage> page = push("photo.png", bytes, ViewerKind::image);
  EXPECT_TRUE(page->showsImage());
  EXPECT_EQ(page->pdfDocument(), nullptr);
  EXPECT_FALSE(page->grab().isNull());
  // The watermark lies over the image but lets the pointer through to it.
  WatermarkLayer* layer = nullptr;
  for (QWidget* child : page->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<WatermarkLayer*>(child)) layer = found;
  }
  ASSERT_NE(layer, nullptr);
  QWidget* area = layer->parentWidget();
  // childAt passes over widgets that are transparent for mouse events, so at the centre it must
  // find something beneath the layer.
  QWidget* under = area->childAt(area->rect().center());
  ASSERT_NE(under, nullptr);
  EXPECT_EQ(dynamic_cast<WatermarkLayer*>(under), nullptr);
  EXPECT_EQ(layer->geometry(), area->rect());
  EXPECT_EQ(area->children().constLast(), layer);  // painted above the document
  page->closeButton()->click();
  // The page is still alive after the click, because its deferred delete has not been delivered;
  // the checks below depend on that.
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->showsImage());
  EXPECT_EQ(page->plaintext().size(), bytes.size());
  EXPECT_TRUE(allZero(page->plaintext()));
}

TEST_F(SecureViewerPageTest, AnImageThatNoLongerDecodesSaysSo) {
  // Detection would refuse these bytes, but push skips it, so the page itself meets the failed
  // decode and must show the notice in place of an image.
  QPointer<SecureViewerPage> page = push("photo.png", bytesOf("not an image"), ViewerKind::image);
  EXPECT_FALSE(page->showsImage());
  const auto labels = page->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == QString::fromUtf8(kImageNotShown.data(), kImageNotShown.size());
  }));
}

TEST_F(SecureViewerPageTest, EachBufferHasItsOwnSourceNameAndATeardownWipesToo) {
  auto* first = push("a.pdf", onePagePdf("one"), ViewerKind::pdf);
  auto* second = push("b.pdf", onePagePdf("two"), ViewerKind::pdf);
  EXPECT_NE(first->sourceName(), second->sourceName());
  // Leaving the stack in another way than "닫기" disposes all the same.
  m_nav.popToFirst();
  // Both pages may be deleted here, so first and second must not be used from this point on.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(m_nav.pageCount(), 1);
  // This page is never pushed and lives on the stack, so dispose() is called by hand and its
  // effect can be read before the destructor runs.
  SecureViewerPage direct(
      ViewerDocument{"c.png", SecretBytes(greyPng("c")), ViewerKind::image, QString(), m_at});
  direct.dispose();
  EXPECT_TRUE(allZero(direct.plaintext()));
  EXPECT_FALSE(direct.showsImage());
}

}  // namespace
}  // namespace qela::app
