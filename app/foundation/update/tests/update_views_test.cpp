/*
 * Drives the update widgets as a user would, with a real controller and updater talking to a
 * scripted service. A test scripts the release policy, shows the gate in the navigator, waits for
 * the check and then reads the screen, clicks buttons or answers dialogs. The installed build is
 * 12 throughout, so a minimum of 13 closes the gate and a minimum of 12 leaves it open. What would
 * leave the program, such as opened links, started scripts and the exit, is recorded and checked
 * at the end.
 */
#include "qela/app/update/update_views.h"

#include <QLabel>
#include <QPushButton>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"
#include "qela/app/update/update_error.h"
#include "update_fixture.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// Reports success for each link, so the caller sees a browser that opened, and keeps the URLs in
// order.
class RecordingLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
  QList<QUrl> opened;
};

class ScriptedOpenedFiles final : public OpenedFiles {
 public:
  bool hasOpenedFiles() const override { return !open.isEmpty(); }
  QList<OpenedFileSession> openedSessions() const override { return open; }
  QList<OpenedFileRecovery> recoveryCopies() const override { return {}; }
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession session) override {
    // Noted before the outcome is decided, so closed lists attempts, including the one that fails.
    // A test can thus see where the closing stopped.
    closed.append(session.fileId);
    if (session.fileId == failing) co_return false;
    // The copy leaves the open list, so hasOpenedFiles() turns false once the last one is closed.
    open.removeIf([&](const OpenedFileSession& s) { return s.fileId == session.fileId; });
    co_return true;
  }
  QCoro::Task<> scanOpenFolders() override { co_return; }
  QCoro::Task<> closeAllOpenedFiles() override { co_return; }
  QCoro::Task<> syncLocalPaths() override { co_return; }

  QList<OpenedFileSession> open;
  QStringList closed;
  QString failing;
};

class UpdateViewsTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    // The base SetUp has to run first, because the updater and controller are built from what the
    // base fixture holds.
    updater = std::make_unique<Updater>(settings, clock);
    // The fetch asks for updater->settings() at the time of the call, so a test may replace the
    // updater and keep this controller. The delay returns at once, which keeps retries from
    // slowing the tests.
    controller = std::make_unique<UpdateController>(
        prefs, QStringLiteral("windows"),
        [this](QString platform) {
          return fetchReleasePolicy(updater->settings(), clock, std::move(platform));
        },
        []() -> QCoro::Task<std::optional<InstalledVersion>> {
          co_return parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("12"));
        },
        [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; });
    // Built from *updater, so a test that replaces the updater must build ui again too.
    ui = std::make_unique<UpdateUi>(
        UpdateUi{*controller, *updater, files, launcher, lifecycle, [this] { ++exits; }});
    navigator.resize(1280, 720);
  }

  void TearDown() override {
    navigator.popToFirst();
    // The navigator is declared before the controller and ui and is therefore destroyed after
    // them. A plain widget takes the gate's place here, while the objects the gate uses are still
    // alive.
    navigator.setFirstRoute(new QWidget);
    // Closed dialogs go while the navigator they were shown in still exists.
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      // Outside a running event loop processEvents() can leave deleteLater() objects waiting, so
      // their events are sent explicitly. Several rounds are made because one deletion can post
      // another.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    UpdateFixture::TearDown();
  }

  // extra is pasted in raw before the closing brace, so it must begin with a comma and be valid
  // JSON members. scriptPolicy(12, 13) with no extra gives minimum 12, latest 13 and the name
  // 1.3.0.
  void scriptPolicy(std::int64_t minimum, std::int64_t latest, const std::string& extra = {},
                    const std::string& latestName = "1.3.0") {
    service.script(
        "GET", "/v1/app/releases/windows",
        ScriptedReply::json(200, R"({"platform":"windows","minimum_version_code":)" +
                                     std::to_string(minimum) + R"(,"latest_version_code":)" +
                                     std::to_string(latest) + R"(,"latest_version_name":")" +
                                     latestName + "\"" + extra + "}"));
  }

  // The gate over a stand-in router, shown as the navigator's first route.
  UpdateGate* showGate() {
    router = new QLabel(QStringLiteral("router"));
    auto* gate = new UpdateGate(*ui, router);
    navigator.setFirstRoute(gate);
    // isVisible() is true only if the parents are shown as well, so without this the checks on
    // router would fail even with the gate open.
    navigator.show();
    return gate;
  }

  // firstCheckDone() covers a check that has not begun yet, checking() a later one that is still
  // running.
  bool waitForCheck() {
    return QTest::qWaitFor([&] { return controller->firstCheckDone() && !controller->checking(); },
                           20000);
  }

  // Declared first and so destroyed last; TearDown empties it for that reason.
  ui::Navigator navigator;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<UpdateController> controller;
  ScriptedOpenedFiles files;
  RecordingLauncher launcher;
  AppLifecycle lifecycle;
  std::unique_ptr<UpdateUi> ui;
  QWidget* router = nullptr;
  int exits = 0;
};

