#pragma once
// The account endpoints of the fake service, scripted as a service that accepts every request:
// sign-up referral lookup, e-mail codes, password reset, account deletion and the referral
// summary. Tests replace single scripts to give the replies they need.

#include <optional>
#include <string>

#include "qela/testing/fake_service.h"

namespace qela::testing {

namespace account_paths {
inline constexpr const char* kPendingReferral = "/v1/referrals/pending";
inline constexpr const char* kSendCode = "/v1/auth/send-code";
inline constexpr const char* kVerifyCode = "/v1/auth/verify-code";
inline constexpr const char* kResetRequest = "/v1/auth/password-reset/request";
inline constexpr const char* kResetConfirm = "/v1/auth/password-reset/confirm";
inline constexpr const char* kAccount = "/v1/account";
inline constexpr const char* kReferralSummary = "/v1/referrals/me";
}  // namespace account_paths

// {"ok":true} with further members written as JSON text (", " separated, without braces).
ScriptedReply okReply(const std::string& members = {});
// An error reply the client turns into an ApiError with this code and message.
ScriptedReply errorReply(int status, const std::string& code, const std::string& message,
                         std::optional<double> retryAfter = std::nullopt);

// Scripts all seven endpoints: no pending referral, codes sent with a 60-second wait and
// verified, resets accepted, the deletion accepted, and a partner summary.
void scriptAccountEndpoints(FakeService& service);

}  // namespace qela::testing
