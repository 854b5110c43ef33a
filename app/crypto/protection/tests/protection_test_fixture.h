#pragma once
// The harness of the protection tests: the real ApiClient against the fake HTTPS service, a
// signed-in legacy session of user "u1", a navigator in a window with one page to ask from, and
// KDFs that count their runs, derive quickly, or hold a run until released.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QMainWindow>
#include <QSslCertificate>
#include <QTest>
#include <exception>
#include <memory>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/services/api_client.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

namespace qela::app {

// A quick stand-in for Argon2id: SHA-256 over the set, the salt and the secret.
class FastKdf : public PassphraseKdf {
 public:
  QCoro::Task<SecretBytes> derive(SecretBytes secret, std::array<std::uint8_t, 16> salt,
                                  Argon2Params params) override {
    ++runs;
    lastParams = params;
    if (hold) co_await release.wait();
    co_return keyFor(secret.span(), salt, params);
  }
  static SecretBytes keyFor(std::span<const std::uint8_t> secret,
                            std::span<const std::uint8_t> salt, Argon2Params params) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArray::number(params.passes) + ':' + QByteArray::number(params.memoryKiB));
    h.addData(QByteArrayView(salt.data(), static_cast<qsizetype>(salt.size())));
    h.addData(QByteArrayView(secret.data(), static_cast<qsizetype>(secret.size())));
    const QByteArray d = h.result();
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(d.constData()), 32));
  }
  int runs = 0;
  std::optional<Argon2Params> lastParams;
  bool hold = false;
  ui::PendingResult release;
};

// The real Argon2id on its worker, counted.
class CountingArgon2 final : public PassphraseKdf {
 public:
  QCoro::Task<SecretBytes> derive(SecretBytes secret, std::array<std::uint8_t, 16> salt,
                                  Argon2Params params) override {
    ++runs;
    co_return co_await m_real.derive(std::move(secret), salt, params);
  }
  int runs = 0;

 private:
  Argon2idKdf m_real;
};

using qela::testing::finish;
using qela::testing::Pending;
using qela::testing::run;
using qela::testing::start;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ProtectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    channel = std::make_unique<HostChannel>(host);
    ApiClientConfig c;
    c.baseUrl = QString::fromStdString(service.baseUrl());
    c.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    c.headerTimeout = std::chrono::milliseconds(5000);
    c.bodyTimeout = std::chrono::milliseconds(5000);
    api = std::make_unique<ApiClient>(std::move(c), prefs, store, *channel, clock);
    signIn("legacy-token-1");
    navigator = new ui::Navigator;
    page = new QWidget;
    navigator->setFirstRoute(page);
    window.setCentralWidget(navigator);
    window.resize(1280, 720);
  }

  void TearDown() override {
    delete window.takeCentralWidget();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The client's kept-alive connection would hold the server's stop for its idle time.
    api.reset();
    service.stop();
  }

  // A legacy session of user "u1" restored from the stores.
  void signIn(const std::string& token) {
    ASSERT_TRUE(prefs.remove("signed_out").ok());
    ASSERT_TRUE(store.write("token", token).ok());
    ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
    ASSERT_TRUE(prefs.set("email_verified", true).ok());
    run(api->restoreSession());
    ASSERT_EQ(api->accessToken(), token);
  }

  void scriptVault(const std::string& body) {
    service.script("GET", "/v1/vault", qela::testing::ScriptedReply::json(200, body));
  }

  class FixedClock final : public WallClock {
   public:
    std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
  };

  qela::testing::FakeService service;
  qela::testing::FakeHost host;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  FixedClock clock;
  std::unique_ptr<HostChannel> channel;
  std::unique_ptr<ApiClient> api;
  QMainWindow window;
  ui::Navigator* navigator = nullptr;
  QWidget* page = nullptr;
};

}  // namespace qela::app
