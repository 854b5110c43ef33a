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

namespace qela::app {

class FakeClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return now; }
  std::int64_t now = 1'750'000'000'000;
};

// A task started now and looked at later; its result or exception is kept.
template <typename T>
struct Pending {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Pending<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

template <typename T>
std::shared_ptr<Pending<T>> start(QCoro::Task<T>&& task) {
  auto out = std::make_shared<Pending<T>>();
  drive<T>(std::move(task), out);
  return out;
}

// Spins the event loop until the task ended (at most 20 s, so a fault cannot hang the suite).
template <typename T>
void finish(const std::shared_ptr<Pending<T>>& p) {
  if (!QTest::qWaitFor([&] { return p->done; }, 20000)) {
    ADD_FAILURE() << "task did not end";
  }
}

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
    c.headerTimeout = std::chrono::milliseconds(3000);
    c.bodyTimeout = std::chrono::milliseconds(3000);
    return c;
  }

  void makeClient(ApiClientConfig c) {
    m_client.reset();
    m_client = std::make_unique<ApiClient>(std::move(c), m_prefs, m_store, *m_channel, m_clock);
  }

  // Runs a task to its end and rethrows what it threw.
  template <typename T>
  T run(QCoro::Task<T>&& task) {
    auto p = start(std::move(task));
    finish(p);
    if (p->error) std::rethrow_exception(p->error);
    if constexpr (!std::is_void_v<T>) return std::move(*p->value);
  }

  // The ApiError a task ends with; fails the test when it ends otherwise.
  template <typename T>
  static std::optional<ApiError> errorOf(const std::shared_ptr<Pending<T>>& p) {
    finish(p);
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
    ASSERT_TRUE(m_store.write("token", token).ok());
    ASSERT_TRUE(m_prefs.set("user_id", user).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    run(m_client->restoreSession());
    ASSERT_EQ(m_client->accessToken(), token);
  }

  std::string text(const char* key) { return m_prefs.getString(key).value_or("<none>"); }

  qela::testing::FakeService m_service;
  qela::testing::FakeHost m_host;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  FakeClock m_clock;
  std::unique_ptr<HostChannel> m_channel;
  std::unique_ptr<ApiClient> m_client;
};

}  // namespace qela::app