// A 404 brings no policy and must not erase the cached one: 13 is above the installed 12, so the
// gate stays closed.
TEST_F(UpdateViewsTest, ACachedPolicyAndANotFoundKeepTheGateClosed) {
  ReleasePolicy held;
  held.platform = QStringLiteral("windows");
  held.minimumVersionCode = 13;
  held.latestVersionCode = 13;
  // The spaces around the text are deliberate; the screen is expected to show it trimmed.
  held.message = QStringLiteral("  보안 업데이트가 필요합니다.  ");
  ASSERT_TRUE(prefs.set("app_release_policy:windows", releasePolicyJsonText(held)).ok());
  service.script("GET", "/v1/app/releases/windows", ScriptedReply::json(404, "{}"));
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  // Exactly one request shows that a 404 is taken as an answer and not tried again.
  EXPECT_EQ(service.requestCount("/v1/app/releases/windows"), 1u);
  EXPECT_TRUE(gate->showsRequiredScreen());
  EXPECT_FALSE(router->isVisible());
  EXPECT_EQ(gate->requiredScreen()->messageText(), QStringLiteral("보안 업데이트가 필요합니다."));
  // No latest name: no version line.
  EXPECT_EQ(gate->requiredScreen()->versionLineText(), QString());

  // A later policy with a lower minimum lifts the gate at once.
  scriptPolicy(12, 13);
  // The new minimum of 12 equals the installed build, and equal is enough to open the gate.
  gate->requiredScreen()->recheckButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !gate->showsRequiredScreen(); }, 20000));
  EXPECT_TRUE(router->isVisible());
}

// The two sides of the limit for build 12. Minimum 12 lets it run and latest 13 gives the banner
// something to offer; minimum 13 blocks it.
TEST_F(UpdateViewsTest, MinimumTwelveLatestThirteenShowsTheBannerAndMinimumThirteenTheGateOnly) {
  scriptPolicy(12, 13);
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  UpdateBanner banner(*ui);
  EXPECT_FALSE(gate->showsRequiredScreen());
  EXPECT_TRUE(banner.showsNotice());
  EXPECT_EQ(banner.messageText(), QStringLiteral("현재 1.0.0 (12) · 최신 1.3.0"));
  EXPECT_EQ(banner.updateButton()->button()->text(), QStringLiteral("업데이트"));

  scriptPolicy(13, 13);
  detach(controller->refreshReleasePolicy(true), "test");
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->showsRequiredScreen(); }, 20000));
  // The banner hides although a newer version exists, because the required screen now says the
  // same and the two must not show together.
  EXPECT_FALSE(banner.showsNotice());
  EXPECT_EQ(gate->requiredScreen()->versionLineText(),
            QStringLiteral("현재 1.0.0 (12) · 최신 1.3.0"));
  EXPECT_EQ(gate->requiredScreen()->messageText(),
            QStringLiteral("QELA의 새 버전이 출시되었습니다. 계속 사용하려면 최신 버전으로 "
                           "업데이트해 주세요."));
}

TEST_F(UpdateViewsTest, AResumeChecksAgain) {
  scriptPolicy(12, 12);
  showGate();
  ASSERT_TRUE(waitForCheck());
  // The pair is reported as when the user leaves the window and comes back; the return triggers
  // the second request.
  lifecycle.report(LifecycleState::inactive);
  lifecycle.report(LifecycleState::resumed);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return service.requestCount("/v1/app/releases/windows") == 2u; }, 20000));
  // A second gate in the same run does not check on creation.
  ASSERT_TRUE(waitForCheck());
  showGate();
  // That something does not happen cannot be waited for, so an unwanted request gets 200 ms to
  // arrive before the count is read.
  QTest::qWait(200);
  EXPECT_EQ(service.requestCount("/v1/app/releases/windows"), 2u);
}

TEST_F(UpdateViewsTest, WithoutADigestThereIsNoAutomaticStartAndTheButtonOpensTheLink) {
  // The policy carries the store link with a space on each side, and the opened URL is expected
  // without them. It is also preferred to download_url, which is present too.
  const std::string store = "https://play.google.com:" + std::to_string(service.port()) + "/store";
  scriptPolicy(
      13, 13,
      R"(,"download_url":")" + packageUrl("good.zip") + R"(","store_url":" )" + store + R"( ")");
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  ASSERT_TRUE(gate->showsRequiredScreen());
  QTest::qWait(100);
  EXPECT_FALSE(gate->requiredScreen()->updateButton()->autoStarted());
  EXPECT_TRUE(launcher.opened.isEmpty());
  gate->requiredScreen()->updateButton()->button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.opened.isEmpty(); }, 5000));
  EXPECT_EQ(launcher.opened, QList<QUrl>{QUrl(QString::fromStdString(store))});
  // The policy request is the only one: with no digest to compare against, the package is not
  // downloaded even after the click.
  EXPECT_TRUE(service.requests().size() == 1u);
}

