// The update views deleted while their calls are out: the update-required screen during the
// release-policy check its button asked for, and the banner during the self-update it started.
// Whatever the call ends with, nothing of the deleted view runs on; the update itself, which is
// the app's and not the button's, still ends cleanly (its dialog closed, its folder removed).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <condition_variable>
#include <mutex>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/update/update_views.h"
#include "qela/testing/late_call.h"
#include "update_fixture.h"

namespace qela::app {
namespace {

using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

constexpr const char* kUpdateLatePolicyPath = "/v1/app/releases/windows";

class UpdateLateLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
  QList<QUrl> opened;
};

class UpdateLateFiles final : public OpenedFiles {
 public:
  bool hasOpenedFiles() const override { return false; }
  QList<OpenedFileSession> openedSessions() const override { return {}; }
  QList<OpenedFileRecovery> recoveryCopies() const override { return {}; }
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession) override { co_return true; }
  QCoro::Task<> scanOpenFolders() override { co_return; }
  QCoro::Task<> closeAllOpenedFiles() override { co_return; }
  QCoro::Task<> syncLocalPaths() override { co_return; }
};

// One route of the fake service whose reply, once `holding` is set, waits until the test lets
// it go with the reply of the end it plays. The update's GETs run on a client of their own, so
// the kit's held service call (which watches the ApiClient) does not fit them.
struct UpdateLateGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool holding = false;
  bool arrived = false;
  bool open = false;
  ScriptedReply late;
};

class UpdateLateCallsTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    updater = std::make_unique<Updater>(settings, clock);
    controller = std::make_unique<UpdateController>(
        prefs, QStringLiteral("windows"),
        [this](QString platform) {
          return fetchReleasePolicy(updater->settings(), clock, std::move(platform));
        },
        []() -> QCoro::Task<std::optional<InstalledVersion>> {
          co_return parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("12"));
        },
        [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; });
    ui = std::make_unique<UpdateUi>(
        UpdateUi{*controller, *updater, files, launcher, lifecycle, [this] { ++exits; }});
    navigator.resize(1280, 720);
    navigator.setFirstRoute(new QWidget);
    navigator.show();
  }

  void TearDown() override {
    navigator.popToFirst();
    navigator.setFirstRoute(new QWidget);
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    UpdateFixture::TearDown();
  }

  std::string policyText(std::int64_t minimum, std::int64_t latest, bool selfUpdate) const {
    std::string text = R"({"platform":"windows","minimum_version_code":)" +
                       std::to_string(minimum) + R"(,"latest_version_code":)" +
                       std::to_string(latest) + R"(,"latest_version_name":"2.0.0")";
    if (selfUpdate) {
      text += R"(,"download_url":")" + packageUrl("good.zip") + R"(","sha256":")" +
              goldenDigest("good.zip") + "\"";
    }
    return text + "}";
  }

  // Holds `path` once the gate is set to hold; `timeout` moves the clock past `deadline` so the
  // GET gives up on its own before its reply comes.
  std::unique_ptr<HeldWait> holdRoute(const std::string& path, ScriptedReply success,
                                      const std::shared_ptr<UpdateLateGate>& gate,
                                      std::chrono::milliseconds deadline,
                                      std::function<bool()> ended) {
    service.route("GET", path,
                  [gate, success](const testing::LoggedRequest&, const testing::PathParams&) {
                    std::unique_lock lock(gate->mutex);
                    if (!gate->holding || gate->arrived) return success;
                    gate->arrived = true;
                    gate->opened.wait(lock, [&] { return gate->open; });
                    return gate->late;
                  });
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused, LateEnd::serverError,
                             LateEnd::malformed, LateEnd::timeout},
        [gate] {
          std::lock_guard lock(gate->mutex);
          return gate->arrived;
        },
        [this, gate, success, deadline, ended](LateEnd end) {
          ScriptedReply late = success;
          switch (end) {
            case LateEnd::refused:
              late = ScriptedReply::json(409, R"({"code":"CONFLICT"})");
              break;
            case LateEnd::serverError:
              late = ScriptedReply::json(500, R"({"code":"INTERNAL"})");
              break;
            case LateEnd::malformed:
              late = ScriptedReply::json(200, "{not json");
              break;
            default:
              break;
          }
          if (end == LateEnd::timeout) {
            clock.advance(static_cast<std::uint64_t>(deadline.count()) + 1000);
            EXPECT_TRUE(QTest::qWaitFor(ended, 10000)) << "the GET kept waiting past its deadline";
          }
          {
            std::lock_guard lock(gate->mutex);
            gate->late = late;
            gate->open = true;
            gate->opened.notify_all();
          }
          EXPECT_TRUE(QTest::qWaitFor(ended, 20000)) << "the work never ended";
        });
  }

  UpdateGate* showGate() {
    auto* gate = new UpdateGate(*ui, new QWidget);
    navigator.setFirstRoute(gate);
    return gate;
  }

  bool waitForCheck() {
    return QTest::qWaitFor([&] { return controller->firstCheckDone() && !controller->checking(); },
                           20000);
  }

  ui::Navigator navigator;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<UpdateController> controller;
  UpdateLateFiles files;
  UpdateLateLauncher launcher;
  AppLifecycle lifecycle;
  std::unique_ptr<UpdateUi> ui;
  int exits = 0;
};

