/*
 * Checks which screen the router shows for each state of session, account and device, and how it
 * moves on when a later check, a sign-out or a retry changes that state. The tests script the
 * service's answers before the startup, wait for a screen, then script new answers and trigger the
 * next step. Requests, closed copies and forgotten keys are counted by the fixture's fakes, so the
 * tests can also tell what ran, how often and what did not run. Holding a fake's answer back makes
 * the states in between visible.
 */
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "qela/app/shell/main_shell.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/dialogs.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;

class RouterTest : public ShellFixture {
 protected:
  // The stored server mode takes the startup straight to the router; without it and without a
  // token the mode choice would come first.
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
  }

  // Starts with an ACTIVE legacy session, asks the shell to sign out and confirms.
  void confirmSignOutFromTheShell() {
    storeLegacySession();
    scriptProfile(true);
    scriptDeviceStatus("ACTIVE");
    service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
    ASSERT_TRUE(startUp());
    ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
    auto* shell = router()->findChild<MainShell*>();
    ASSERT_NE(shell, nullptr);
    // The dialog is up when this call returns, so it is looked up without waiting.
    shell->signOut();
    auto* dialog = dynamic_cast<ui::DialogCard*>(root->navigator().topDialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("로그아웃할까요?"));
    // The click only sets the sign-out going; the calling test waits for its result.
    dialog->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  }
};

// One row of the screen table. The script gets the harness as its argument, because each row talks
// to a service of its own that does not exist yet when the table is built.
struct ScreenCase {
  const char* name;
  bool signedIn;
  std::function<void(RouterTest&)> script;
  RouterScreen expected;
};

// One fresh harness per case, each with its own service, stores and window.
struct Harness : RouterTest {
  // GoogleTest leaves TestBody pure virtual, so it needs a body before a harness can be made by
  // hand. The using lines below make the protected SetUp and TearDown callable from the test.
  void TestBody() override {}
  using RouterTest::SetUp;
  using RouterTest::TearDown;
};

TEST_F(RouterTest, ShowsTheScreenOfEachSessionState) {
  // The rows follow the order of the decisions: no session, an account that does not load, an
  // unverified e-mail, a device-key session, and then the device's status. Rows that stop early
  // script no device status, since their screen must not depend on it.
  const ScreenCase cases[] = {
      {"signed out", false, [](RouterTest&) {}, RouterScreen::login},
      {"account load fails", true,
       [](RouterTest& t) {
         t.service.script(
             "GET", "/v1/me",
             ScriptedReply::json(403, R"({"code":"FORBIDDEN","message":"막혔습니다."})"));
       },
       RouterScreen::accountError},
      {"e-mail not verified", true, [](RouterTest& t) { t.scriptProfile(false); },
       RouterScreen::emailVerification},
      {"device-key session", true,
       [](RouterTest& t) {
         t.scriptProfile(true, R"(,"auth_mode":"scr","token_kind":"bootstrap")");
       },
       RouterScreen::secureLink},
      {"active device", true,
       [](RouterTest& t) {
         t.scriptProfile(true);
         t.scriptDeviceStatus("ACTIVE");
       },
       RouterScreen::mainShell},
      {"pending device", true,
       [](RouterTest& t) {
         t.scriptProfile(true);
         t.scriptDeviceStatus("PENDING");
       },
       RouterScreen::deviceRegistration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    // GoogleTest prepares only the outer fixture, so the harness is set up and torn down by hand.
    t.SetUp();
    if (c.signedIn) t.storeLegacySession();
    c.script(t);
    ASSERT_TRUE(t.startUp());
    EXPECT_TRUE(t.waitForScreen(c.expected));
    if (c.expected == RouterScreen::accountError) {
      // The message of the service's 403 answer reaches the user unchanged.
      EXPECT_EQ(t.router()->accountError(), std::optional<QString>(QStringLiteral("막혔습니다.")));
    }
    t.TearDown();
  }
}

TEST_F(RouterTest, ShowsLoadingWhileTheAccountLoads) {
  storeLegacySession();
  ScriptedReply slow = ScriptedReply::json(
      200, R"({"user_id":"u1","email":"kim@example.com","email_verified":true})");
  // Keeps the account request open for 600 ms, long enough to see the loading screen before the
  // answer comes.
  slow.headerDelay = 600ms;
  service.script("GET", "/v1/me", slow);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  EXPECT_EQ(router()->screen(), RouterScreen::loading);
  EXPECT_TRUE(waitForScreen(RouterScreen::mainShell));
}

TEST_F(RouterTest, ScreensOfLaterModulesSayTheyAreNotAvailable) {
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::login));
  auto* page = dynamic_cast<NotAvailablePage*>(router()->screenWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->what(), QStringLiteral("로그인"));
}