TEST_F(UpdateViewsTest, TheRequiredScreenStartsTheSelfUpdateOnceByItself) {
  // The program's folder cannot be written, so the update ends at the download page.
  updater = std::make_unique<Updater>(
      [&] {
        // Changes a copy, so the fixture's settings keep the downloadPage that is compared below.
        UpdateSettings s = settings;
        s.installFolder = "/proc/self";
        return s;
      }(),
      clock);
  ui = std::make_unique<UpdateUi>(
      UpdateUi{*controller, *updater, files, launcher, lifecycle, [this] { ++exits; }});
  scriptPolicy(13, 13,
               R"(,"download_url":")" + packageUrl("good.zip") + R"(","sha256":")" +
                   goldenDigest("good.zip") + R"(")",
               "2.0.0");
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.opened.size() == 1; }, 20000));
  EXPECT_EQ(launcher.opened[0], settings.downloadPage);
  EXPECT_TRUE(gate->requiredScreen()->updateButton()->autoStarted());
  // The flag must fall again after a failed update, or the button would stay busy.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->updating; }, 5000));
  // Another notice of the controller does not start it again.
  detach(controller->refreshReleasePolicy(false), "test");
  ASSERT_TRUE(waitForCheck());
  // Gives a wrong second start time to open another page before the count is checked.
  QTest::qWait(200);
  EXPECT_EQ(launcher.opened.size(), 1);
  EXPECT_EQ(exits, 0);
}

TEST_F(UpdateViewsTest, OpenCopiesAreClosedOneByOneBeforeTheInstallIsConfirmed) {
  scriptPolicy(13, 13);
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  UpdateButton* button = gate->requiredScreen()->updateButton();
  files.open = {{QStringLiteral("f1"), QStringLiteral("a.docx")},
                {QStringLiteral("f2"), QStringLiteral("b.xlsx")}};

  // The coroutine is started but not awaited, since it stops at a dialog that this test has to
  // answer.
  const auto confirming = qela::testing::start(button->confirmInstall());
  // Not finished after 500 ms means it is waiting for the user, and the first dialog is then on
  // top.
  ASSERT_FALSE(qela::testing::finish(confirming, 500));
  auto* first = dynamic_cast<ui::DialogCard*>(navigator.topDialog());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title(), QStringLiteral("열려 있는 파일이 있어요"));
  // One click agrees to close all the copies; the install question appears only after both are
  // gone.
  first->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        auto* d = dynamic_cast<ui::DialogCard*>(navigator.topDialog());
        return d != nullptr && d->title() == QStringLiteral("업데이트 준비가 끝났어요");
      },
      5000));
  // Both files were tried once each and in the order of the list.
  EXPECT_EQ(files.closed, (QStringList{QStringLiteral("f1"), QStringLiteral("f2")}));
  dynamic_cast<ui::DialogCard*>(navigator.topDialog())
      ->findChild<QPushButton*>(QStringLiteral("filledButton"))
      ->click();
  ASSERT_TRUE(qela::testing::finish(confirming, 5000));
  ASSERT_TRUE(confirming->value.has_value());
  EXPECT_TRUE(*confirming->value);
}

TEST_F(UpdateViewsTest, ACopyThatCannotBeClosedStopsTheUpdate) {
  scriptPolicy(13, 13);
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  UpdateButton* button = gate->requiredScreen()->updateButton();
  files.open = {{QStringLiteral("f1"), QStringLiteral("a.docx")},
                {QStringLiteral("f2"), QStringLiteral("b.xlsx")}};
  // The first of two files fails, so the test can tell stopping from going on with the next.
  files.failing = QStringLiteral("f1");
  const auto confirming = qela::testing::start(button->confirmInstall());
  ASSERT_FALSE(qela::testing::finish(confirming, 500));
  dynamic_cast<ui::DialogCard*>(navigator.topDialog())
      ->findChild<QPushButton*>(QStringLiteral("filledButton"))
      ->click();
  ASSERT_TRUE(qela::testing::finish(confirming, 5000));
  // The exception is kept in the finished task and not thrown here, so it is rethrown below to
  // read its text.
  ASSERT_TRUE(confirming->error);
  // f2 was not tried, so the user's other copy stays open when the update is given up.
  EXPECT_EQ(files.closed, QStringList{QStringLiteral("f1")});
  try {
    std::rethrow_exception(confirming->error);
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.text(), UpdateError::closeFailed().text());
  }
}

