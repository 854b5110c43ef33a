// The work-lock settings screen against the fake service: the state line for each kind of
// policy, what a choice sends, and the unlock screen's return fetching the state again.

#include "qela/app/worklock/work_lock_settings_screen.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "api_client_fixture.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/plain_controls.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// Keeps one screen as the navigator's first page for the whole test. Nothing is fetched in SetUp,
// so each test scripts its answers first and then loads.
class WorkLockSettingsScreenTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_navigator.resize(800, 900);
    m_screen = new WorkLockSettingsScreen(*m_client,
                                          [this](QWidget*, ApiClient&) { return showUnlock(); });
    m_navigator.setFirstRoute(m_screen);
  }
  // Stands in for the unlock page: it counts the call and reports success at once, so the screen
  // goes straight on to fetch the state again.
  QCoro::Task<bool> showUnlock() {
    ++m_unlockShown;
    co_return true;
  }
  // Waits up to five seconds for the screen to be idle, then lets the event loop run 20 ms more
  // for work queued at the end. A timeout is not reported here; the checks that follow would fail
  // instead.
  void settle() {
    (void)QTest::qWaitFor([&] { return !m_screen->isBusy(); }, 5000);
    QTest::qWait(20);
  }
  // The answer must be scripted before reload() sends the request.
  void load(const char* policy) {
    m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, policy));
    m_screen->reload();
    settle();
  }
  // Searched anew on each use, so a test does not hold on to a control that the screen has since
  // replaced.
  template <typename W>
  W* find(const QString& name) {
    return m_screen->findChild<W*>(name);
  }
  // An absent label gives an empty string, so comparing with QString() checks that a line is not
  // shown.
  QString textOf(const QString& name) {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QString();
  }
  // Reads the newest request, so call it right after the action under test; a fetch in between
  // would be the one parsed.
  Json lastBody() { return Json::parse(m_service.requests().back().body); }

  ui::Navigator m_navigator;
  WorkLockSettingsScreen* m_screen = nullptr;
  int m_unlockShown = 0;
};

TEST_F(WorkLockSettingsScreenTest, TheStateLineFollowsThePolicy) {
  // Remaining time is rounded up to whole minutes: 1 and 60 seconds both give 1, 61 gives 2, and
  // 899.7 gives 15. A missing remaining_sec counts as 0. A locked policy ignores the time it
  // carries, and one not enforced ignores `locked`.
  const std::vector<std::pair<const char*, QString>> table = {
      {R"({"enforced":true,"locked":true,"remaining_sec":300})",
       QStringLiteral("지금 잠겨 있어요.")},
      {R"({"enforced":true,"locked":false,"remaining_sec":1})",
       QStringLiteral("지금 풀려 있어요 · 1분 남음")},
      {R"({"enforced":true,"locked":false,"remaining_sec":60})",
       QStringLiteral("지금 풀려 있어요 · 1분 남음")},
      {R"({"enforced":true,"locked":false,"remaining_sec":61})",
       QStringLiteral("지금 풀려 있어요 · 2분 남음")},
      {R"({"enforced":true,"locked":false,"remaining_sec":899.7})",
       QStringLiteral("지금 풀려 있어요 · 15분 남음")},
      {R"({"enforced":true,"locked":false})", QStringLiteral("지금 풀려 있어요 · 0분 남음")},
      {R"({"enforced":false,"locked":true})",
       QStringLiteral(
           "지금은 작업 잠금을 쓰지 않고 있어요. 시간과 방식은 미리 정해 둘 수 있어요.")},
  };
  // The same screen takes each policy in turn, so a row also checks that the line of the row
  // before is replaced.
  for (const auto& [policy, line] : table) {
    load(policy);
    EXPECT_EQ(textOf(QStringLiteral("state")), line) << policy;
    const bool enforced = Json::parse(policy)["enforced"].get<bool>();
    // Both buttons depend on `enforced` alone: they are expected in the locked and the unlocked
    // rows alike.
    EXPECT_EQ(find<QPushButton>(QStringLiteral("lockNow")) != nullptr, enforced) << policy;
    EXPECT_EQ(find<QPushButton>(QStringLiteral("unlockNow")) != nullptr, enforced) << policy;
  }
}