TEST_F(RouterTest, RetryAfterAccountErrorReachesTheShell) {
  storeLegacySession();
  // The replies are used in order: the first load gets the 500 and the retry gets the account.
  service.script("GET", "/v1/me",
                 {ScriptedReply::json(500, "{}"),
                  ScriptedReply::json(
                      200, R"({"user_id":"u1","email":"kim@example.com","email_verified":true})")});
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::accountError));
  auto* retry = router()->screenWidget()->findChild<QPushButton*>(QStringLiteral("filledButton"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("다시 확인"));
  retry->click();
  EXPECT_TRUE(waitForScreen(RouterScreen::mainShell));
}

TEST_F(RouterTest, PeriodicCheckFollowsARevokedDevice) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  service.script("GET", "/v1/devices", ScriptedReply::json(200, "[]"));
  // Set before the startup, so the checks run at the short interval from the beginning.
  context->timing.checkInterval = 100ms;
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // The startup may already have forgotten keys, so only the increase after the revocation counts.
  const int forgetsBefore = keys.forgets;
  scriptDeviceStatus("REVOKED");
  EXPECT_TRUE(waitForScreen(RouterScreen::deviceRegistration));
  EXPECT_GT(keys.forgets, forgetsBefore);
}

TEST_F(RouterTest, PausedAppDoesNotCheckAndResumeChecksAtOnce) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  service.script("GET", "/v1/devices", ScriptedReply::json(200, "[]"));
  context->timing.checkInterval = 30ms;
  // Reported before the startup, so the app is in the background from the first moment and no
  // periodic check can slip in.
  lifecycle.report(LifecycleState::paused);
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // Drops the requests of the startup, so that the zero expected below covers the background time
  // only.
  service.clearLog();
  scriptDeviceStatus("REVOKED");
  // Several check periods pass in the background, counted by a timer of the same period.
  int periods = 0;
  QTimer counter;
  QObject::connect(&counter, &QTimer::timeout, &counter, [&] { ++periods; });
  counter.start(30ms);
  // Eight periods of 30 ms are about 240 ms, in which an app that was not paused would have
  // checked several times.
  ASSERT_TRUE(QTest::qWaitFor([&] { return periods >= 8; }));
  EXPECT_EQ(service.requestCount("/v1/devices/dev1"), 0u);
  EXPECT_EQ(router()->screen(), RouterScreen::mainShell);

  // The revocation was scripted during the pause and shows only now, with the first check after
  // the resume.
  lifecycle.report(LifecycleState::resumed);
  EXPECT_TRUE(waitForScreen(RouterScreen::deviceRegistration));
}

TEST_F(RouterTest, UnauthorizedDuringACheckClosesPagesAndCopiesAndShowsLogin) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // Makes two pages, so the count of one below shows that the settings page was closed.
  root->navigator().push(new SettingsPage(*context));
  openedFiles.openCopies = 1;
  // Keeps the closing of the copies unfinished until release is delivered, so the state between
  // shell and login can be examined.
  openedFiles.holdClose = true;
  service.script("GET", "/v1/devices/dev1",
                 ScriptedReply::json(401, R"({"code":"UNAUTHORIZED","message":"x"})"));

  router()->checkDeviceAndSession();
  // While the copies close, the progress page shows, not the login page.
  ASSERT_TRUE(QTest::qWaitFor([&] { return router()->isLeaving(); }));
  EXPECT_EQ(router()->screen(), RouterScreen::loading);
  // The pages are closed already while the copies are still held, so no page of the ended session
  // stays on top.
  EXPECT_EQ(root->navigator().pageCount(), 1);
  openedFiles.release.deliver(true);
  EXPECT_TRUE(waitForScreen(RouterScreen::login));
  EXPECT_EQ(openedFiles.closeAlls, 1);
  EXPECT_FALSE(api->accessToken().has_value());
  // A 401 ends the session and is not also reported as a device error.
  EXPECT_FALSE(router()->deviceError().has_value());
}

TEST_F(RouterTest, FailedCheckKeepsTheShellWithTheErrorAboveIt) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // The body carries a code but no message, so the text expected below is the app's own wording
  // for a server failure.
  service.script("GET", "/v1/devices/dev1", ScriptedReply::json(503, R"({"code":"DOWN"})"));
  router()->checkDeviceAndSession();
  ASSERT_TRUE(QTest::qWaitFor([&] { return router()->deviceError().has_value(); }));
  EXPECT_EQ(router()->screen(), RouterScreen::mainShell);
  EXPECT_TRUE(router()->deviceError()->startsWith(QStringLiteral("서버에 문제가 있습니다.")));

  // The next check that succeeds clears the error; the shell need not be left for that.
  scriptDeviceStatus("ACTIVE");
  service.script("GET", "/v1/devices", ScriptedReply::json(200, "[]"));
  router()->checkDeviceAndSession();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !router()->deviceError().has_value(); }));
}

