// The approval page deleted while its session start and its poll are out: whatever the call ends
// with, nothing of the page runs on. The page's going away cancels the session it knows, and a
// session made for a page that is gone is cancelled once its id is known: those cancels are
// the page's own clean-up and may follow.

#include <gtest/gtest.h>

#include "api_client_fixture.h"
#include "qela/app/approval/approval_page.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::LateCallCase;
using qela::testing::ScriptedReply;

constexpr const char* kApprovalLateSession =
    R"({"session_id":"sess-late-1","status":"WAITING_QR","action_type":"FILE_DECRYPT",)"
    R"("remaining_seconds":30,"qr_payload":"qela-approve:abc"})";

class ApprovalLateCallsTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    m_service.script("GET", "/v1/work-unlock",
                     ScriptedReply::json(200, R"({"enforced":true,"locked":false,"minutes":10})"));
    m_navigator.resize(900, 800);
    m_navigator.setFirstRoute(new QWidget);
  }
  void TearDown() override {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ApiClientFixture::TearDown();
  }

  // Signed in anew for each row (a 401 of an earlier row ended the session).
  ApprovalPage* openPage() {
    EXPECT_TRUE(m_prefs.remove("signed_out").ok());
    restoreLegacy("legacy-token-1", "u1");
    EXPECT_TRUE(m_prefs.set("device_id", std::string("pc-1")).ok());
    ApprovalEnvironment env{*m_client, m_timers,
                            [](QWidget*, ApiClient&) -> QCoro::Task<bool> { co_return false; }};
    ApprovalRequest request;
    request.record = Json{{"file_id", "file-1"},
                          {"name", "계약서.pdf"},
                          {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}};
    auto* page = new ApprovalPage(std::move(env), std::move(request));
    m_navigator.push(page);
    detach(page->state().startApproval(), "approval start");
    return page;
  }
  std::function<std::unique_ptr<qela::testing::HeldCall>()> held(const char* method,
                                                                  const char* pattern,
                                                                  const char* success) {
    return [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, success));
    };
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = &m_navigator;
    w.clientPaths.push_back("/v1/sessions/sess-late-1/cancel");
    return w;
  }

  ManualTimers m_timers;
  ui::Navigator m_navigator;
};

TEST_F(ApprovalLateCallsTest, TheSessionStart) {
  LateCallCase c{"session start", held("POST", "/v1/sessions", kApprovalLateSession),
                 [this]() -> QWidget* { return openPage(); }, {}};
  runLateCall(c, world());
  // Of all the endings only the success named a session, and that one is not left open.
  const auto cancels = [&] {
    std::size_t n = 0;
    for (const auto& r : m_service.requests()) {
      n += r.method == "POST" && r.path == "/v1/sessions/sess-late-1/cancel";
    }
    return n;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return cancels() == 1; }, 5000)) << cancels();
}

TEST_F(ApprovalLateCallsTest, TheSessionPoll) {
  m_service.script("POST", "/v1/sessions", ScriptedReply::json(200, kApprovalLateSession));
  LateCallCase c{"session poll",
                 held("GET", "/v1/sessions/{id}",
                      R"({"session_id":"sess-late-1","status":"WAITING_QR","remaining_seconds":29})"),
                 [this]() -> QWidget* {
                   ApprovalPage* page = openPage();
                   EXPECT_TRUE(QTest::qWaitFor([&] { return page->state().isPolling(); }, 10000));
                   m_timers.fire();
                   return page;
                 },
                 {}};
  runLateCall(c, world());
}

}  // namespace
}  // namespace qela::app
