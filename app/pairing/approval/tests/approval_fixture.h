#pragma once
// The harness of the approval tests: a signed-in ApiClient against the fake service with the
// server model on its routes, a navigator holding a first page, hand-fired timers on the fake
// clock, and the evidence kit's phone.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api_client_fixture.h"
#include "qela/app/approval/approval_page.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/app/ui/navigator.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/server_model.h"

namespace qela::app {

inline constexpr const char* kFileHash =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
inline constexpr const char* kVaultHash =
    "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

class ApprovalFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    restoreLegacy("legacy-token-1", "u1");
    ASSERT_TRUE(m_prefs.set("device_id", std::string("pc-1")).ok());
    ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
    m_model = std::make_unique<qela::testing::ServerModel>(m_service, "u1");
    m_model->addFile("file-1", kFileHash);
    m_model->addFile(kVaultFileId, kVaultHash);
    m_caller = new QWidget;
    m_navigator.resize(900, 800);
    m_navigator.setFirstRoute(m_caller);
    m_service.clearLog();
  }
  // Popped pages are deleted later; they go now, while the timers they hold still exist.
  void TearDown() override {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    ApiClientFixture::TearDown();
  }

  ApprovalEnvironment environment() {
    ApprovalEnvironment env{*m_client, m_timers, [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                              ++m_unlockScreens;
                              co_return m_unlockAnswer;
                            }};
    env.branches = m_branches;
    return env;
  }

  static ApprovalRequest vaultRequest() {
    ApprovalRequest r;
    r.record = Json{{"file_id", kVaultFileId}, {"name", "비밀번호 보관함"}, {"sha256", kVaultHash}};
    return r;
  }
  static ApprovalRequest fileRequest() {
    ApprovalRequest r;
    r.record = Json{{"file_id", "file-1"}, {"name", "계약서.pdf"}, {"sha256", kFileHash}};
    return r;
  }

  // Pushes the page and lets its start run to its first stop.
  std::shared_ptr<qela::testing::Pending<QVariant>> open(ApprovalRequest request) {
    auto pending = start(showApprovalPage(m_caller, environment(), std::move(request)));
    settle();
    return pending;
  }
  ApprovalPage* page() { return dynamic_cast<ApprovalPage*>(m_navigator.currentPage()); }
  ApprovalPageState& state() { return page()->state(); }

  // Waits until no start, poll or completion of the page is waiting for the service.
  void settle() {
    (void)QTest::qWaitFor(
        [&] {
          ApprovalPage* p = page();
          return p == nullptr || m_navigator.dialogCount() > 0 ||
                 (!p->state().isStarting() && !p->state().isPollBusy());
        },
        10000);
    QTest::qWait(5);
  }
  // One second passes and the poll timer fires.
  void tick(std::int64_t ms = 1000) {
    m_clock.now += ms;
    m_timers.fire();
    settle();
  }

  // "METHOD path" of every request the page sent, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : m_service.requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }
  std::size_t countOf(const std::string& line) const {
    const auto lines = requestLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The stored preference entries of the account's pins and nonces.
  std::vector<std::string> storedApprovalKeys() {
    std::vector<std::string> keys;
    for (const std::string& k : m_prefs.keys()) {
      if (k.starts_with("phone_pins:") || k.starts_with("phone_pq_pins:") ||
          k.starts_with("used_nonces:")) {
        keys.push_back(k);
      }
    }
    return keys;
  }

  ManualTimers m_timers;
  ui::Navigator m_navigator;
  QWidget* m_caller = nullptr;
  std::unique_ptr<qela::testing::ServerModel> m_model;
  evidence::ApprovalPhone m_phone;
  ApprovalBranches m_branches;
  bool m_unlockAnswer = false;
  int m_unlockScreens = 0;
};

}  // namespace qela::app
