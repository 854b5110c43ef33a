// The shell's screens deleted while each of their calls is out: the router's account load,
// device check, sign-out from the account error and close of opened copies, the main shell's
// first-frame sync and its sign-out, and the settings and privacy pages' loads. Whatever the
// call ends with, nothing of the deleted screen runs on.

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QPushButton>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "qela/app/shell/main_shell.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/dialogs.h"
#include "qela/testing/late_call.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

struct ShellLateGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool holding = false;
  bool arrived = false;
  bool open = false;
  ScriptedReply late;
  std::shared_ptr<std::atomic<bool>> stallEnded = std::make_shared<std::atomic<bool>>(false);
};
constexpr const char* kShellLateProfile =
    R"({"user_id":"u1","email":"kim@example.com","email_verified":true})";

class ShellLateCallsTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // A client whose body deadline is short, so that a held call's stalled body times out
    // within the row while a slow handshake of any other call does not.
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    config.headerTimeout = qela::testing::kLateHeaderDeadline;
    config.bodyTimeout = qela::testing::kLateBodyDeadline;
    context.reset();
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, clock);
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore, openedFiles,
                                                      keys, launcher, lifecycle, links()});
    context->timing.checkInterval = std::chrono::hours(1);
    nav.resize(1000, 760);
    nav.setFirstRoute(new QWidget);
    nav.show();
  }

  void TearDown() override {
    nav.popToFirst();
    nav.setFirstRoute(new QWidget);
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ShellFixture::TearDown();
  }

  // The stored legacy session, restored into the client; a row's earlier end may have ended it.
  void restoreLegacySession() {
    if (api->accessToken()) return;
    static_cast<void>(prefs.remove("signed_out"));
    storeLegacySession();
    bool restored = false;
    [](ApiClient& a, bool& out) -> QCoro::Task<> {
      co_await a.restoreSession();
      out = true;
    }(*api, restored);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restored; }, 10000));
    ASSERT_TRUE(api->accessToken().has_value());
  }

  LateCallCase row(std::string name, const char* method, const char* path, ScriptedReply success,
                   std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, path, success] {
      return std::make_unique<HeldServiceCall>(service, *api, method, path, success);
    };
    c.open = std::move(open);
    return c;
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = &nav;
    return w;
  }

  // The account refresh the router awaits is one call of the client: the profile, then this
  // PC's device status. Once the profile is in, the client asks for the status on its own, to
  // keep its stored status current, whether or not the router still waits.
  qela::testing::LateCallWorld accountLoadWorld() {
    qela::testing::LateCallWorld w = world();
    w.clientPaths.push_back("/v1/devices/dev1");
    return w;
  }

  // Holds one route's replies only once `gate->holding` is set: a call the screen also makes
  // while it opens (the account load's device status) goes through at once.
  std::unique_ptr<HeldWait> holdOnceArmed(const char* method, const char* pattern,
                                          ScriptedReply success,
                                          const std::shared_ptr<ShellLateGate>& gate) {
    auto finished = std::make_shared<int>(0);
    QObject::connect(&api->httpClient(), &QNetworkAccessManager::finished, &api->httpClient(),
                     [finished] { ++*finished; });
    service.route(method, pattern,
                  [gate, success](const testing::LoggedRequest&, const testing::PathParams&) {
                    std::unique_lock lock(gate->mutex);
                    if (!gate->holding || gate->arrived) return success;
                    gate->arrived = true;
                    gate->opened.wait(lock, [&] { return gate->open; });
                    return gate->late;
                  });
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused, LateEnd::unauthorized,
                             LateEnd::serverError, LateEnd::malformed, LateEnd::timeout},
        [gate] {
          std::lock_guard lock(gate->mutex);
          return gate->arrived;
        },
        [gate, success, finished](LateEnd end) {
          const int before = *finished;
          ScriptedReply late = success;
          switch (end) {
            case LateEnd::refused:
              late = ScriptedReply::json(409, R"({"code":"CONFLICT","message":"거절"})");
              break;
            case LateEnd::unauthorized:
              late = ScriptedReply::json(401, R"({"code":"UNAUTHORIZED","message":"다시"})");
              break;
            case LateEnd::serverError:
              late = ScriptedReply::json(500, R"({"code":"INTERNAL","message":"오류"})");
              break;
            case LateEnd::malformed:
              late = ScriptedReply::json(200, "{not json");
              break;
            case LateEnd::timeout:
              // The client gives up on its own body deadline.
              late = qela::testing::stalledBody(gate->stallEnded);
              break;
            default:
              break;
          }
          {
            std::lock_guard lock(gate->mutex);
            gate->late = late;
            gate->open = true;
            gate->opened.notify_all();
          }
          EXPECT_TRUE(QTest::qWaitFor([&] { return *finished > before; }, 10000));
          *gate->stallEnded = true;
        });
  }

  // A router as the navigator's first route, as the mode gate holds it.
  HomeRouter* openRouter() {
    auto* router = new HomeRouter(*context);
    nav.setFirstRoute(router);
    return router;
  }

  ui::Navigator nav;
};

TEST_F(ShellLateCallsTest, TheRoutersAccountLoad) {
  restoreLegacySession();
  scriptDeviceStatus("ACTIVE");
  runLateCall(row("account load", "GET", "/v1/me", ScriptedReply::json(200, kShellLateProfile),
                  [this]() -> QWidget* {
                    restoreLegacySession();
                    return openRouter();
                  }),
              accountLoadWorld());
}

