// The unlock screen against the fake service: the phone path from its QR to the approval, the
// service's endings, and the mail path's resend countdown on the fake clock.

#include "qela/app/worklock/work_unlock_screen.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "api_client_fixture.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/plain_controls.h"
#include "qela/app/ui/progress_circle.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/worklock/qr_image.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// Drives the unlock screen from its opening to its closing against scripted replies, with time in
// the test's hands. StepTimers collects the timers the screen makes and fires them on tick(),
// while the fixture's fake clock moves separately, so a test first sets the clock and then ticks.
// open() starts the screen as a task, settle() waits until its requests are answered, and find()
// and textOf() look at its widgets. The task ends when the screen closes, so a test has to unlock
// or pop the screen before reading the result.
class StepTimers final : public ui::TimerSource {
 public:
  class Timer final : public ui::RepeatingTimer {
   public:
    // The list holds plain pointers, so a timer enters it here and leaves it in the destructor;
    // tick() relies on that to spot timers that are gone.
    explicit Timer(StepTimers& s) : m_s(s) { m_s.timers.push_back(this); }
    ~Timer() override { std::erase(m_s.timers, this); }
    // The interval is dropped: the function runs only when a test ticks.
    void start(std::chrono::milliseconds, std::function<void()> f) override {
      m_f = std::move(f);
      m_active = true;
    }
    // Clears the flag but keeps the function, since stop() may be called from inside that very
    // function while fire() runs it.
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    void fire() {
      if (m_active) m_f();
    }

   private:
    StepTimers& m_s;
    std::function<void()> m_f;
    bool m_active = false;
  };
  std::unique_ptr<ui::RepeatingTimer> makeTimer() override {
    return std::make_unique<Timer>(*this);
  }
  void tick() {
    // A callback may close the screen and destroy timers, or make new ones. Walking a copy keeps
    // the loop valid, and the lookup skips a timer destroyed by an earlier callback. New timers
    // wait for the next tick.
    const auto running = timers;
    for (Timer* t : running) {
      if (std::find(timers.begin(), timers.end(), t) != timers.end()) t->fire();
    }
  }
  std::vector<Timer*> timers;
};

class NoFiles final : public ui::FilePicker {
 public:
  // Empty means the user cancels the dialog; a test that needs an image sets it first.
  QString path;
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    if (path.isEmpty()) co_return std::nullopt;
    co_return ui::PickedFile{QStringLiteral("qr.png"), path};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
};

constexpr const char* kClosedPhone =
    R"({"enforced":true,"locked":true,"minutes":10,"method":"PHONE","desktop":true,"phone_available":true})";
// It names no method, so the policy's default, EMAIL, puts the screen on its mail path, here with
// 5 minutes.
constexpr const char* kClosedMail = R"({"enforced":true,"locked":true,"minutes":5})";

class WorkUnlockScreenTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_caller = new QWidget;
    m_navigator.resize(800, 900);
    m_navigator.setFirstRoute(m_caller);
  }
  // Popped screens are deleted later; they go now, while the timers they hold still exist.
  void TearDown() override {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ApiClientFixture::TearDown();
  }
  // Returns without waiting for the screen to close; the shared result is filled once it does. The
  // short wait lets the page be pushed and its first request go out.
  std::shared_ptr<qela::testing::Pending<bool>> open() {
    auto p = start(showWorkUnlockScreen(m_caller, *m_client, m_timers, m_files));
    QTest::qWait(50);
    return p;
  }
  // Null once another page is on top, which is how the helpers below notice that the screen has
  // closed.
  WorkUnlockScreen* screen() { return dynamic_cast<WorkUnlockScreen*>(m_navigator.currentPage()); }
  // Waits until the screen has its policy and no request of it is out.
  void settle() {
    (void)QTest::qWaitFor(
        [&] { return screen() == nullptr || (screen()->policy() && !screen()->isWaiting()); },
        5000);
    QTest::qWait(20);
  }
  template <typename W>
  W* find(const char* name) {
    // Looked up again on each call, since the screen replaces widgets as its state changes and a
    // kept pointer could dangle.
    return screen() ? screen()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  QString textOf(const char* name) {
    // A name may belong to a label or a button. Neither gives an empty text, so a missing widget
    // fails the comparison instead of crashing.
    if (auto* l = find<QLabel>(name)) return l->text();
    if (auto* b = find<QPushButton>(name)) return b->text();
    return {};
  }

  StepTimers m_timers;
  NoFiles m_files;
  // Declared after the timers and the picker, so that it is destroyed first and takes its pages
  // with it.
  ui::Navigator m_navigator;
  QWidget* m_caller = nullptr;
};

