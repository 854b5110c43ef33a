/*
 * Checks how the app mode is chosen, loaded, switched and kept, and how startup and the window's
 * close behave around it. Each test prepares preferences, a session or scripted service answers
 * first, then runs the startup and looks at what the mode gate shows. The stored name, the mode
 * store and the gate's content are checked against each other, because a mode counts as chosen
 * only once its name is stored. Steps that finish in a later turn of the event loop are waited for
 * with qWaitFor; the others are checked at once.
 */
#include <QLabel>
#include <QPushButton>

#include "qela/app/shell/mode_choice_page.h"
#include "qela/app/shell/mode_switch.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

class AppModeTest : public ShellFixture {
 protected:
  // Gives null both without a root view and when the gate holds another type of page, so a null
  // result alone does not tell which of the two it was.
  template <typename T>
  T* gateContent() const {
    return root == nullptr ? nullptr : dynamic_cast<T*>(root->modeGate().content());
  }
};

TEST_F(AppModeTest, FirstStartShowsModeChoiceAndTheChoiceIsKeptForTheNextStart) {
  ASSERT_TRUE(startUp());
  auto* page = gateContent<ModeChoicePage>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(modeStore.mode(), std::nullopt);
  EXPECT_FALSE(page->confirmButton()->isEnabled());
  EXPECT_EQ(page->confirmButton()->text(), QStringLiteral("방식을 골라 주세요"));

  page->card(AppMode::standalone)->tap();
  EXPECT_EQ(page->confirmButton()->text(), QStringLiteral("단독형으로 시작"));
  page->confirmButton()->click();
  EXPECT_EQ(prefs.getString(kAppModePreference), std::optional<std::string>("standalone"));
  // The gate changes its page some time after the click, so the new page is waited for, while the
  // stored name is already there when click() returns.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gateContent<NotAvailablePage>() != nullptr; }));
  EXPECT_EQ(gateContent<NotAvailablePage>()->what(), QStringLiteral("단독형"));

  // The next start goes straight to the stored mode.
  delete window.takeCentralWidget();
  // takeCentralWidget hands the view over to the test, which deletes it; the pointer is cleared
  // because gateContent guards only against null.
  root = nullptr;
  // A second store over the same preferences stands for the next program start: it knows nothing
  // but what the first one wrote.
  AppModeStore nextStore(prefs);
  context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, nextStore, openedFiles,
                                                    keys, launcher, lifecycle, links()});
  ASSERT_TRUE(startUp());
  EXPECT_EQ(nextStore.mode(), AppMode::standalone);
  EXPECT_NE(gateContent<NotAvailablePage>(), nullptr);
  EXPECT_EQ(gateContent<ModeChoicePage>(), nullptr);
  // The view goes before the end of the test, while nextStore, a local that the context was built
  // with, still exists.
  delete window.takeCentralWidget();
  root = nullptr;
}

TEST_F(AppModeTest, WindowCannotBeMadeSmallerThanWhatEveryScreenNeeds) {
  ASSERT_TRUE(startUp());
  ASSERT_NE(root, nullptr);
  // Qt bounds a resize by the minimum size that runStartUp sets on the window, so each of these
  // requests ends at that minimum or above it.
  for (const QSize asked : {QSize(480, 360), QSize(400, 300), QSize(1, 1)}) {
    window.resize(asked);
    EXPECT_GE(window.width(), AppRoot::kMinimumSize.width()) << asked.width();
    EXPECT_GE(window.height(), AppRoot::kMinimumSize.height()) << asked.height();
  }
  // A larger size is taken exactly as asked, which shows that the window has a lower limit and not
  // a fixed size.
  window.resize(1280, 720);
  EXPECT_EQ(window.size(), QSize(1280, 720));
  delete window.takeCentralWidget();
  root = nullptr;
}

// One row of the load table: the stored name, if there is one, whether a token was restored, and
// the mode that must follow. An empty expected value means that the mode is still open and the
// user has to be asked.
struct LoadCase {
  const char* name;
  std::optional<std::string> stored;
  bool token;
  std::optional<AppMode> expected;
};

