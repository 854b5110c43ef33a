#pragma once
// The harness of the account screens: the real ApiClient against the fake HTTPS service, a
// clock and timers the test moves by hand, in-memory stores and a navigator to show pages in.

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/account/account_environment.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/account_scripts.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace qela::app {

class MovableClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return now; }
  std::int64_t now = 1'750'000'000'000;
};

// Timers that run only when the test says a second went by.
class ManualTimers final : public ui::TimerSource {
 public:
  class Timer final : public ui::RepeatingTimer {
   public:
    explicit Timer(ManualTimers& source) : m_source(source) {}
    ~Timer() override { std::erase(m_source.m_timers, this); }
    void start(std::chrono::milliseconds, std::function<void()> onTick) override {
      m_onTick = std::move(onTick);
      m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    void fire() {
      if (m_active) m_onTick();
    }

   private:
    ManualTimers& m_source;
    std::function<void()> m_onTick;
    bool m_active = false;
  };

  std::unique_ptr<ui::RepeatingTimer> makeTimer() override {
    auto timer = std::make_unique<Timer>(*this);
    m_timers.push_back(timer.get());
    return timer;
  }
  // Fires every running timer once; a timer made or dropped by a tick waits for the next.
  void tick() {
    const std::vector<Timer*> running = m_timers;
    for (Timer* t : running) {
      if (std::find(m_timers.begin(), m_timers.end(), t) != m_timers.end()) t->fire();
    }
  }
  bool anyActive() const {
    for (Timer* t : m_timers) {
      if (t->isActive()) return true;
    }
    return false;
  }

 private:
  std::vector<Timer*> m_timers;
};

// Open copies and copies waiting for recovery as the test sets them; the recovery list appears
// only with a scan, as the real manager's does.
class ScriptedOpenedFiles final : public OpenedFiles {
 public:
  bool hasOpenedFiles() const override { return !open.isEmpty(); }
  QList<OpenedFileSession> openedSessions() const override { return open; }
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession) override { co_return true; }
  QList<OpenedFileRecovery> recoveryCopies() const override { return m_recovery; }
  QCoro::Task<> scanOpenFolders() override {
    ++scans;
    m_recovery = leftOnDisk;
    co_return;
  }
  QCoro::Task<> closeAllOpenedFiles() override { co_return; }
  QCoro::Task<> syncLocalPaths() override { co_return; }

  QList<OpenedFileSession> open;
  QList<OpenedFileRecovery> leftOnDisk;
  int scans = 0;

 private:
  QList<OpenedFileRecovery> m_recovery;
};

class NullKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class RecordingUrls final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
  QList<QUrl> opened;
};

class AccountFixture : public ::testing::Test {
 public:
  void SetUp() override {
    host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    channel = std::make_unique<HostChannel>(host);
    makeApi(QString::fromStdString(service.baseUrl()));
    nav.resize(1000, 760);
    nav.setFirstRoute(new QWidget);
    nav.show();
  }

  void TearDown() override {
    nav.popToFirst();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Popped pages are deleted later; they go now, while the timers they hold still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The client goes first, so its kept-alive connections do not hold the server's stop.
    context.reset();
    api.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    service.stop();
  }

  // A client whose service base URL is `baseUrl` (the tests of the address rules give bad ones).
  void makeApi(const QString& baseUrl,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
               std::optional<std::chrono::milliseconds> bodyTimeout = std::nullopt) {
    ApiClientConfig config;
    config.baseUrl = baseUrl;
    config.headerTimeout = timeout;
    config.bodyTimeout = bodyTimeout.value_or(timeout);
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, clock);
    context = std::make_unique<AppContext>(
        AppContext{prefs, *api, *channel, modeStore, openedFiles, keys, launcher, lifecycle,
                   WebLinks{QUrl(QStringLiteral("https://service.test/account")), {}, {}, {}}});
  }

  void signInAs(const std::string& userId) {
    ASSERT_TRUE(store.write("token", "legacy-token").ok());
    ASSERT_TRUE(prefs.set("user_id", userId).ok());
    bool restored = false;
    [](ApiClient& a, bool& out) -> QCoro::Task<> {
      co_await a.restoreSession();
      out = true;
    }(*api, restored);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restored; }));
    ASSERT_TRUE(api->accessToken().has_value());
  }

  // Waits until the service has seen `count` requests to `path`.
  bool waitForRequests(const std::string& path, std::size_t count) {
    return QTest::qWaitFor([&] { return service.requestCount(path) >= count; }, 10000);
  }

  testing::FakeService service;
  testing::FakeHost host;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  MovableClock clock;
  ManualTimers timers;
  std::unique_ptr<HostChannel> channel;
  std::unique_ptr<ApiClient> api;
  AppModeStore modeStore{prefs};
  ScriptedOpenedFiles openedFiles;
  NullKeys keys;
  RecordingUrls launcher;
  AppLifecycle lifecycle;
  std::unique_ptr<AppContext> context;
  AccountEnvironment environment{
      clock,
      timers,
      {QStringLiteral("https://store.test/iphone"), QStringLiteral("https://store.test/android")}};
  ui::Navigator nav;
};

}  // namespace qela::app