TEST_F(WorkUnlockScreenTest, ALockAlreadyOpenClosesTheScreenAtOnceWithTheNotice) {
  m_service.script("GET", "/v1/work-unlock",
                   ScriptedReply::json(200, R"({"enforced":true,"locked":false,"minutes":10})"));
  auto p = open();
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(p->value, true);
  // The notice sits on the navigator, so it can be read after the screen is gone; its 10 is the
  // reply's minutes.
  EXPECT_EQ(
      m_navigator.snackBarText(),
      QStringLiteral("10분 동안 보호 작업이 풀렸어요. 작업할 때마다 다시 10분으로 늘어나요."));
}

TEST_F(WorkUnlockScreenTest, PendingThenApprovedShowsTheNoticeAndClosesTrue) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedPhone));
  m_service.script(
      "POST", "/v1/work-unlock/phone/start",
      ScriptedReply::json(
          200, R"({"qr_payload":"qela-unlock:req_1:Zm9v","request_id":"req_1","expires_in":300})"));
  // The two replies are used up in order, one for each poll.
  m_service.script(
      "GET", "/v1/work-unlock/phone/req_1",
      {ScriptedReply::json(200, R"({"status":"PENDING"})"),
       ScriptedReply::json(
           200, R"({"status":"APPROVED","work":{"enforced":true,"locked":false,"minutes":10}})")});
  auto p = open();
  settle();
  ASSERT_NE(screen(), nullptr);
  EXPECT_EQ(screen()->qrPayload(), QStringLiteral("qela-unlock:req_1:Zm9v"));
  // The service gives 300 seconds, but the countdown shown is capped at 120.
  EXPECT_EQ(textOf("phoneCountdown"), QStringLiteral("남은 시간 120초"));
  // The painted code is the payload.
  auto* qr = find<ui::QrWidget>("qr");
  ASSERT_NE(qr, nullptr);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  qr->grab().toImage().save(&buffer, "PNG");
  EXPECT_EQ(decodeQrImage(png), QStringLiteral("qela-unlock:req_1:Zm9v"));

  m_clock.now += 1000;
  m_timers.tick();  // PENDING
  settle();
  EXPECT_FALSE(p->done);
  m_clock.now += 200000;  // 299 s after the start: 99 s left
  m_timers.tick();        // APPROVED
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(p->value, true);
  EXPECT_EQ(
      m_navigator.snackBarText(),
      QStringLiteral("10분 동안 보호 작업이 풀렸어요. 작업할 때마다 다시 10분으로 늘어나요."));
  // One poll for each of the two ticks, and none after the approval.
  EXPECT_EQ(m_service.requestCount("/v1/work-unlock/phone/req_1"), 2u);
}

TEST_F(WorkUnlockScreenTest, TheServicesEndingsShowTheirTexts) {
  // A reply without a status counts as an ended request, and an approval whose work is still
  // locked counts as one that came too late. Neither may unlock.
  const std::vector<std::pair<const char*, QString>> table = {
      {R"({"status":"DENIED"})", QStringLiteral("휴대폰에서 거절했어요.")},
      {R"({"status":"EXPIRED"})", QStringLiteral("요청이 끝났어요. 다시 만들어 주세요.")},
      {R"({})", QStringLiteral("요청이 끝났어요. 다시 만들어 주세요.")},
      {R"({"status":"APPROVED","work":{"enforced":true,"locked":true}})",
       QStringLiteral("풀린 시간이 지났어요. 다시 만들어 주세요.")},
  };
  for (const auto& [reply, text] : table) {
    m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedPhone));
    m_service.script(
        "POST", "/v1/work-unlock/phone/start",
        ScriptedReply::json(200, R"({"qr_payload":"q","request_id":"req_2","expires_in":60})"));
    m_service.script("GET", "/v1/work-unlock/phone/req_2", ScriptedReply::json(200, reply));
    auto p = open();
    settle();
    m_timers.tick();
    settle();
    EXPECT_EQ(textOf("error"), text) << reply;
    EXPECT_EQ(find<ui::QrWidget>("qr"), nullptr) << reply;
    EXPECT_NE(find<QPushButton>("newQr"), nullptr) << reply;
    // None of these endings closes the screen, so the test pops it, and the task must then end
    // without true.
    m_navigator.popToFirst();
    ASSERT_TRUE(finish(p));
    EXPECT_NE(p->value, true);
  }
}