TEST_F(AppModeTest, LoadedModeFollowsStoredNameAndRestoredToken) {
  // A known stored name wins over the token: "standalone" with a token stays standalone. An
  // unknown name counts as absent, so "offline" with a token falls back to server, and
  // "AppMode.server" without one leaves the mode open.
  const LoadCase cases[] = {
      {"nothing", std::nullopt, false, std::nullopt},
      {"token only", std::nullopt, true, AppMode::server},
      {"standalone with token", "standalone", true, AppMode::standalone},
      {"server", "server", false, AppMode::server},
      {"unknown name is absent", "AppMode.server", false, std::nullopt},
      {"unknown name with token", "offline", true, AppMode::server},
  };
  for (const auto& c : cases) {
    platform::MemoryPreferences p;
    if (c.stored) {
      // Written only when the row has a name, so the other rows test a missing key and not an
      // empty text.
      ASSERT_TRUE(p.set(kAppModePreference, *c.stored).ok());
    }
    AppModeStore s(p);
    s.loadAppMode(c.token);
    EXPECT_EQ(s.mode(), c.expected) << c.name;
  }
}

TEST_F(AppModeTest, RestoredTokenWithoutStoredModeStartsInServerModeWithoutAsking) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(startUp());
  EXPECT_EQ(modeStore.mode(), AppMode::server);
  EXPECT_NE(router(), nullptr);
  // The mode derived from the token holds for this run only and is not written back as if the user
  // had chosen it.
  EXPECT_FALSE(prefs.contains(kAppModePreference));
}

TEST_F(AppModeTest, FailedStoreLeavesModeChoiceUsable) {
  ASSERT_TRUE(startUp());
  auto* page = gateContent<ModeChoicePage>();
  ASSERT_NE(page, nullptr);
  page->card(AppMode::server)->tap();
  // From here on the first write already fails, so the click cannot store the choice and the mode
  // must stay unset.
  prefs.failAfter(0);
  page->confirmButton()->click();
  EXPECT_EQ(gateContent<ModeChoicePage>(), page);
  EXPECT_FALSE(page->isBusy());
  EXPECT_TRUE(page->confirmButton()->isEnabled());
  EXPECT_EQ(modeStore.mode(), std::nullopt);
  prefs.stopFailing();
  // The same page and its selected card serve the second try; the user need not choose again.
  page->confirmButton()->click();
  EXPECT_EQ(modeStore.mode(), AppMode::server);
}

TEST_F(AppModeTest, SwitchToStandaloneAndBackKeepsTheSignedInAccount) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // Makes two pages, so the count of one after the switch proves that this one was closed.
  root->navigator().push(new QLabel(QStringLiteral("pushed")));

  switchAppMode(*context, router(), AppMode::standalone);
  auto* dialog = dynamic_cast<ui::DialogCard*>(root->navigator().topDialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), QStringLiteral("단독형으로 바꿀까요?"));
  auto* yes = dialog->findChild<QPushButton*>(QStringLiteral("filledButton"));
  EXPECT_EQ(yes->text(), QStringLiteral("단독형으로 바꾸기"));
  yes->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return modeStore.mode() == AppMode::standalone; }));
  EXPECT_EQ(root->navigator().pageCount(), 1);  // every pushed page closed
  EXPECT_EQ(openedFiles.closeAlls, 1);
  EXPECT_GE(keys.forgets, 1);
  EXPECT_EQ(prefs.getString(kAppModePreference), std::optional<std::string>("standalone"));

  // The router's screen has been replaced, so the way back starts from the widget that the gate
  // shows now.
  QWidget* standalone = root->modeGate().content();
  switchAppMode(*context, standalone, AppMode::server);
  dialog = dynamic_cast<ui::DialogCard*>(root->navigator().topDialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), QStringLiteral("서버형으로 바꿀까요?"));
  dialog->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  ASSERT_TRUE(waitForScreen(RouterScreen::mainShell));
  // The token outlived both switches, and no login request was needed to reach the shell again.
  EXPECT_EQ(api->accessToken(), std::optional<std::string>("legacy-token"));
  EXPECT_EQ(service.requestCount("/v1/auth/login"), 0u);
}