TEST_F(UpdateViewsTest, TheRequiredScreenDownloadsConfirmsStartsTheScriptAndExits) {
  servePackage("good.zip");
  // The golden signature names version 2.0.0.
  scriptPolicy(13, 13,
               R"(,"download_url":")" + packageUrl("good.zip") + R"(","sha256":")" +
                   goldenDigest("good.zip") + R"(")",
               "2.0.0");
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  // Gives an empty title when no dialog is on top, so it can be polled before the first one
  // appears.
  const auto topTitle = [&] {
    auto* d = dynamic_cast<ui::DialogCard*>(navigator.topDialog());
    return d != nullptr ? d->title() : QString();
  };
  // Started by itself: the download runs under its progress dialog, then the user is asked.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return topTitle() == QStringLiteral("업데이트 준비가 끝났어요"); }, 20000));
  // The progress dialog stays open under the question, which makes two.
  EXPECT_EQ(navigator.dialogCount(), 2);
  EXPECT_TRUE(ui->updating);
  EXPECT_EQ(gate->requiredScreen()->updateButton()->button()->text(),
            ui::iconGlyph(ui::Icon::download) + QStringLiteral("  업데이트 중…"));
  // Disabled while the update runs, so a click cannot start a second one.
  EXPECT_FALSE(gate->requiredScreen()->updateButton()->button()->isEnabled());
  dynamic_cast<ui::DialogCard*>(navigator.topDialog())
      ->findChild<QPushButton*>(QStringLiteral("filledButton"))
      ->click();
  // The exit callback counts instead of ending the process, which lets the test look at what was
  // started before it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return exits == 1; }, 10000));
  ASSERT_EQ(startedScripts.size(), 1u);
  // The script has to outlive the work of the updater, because it runs on when the program is
  // gone.
  EXPECT_TRUE(std::filesystem::exists(startedScripts[0]));
  EXPECT_TRUE(launcher.opened.isEmpty());
}

TEST_F(UpdateViewsTest, DecliningTheInstallLeavesNoFolderAndNoMessage) {
  servePackage("good.zip");
  scriptPolicy(13, 13,
               R"(,"download_url":")" + packageUrl("good.zip") + R"(","sha256":")" +
                   goldenDigest("good.zip") + R"(")",
               "2.0.0");
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        auto* d = dynamic_cast<ui::DialogCard*>(navigator.topDialog());
        return d != nullptr && d->title() == QStringLiteral("업데이트 준비가 끝났어요");
      },
      20000));
  // The text button declines, the filled one would install.
  dynamic_cast<ui::DialogCard*>(navigator.topDialog())
      ->findChild<QPushButton*>(QStringLiteral("textButton"))
      ->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->updating; }, 10000));
  // Zero means that the progress dialog under the question closed as well.
  EXPECT_EQ(navigator.dialogCount(), 0);
  // The package was already downloaded when the user said no, so its work folder has to be
  // removed.
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(startedScripts.empty());
  EXPECT_EQ(exits, 0);
  // Declining is no final choice: the button is ready for another try.
  EXPECT_TRUE(gate->requiredScreen()->updateButton()->button()->isEnabled());
}

// A build made without an update-signing key cannot verify any package: the required screen's
// update says so in its dialog, instead of blaming the package, and nothing is installed.
TEST_F(UpdateViewsTest, AKeylessBuildSaysInItsDialogThatItCannotVerifyUpdates) {
  updater = std::make_unique<Updater>(
      [&] {
        UpdateSettings s = settings;
        // Only the key is taken away; package, digest and signature are served as in the
        // successful test, so the missing key alone causes the failure.
        s.signingKey.clear();
        return s;
      }(),
      clock);
  ui = std::make_unique<UpdateUi>(
      UpdateUi{*controller, *updater, files, launcher, lifecycle, [this] { ++exits; }});
  servePackage("good.zip");
  scriptPolicy(13, 13,
               R"(,"download_url":")" + packageUrl("good.zip") + R"(","sha256":")" +
                   goldenDigest("good.zip") + R"(")",
               "2.0.0");
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  const auto top = [&] { return dynamic_cast<ui::DialogCard*>(navigator.topDialog()); };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return top() != nullptr && top()->title() == QStringLiteral("업데이트하지 못했어요"); },
      20000));
  // The text names the build and the site to download from, and comes from the same UpdateError
  // that the signature tests check.
  EXPECT_EQ(top()->text(), QStringLiteral("이 빌드에는 업데이트 서명을 확인할 키가 없어 업데이트를 "
                                          "설치할 수 없어요. maker.test에서 내려받아 주세요."));
  // The update waits for this dialog, so updating falls only after it is closed.
  top()->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->updating; }, 10000));
  EXPECT_EQ(navigator.dialogCount(), 0);
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(startedScripts.empty());
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(gate->requiredScreen()->updateButton()->button()->isEnabled());
}

}  // namespace
}  // namespace qela::app