TEST_F(ShellLateCallsTest, TheRoutersDeviceCheck) {
  // The status of this PC, then the device list: each held once the router shows the shell.
  struct Step {
    const char* name;
    const char* path;
    const char* success;
  };
  for (const Step& step : {Step{"device status", "/v1/devices/dev1", R"({"status":"ACTIVE"})"},
                           Step{"device list", "/v1/devices", "[]"}}) {
    std::shared_ptr<ShellLateGate> gate;
    LateCallCase c;
    c.name = step.name;
    c.hold = [this, step, &gate] {
      // Whatever the earlier end did to the session, the next run starts from an ACTIVE one.
      service.route("GET", "/v1/devices/dev1",
                    [](const testing::LoggedRequest&, const testing::PathParams&) {
                      return ScriptedReply::json(200, R"({"status":"ACTIVE"})");
                    });
      service.route("GET", "/v1/devices",
                    [](const testing::LoggedRequest&, const testing::PathParams&) {
                      return ScriptedReply::json(200, "[]");
                    });
      gate = std::make_shared<ShellLateGate>();
      return holdOnceArmed("GET", step.path, ScriptedReply::json(200, step.success), gate);
    };
    c.open = [this, &gate]() -> QWidget* {
      restoreLegacySession();
      scriptProfile(true);
      HomeRouter* router = openRouter();
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return router->screen() == RouterScreen::mainShell; }, 10000));
      {
        std::lock_guard lock(gate->mutex);
        gate->holding = true;
      }
      router->checkDeviceAndSession();
      return router;
    };
    runLateCall(c, world());
  }
}

TEST_F(ShellLateCallsTest, TheSignOutFromTheAccountError) {
  restoreLegacySession();
  service.script("GET", "/v1/me", ScriptedReply::json(503, R"({"code":"DOWN"})"));
  runLateCall(row("other account", "POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"),
                  [this]() -> QWidget* {
                    restoreLegacySession();
                    HomeRouter* router = openRouter();
                    EXPECT_TRUE(QTest::qWaitFor(
                        [&] { return router->screen() == RouterScreen::accountError; }, 10000));
                    for (auto* b : router->findChildren<QPushButton*>()) {
                      if (b->text() == QStringLiteral("다른 계정으로 로그인")) b->click();
                    }
                    return router;
                  }),
              world());
}

TEST_F(ShellLateCallsTest, TheRoutersCloseOfOpenedCopiesAfterTheSessionEnded) {
  // Signed out with a copy still open: the router waits for the copies to close.
  HomeRouter* opened = nullptr;
  LateCallCase c;
  c.name = "close of opened copies";
  c.hold = [this] {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::serverError},
        [this] { return openedFiles.closeAlls > 0; },
        [this](LateEnd end) {
          openedFiles.closeFailure = end == LateEnd::success
                                         ? RecordingOpenedFiles::CloseFailure::none
                                         : RecordingOpenedFiles::CloseFailure::withoutText;
          openedFiles.release.deliver(true);
        });
  };
  c.open = [this, &opened]() -> QWidget* {
    openedFiles.closeAlls = 0;
    openedFiles.openCopies = 1;
    openedFiles.holdClose = true;
    openedFiles.release = ui::PendingResult();
    opened = openRouter();
    opened->recheckSession();
    return opened;
  };
  runLateCall(c, world());
}

TEST_F(ShellLateCallsTest, TheMainShellsFirstFrameAndSignOut) {
  restoreLegacySession();
  LateCallCase sync;
  sync.name = "first-frame sync";
  sync.hold = [this] {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::serverError},
        [this] { return openedFiles.syncs > 0; },
        [this](LateEnd end) {
          openedFiles.syncFails = end != LateEnd::success;
          openedFiles.syncRelease.deliver(true);
        });
  };
  sync.open = [this]() -> QWidget* {
    openedFiles.syncs = 0;
    openedFiles.holdSync = true;
    openedFiles.syncRelease = ui::PendingResult();
    auto* shell = new MainShell(*context);
    nav.push(shell);
    return shell;
  };
  runLateCall(sync, world());
  openedFiles.holdSync = false;

  runLateCall(row("sign-out", "POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"),
                  [this]() -> QWidget* {
                    restoreLegacySession();
                    auto* shell = new MainShell(*context);
                    nav.push(shell);
                    shell->signOut();
                    EXPECT_NE(nav.topDialog(), nullptr);
                    if (QWidget* dialog = nav.topDialog()) {
                      dialog->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
                    }
                    return shell;
                  }),
              world());
}

TEST_F(ShellLateCallsTest, TheSettingsAndPrivacyLoads) {
  restoreLegacySession();
  context->pages.fetchReferral = [](AppContext& ctx) -> QCoro::Task<std::optional<Json>> {
    co_return co_await ctx.api.requestJson(QStringLiteral("GET"),
                                           QStringLiteral("/v1/referrals/me"));
  };
  runLateCall(row("referral row", "GET", "/v1/referrals/me",
                  ScriptedReply::json(200, R"({"partner":true})"),
                  [this]() -> QWidget* {
                    restoreLegacySession();
                    auto* page = new SettingsPage(*context);
                    nav.push(page);
                    return page;
                  }),
              world());
  runLateCall(row("privacy notice", "GET", "/v1/legal/privacy",
                  ScriptedReply::json(200, R"({"text":"안내"})"),
                  [this]() -> QWidget* {
                    restoreLegacySession();
                    auto* page = new PrivacyPage(*context);
                    nav.push(page);
                    return page;
                  }),
              world());
}

}  // namespace
}  // namespace qela::app