TEST_F(AppModeTest, StartUpRunsItsStepsInOrderAndShowsNoScreenBeforeTheLast) {
  storeLegacySession();
  scriptProfile(true);
  scriptDeviceStatus("ACTIVE");
  std::vector<std::string> order;
  host.onCall([&](const testing::HostCall& call) { order.push_back(call.method); });
  // Holds the startup at its last wait, so the state just before the root view is made can be
  // examined.
  openedFiles.holdScan = true;
  bool done = false;
  beginStartUp(done);
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return openedFiles.scans == 1; }));
  // Session restored (after the host dropped its state), mode read, closing taken over...
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "logout");
  EXPECT_EQ(api->accessToken(), std::optional<std::string>("legacy-token"));
  EXPECT_EQ(modeStore.mode(), AppMode::server);
  EXPECT_EQ(window.centralWidget(), nullptr);  // ...but no screen while the scan runs
  EXPECT_FALSE(done);
  openedFiles.scanRelease.deliver(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
  EXPECT_EQ(window.centralWidget(), root);

  // The close button now only starts the orderly close.
  window.close();
  // The close handler hides the window before its first wait, so this is true as soon as close()
  // returns.
  EXPECT_TRUE(window.isHidden());
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return !host.callsOf(kScrLifecycleChannel, "cancel").empty(); }));
}

TEST_F(AppModeTest, StoreThatRefusesTheOlderBuildsTokenStartsSignedOutOnTheLoginRoute) {
  // An older build kept the token among the preferences; this start moves it into a protected
  // store that refuses every write.
  ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
  ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
  ASSERT_TRUE(prefs.set("email_verified", true).ok());
  ASSERT_TRUE(prefs.set("token", std::string("old-token")).ok());
  // Only the protected store fails; the preferences still work, so the stored server mode loads
  // and leads to the router and not to the mode choice.
  store.failAfter(0);
  ASSERT_TRUE(startUp()) << "no root view: the window stays blank";
  EXPECT_EQ(window.centralWidget(), root);
  EXPECT_EQ(api->accessToken(), std::nullopt);
  ASSERT_TRUE(waitForScreen(RouterScreen::login));
  auto* login = dynamic_cast<NotAvailablePage*>(router()->screenWidget());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->what(), QStringLiteral("로그인"));

  // The close button runs the orderly close and then closes the window.
  bool closed = false;
  QObject::connect(closeHandler.get(), &WindowCloseHandler::closed, closeHandler.get(),
                   [&] { closed = true; });
  window.close();
  EXPECT_TRUE(closeHandler->isClosingStarted());
  EXPECT_TRUE(window.isHidden());
  // The host's cancel, the closing of the copies and one more turn of the event loop come before
  // this signal, so it has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }));
  EXPECT_EQ(host.callsOf(kScrLifecycleChannel, "cancel").size(), 1u);
  EXPECT_EQ(openedFiles.closeAlls, 1);
}

TEST_F(AppModeTest, DeclinedSwitchChangesNothing) {
  ASSERT_TRUE(prefs.set(kAppModePreference, std::string("standalone")).ok());
  ASSERT_TRUE(startUp());
  switchAppMode(*context, root->modeGate().content(), AppMode::server);
  auto* dialog = dynamic_cast<ui::DialogCard*>(root->navigator().topDialog());
  ASSERT_NE(dialog, nullptr);
  // The text button declines, while the filled button used in the other tests confirms.
  dialog->findChild<QPushButton*>(QStringLiteral("textButton"))->click();
  EXPECT_EQ(modeStore.mode(), AppMode::standalone);
  EXPECT_EQ(openedFiles.closeAlls, 0);
}

}  // namespace
}  // namespace qela::app
