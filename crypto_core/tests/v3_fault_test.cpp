// The branches an operation takes when its handle is cancelled between two of its steps, as
// another thread's cancel could at that moment. The test copy of the library
// (libqela_scr_faults.so) calls the test's hook at named points inside the exported call; the
// hook cancels there through the exports, and the call must then fail with the code of its step
// and leave nothing usable behind.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <functional>
#include <string>
#include <vector>

#include "qela_scr.h"
#include "v3_io_fixture.h"

namespace qela::scr::test {
namespace {

// The point numbers of the library's fault points.
enum Point : int {
  kOpenKeyOpened = 1,
  kOpenDecrypted = 2,
  kOpenEditStored = 3,
  kPlanStored = 4,
  kWriterSealed = 5,
  kCandidateStored = 6,
};

class Faults : public Opening {
 protected:
  Faults() : Opening(kFaultLibrary) {}

  void SetUp() override {
    ASSERT_NE(m_lib.setFaultHook, nullptr) << "not the test copy of the library";
    Opening::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    m_lib.setFaultHook(&Faults::reached, this);
  }
  void TearDown() override {
    if (m_lib.setFaultHook != nullptr) m_lib.setFaultHook(nullptr, nullptr);
  }

  // Runs `act` with the point's detail the first time `point` is reached, and counts it.
  void at(int point, std::function<void(const std::string& detail)> act) {
    m_point = point;
    m_act = std::move(act);
    m_reached = 0;
  }
  int reachedCount() const { return m_reached; }

  Json cancel(const std::string& handle) const {
    return protocol(m_account.context(), {{"op", "cancel"}, {"handle", handle}});
  }

 private:
  static void reached(void* context, int point, const char* detail, unsigned long long len) {
    auto* self = static_cast<Faults*>(context);
    if (point != self->m_point || self->m_reached++ > 0) return;
    self->m_act(std::string(detail, len));
  }

  int m_point = 0;
  int m_reached = 0;
  std::function<void(const std::string&)> m_act;
};

// The ticket, cancelled at each point inside the opening, fails it with the code of the step
// after that point; no plaintext is handed out and no edit handle is left behind.
TEST_F(Faults, OpeningCancelledAfterEachStepFailsWithThatStepsCode) {
  struct Case {
    const char* name;
    int point;
    int code;
  };
  const Case cases[] = {
      {"after the released key was opened", kOpenKeyOpened, SCR_ERR_SESSION},
      {"after the body was decrypted", kOpenDecrypted, SCR_ERR_CRYPTO},
      {"after the edit handle was stored", kOpenEditStored, SCR_ERR_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r = ready(70000);
    ASSERT_FALSE(r.input.is_null());
    const Json plan = prepare(r.approval.context, r.input);
    ASSERT_EQ(refusal(plan), SCR_OK) << plan;
    const std::string ticket = plan.at("open_ticket");
    std::string edit;
    at(c.point, [&](const std::string& detail) {
      if (c.point == kOpenEditStored) edit = detail;
      EXPECT_EQ(refusal(cancel(ticket)), SCR_OK);
    });
    EXPECT_EQ(openFile(r.approval.context, ticket, r.container).code, c.code);
    EXPECT_EQ(reachedCount(), 1);
    if (c.point == kOpenEditStored) {
      ASSERT_EQ(edit.size(), 32U);
      EXPECT_EQ(begin(metadata(), ev::randomBytes(3), &edit).code, SCR_ERR_SESSION)
          << "the edit handle of a failed opening is still usable";
    }
  }
}

// Without a cancel, the same points pass and the file opens: the hook alone changes nothing.
TEST_F(Faults, OpeningThatNothingCancelsPassesEveryPoint) {
  for (const int point : {kOpenKeyOpened, kOpenDecrypted, kOpenEditStored}) {
    SCOPED_TRACE(point);
    Ready r = ready(300);
    ASSERT_FALSE(r.input.is_null());
    const Json plan = prepare(r.approval.context, r.input);
    ASSERT_EQ(refusal(plan), SCR_OK) << plan;
    at(point, [](const std::string&) {});
    const Opened opened = openFile(r.approval.context, plan.at("open_ticket"), r.container);
    EXPECT_EQ(opened.code, SCR_OK);
    EXPECT_EQ(opened.plaintext, r.plaintext);
    EXPECT_EQ(reachedCount(), 1);
  }
}

// A cancel of the request while its approval was being prepared withdraws the plan it stored.
TEST_F(Faults, PrepareApprovalWithdrawsItsPlanWhenTheRequestIsCancelledMeanwhile) {
  const auto [container, target] = write(ev::randomBytes(100));
  std::string session;
  std::string pcRequest;
  const ev::Action action = requestFile(target, session, pcRequest);
  const ev::Approval approval = ev::buildApproval(m_account, action, true);
  const std::string phoneRequest =
      protocol(action.context, action.request).value("request_handle", "");
  ASSERT_EQ(phoneRequest.size(), 32U);
  std::string planID;
  at(kPlanStored, [&](const std::string& detail) {
    planID = detail;
    EXPECT_EQ(refusal(cancel(phoneRequest)), SCR_OK);
  });
  const Json plan = protocol(approval.context, {{"op", "prepare_approval"},
                                                {"request_handle", phoneRequest},
                                                {"core", approval.core},
                                                {"integrity", approval.integrity}});
  EXPECT_EQ(refusal(plan), SCR_ERR_SESSION);
  ASSERT_EQ(planID.size(), 32U);
  // A plan still held would be taken and then refused as evidence (a file access is signed
  // only with its release); a withdrawn one is not found.
  EXPECT_EQ(refusal(protocol(
                approval.context,
                {{"op", "approval_signing"}, {"plan_handle", planID}, {"release", nullptr}})),
            SCR_ERR_SESSION);
}

// The edit handle, cancelled while a begin that uses it is running, fails the begin and leaves
// no candidate behind.
TEST_F(Faults, BeginWithAnEditHandleCancelledMeanwhileLeavesNoCandidate) {
  struct Case {
    const char* name;
    int point;
  };
  const Case cases[] = {
      {"after the body and key were sealed", kWriterSealed},
      {"after the candidate was stored", kCandidateStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r = ready(300);
    ASSERT_FALSE(r.input.is_null());
    const Opened opened = openReady(r);
    ASSERT_EQ(opened.code, SCR_OK);
    const std::string edit = opened.file.at("edit_handle");
    std::string candidate;
    at(c.point, [&](const std::string& detail) {
      if (c.point == kCandidateStored) candidate = detail;
      EXPECT_EQ(refusal(cancel(edit)), SCR_OK);
    });
    EXPECT_EQ(begin(metadata(), ev::randomBytes(3), &edit).code, SCR_ERR_SESSION);
    EXPECT_EQ(reachedCount(), 1);
    if (c.point == kCandidateStored) {
      ASSERT_EQ(candidate.size(), 32U);
      // The finish would need the PC's signature of the plan it never returned; any signature
      // shows whether the candidate is still there (a held one is refused as evidence).
      EXPECT_EQ(finish(candidate, Bytes(64, 1)).code, SCR_ERR_SESSION);
    }
  }
}

}  // namespace
}  // namespace qela::scr::test