TEST_F(WorkUnlockScreenTest, ClosedWorkPolicyKeepsTheMailPathAndTooSoonCountsDown) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedMail));
  m_service.script(
      "POST", "/v1/work-unlock/email",
      ScriptedReply::json(
          429,
          R"({"code":"CODE_TOO_SOON","message":"잠시 후 다시 시도해 주세요.","retry_after":42})"));
  auto p = open();
  settle();
  EXPECT_TRUE(textOf("mailSteps").endsWith(QStringLiteral("작업 잠금이 5분 동안 풀립니다.")));
  EXPECT_EQ(textOf("mail"), QStringLiteral("가입 메일로 QR 받기"));
  find<QPushButton>("mail")->click();
  settle();
  EXPECT_EQ(textOf("error"), QStringLiteral("잠시 후 다시 시도해 주세요."));
  // The number comes from retry_after, so a refusal for asking too soon starts a countdown just as
  // a sent mail does.
  EXPECT_EQ(textOf("mail"), QStringLiteral("42초 후 다시 받기"));
  EXPECT_FALSE(find<QPushButton>("mail")->isEnabled());
  // 42 s less 40.5 s leaves 1.5 s, shown as 1: part seconds are cut off.
  m_clock.now += 40500;
  m_timers.tick();
  EXPECT_EQ(textOf("mail"), QStringLiteral("1초 후 다시 받기"));
  // 42.5 s have now gone by, past the 42, and the tick lets the button work again.
  m_clock.now += 2000;
  m_timers.tick();
  EXPECT_TRUE(find<QPushButton>("mail")->isEnabled());

  m_service.script("POST", "/v1/work-unlock/email",
                   ScriptedReply::json(200, R"({"email":"kim@example.com"})"));
  find<QPushButton>("mail")->click();
  settle();
  // The reply names no resend_after, so the wait is the default 60 s.
  EXPECT_EQ(textOf("mail"), QStringLiteral("60초 후 다시 받기"));
  EXPECT_TRUE(textOf("mailSent").startsWith(QStringLiteral("kim@example.com 로 보냈어요.")));
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(p));
}

TEST_F(WorkUnlockScreenTest, AMailedQrImageIsVerifiedAndUnlocks) {
  QTemporaryDir dir;
  const QString payload = QStringLiteral("mail-unlock:abc_123");
  ui::QrWidget painted(payload, 600, 40, ui::QrErrorCorrection::medium);
  painted.resize(600, 600);
  m_files.path = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(painted.grab().toImage().save(m_files.path, "PNG"));
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedMail));
  // The first check succeeds as a request but still reports a closed lock, so the screen must go
  // by the status in the reply and stay open. The second one opens it.
  m_service.script("POST", "/v1/work-unlock/verify",
                   {ScriptedReply::json(200, kClosedMail),
                    ScriptedReply::json(200, R"({"enforced":true,"locked":false,"minutes":5})")});
  auto p = open();
  settle();
  find<QPushButton>("image")->click();
  settle();
  EXPECT_EQ(textOf("error"), QStringLiteral("아직 잠겨 있어요. 다시 시도해 주세요."));
  // The last request is the check; its payload was read from the PNG, so painter, decoder and
  // request have to agree on the text.
  const auto sent = Json::parse(m_service.requests().back().body);
  EXPECT_EQ(sent["payload"], payload.toStdString());
  find<QPushButton>("image")->click();
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(p->value, true);
}

