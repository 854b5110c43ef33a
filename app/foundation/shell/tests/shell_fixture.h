/*
 * Wires one shell environment per test: SetUp builds the host channel, then the client on it, then
 * the context that hands both to the screens, together with the recording fakes. Tests script the
 * service, store a session, and either open screens on the context directly or run the start-up
 * and wait for a router screen. The fakes count calls as they arrive and can hold them on a
 * PendingResult, so a test decides when and how a call ends. TearDown releases the held close and
 * scan first, then removes the views, the client's connections and the service in that order.
 */
#pragma once
// The harness of the shell tests: the real ApiClient against the fake HTTPS service and the
// fake host, in-memory stores, recording stand-ins for the opened-copy manager, the protection
// key and the URL launcher, and a main window to start the app in.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QSslCertificate>
#include <QTest>
#include <memory>
#include <stdexcept>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/start_up.h"
#include "qela/app/shell/window_close_handler.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace qela::app {

// Time stands still, so whatever the client works out from this clock comes out the same in each
// run.
class FixedClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
};

// The held methods share one pattern: count the call, wait if the hold flag is set, then settle
// the outcome. The count therefore shows that a call has arrived while it is still waiting.
class RecordingOpenedFiles final : public OpenedFiles {
 public:
  bool hasOpenedFiles() const override { return openCopies > 0; }
  QList<OpenedFileSession> openedSessions() const override { return {}; }
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession) override { co_return true; }
  QList<OpenedFileRecovery> recoveryCopies() const override { return {}; }
  QCoro::Task<> scanOpenFolders() override {
    ++scans;
    if (holdScan) co_await scanRelease.wait();
  }
  QCoro::Task<> closeAllOpenedFiles() override {
    ++closeAlls;
    if (holdClose) co_await release.wait();
    // Read after the wait, so a test may pick the failure while the close is held. A throw skips
    // the reset below, and openCopies keeps its value as for copies left behind.
    switch (closeFailure) {
      case CloseFailure::none:
        break;
      case CloseFailure::withoutText:
        throw std::runtime_error("scan of opened copies failed");
      case CloseFailure::withMessage:
        throw ApiError(QStringLiteral("OPENED_COPY_LEFT"), QStringLiteral("사본이 남았습니다."));
    }
    openCopies = 0;
  }
  QCoro::Task<> syncLocalPaths() override {
    ++syncs;
    if (holdSync) co_await syncRelease.wait();
    // Also read after the wait: the outcome can be set just before syncRelease is delivered.
    if (syncFails) throw std::runtime_error("sync of local paths failed");
  }

  // How closeAllOpenedFiles ends: a failure without a text of its own, or one with its message.
  enum class CloseFailure { none, withoutText, withMessage };
  CloseFailure closeFailure = CloseFailure::none;
  // Drives hasOpenedFiles: a test sets it to 1 to have a copy open, and a successful close puts it
  // back to 0.
  int openCopies = 0;
  int scans = 0;
  int closeAlls = 0;
  int syncs = 0;
  bool holdClose = false;
  // Ends one held close. To hold another one, a test assigns a fresh PendingResult first.
  ui::PendingResult release;
  bool holdScan = false;
  ui::PendingResult scanRelease;
  bool holdSync = false;
  bool syncFails = false;
  ui::PendingResult syncRelease;
};

class RecordingKeys final : public ProtectionKeys {
 public:
  void forgetKey() override { ++forgets; }
  // Answers that there is no key, and shows no prompt for the parent widget.
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override {
    ++offers;
    co_return;
  }
  int forgets = 0;
  int offers = 0;
};

class RecordingLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    // Reports success for any address, so the screens take the path of a browser that opened.
    return true;
  }
  QList<QUrl> opened;
};

class ShellFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // Both lifecycle calls succeed unless a test scripts otherwise; the close handler made at
    // start-up invokes "cancel".
    host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    host.script(kScrLifecycleChannel, "cancel", channels::MethodResult::success());
    channel = std::make_unique<HostChannel>(host);
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    // The fake service presents a certificate of its own CA, so the client is given that CA to
    // complete the TLS handshake.
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    config.headerTimeout = std::chrono::milliseconds(5000);
    config.bodyTimeout = std::chrono::milliseconds(5000);
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, clock);
    // Built from *api and *channel, so it comes last, and a test that replaces the client has to
    // build the context anew.
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore, openedFiles,
                                                      keys, launcher, lifecycle, links()});
    // Far longer than the 20-second waits here, so the periodic check does not add requests in the
    // middle of a test.
    context->timing.checkInterval = std::chrono::hours(1);
    window.resize(1280, 720);
  }

  void TearDown() override {
    // Coroutines still held resume now, while the objects they use are alive.
    openedFiles.release.deliver(true);
    openedFiles.scanRelease.deliver(true);
    closeHandler.reset();
    // takeCentralWidget hands ownership to the caller, hence the delete; it is harmless when no
    // start-up ran and the result is null.
    delete window.takeCentralWidget();
    root = nullptr;
    // Lets answers already posted by the host reach their waiters before everything goes.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The client's idle keep-alive connections go first: the service's stop would otherwise
    // wait seconds for them to run out.
    if (api) api->httpClient().clearConnectionCache();
    service.stop();
  }

  // The .test domain is reserved and does not belong to a real site, so these addresses serve for
  // comparison.
  static WebLinks links() {
    return {QUrl(QStringLiteral("https://service.test/account")),
            QUrl(QStringLiteral("https://service.test/privacy")),
            QUrl(QStringLiteral("https://maker.test/download")), QStringLiteral("maker.test")};
  }

  // A signed-in legacy session with this PC registered and ACTIVE, as a start finds it.
  void storeLegacySession() {
    ASSERT_TRUE(store.write("token", "legacy-token").ok());
    ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
    ASSERT_TRUE(prefs.set("email", std::string("kim@example.com")).ok());
    ASSERT_TRUE(prefs.set("email_verified", true).ok());
    ASSERT_TRUE(prefs.set("device_id", std::string("dev1")).ok());
    ASSERT_TRUE(prefs.set("device_user_id", std::string("u1")).ok());
    ASSERT_TRUE(prefs.set("device_status", std::string("ACTIVE")).ok());
  }

  // The extra text goes in raw before the closing brace, so it must bring its own comma:
  // scriptProfile(true, R"(,"a":1)") ends the reply with "email_verified":true,"a":1}.
  void scriptProfile(bool emailVerified, const std::string& extra = {}) {
    service.script(
        "GET", "/v1/me",
        testing::ScriptedReply::json(
            200, std::string(R"({"user_id":"u1","email":"kim@example.com","email_verified":)") +
                     (emailVerified ? "true" : "false") + extra + "}"));
  }
  // Answers for dev1, the device id that storeLegacySession writes; with another id this route
  // would not match.
  void scriptDeviceStatus(const std::string& status) {
    service.script("GET", "/v1/devices/dev1",
                   testing::ScriptedReply::json(200, R"({"status":")" + status + R"("})"));
  }

  // Starts the start-up in the window; `done` turns true when it ended.
  void beginStartUp(bool& done) {
    // Kept in a member because the start-up works on a reference to it. This variant neither shows
    // the window nor waits, so a test can act while the start-up is under way; `done` must live
    // until it ends.
    closeHandler = std::make_unique<WindowCloseHandler>(
        window,
        [this]() -> QCoro::Task<> { co_await channel->invoke(kScrLifecycleChannel, "cancel"); },
        [this]() -> QCoro::Task<> { co_await openedFiles.closeAllOpenedFiles(); });
    [](ShellFixture* f, bool& out) -> QCoro::Task<> {
      f->root = co_await runStartUp(f->window, *f->context, *f->closeHandler);
      out = true;
    }(this, done);
  }

  // Runs the start-up in the window; the root view exists once it returns true.
  bool startUp() {
    closeHandler = std::make_unique<WindowCloseHandler>(
        window,
        [this]() -> QCoro::Task<> { co_await channel->invoke(kScrLifecycleChannel, "cancel"); },
        [this]() -> QCoro::Task<> { co_await openedFiles.closeAllOpenedFiles(); });
    bool done = false;
    [](ShellFixture* f, bool& out) -> QCoro::Task<> {
      f->root = co_await runStartUp(f->window, *f->context, *f->closeHandler);
      out = true;
    }(this, done);
    window.show();
    // False after 20 seconds without an end, and also when the start-up ended without a root view.
    return QTest::qWaitFor([&] { return done; }, 20000) && root != nullptr;
  }

  // Looked up afresh on each call: null before the start-up has ended and while the mode gate
  // holds no router.
  HomeRouter* router() const {
    return root == nullptr ? nullptr : root->modeGate().findChild<HomeRouter*>();
  }

  bool waitForScreen(RouterScreen screen, int ms = 20000) {
    // Asks router() at each poll, so a router that appears during the wait is found too.
    return QTest::qWaitFor([&] { return router() != nullptr && router()->screen() == screen; }, ms);
  }

  // Members are destroyed from the bottom up, so the order matters: the context goes before the
  // client, the client before the channel, stores and clock, and the service last.
  testing::FakeService service;
  testing::FakeHost host;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  FixedClock clock;
  std::unique_ptr<HostChannel> channel;
  std::unique_ptr<ApiClient> api;
  AppModeStore modeStore{prefs};
  RecordingOpenedFiles openedFiles;
  RecordingKeys keys;
  RecordingLauncher launcher;
  AppLifecycle lifecycle;
  std::unique_ptr<AppContext> context;
  QMainWindow window;
  std::unique_ptr<WindowCloseHandler> closeHandler;
  // Not owned here; TearDown deletes the window's central widget and clears this pointer, so
  // router() gives null afterwards.
  AppRoot* root = nullptr;
};

}  // namespace qela::app
