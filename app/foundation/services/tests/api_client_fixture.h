/*
 * Builds an ApiClient on fakes that belong to the fixture, so a test can replace the client
 * through makeClient() and keep the stores, the service and its scripts. A test scripts a reply,
 * drives a request with run() or errorOf(), then inspects the fakes.
 */
#pragma once
// The harness of the ApiClient tests: a fake HTTPS service, a fake host, in-memory stores and
// a fake clock, and helpers that run a coroutine to its end and catch its ApiError.

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QSignalSpy>
#include <QSslCertificate>
#include <QTest>
#include <exception>
#include <memory>
#include <optional>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

namespace qela::app {

class FakeClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return now; }
  // Stands still until a test assigns it.
  std::int64_t now = 1'750'000'000'000;
};

using qela::testing::finish;
using qela::testing::Pending;
using qela::testing::run;
using qela::testing::start;

class ApiClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    m_channel = std::make_unique<HostChannel>(m_host);
    makeClient(config());
  }

  ApiClientConfig config() {
    ApiClientConfig c;
    c.baseUrl = QString::fromStdString(m_service.baseUrl());
    c.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(m_service.caPem()));
    // A timeout test shortens just one of these two, which leaves the other too long to fire
    // first.
    c.headerTimeout = std::chrono::milliseconds(3000);
    c.bodyTimeout = std::chrono::milliseconds(3000);
    return c;
  }

  void makeClient(ApiClientConfig c) {
    // The old client goes first; plain assignment would build the new one while the old still held
    // the same stores.
    m_client.reset();
    m_client = std::make_unique<ApiClient>(std::move(c), m_prefs, m_store, *m_channel, m_clock);
  }

  // The ApiError a task ends with; fails the test when it ends otherwise.
  template <typename T>
  static std::optional<ApiError> errorOf(const std::shared_ptr<Pending<T>>& p) {
    // Failures are recorded without ending the test, so callers assert on the optional before they
    // use it.
    if (!finish(p)) {
      ADD_FAILURE() << "task did not end";
      return std::nullopt;
    }
    if (p->error) {
      try {
        std::rethrow_exception(p->error);
      } catch (const ApiError& e) {
        return e;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "expected an ApiError, got " << e.what();
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "expected an ApiError, the task succeeded";
    return std::nullopt;
  }
  template <typename T>
  std::optional<ApiError> errorOf(QCoro::Task<T>&& task) {
    return errorOf(start(std::move(task)));
  }

  // A signed-in legacy session restored from the stores.
  void restoreLegacy(const std::string& token = "legacy-token-1", const std::string& user = "u1") {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(m_store.write("token", token).ok());
    ASSERT_TRUE(m_prefs.set("user_id", user).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    run(m_client->restoreSession());
    ASSERT_EQ(m_client->accessToken(), token);
  }

  // The fallback keeps a missing key apart from an empty text.
  std::string text(const char* key) { return m_prefs.getString(key).value_or("<none>"); }

  // Members are destroyed from the bottom up: the client, then the channel, then the fakes they
  // were built on.
  qela::testing::FakeService m_service;
  qela::testing::FakeHost m_host;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  FakeClock m_clock;
  std::unique_ptr<HostChannel> m_channel;
  std::unique_ptr<ApiClient> m_client;
};

}  // namespace qela::app