TEST_F(RouterTest, MainShellMakesTheVaultTabOnFirstVisitAndReloadsFileLists) {
  int fileReloads = 0;
  int receivedReloads = 0;
  int vaultBuilt = 0;
  // Both lists of the files tab reload through their keys.
  auto own = ui::makeListKey();
  auto received = ui::makeListKey();
  own->bind([&]() -> QCoro::Task<> {
    ++fileReloads;
    co_return;
  });
  received->bind([&]() -> QCoro::Task<> {
    ++receivedReloads;
    co_return;
  });
  // The tab builders are replaced before the startup, because the shell asks for its files tab
  // when it is made.
  context->pages.filesTab = [&](AppContext&) {
    return ShellTab{new QLabel(QStringLiteral("files")), {own, received}};
  };
  context->pages.vaultTab = [&](AppContext&) {
    ++vaultBuilt;
    return ShellTab{new QLabel(QStringLiteral("vault")), {}};
  };
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  auto* shell = router()->findChild<MainShell*>();
  ASSERT_NE(shell, nullptr);
  // After the first frame: paths synced, file lists reloaded, passphrase offered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return keys.offers == 1; }));
  EXPECT_EQ(openedFiles.syncs, 1);
  EXPECT_EQ(fileReloads, 1);
  EXPECT_EQ(receivedReloads, 1);
  EXPECT_EQ(vaultBuilt, 0);

  // Tab 1 is the vault. It is built on this first visit and kept, so leaving for tab 3 and coming
  // back gives the same widget and a count of one.
  shell->onShellTabChanged(1);
  EXPECT_EQ(vaultBuilt, 1);
  QWidget* vault = shell->tabBody(1);
  shell->onShellTabChanged(3);
  shell->onShellTabChanged(1);
  EXPECT_EQ(vaultBuilt, 1);
  EXPECT_EQ(shell->tabBody(1), vault);
  // Coming back to the files tab reloads both of its lists, which raises each count from 1 to 2.
  shell->onShellTabChanged(0);
  EXPECT_EQ(fileReloads, 2);
  EXPECT_EQ(receivedReloads, 2);
  shell->onShellTabChanged(0);
  EXPECT_EQ(fileReloads, 2);  // the selected tab again changes nothing
}

TEST_F(RouterTest, SignOutFromTheShellClosesCopiesThenSignsOutAndShowsLogin) {
  // A failed ASSERT inside the helper only returns from the helper; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(confirmSignOutFromTheShell());
  EXPECT_TRUE(waitForScreen(RouterScreen::login));
  EXPECT_EQ(openedFiles.closeAlls, 1);
  // The service is told after the local wipe, so the login screen can come first.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service.requestCount("/v1/auth/logout") == 1u; }));
  EXPECT_FALSE(api->accessToken().has_value());
}

// A copy that cannot be closed is shown as such, and the sign-out still reaches the login.
TEST_F(RouterTest, SignOutFromTheShellGoesOnWhenCopiesCannotBeClosedAndSaysSo) {
  // A failure that brings no text of its own makes the sign-out use its fixed wording, the one
  // from closeFailedText().
  openedFiles.closeFailure = RecordingOpenedFiles::CloseFailure::withoutText;
  ASSERT_NO_FATAL_FAILURE(confirmSignOutFromTheShell());
  // Checked right after the click without a wait: the notice must not depend on the service's
  // answer to the logout.
  EXPECT_EQ(root->navigator().snackBarText(),
            QStringLiteral("파일을 닫지 못했어요. 저장 상태를 확인하고 다시 시도해 주세요."));
  EXPECT_TRUE(waitForScreen(RouterScreen::login));
  // Only a lower bound, since the end of a session closes copies too, and a failed close may
  // therefore be tried again.
  EXPECT_GE(openedFiles.closeAlls, 1);
  EXPECT_FALSE(api->accessToken().has_value());
  // The notice outlives the shell it was raised over.
  EXPECT_EQ(root->navigator().snackBarText(),
            QStringLiteral("파일을 닫지 못했어요. 저장 상태를 확인하고 다시 시도해 주세요."));
}

TEST_F(RouterTest, EmailInTheAppBarOnlyOnWindowsAtLeast540Wide) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  auto* shell = router()->findChild<MainShell*>();
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->showsEmail());
  // The app's window is never this narrow any more; the shell's own rule is still checked.
  window.setMinimumSize(0, 0);
  // One pixel below the limit hides the e-mail and exactly 540 shows it again, so the limit itself
  // belongs to the wide side. Without the minimum size lifted above, Qt would not let the window
  // become this narrow.
  window.resize(539, 600);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shell->showsEmail(); }));
  window.resize(540, 600);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shell->showsEmail(); }));
}

}  // namespace
}  // namespace qela::app
