/*
 * Drives the settings page, the privacy notice, the mode choice and the settings action of the
 * sign-in frame through a real navigator, with the fixture's client talking to the fake service.
 * Tests push a page, tap rows found by their Korean titles, then read back page state, the
 * navigator's stack or the recording fakes. Steps held on a PendingResult let a test look at the
 * state before and after the release, while answers that travel over HTTP are awaited with
 * qWaitFor. A sign-out test restores a token first, then confirms the dialog, then releases the
 * held close.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "qela/app/shell/mode_choice_page.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/still_shown.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// Puts a navigator on top of the shell fixture. Its blank first route counts as a page, so an open
// settings page makes the count 2 and a page above it 3.
class SettingsTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    nav.resize(900, 700);
    nav.setFirstRoute(new QWidget);
    nav.show();
  }
  void TearDown() override {
    // Pages go while the context and client they were built on still exist; the base teardown
    // dismantles those next.
    nav.popToFirst();
    ShellFixture::TearDown();
  }

  // Builds a new page on each call and stacks it on earlier ones, so a test that changes
  // preferences or the context calls it again to see the change.
  SettingsPage* openSettings() {
    auto* page = new SettingsPage(*context);
    nav.push(page);
    return page;
  }

  // A session restored from a stored token, which a sign-out then ends.
  void restoreStoredToken() {
    ASSERT_TRUE(store.write("token", "legacy-token").ok());
    ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
    service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
    bool restored = false;
    // The client and the flag are parameters, not captures: the lambda object dies at the end of
    // this statement, while parameters stay in the coroutine frame until the restore ends.
    [](ApiClient& a, bool& out) -> QCoro::Task<> {
      co_await a.restoreSession();
      out = true;
    }(*api, restored);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restored; }));
    ASSERT_TRUE(api->accessToken().has_value());
  }

  // Taps "로그아웃" and confirms; the copies are held open until the test releases them.
  void confirmSignOut(SettingsPage* page) {
    // Set before the tap, because closeAllOpenedFiles reads the flag when it is called; set later,
    // the close would run straight through and leave no moment between close and sign-out to
    // check.
    openedFiles.holdClose = true;
    page->row(QStringLiteral("로그아웃"))->tap();
    auto* dialog = dynamic_cast<ui::DialogCard*>(nav.topDialog());
    // A failed ASSERT returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(),
              QStringLiteral("열어 둔 파일의 임시 사본을 정리합니다. 다시 로그인하면 "
                             "이 기기의 등록 승인이 필요할 수 있습니다."));
    dialog->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  }

  ui::Navigator nav;
};

TEST_F(SettingsTest, AccountPanelNamesTheStoredEmailOrTheAccount) {
  EXPECT_EQ(openSettings()->accountName(), QStringLiteral("QELA 계정"));
  ASSERT_TRUE(prefs.set("email", std::string("kim@example.com")).ok());
  EXPECT_EQ(openSettings()->accountName(), QStringLiteral("kim@example.com"));
}

// One answer of the referral call and whether the row must appear. An answer of nullopt is paired
// with throws, where the call fails before it could return anything.
struct ReferralCase {
  const char* name;
  std::optional<Json> reply;
  bool throws;
  bool row;
};

// The row needs a JSON object whose partner is the boolean true. The text "true", a missing key,
// an array and a failed call all leave it out.
TEST_F(SettingsTest, ReferralRowOnlyForAPartner) {
  const ReferralCase cases[] = {
      {"partner true", Json{{"partner", true}}, false, true},
      {"partner false", Json{{"partner", false}}, false, false},
      {"partner missing", Json::object(), false, false},
      {"partner as text", Json{{"partner", "true"}}, false, false},
      {"not an object", Json::array({true}), false, false},
      {"call fails", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    ui::PendingResult release;
    // The closure refers to this round's release and c, so the call has to finish within the
    // round; the deliver below sees to that before the next round replaces the closure.
    context->pages.fetchReferral = [&](AppContext&) -> QCoro::Task<std::optional<Json>> {
      co_await release.wait();
      if (c.throws) throw ApiError(QStringLiteral("NETWORK_ERROR"), QStringLiteral("x"));
      co_return c.reply;
    };
    SettingsPage* page = openSettings();
    EXPECT_FALSE(page->hasReferralRow()) << c.name;  // only once the call completes
    release.deliver(true);
    // Read without running the event loop: deliver itself must resume the fetch and let the page
    // add its row.
    EXPECT_EQ(page->hasReferralRow(), c.row) << c.name;
    EXPECT_EQ(page->row(QStringLiteral("제휴 추천")) != nullptr, c.row) << c.name;
    nav.popToFirst();
  }
}

TEST_F(SettingsTest, VersionRowReadsCheckingWhenTheVersionIsUnknown) {
  // An override that returns nullopt stands for an unknown version. Emptying it again below makes
  // the page fall back to appVersionLabel, as the equal subtitle shows.
  context->versionLabel = [] { return std::optional<QString>(); };
  EXPECT_EQ(openSettings()->row(QStringLiteral("앱 버전"))->subtitle(), QStringLiteral("확인 중"));
  context->versionLabel = {};
  const auto label = appVersionLabel();
  ASSERT_TRUE(label.has_value());
  EXPECT_TRUE(label->startsWith(QStringLiteral("QELA ")));
  EXPECT_TRUE(label->endsWith(QStringLiteral(")")));
  EXPECT_EQ(openSettings()->row(QStringLiteral("앱 버전"))->subtitle(), *label);
  EXPECT_FALSE(openSettings()->row(QStringLiteral("앱 버전"))->isTappable());
}

TEST_F(SettingsTest, WebRowsOpenTheBuildAddressesInTheBrowser) {
  SettingsPage* page = openSettings();
  page->row(QStringLiteral("웹에서 내 계정 보기"))->tap();
  page->row(QStringLiteral("공식 사이트"))->tap();
  // An ASSERT, since the indexed reads below need both entries. The list keeps the order of the
  // taps.
  ASSERT_EQ(launcher.opened.size(), 2);
  EXPECT_EQ(launcher.opened[0], links().accountPage);
  EXPECT_EQ(launcher.opened[1], links().downloadPage);
  EXPECT_EQ(page->row(QStringLiteral("공식 사이트"))->subtitle(),
            QStringLiteral("maker.test · PC 앱은 공식 사이트에서 내려받습니다"));
}

TEST_F(SettingsTest, SignOutClosesCopiesBeforeSigningOut) {
  ASSERT_NO_FATAL_FAILURE(restoreStoredToken());
  ASSERT_NO_FATAL_FAILURE(confirmSignOut(openSettings()));
  EXPECT_EQ(openedFiles.closeAlls, 1);
  EXPECT_TRUE(api->accessToken().has_value());  // not before the copies are closed
  openedFiles.release.deliver(true);
  // Signing out includes a logout request to the fake service, so the token goes after a wait, not
  // at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !api->accessToken().has_value(); }));
}

// One way the close can fail and the notice the user then sees. The name becomes the test's
// suffix, so it may hold just letters, digits and underscores.
struct CloseFailureCase {
  const char* name;
  RecordingOpenedFiles::CloseFailure failure;
  const char* notice;
};

// Adds the parameter through WithParamInterface, because SettingsTest already brings in the gtest
// Test base and TestWithParam would add a second one.
class SettingsSignOutFailureTest : public SettingsTest,
                                   public ::testing::WithParamInterface<CloseFailureCase> {};

// Copies that cannot be closed never keep the user signed in, and the user is told.
TEST_P(SettingsSignOutFailureTest, SignOutGoesOnWhenCopiesCannotBeClosedAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(restoreStoredToken());
  openedFiles.closeFailure = GetParam().failure;
  ASSERT_NO_FATAL_FAILURE(confirmSignOut(openSettings()));
  EXPECT_EQ(openedFiles.closeAlls, 1);
  EXPECT_TRUE(api->accessToken().has_value());  // not before the copies were tried
  openedFiles.release.deliver(true);
  // A plain runtime_error leads to the page's general notice, not to its English what() text; an
  // ApiError's own message is shown as it is.
  EXPECT_EQ(nav.snackBarText(), QString::fromUtf8(GetParam().notice));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !api->accessToken().has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(
    CloseFailures, SettingsSignOutFailureTest,
    ::testing::Values(
        CloseFailureCase{"WithoutAText", RecordingOpenedFiles::CloseFailure::withoutText,
                         "파일을 닫지 못했어요. 저장 상태를 확인하고 다시 시도해 주세요."},
        CloseFailureCase{"WithItsMessage", RecordingOpenedFiles::CloseFailure::withMessage,
                         "사본이 남았습니다."}),
    [](const ::testing::TestParamInfo<CloseFailureCase>& p) { return std::string(p.param.name); });

TEST_F(SettingsTest, AccountDeletionThatSucceedsClosesTheSettingsPage) {
  context->pages.accountDeletionPage = [](AppContext&) {
    return new QLabel(QStringLiteral("delete"));
  };
  SettingsPage* page = openSettings();
  // Taken while the page is alive: after the pop below the page may be gone, so the test asks this
  // guard and leaves the pointer alone.
  const ui::StillShown settingsShown(page);
  page->row(QStringLiteral("계정 삭제"))->tap();
  ASSERT_EQ(nav.pageCount(), 3);
  // The result true reports a completed deletion. The settings page then closes too, which takes
  // the count from 3 to 1, not to 2.
  nav.pop(nav.currentPage(), true);
  EXPECT_FALSE(settingsShown());
  EXPECT_EQ(nav.pageCount(), 1);
}

TEST_F(SettingsTest, CancelledAccountDeletionKeepsTheSettingsPage) {
  context->pages.accountDeletionPage = [](AppContext&) {
    return new QLabel(QStringLiteral("delete"));
  };
  SettingsPage* page = openSettings();
  page->row(QStringLiteral("계정 삭제"))->tap();
  // Popped without a result, which counts as cancelled, so the settings page stays on top.
  nav.pop();
  EXPECT_EQ(nav.currentPage(), page);
}

TEST_F(SettingsTest, LockRowsOfTheLockModuleSayTheyAreNotAvailableYet) {
  SettingsPage* page = openSettings();
  EXPECT_EQ(page->row(QStringLiteral("잠금 방식"))->subtitle(),
            QStringLiteral("이 화면은 아직 사용할 수 없습니다."));
  page->row(QStringLiteral("작업 잠금(QR)"))->tap();
  // The tap still leads somewhere: a placeholder page that carries the title of the tapped row.
  auto* pushed = dynamic_cast<NotAvailablePage*>(nav.currentPage());
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->what(), QStringLiteral("작업 잠금(QR)"));
}

struct PrivacyCase {
  const char* name;
  ScriptedReply reply;
  PrivacyPage::State expected;
};

// Status 200 alone is not enough for received: the body needs a text that is a string, so a number
// such as 5 or an empty object ends in failed like a 500 does.
TEST_F(SettingsTest, PrivacyPageShowsTextOrFailure) {
  const PrivacyCase cases[] = {
      {"text", ScriptedReply::json(200, R"({"text":"개인정보를 이렇게 다룹니다."})"),
       PrivacyPage::State::received},
      {"text not text", ScriptedReply::json(200, R"({"text":5})"), PrivacyPage::State::failed},
      {"no text", ScriptedReply::json(200, "{}"), PrivacyPage::State::failed},
      {"service error", ScriptedReply::json(500, R"({"message":"nope"})"),
       PrivacyPage::State::failed},
  };
  for (const auto& c : cases) {
    // Scripted before the page is built, so the load finds this round's reply whenever it starts.
    service.script("GET", "/v1/legal/privacy", c.reply);
    auto* page = new PrivacyPage(*context);
    nav.push(page);
    // No event has been processed since the push, so the reply cannot have been handled yet.
    EXPECT_EQ(page->state(), PrivacyPage::State::pending) << c.name;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->state() != PrivacyPage::State::pending; }))
        << c.name;
    EXPECT_EQ(page->state(), c.expected) << c.name;
    nav.popToFirst();
  }
}

TEST_F(SettingsTest, PrivacyRetryFetchesAgainAndCopyPutsTheAddressOnTheClipboard) {
  // Replies are served in order: the first load gets the 503, the retry gets the text.
  service.script("GET", "/v1/legal/privacy",
                 {ScriptedReply::json(503, "{}"), ScriptedReply::json(200, R"({"text":"안내"})")});
  auto* page = new PrivacyPage(*context);
  nav.push(page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->state() == PrivacyPage::State::failed; }));
  ASSERT_NE(page->retryButton(), nullptr);
  EXPECT_EQ(page->retryButton()->text(), QStringLiteral("다시 시도"));
  page->retryButton()->click();
  EXPECT_EQ(page->state(), PrivacyPage::State::pending);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->state() == PrivacyPage::State::received; }));
  EXPECT_EQ(page->noticeText(), QStringLiteral("안내"));
  // Exactly two requests, one for the load and one for the click, so the 503 did not cause a
  // repeat of its own.
  EXPECT_EQ(service.requestCount("/v1/legal/privacy"), 2u);

  page->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), links().privacyNotice.toString());
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("주소를 복사했어요."));
}

TEST_F(SettingsTest, ConfirmingTheModeChoiceTwiceStoresItOnce) {
  auto* gate = new AppModeGate(*context);
  nav.push(gate);
  // With no mode stored in the fresh preferences, the gate shows the choice page as its content.
  auto* page = dynamic_cast<ModeChoicePage*>(gate->content());
  ASSERT_NE(page, nullptr);
  page->select(AppMode::server);
  // Counted after the selection, so the difference below covers the two confirmations and nothing
  // written earlier.
  const int writesBefore = prefs.writes();
  page->confirmModeChoice();
  page->confirmModeChoice();
  EXPECT_EQ(prefs.writes() - writesBefore, 1);
  EXPECT_EQ(modeStore.mode(), AppMode::server);
}

}  // namespace
}  // namespace qela::app

namespace qela::app {
namespace {

// The action is empty while the client has no token. It is asked for again after the restore, and
// running that second action opens the settings page.
TEST_F(SettingsTest, AccountButtonOfTheSignInFrameOnlyWithAToken) {
  auto* screen = new QWidget;
  nav.push(screen);
  EXPECT_FALSE(static_cast<bool>(openSettingsAction(*context, screen)));

  ASSERT_TRUE(store.write("token", "legacy-token").ok());
  bool restored = false;
  [](ApiClient& a, bool& out) -> QCoro::Task<> {
    co_await a.restoreSession();
    out = true;
  }(*api, restored);
  ASSERT_TRUE(QTest::qWaitFor([&] { return restored; }));
  auto open = openSettingsAction(*context, screen);
  ASSERT_TRUE(static_cast<bool>(open));
  open();
  EXPECT_NE(dynamic_cast<SettingsPage*>(nav.currentPage()), nullptr);
}

}  // namespace
}  // namespace qela::app
