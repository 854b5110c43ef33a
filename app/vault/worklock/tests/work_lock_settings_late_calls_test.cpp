// The work-lock settings screen deleted while each of its calls is out (the policy fetch, a
// settings save, the lock now, the unlock screen it opened): whatever the call ends with,
// nothing of the screen runs on.

#include <gtest/gtest.h>

#include "api_client_fixture.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/app/worklock/work_lock_settings_screen.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

// Answers both the fetches and the held calls. Its 10 minutes and EMAIL differ from the 15 and
// PHONE chosen below, so each save asks for a real change.
constexpr const char* kSettingsLateEnforced =
    R"({"enforced":true,"locked":false,"minutes":10,"method":"EMAIL","desktop":true,"phone_available":true,"remaining_sec":300})";

class WorkLockSettingsLateCallsTest : public ApiClientFixture {
 protected:
  // The client is made again with this test's own header and body deadlines before any screen
  // takes a reference to it. A plain first page lies under the screen, so the screen can be
  // popped.
  void SetUp() override {
    ApiClientFixture::SetUp();
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    m_navigator.resize(800, 900);
    m_navigator.setFirstRoute(new QWidget);
  }
  // Removes the screens and runs their queued deletions while the client and the fake service
  // still exist; the base class takes those down last.
  void TearDown() override {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ApiClientFixture::TearDown();
  }

  // The unlock screen the settings open: held until the test lets it end.
  QCoro::Task<bool> heldUnlock() {
    // Counted before the wait begins, so the test can tell that the screen has reached the unlock
    // step.
    ++m_unlockShown;
    const QVariant answer = co_await m_unlockEnd.wait();
    co_return answer.toBool();
  }

  // Opens the screen over the first page with the policy loaded, then runs `thenDo`.
  WorkLockSettingsScreen* openLoaded(const std::function<void(WorkLockSettingsScreen&)>& thenDo) {
    auto* screen = new WorkLockSettingsScreen(
        *m_client, [this](QWidget*, ApiClient&) { return heldUnlock(); });
    m_navigator.push(screen);
    screen->reload();
    // Both conditions are needed: a policy could be there while the fetch still counts as busy,
    // and `thenDo` must start from an idle screen. EXPECT is used since ASSERT cannot stand in a
    // function that returns a value.
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->policy() && !screen->isBusy(); }, 5000));
    thenDo(*screen);
    return screen;
  }

  // Builds a case that holds one service call started from a loaded screen. `method` and `pattern`
  // are kept as bare pointers, so pass string literals.
  LateCallCase serviceRow(std::string name, const char* method, const char* pattern,
                          std::function<void(WorkLockSettingsScreen&)> thenDo) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, pattern] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, kSettingsLateEnforced));
    };
    // `thenDo` is moved into the closure because the case is run after this function has returned.
    c.open = [this, thenDo = std::move(thenDo)]() -> QWidget* { return openLoaded(thenDo); };
    return c;
  }

  // Hands out pointers into the fixture, so the result is good only within the running test.
  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = &m_navigator;
    return w;
  }

  ui::Navigator m_navigator;
  // Answers one opening of the unlock screen; the test puts a new one here before the next.
  ui::PendingResult m_unlockEnd;
  int m_unlockShown = 0;
};

TEST_F(WorkLockSettingsLateCallsTest, ThePolicyFetch) {
  LateCallCase c;
  c.name = "policy fetch";
  c.hold = [this] {
    return std::make_unique<HeldServiceCall>(m_service, *m_client, "GET", "/v1/work-unlock",
                                             ScriptedReply::json(200, kSettingsLateEnforced));
  };
  // openLoaded cannot be used here: it waits for the policy, and that is the very call being held.
  c.open = [this]() -> QWidget* {
    auto* screen = new WorkLockSettingsScreen(
        *m_client, [this](QWidget*, ApiClient&) { return heldUnlock(); });
    m_navigator.push(screen);
    screen->reload();
    return screen;
  };
  runLateCall(c, world());
}

TEST_F(WorkLockSettingsLateCallsTest, TheSaveAndTheLockNow) {
  // The fetch is answered normally so that openLoaded can finish; only the POST of each row is
  // held.
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kSettingsLateEnforced));
  runLateCall(serviceRow("minutes save", "POST", "/v1/work-unlock/settings",
                         [](WorkLockSettingsScreen& s) { s.chooseMinutes(15); }),
              world());
  runLateCall(serviceRow("method save", "POST", "/v1/work-unlock/settings",
                         [](WorkLockSettingsScreen& s) { s.chooseMethod(QStringLiteral("PHONE")); }),
              world());
  runLateCall(serviceRow("lock now", "POST", "/v1/work-unlock/lock",
                         [](WorkLockSettingsScreen& s) { s.lockNow(); }),
              world());
}

TEST_F(WorkLockSettingsLateCallsTest, TheUnlockScreenItOpened) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kSettingsLateEnforced));
  LateCallCase c;
  c.name = "unlock screen";
  c.hold = [this] {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused},
        [this] { return m_unlockShown > 0; },
        [this](LateEnd end) {
          // Reset before the answer is delivered, so the next opening is recognised by its own
          // count and not by this one.
          m_unlockShown = 0;
          m_unlockEnd.deliver(QVariant(end == LateEnd::success));
        });
  };
  c.open = [this]() -> QWidget* {
    // A new result for each opening, put in place before unlockNow() starts waiting on it;
    // otherwise the screen would wait on the one already answered.
    m_unlockEnd = ui::PendingResult();
    return openLoaded([](WorkLockSettingsScreen& s) { s.unlockNow(); });
  };
  runLateCall(c, world());
}

}  // namespace
}  // namespace qela::app