TEST_F(WorkLockSettingsScreenTest, AFailedFetchShowsTheMessageAndARetry) {
  m_service.script("GET", "/v1/work-unlock",
                   ScriptedReply::json(403, R"({"code":"FORBIDDEN","message":"권한이 없어요."})"));
  m_screen->reload();
  settle();
  // The service's own message is shown word for word.
  EXPECT_EQ(textOf(QStringLiteral("error")), QStringLiteral("권한이 없어요."));
  auto* retry = find<QPushButton>(QStringLiteral("retry"));
  ASSERT_NE(retry, nullptr);
  // Scripted before the click, which sends the second fetch.
  m_service.script("GET", "/v1/work-unlock",
                   ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  retry->click();
  settle();
  // A successful fetch has to take the old error away as well as show the state.
  EXPECT_EQ(textOf(QStringLiteral("error")), QString());
  EXPECT_EQ(textOf(QStringLiteral("state")), QStringLiteral("지금 잠겨 있어요."));
}

TEST_F(WorkLockSettingsScreenTest, ChoicesSendTheOtherSettingUnchanged) {
  load(R"({"enforced":true,"locked":false,"minutes":10,"method":"PHONE","desktop":true,
           "phone_available":true,"remaining_sec":120})");
  // Only the loaded length is selected, and it is not the one clicked next, so the later check
  // proves a change.
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("minutes10"))->isChecked());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("minutes5"))->isChecked());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("methodPhone"))->isChecked());

  m_service.script(
      "POST", "/v1/work-unlock/settings",
      ScriptedReply::json(
          200,
          R"({"enforced":true,"minutes":5,"method":"PHONE","desktop":true,"phone_available":true})"));
  find<QPushButton>(QStringLiteral("minutes5"))->click();
  settle();
  // Only the minutes were clicked, so PHONE must come from the loaded policy. device_id is null
  // because this client has no device id.
  EXPECT_EQ(lastBody(), Json::parse(R"({"device_id":null,"minutes":5,"method":"PHONE"})"));
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("minutes5"))->isChecked());

  // This reply leaves out phone_available, which is what disables the phone choice checked below.
  m_service.script(
      "POST", "/v1/work-unlock/settings",
      ScriptedReply::json(200, R"({"enforced":true,"minutes":5,"method":"EMAIL","desktop":true})"));
  find<QPushButton>(QStringLiteral("methodEmail"))->click();
  settle();
  // The 5 comes from the reply to the first save, not from the policy loaded at the start, which
  // said 10.
  EXPECT_EQ(lastBody(), Json::parse(R"({"device_id":null,"minutes":5,"method":"EMAIL"})"));
  // Without a registered phone the phone method is offered but cannot be chosen.
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("methodPhone"))->isEnabled());
  EXPECT_EQ(textOf(QStringLiteral("phoneNote")),
            QStringLiteral("계정에 등록된 휴대폰이 있어야 해요"));
}

TEST_F(WorkLockSettingsScreenTest, AnUnknownLengthSelectsNoneAndNoMethodWithoutDesktop) {
  // 30 matches none of the three lengths offered, and with no `desktop` member the method choice
  // is not built at all.
  load(R"({"enforced":false,"minutes":30})");
  for (const char* name : {"minutes5", "minutes10", "minutes15"}) {
    EXPECT_FALSE(find<QPushButton>(QString::fromLatin1(name))->isChecked()) << name;
  }
  EXPECT_EQ(find<QPushButton>(QStringLiteral("methodEmail")), nullptr);
}

TEST_F(WorkLockSettingsScreenTest, LockNowAndUnlockNowRefreshTheState) {
  load(R"({"enforced":true,"locked":false,"remaining_sec":600})");
  // No fetch in this test answers with a locked state, so the line below can only come from the
  // reply to this POST.
  m_service.script("POST", "/v1/work-unlock/lock",
                   ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  find<QPushButton>(QStringLiteral("lockNow"))->click();
  settle();
  EXPECT_EQ(textOf(QStringLiteral("state")), QStringLiteral("지금 잠겨 있어요."));

  // The fetch after the unlock page returns finds 900 seconds, that is 15 minutes, where the first
  // load had 600.
  m_service.script(
      "GET", "/v1/work-unlock",
      ScriptedReply::json(200, R"({"enforced":true,"locked":false,"remaining_sec":900})"));
  find<QPushButton>(QStringLiteral("unlockNow"))->click();
  // Lets the unlock coroutine start first; settle() alone could find the screen idle before the
  // new fetch has begun.
  QTest::qWait(20);
  settle();
  EXPECT_EQ(m_unlockShown, 1);
  EXPECT_EQ(textOf(QStringLiteral("state")), QStringLiteral("지금 풀려 있어요 · 15분 남음"));
}

// With and without a policy the screen shows only the app's own controls: segmented choices for
// the window and the method, an outlined "지금 잠그기" beside the filled "지금 풀기".
TEST_F(WorkLockSettingsScreenTest, EveryChoiceAndButtonIsOneOfTheAppsOwn) {
  // A null policy stands for a failed fetch. That row comes first, while the screen has not loaded
  // any policy yet.
  const std::vector<std::pair<const char*, const char*>> table = {
      {"no policy yet", nullptr},
      {"a lock in force with a phone",
       R"({"enforced":true,"locked":false,"minutes":10,"method":"PHONE","desktop":true,)"
       R"("phone_available":true,"remaining_sec":300})"},
      {"a lock in force without a phone",
       R"({"enforced":true,"locked":true,"minutes":15,"method":"EMAIL","desktop":true,)"
       R"("phone_available":false})"},
  };
  for (const auto& [what, policy] : table) {
    SCOPED_TRACE(what);
    if (policy) {
      load(policy);
    } else {
      // The 500 leaves the screen with its error state, whose controls are checked too.
      m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(500, "{}"));
      m_screen->reload();
      settle();
    }
    // The back button belongs to the app bar and is a plain QToolButton, so it is handed over as
    // the one exception.
    const auto* back =
        m_screen->findChild<QWidget*>(QStringLiteral("qelaAppBar"))->findChild<QToolButton*>();
    // Comparing with an empty list, and not just its size, makes a failure print the entries that
    // were found.
    EXPECT_EQ(ui::testing::plainControls(*m_screen, {back}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qela::app
