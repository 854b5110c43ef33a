#pragma once
// The harness of the app-lock tests: the real ApiClient against the fake service and host,
// in-memory stores that outlive the lock objects (so a "restart" is a new AppLock over the
// same stores), a fake clock whose wall time and ticks the tests move, and helpers that wait
// for a task on the event loop.

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QTest>
#include <array>
#include <exception>
#include <memory>
#include <optional>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/applock/app_lock.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/links.h"
#include "qela/clock/fake_clock.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

namespace qela::app {

// No protection passphrase is ever asked for around the lock.
class NoKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class NullLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return true; }
};

// The session's wall clock follows the fake clock's wall time.
class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(const platform::FakeClock& clock) : m_clock(clock) {}
  std::int64_t nowUnixMs() const override { return static_cast<std::int64_t>(m_clock.nowUnixMs()); }

 private:
  const platform::FakeClock& m_clock;
};

// Runs a task to its end and rethrows what it threw.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
  return qela::testing::run(std::move(task));
}

class AppLockFixture : public ::testing::Test {
 public:
  static constexpr std::array<std::uint8_t, 16> kSalt{0, 1, 2,  3,  4,  5,  6,  7,
                                                      8, 9, 10, 11, 12, 13, 14, 15};

  void SetUp() override {
    host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    host.script(kScrLifecycleChannel, "cancel", channels::MethodResult::success());
    service.script("POST", "/v1/auth/logout", testing::ScriptedReply::json(200, "{}"));
    channel = std::make_unique<HostChannel>(host);
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, wall);
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore, openedFiles,
                                                      keys, launcher, lifecycle, links()});
    ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
    restart();
  }

  void TearDown() override {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The client goes first: its closed connections let the service stop without waiting for
    // their keep-alive to run out.
    lock.reset();
    context.reset();
    api.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    service.stop();
  }

  static WebLinks links() {
    return {QUrl(QStringLiteral("https://service.test/account")),
            QUrl(QStringLiteral("https://service.test/privacy")),
            QUrl(QStringLiteral("https://maker.test/download")), QStringLiteral("maker.test")};
  }

  // A new lock object over the same stores, as the next start of the app makes it.
  void restart() {
    lock = std::make_unique<AppLock>(*api, prefs, store, clock, [](std::span<std::uint8_t> out) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = kSalt[i % kSalt.size()];
    });
  }

  // A session restored from a stored token, as a start with a signed-in user finds it.
  void restoreSession() {
    ASSERT_TRUE(store.write("token", "legacy-token").ok());
    awaitTask(api->restoreSession());
    ASSERT_TRUE(api->accessToken().has_value());
  }

  // A sign-in with the account password as "u1".
  void signInWithPassword() {
    service.script("POST", "/v1/auth/login",
                   testing::ScriptedReply::json(
                       200, R"({"token":"fresh-token","user_id":"u1","email":"kim@example.com",)"
                            R"("email_verified":true})"));
    awaitTask(api->signIn(QStringLiteral("kim@example.com"), QStringLiteral("pw"), {}, false));
    ASSERT_TRUE(api->accessToken().has_value());
  }

  void setUpPin(const QString& pin = QStringLiteral("0420")) {
    awaitTask(lock->saveAppLock(AppLockMethod::pin, pin));
  }

  std::optional<std::int64_t> failures() const { return prefs.getInt("app_lock_failures:u1"); }
  std::optional<std::int64_t> retryAt() const { return prefs.getInt("app_lock_retry_at:u1"); }
  std::int64_t wallNow() const { return static_cast<std::int64_t>(clock.nowUnixMs()); }

  LockAttemptResult attempt(const QString& text) {
    const auto config = lock->readAppLockConfig();
    EXPECT_TRUE(config.has_value());
    return awaitTask(lock->checkAppLockAttempt(*config, text));
  }

  testing::FakeService service;
  testing::FakeHost host;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  platform::FakeClock clock;
  FakeWallClock wall{clock};
  std::unique_ptr<HostChannel> channel;
  std::unique_ptr<ApiClient> api;
  AppModeStore modeStore{prefs};
  NoOpenedFiles openedFiles;
  NoKeys keys;
  NullLauncher launcher;
  AppLifecycle lifecycle;
  std::unique_ptr<AppContext> context;
  std::unique_ptr<AppLock> lock;
};

}  // namespace qela::app