TEST_F(WorkUnlockScreenTest, APhoneReplyOutOfItsFormIsRefusedBeforeItsIdOrTimesAreUsed) {
  struct Case {
    const char* reply;
    const char* why;
  };
  // The id becomes part of the poll's path, where ../devices would lead somewhere else. The id
  // must be text and the time a number, or the whole reply is refused.
  const Case cases[] = {
      {R"({"qr_payload":"q","request_id":"../devices","expires_in":60})", "an id with a slash"},
      {R"({"qr_payload":"q","request_id":"","expires_in":60})", "an empty id"},
      {R"({"qr_payload":"q","request_id":7,"expires_in":60})", "an id that is no text"},
      {R"({"qr_payload":"q","request_id":"req_3"})", "no expires_in"},
      {R"({"qr_payload":"q","request_id":"req_3","expires_in":"60"})", "expires_in as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The loop below goes through the log, so requests of the rows before must not be in it.
    m_service.clearLog();
    m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedPhone));
    m_service.script("POST", "/v1/work-unlock/phone/start", ScriptedReply::json(200, c.reply));
    auto p = open();
    settle();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(textOf("error"), QStringLiteral("연결을 확인하고 다시 시도해 주세요."));
    EXPECT_TRUE(screen()->qrPayload().isEmpty());
    EXPECT_NE(find<QPushButton>("newQr"), nullptr);
    // Had the refused reply started the poll timer, this tick would send a poll.
    m_timers.tick();
    settle();
    for (const auto& r : m_service.requests()) {
      // The start request shares the path's prefix, so the method is what tells a poll from it.
      EXPECT_FALSE(r.path.starts_with("/v1/work-unlock/phone/") && r.method == "GET") << r.path;
    }
    m_navigator.popToFirst();
    ASSERT_TRUE(finish(p));
  }

  // A time far out of range is held to a day before it becomes a deadline.
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedPhone));
  m_service.script(
      "POST", "/v1/work-unlock/phone/start",
      ScriptedReply::json(200, R"({"qr_payload":"q","request_id":"req_4","expires_in":1e300})"));
  m_service.script("GET", "/v1/work-unlock/phone/req_4",
                   ScriptedReply::json(200, R"({"status":"PENDING"})"));
  auto p = open();
  settle();
  // 1e300 s becomes a deadline one day ahead, and the display is still capped at 120.
  EXPECT_EQ(screen()->phoneCountdown(), 120);
  // 86,400,000 ms less 60,000 ms puts the clock 60 s before the end of that day. The countdown
  // shows 60, which proves the deadline was one day and not more.
  m_clock.now += 86'400'000 - 60'000;
  EXPECT_EQ(screen()->phoneCountdown(), 60);
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(p));
}

TEST_F(WorkUnlockScreenTest, AMailReplyWithoutAnAddressShowsNoEmptyOneAndItsWaitIsBounded) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedMail));
  // Spaces count as no address, and a negative wait as no wait at all.
  m_service.script("POST", "/v1/work-unlock/email",
                   ScriptedReply::json(200, R"({"email":"  ","resend_after":-5})"));
  auto p = open();
  settle();
  find<QPushButton>("mail")->click();
  settle();
  EXPECT_EQ(
      textOf("mailSent"),
      QStringLiteral("가입 이메일로 보냈어요. QR은 10분 안에 이 기기에서 한 번만 쓸 수 있어요."));
  EXPECT_EQ(textOf("mail"), QStringLiteral("QR 다시 받기"));
  EXPECT_EQ(screen()->mailCountdown(), 0);

  // A wait of 1e300 s shows as 60, and the button works again after one day on the clock, so the
  // wait itself is bounded and not just its display.
  m_service.script("POST", "/v1/work-unlock/email",
                   ScriptedReply::json(200, R"({"resend_after":1e300})"));
  find<QPushButton>("mail")->click();
  settle();
  EXPECT_FALSE(textOf("mailSent").startsWith(QStringLiteral(" ")));
  EXPECT_EQ(textOf("mail"), QStringLiteral("60초 후 다시 받기"));
  m_clock.now += 86'400'000;
  m_timers.tick();
  EXPECT_TRUE(find<QPushButton>("mail")->isEnabled());
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(p));
}

TEST_F(WorkUnlockScreenTest, TheHeadingCarriesItsLockAndClockMark) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedMail));
  auto p = open();
  settle();
  QWidget* icon = find<QWidget>("headingIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(icon->isHidden());
  const QImage painted = icon->grab().toImage();
  EXPECT_NE(painted.pixel(24, 34), painted.pixel(2, 28));  // the padlock's body on its tile
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(p));
}

