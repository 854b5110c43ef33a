/*
 * Builds JSON replies by joining text and installs one for each account endpoint of a FakeService.
 * Each script holds a single reply, which therefore repeats for every request, and a later
 * script() call for the same method and path replaces it.
 */
#include "qela/testing/account_scripts.h"

#include <cstdio>

namespace qela::testing {

ScriptedReply okReply(const std::string& members) {
  // The comma is written only when members follow, since {"ok":true,} is not valid JSON.
  return ScriptedReply::json(200,
                             members.empty() ? R"({"ok":true})" : R"({"ok":true,)" + members + "}");
}

ScriptedReply errorReply(int status, const std::string& code, const std::string& message,
                         std::optional<double> retryAfter) {
  // Code and message go in unescaped, so callers must pass text that needs no JSON escaping.
  std::string body = R"({"code":")" + code + R"(","message":")" + message + "\"";
  if (retryAfter) {
    char number[64];
    // 17 significant digits bring back the same double when parsed; 60 still prints as 60.
    std::snprintf(number, sizeof number, "%.17g", *retryAfter);
    body += std::string(R"(,"retry_after":)") + number;
  }
  return ScriptedReply::json(status, body + "}");
}

void scriptAccountEndpoints(FakeService& service) {
  using namespace account_paths;
  service.script("GET", kPendingReferral, ScriptedReply::json(200, R"({"code":null})"));
  service.script("POST", kSendCode, okReply(R"("email":"kim@example.com","resend_after":60)"));
  service.script("POST", kVerifyCode, okReply(R"("email_verified":true)"));
  service.script("POST", kResetRequest, okReply(R"("resend_after":60)"));
  service.script("POST", kResetConfirm, okReply());
  service.script("DELETE", kAccount, okReply());
  service.script(
      "GET", kReferralSummary,
      ScriptedReply::json(
          200, R"({"partner":true,"code":"QELA24","link":"https://qela.example/r/QELA24",)"
               R"("signups":12,"payers":5,"earned":1234567,"ready":50000,)"
               R"("held":-5000,"paid":999,"payout_registered":false})"));
}

}  // namespace qela::testing
