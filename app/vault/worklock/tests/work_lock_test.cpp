// The work-lock gate against the fake service, the policy's reading, and the QR reading of
// unlock images made by Debian's qrencode and by the app's own QR painter.

#include "qela/app/worklock/work_lock.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "api_client_fixture.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/worklock/qr_image.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// Checks the gate in front of protected work, the reading of its policy and errors, and the
// reading of QR images. The gate tests script the service's status reply, run ensureWorkUnlocked
// from a page in the navigator, and pass it a show function that counts its calls and gives a
// preset answer. The policy tests feed JSON and exceptions straight to the parsing code. The QR
// tests turn pictures into PNG bytes and expect the payload or an error back.
class WorkLockGateTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_caller = new QWidget;
    m_navigator.setFirstRoute(m_caller);
  }

  // The body has no suspension point before co_return, so the count is up as soon as the gate
  // calls it. The captures live in the lambda object and not in the coroutine frame, so that
  // object has to last until the task ends.
  ShowWorkUnlock recordingShow(bool result) {
    return [this, result](QWidget*, ApiClient&) -> QCoro::Task<bool> {
      ++m_shown;
      co_return result;
    };
  }

  ui::Navigator m_navigator;
  QWidget* m_caller = nullptr;
  int m_shown = 0;
};

TEST_F(WorkLockGateTest, OnlyAClosedLockOpensTheScreen) {
  struct Case {
    const char* reply;
    bool shows;
  };
  // Both members have to be the JSON value true. A string "true", a 1 or a missing member counts
  // as false, so those rows go through without the screen.
  const std::vector<Case> table = {
      {R"({"enforced":true,"locked":true})", true},
      {R"({"enforced":true,"locked":false})", false},
      {R"({"enforced":false,"locked":true})", false},
      {R"({"enforced":true,"locked":"true"})", false},
      {R"({"enforced":true,"locked":1})", false},
      {R"({"enforced":1,"locked":true})", false},
      {R"({})", false},
  };
  for (const auto& c : table) {
    // The rows share one fixture, so the count starts again for each reply.
    m_shown = 0;
    m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, c.reply));
    EXPECT_TRUE(run(ensureWorkUnlocked(m_caller, *m_client, recordingShow(true)))) << c.reply;
    EXPECT_EQ(m_shown, c.shows ? 1 : 0) << c.reply;
  }
  // The screen's own answer is the gate's: a user who backed out stops the operation.
  m_service.script("GET", "/v1/work-unlock",
                   ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  EXPECT_FALSE(run(ensureWorkUnlocked(m_caller, *m_client, recordingShow(false))));
  const auto sent = m_service.requests().back();
  EXPECT_EQ(sent.query, "device_id=");
}

// The show function would answer false here, so a true result means the gate let the work go on
// without asking it. That holds for a server error, for JSON that is no object and for a body that
// is no JSON.
TEST_F(WorkLockGateTest, AFailedQueryLetsTheOperationGoOn) {
  for (const ScriptedReply& reply :
       {ScriptedReply::json(500, R"({"code":"INTERNAL","message":"x"})"),
        ScriptedReply::json(200, "[1]"), ScriptedReply::json(200, "not json")}) {
    m_service.script("GET", "/v1/work-unlock", reply);
    EXPECT_TRUE(run(ensureWorkUnlocked(m_caller, *m_client, recordingShow(false))));
  }
  EXPECT_EQ(m_shown, 0);
}

// The show function would answer true, so false can come only from the gate noticing that its
// caller is gone.
TEST_F(WorkLockGateTest, ACallerClosedDuringTheQueryGetsFalseAndNoScreen) {
  ScriptedReply slow = ScriptedReply::json(200, R"({"enforced":true,"locked":true})");
  slow.headerDelay = std::chrono::milliseconds(300);
  m_service.script("GET", "/v1/work-unlock", slow);
  auto pending = start(ensureWorkUnlocked(m_caller, *m_client, recordingShow(true)));
  m_navigator.setFirstRoute(new QWidget);  // the calling page goes away meanwhile
  ASSERT_TRUE(finish(pending));
  ASSERT_FALSE(pending->error);
  EXPECT_EQ(pending->value, false);
  EXPECT_EQ(m_shown, 0);
}

TEST(WorkLockPolicyTest, MembersOfAnotherTypeTakeTheirDefaults) {
  const WorkLockPolicy bare = WorkLockPolicy::fromJson(Json::object());
  EXPECT_EQ(bare.minutes, 15);
  EXPECT_EQ(bare.method, QStringLiteral("EMAIL"));
  const WorkLockPolicy odd = WorkLockPolicy::fromJson(
      Json::parse(R"({"minutes":"10","method":3,"remaining_sec":61.9,"desktop":true,
                      "phone_available":true})"));
  // The string "10" is not converted, so minutes falls back to 15, and the number 3 as a method
  // falls back to EMAIL. With EMAIL the phone is not offered, though desktop and phone_available
  // are both true.
  EXPECT_EQ(odd.minutes, 15);
  EXPECT_EQ(odd.method, QStringLiteral("EMAIL"));
  EXPECT_EQ(odd.remainingSec, 61);
  EXPECT_FALSE(odd.offersPhone());
  EXPECT_TRUE(WorkLockPolicy::fromJson(
                  Json::parse(R"({"method":"PHONE","desktop":true,"phone_available":true})"))
                  .offersPhone());
  // Fractions are cut off, not rounded: 7.9 gives 7, as 61.9 gave 61 above.
  EXPECT_EQ(WorkLockPolicy::fromJson(Json::parse(R"({"minutes":7.9})")).minutes, 7);
}