// Each state of the screen shows only the app's own buttons: its main action filled, the image
// choice outlined, the changes of path as text buttons.
TEST_F(WorkUnlockScreenTest, EveryButtonInEachStateIsOneOfTheAppsOwn) {
  struct LookCase {
    const char* what;
    const char* policyStatus;
    const char* policy;
    const char* phoneStart;  // none: the request fails
    bool mailSent;
  };
  const LookCase cases[] = {
      {"the status check failed", "500", "{}", nullptr, false},
      {"the phone path with its code", "200", kClosedPhone,
       R"({"qr_payload":"q","request_id":"req_3","expires_in":60})", false},
      {"the phone path without a request", "200", kClosedPhone, nullptr, false},
      {"the mail path before a mail", "200",
       R"({"enforced":true,"locked":true,"minutes":5,"method":"EMAIL","desktop":true,)"
       R"("phone_available":true})",
       nullptr, false},
      {"the mail path after a mail", "200", kClosedMail, nullptr, true},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_service.script("GET", "/v1/work-unlock",
                     ScriptedReply::json(std::atoi(c.policyStatus), c.policy));
    m_service.script("POST", "/v1/work-unlock/phone/start",
                     c.phoneStart ? ScriptedReply::json(200, c.phoneStart)
                                  : ScriptedReply::json(503, R"({"message":"잠시 후"})"));
    m_service.script("POST", "/v1/work-unlock/email",
                     ScriptedReply::json(200, R"({"email":"kim@example.com"})"));
    auto p = open();
    // Without a policy settle() would wait out its 5 s, so the failed status is recognised by its
    // retry button.
    if (std::string_view(c.policyStatus) == "200") {
      settle();
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>("retry") != nullptr; }, 5000));
    }
    if (c.mailSent) {
      find<QPushButton>("mail")->click();
      settle();
    }
    ASSERT_NE(screen(), nullptr);
    // The app bar's back button is a tool button, so it is handed over as the one exception to the
    // check.
    const auto* back =
        screen()->findChild<QWidget*>(QStringLiteral("qelaAppBar"))->findChild<QToolButton*>();
    EXPECT_EQ(ui::testing::plainControls(*screen(), {back}), std::vector<std::string>{});
    m_navigator.popToFirst();
    ASSERT_TRUE(finish(p));
  }
}


// While the screen waits for the service, before the status came and while an action runs, it
// turns the app's circle, not a platform progress bar beside the app's buttons.
TEST_F(WorkUnlockScreenTest, WhileItWaitsTheScreenTurnsTheAppsCircle) {
  // The reply holds its whole body back until the flag is set. The flag is shared and atomic
  // because the reply's function keeps its own copy and may read it from another thread, even
  // after the test has left early.
  const auto stalledUntil = [](const std::shared_ptr<std::atomic<bool>>& released) {
    ScriptedReply reply = ScriptedReply::json(200, R"({"stalled":true})");
    reply.stallBodyAfter = 0;
    reply.stallEnds = [released] { return released->load(); };
    return reply;
  };
  // An ASSERT leaves only this lambda, not the test, so a failure here is recorded while the test
  // goes on to release the reply.
  const auto waitsWithTheAppsCircle = [&] {
    ASSERT_NE(screen(), nullptr);
    EXPECT_TRUE(screen()->findChildren<QProgressBar*>().isEmpty());
    auto* busy = find<QWidget>("busy");
    ASSERT_NE(busy, nullptr);
    EXPECT_NE(dynamic_cast<ui::ProgressCircle*>(busy), nullptr);
    // Asked relative to the screen, since isVisible() would be false while the window itself is
    // not shown.
    EXPECT_TRUE(busy->isVisibleTo(screen()));
  };
  const auto statusReleased = std::make_shared<std::atomic<bool>>(false);
  m_service.script("GET", "/v1/work-unlock", stalledUntil(statusReleased));
  auto p = open();
  // settle() is no use here, as the policy cannot come while the body is held.
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen() != nullptr; }, 5000));
  {
    SCOPED_TRACE("before the status came");
    waitsWithTheAppsCircle();
  }
  // A stalled reply ends as a broken one; the status is then asked for again.
  statusReleased->store(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>("retry") != nullptr; }, 5000));
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kClosedMail));
  find<QPushButton>("retry")->click();
  settle();

  const auto mailReleased = std::make_shared<std::atomic<bool>>(false);
  m_service.script("POST", "/v1/work-unlock/email", stalledUntil(mailReleased));
  find<QPushButton>("mail")->click();
  QTest::qWait(50);
  {
    SCOPED_TRACE("while the mail is asked for");
    waitsWithTheAppsCircle();
  }
  mailReleased->store(true);
  settle();
  // The circle is removed when the wait is over, not just hidden.
  EXPECT_EQ(find<QWidget>("busy"), nullptr);
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(p));
}

}  // namespace
}  // namespace qela::app
