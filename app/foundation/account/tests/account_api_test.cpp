// The account calls' reading of what the service sends: the waits before a new code, held to a
// day, and the pending referral code, which must be a code as a whole.

#include "qela/app/account/account_api.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "qela/testing/run_task.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

namespace paths = qela::testing::account_paths;
using qela::testing::okReply;
using qela::testing::run;
using qela::testing::start;

class AccountApiTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    qela::testing::scriptAccountEndpoints(service);
    signInAs("u1");
  }
};

TEST_F(AccountApiTest, WaitsBeforeANewCodeAreCutAndHeldToADay) {
  const struct {
    const char* resendAfter;
    qint64 seconds;
  } cases[] = {
      {"1e300", 86400},          {"-1", 0},
      {"9007199254740992", 86400}, {"18446744073709551615", 86400},
      {"-1e300", 0},             {"30.9", 30},
      {"7200", 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resendAfter);
    const std::string members = std::string(R"("resend_after":)") + c.resendAfter;
    service.script("POST", paths::kSendCode, okReply(members));
    EXPECT_EQ(run(sendEmailCode(*api, QStringLiteral("VERIFY_EMAIL"))).resendAfter, c.seconds);
    service.script("POST", paths::kResetRequest, okReply(members));
    EXPECT_EQ(run(requestPasswordReset(*api, QStringLiteral("kim@example.com"))), c.seconds);
  }
  // Text that looks like a number is none: the default wait for a code, a failure of the reset.
  service.script("POST", paths::kSendCode, okReply(R"("resend_after":"NaN")"));
  EXPECT_EQ(run(sendEmailCode(*api, QStringLiteral("VERIFY_EMAIL"))).resendAfter, 60);
  service.script("POST", paths::kResetRequest, okReply(R"("resend_after":"NaN")"));
  auto reset = start(requestPasswordReset(*api, QStringLiteral("kim@example.com")));
  ASSERT_TRUE(qela::testing::finish(reset));
  EXPECT_TRUE(reset->error);
}

TEST_F(AccountApiTest, APendingReferralCodeIsACodeAsAWhole) {
  service.script("GET", paths::kPendingReferral, okReply(R"("code":"ab12cd34")"));
  EXPECT_EQ(run(fetchPendingReferral(*api)), QStringLiteral("AB12CD34"));
  for (const SpoiledText& spoiled : spoiledForms("ab12cd34")) {
    SCOPED_TRACE(spoiled.how);
    service.script("GET", paths::kPendingReferral,
                   okReply(R"("code":)" + Json(spoiled.text).dump()));
    EXPECT_EQ(run(fetchPendingReferral(*api)), std::nullopt);
  }
}

}  // namespace
}  // namespace qela::app