TEST(WorkLockPolicyTest, OnlyAnApiErrorWithTheCodeIsAWorkLockFailure) {
  const auto of = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_TRUE(isWorkLockedError(of(ApiError(QStringLiteral("WORK_LOCKED"), QStringLiteral("m")))));
  EXPECT_FALSE(
      isWorkLockedError(of(ApiError(QStringLiteral("LOCKED"), QStringLiteral("WORK_LOCKED")))));
  EXPECT_FALSE(isWorkLockedError(of(std::runtime_error("WORK_LOCKED"))));
  EXPECT_FALSE(isWorkLockedError(of(FormatError("WORK_LOCKED"))));
  // An empty exception_ptr must be caught before any rethrow, since rethrowing it is undefined.
  EXPECT_FALSE(isWorkLockedError(nullptr));
}

QByteArray png(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

// The payload as Debian's qrencode draws it, scaled to exactly `width` pixels.
QImage qrencodeImage(const QString& payload, int width) {
  QProcess qrencode;
  qrencode.start(QStringLiteral("qrencode"),
                 {QStringLiteral("-t"), QStringLiteral("PNG"), QStringLiteral("-s"),
                  QStringLiteral("4"), QStringLiteral("-o"), QStringLiteral("-"), payload});
  // A missing program, a time-out or a failed run gives a null image of width 0, which the
  // caller's width check turns into a clear failure.
  if (!qrencode.waitForFinished(10000) || qrencode.exitCode() != 0) return {};
  const QImage image = QImage::fromData(qrencode.readAllStandardOutput());
  // Nearest-pixel scaling adds no grey edges, though at odd ratios the modules come out slightly
  // uneven.
  return image.scaledToWidth(width, Qt::FastTransformation);
}

// The image's own width comes first, then those of 1600, 1000 and 600 that do not exceed it. So
// 1200 skips 1600, 500 gets no second try, and exactly 1000 is listed twice.
TEST(QrImageTest, WidthsTriedFollowTheImagesWidth) {
  EXPECT_EQ(qrReadWidths(500), (std::vector<int>{500}));
  EXPECT_EQ(qrReadWidths(1000), (std::vector<int>{1000, 1000, 600}));
  EXPECT_EQ(qrReadWidths(1200), (std::vector<int>{1200, 1000, 600}));
  EXPECT_EQ(qrReadWidths(4000), (std::vector<int>{4000, 1600, 1000, 600}));
}

TEST(QrImageTest, QrencodeImagesOfEveryWidthAreRead) {
  const QString payload = QStringLiteral("qela-work-unlock:v1:AbCdEf0123456789_-xyz");
  for (const int width : {500, 1000, 1200, 4000}) {
    const QImage image = qrencodeImage(payload, width);
    ASSERT_EQ(image.width(), width) << "qrencode (scripts/setup) must be installed";
    EXPECT_EQ(decodeQrImage(png(image)), payload) << width;
  }
}

TEST(QrImageTest, ThePaintedCodeReadsBackToItsPayload) {
  const QString payload = QStringLiteral("qela://work-unlock?r=req_123&n=Zm9vYmFy");
  ui::QrWidget widget(payload, 240, 8, ui::QrErrorCorrection::medium);
  // grab() paints the widget at its current size without showing it, so the size has to be set
  // first.
  widget.resize(240, 240);
  EXPECT_EQ(decodeQrImage(png(widget.grab().toImage())), payload);
}

TEST(QrImageTest, RefusalsCarryTheScreensTexts) {
  const auto messageOf = [](const QByteArray& bytes) -> std::string {
    try {
      (void)decodeQrImage(bytes);
    } catch (const FormatError& e) {
      return e.message();
    }
    // Reached when nothing was thrown, so an unexpected success shows up as a readable mismatch.
    return "(read)";
  };
  EXPECT_EQ(messageOf("just some text"), "QR 그림을 읽을 수 없어요.");
  QImage blank(800, 600, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_EQ(messageOf(png(blank)), "QR을 찾지 못했어요. QR이 선명한 그림을 넣어 주세요.");

  QTemporaryDir dir;
  const QString big = dir.filePath(QStringLiteral("big.png"));
  QFile file(big);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_TRUE(file.resize(kMaxQrImageBytes + 1));  // sparse: nothing to read if refused first
  file.close();
  EXPECT_THROW((void)readQrImageFile(big), FileTooLargeError);
}

}  // namespace
}  // namespace qela::app