TEST_F(UpdateLateCallsTest, TheRequiredScreensRecheck) {
  std::shared_ptr<UpdateLateGate> gate;
  LateCallCase c;
  c.name = "release policy recheck";
  c.hold = [this, &gate] {
    gate = std::make_shared<UpdateLateGate>();
    return holdRoute(kUpdateLatePolicyPath, ScriptedReply::json(200, policyText(13, 13, false)),
                     gate, settings.policyTimeout, [this] { return !controller->checking(); });
  };
  c.open = [this, &gate]() -> QWidget* {
    UpdateGate* updateGate = showGate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return updateGate->showsRequiredScreen(); }, 20000));
    EXPECT_TRUE(waitForCheck());
    {
      std::lock_guard lock(gate->mutex);
      gate->holding = true;
    }
    updateGate->requiredScreen()->recheckButton()->click();
    return updateGate->requiredScreen();
  };
  qela::testing::LateCallWorld world;
  world.service = &service;
  world.navigator = &navigator;
  // A forced check that failed is tried again by the controller itself, not by the screen.
  world.clientPaths.push_back(kUpdateLatePolicyPath);
  runLateCall(c, world);
}

TEST_F(UpdateLateCallsTest, TheBannersSelfUpdate) {
  testing::ScriptedReply zip;
  zip.body = readGolden("good.zip");
  zip.contentType = "application/zip";
  service.script("GET", "/releases/good.zip", zip);
  testing::ScriptedReply sig;
  sig.body = readGolden("good.zip.sig");
  sig.contentType = "text/plain";
  service.script("GET", kUpdateLatePolicyPath, ScriptedReply::json(200, policyText(12, 20, true)));

  std::shared_ptr<UpdateLateGate> gate;
  LateCallCase c;
  c.name = "signature download";
  c.hold = [this, &gate, sig] {
    gate = std::make_shared<UpdateLateGate>();
    gate->holding = true;
    return holdRoute("/releases/good.zip.sig", sig, gate, settings.connectTimeout,
                     [this] { return !ui->updating; });
  };
  c.open = [this]() -> QWidget* {
    showGate();
    EXPECT_TRUE(waitForCheck());
    auto* banner = new UpdateBanner(*ui);
    navigator.push(banner);
    EXPECT_TRUE(banner->showsNotice());
    banner->updateButton()->button()->click();
    return banner;
  };
  // The installer goes on with the package once the signature is in; the progress dialog
  // closes as the update ends, which is checked below rather than by the kit.
  qela::testing::LateCallWorld world;
  world.service = &service;
  world.clientPaths.push_back("/releases/good.zip");
  for (const LateEnd end : {LateEnd::success, LateEnd::refused, LateEnd::serverError,
                            LateEnd::malformed, LateEnd::timeout}) {
    runLateCall(c, world, {end});
    SCOPED_TRACE(qela::testing::toString(end));
    EXPECT_FALSE(ui->updating);
    EXPECT_EQ(navigator.dialogCount(), 0);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(startedScripts.empty());
    EXPECT_EQ(exits, 0);
  }
}

TEST_F(UpdateLateCallsTest, AnInstallConfirmedAfterTheButtonWentStillStarts) {
  // The last question is the user's, asked over the window: its answer counts even when the
  // screen that asked went meanwhile.
  servePackage("good.zip");
  service.script("GET", kUpdateLatePolicyPath, ScriptedReply::json(200, policyText(13, 13, true)));
  UpdateGate* gate = showGate();
  ASSERT_TRUE(waitForCheck());
  const auto question = [&] {
    auto* d = dynamic_cast<ui::DialogCard*>(navigator.topDialog());
    return d != nullptr && d->title() == QStringLiteral("업데이트 준비가 끝났어요") ? d : nullptr;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return question() != nullptr; }, 20000));
  delete gate->requiredScreen();
  question()->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return exits == 1; }, 10000));
  EXPECT_EQ(startedScripts.size(), 1u);
  EXPECT_FALSE(ui->updating);
  EXPECT_EQ(navigator.dialogCount(), 0);
}

}  // namespace
}  // namespace qela::app
