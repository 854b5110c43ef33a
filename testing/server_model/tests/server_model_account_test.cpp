// Sign-up, the mailed codes, sign-in and the password reset of the service model over real
// requests: what the new user's road relies on, and each refusal the service gives.

#include <gtest/gtest.h>

#include "model_client.h"
#include "qela/testing/server_model.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;
using namespace server_paths;

// Tests that depend on time set the model's clock to this and move it by exact offsets, so no test
// has to wait.
constexpr std::int64_t kAccountStart = 1'760'000'000;

// Gives each test a fresh service, a model serving on it and a client calling it. Tests act
// through HTTP and then compare the model's own view, so a reply that is right while the state is
// wrong still fails.
class ServerModelAccountTest : public ::testing::Test {
 protected:
  // Gives every test one existing account, u1, with an address, a password and one live token.
  void SetUp() override {
    model.addAccount("u1", "kim@example.com", "token-kim");
    model.setPassword("u1", "kim-password-1");
  }

  // Signs up and answers the new account's token.
  std::string signUp(const std::string& email, const std::string& password = "a long password") {
    const ModelReply reply =
        client.call("POST", kRegister, {{"email", email}, {"password", password}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller gets "" when the reply has no token.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.value("token", std::string());
  }

  // The order matters: the model and the client are both built from the service, so it must be
  // constructed before them and destroyed after them.
  FakeService service;
  ServerModel model{service, "nobody"};
  ModelClient client{service};
};

// Follows one new account from sign-up to a verified address. The refused attempts come before the
// good one on purpose: they show that a wrong code or a wrong purpose neither verifies the address
// nor uses up the code.
TEST_F(ServerModelAccountTest, ASignUpIsVerifiedByTheNewestMailedCodeOnce) {
  const ModelReply registered = client.call("POST", kRegister,
                                            {{"email", "park@example.com"},
                                             {"password", "park-password-1"},
                                             {"referral_code", "QELA24"}});
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body.at("email_verified"), false);
  const std::string token = registered.body.at("token");
  const std::string user = registered.body.at("user_id");
  EXPECT_EQ(model.account(user)->referralCode, "QELA24");
  EXPECT_FALSE(model.account(user)->emailVerified);
  EXPECT_EQ(client.call("GET", "/v1/me", nullptr, token).body.at("email_verified"), false);
  // No device joins an account whose address is not verified.
  EXPECT_EQ(
      client
          .call("POST", "/v1/devices",
                {{"platform", "windows"}, {"name", "PC"}, {"device_key", "k"}, {"credential", "c"}},
                token)
          .code(),
      "EMAIL_NOT_VERIFIED");

  const ModelReply sent = client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, token);
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body.at("email"), "park@example.com");
  EXPECT_EQ(sent.body.at("resend_after"), 60);
  // Looked up in another case than the address was signed up with, so the lookup has to ignore
  // case.
  const auto code = model.lastMailed("PARK@example.com", "VERIFY_EMAIL");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  // Picks a six-digit code sure to differ from the mailed one, even when that happens to be
  // 000000.
  const std::string wrong = *code == "000000" ? "000001" : "000000";
  EXPECT_EQ(client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", wrong}}, token)
                .code(),
            "CODE_INVALID");
  EXPECT_FALSE(model.account(user)->emailVerified);
  // A code of another purpose does not verify the address.
  EXPECT_EQ(
      client.call("POST", kVerifyCode, {{"purpose", "REGISTER_DEVICE"}, {"code", *code}}, token)
          .code(),
      "CODE_INVALID");

  const ModelReply verified =
      client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", *code}}, token);
  ASSERT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body.at("email_verified"), true);
  EXPECT_TRUE(model.account(user)->emailVerified);
  // The same code a second time: it was used up by the verification just before.
  EXPECT_EQ(client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", *code}}, token)
                .code(),
            "CODE_INVALID");
  EXPECT_EQ(client.call("GET", "/v1/me", nullptr, token).body.at("email_verified"), true);
  // A verified address gets no further code.
  const ModelReply again = client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, token);
  EXPECT_EQ(again.body.at("already_verified"), true);
  // Still the single mail from the first request, so the call for a verified address sent nothing.
  EXPECT_EQ(model.mails().size(), 1u);
}

TEST_F(ServerModelAccountTest, SignUpRefusesWhatTheServiceRefuses) {
  const struct {
    const char* name;
    Json body;
    int status;
    const char* code;
  } cases[] = {
      {"known address in another case",
       {{"email", " KIM@example.com"}, {"password", "0123456789"}},
       409,
       "EMAIL_EXISTS"},
      {"nine characters",
       {{"email", "a@example.com"}, {"password", "012345678"}},
       400,
       "PASSWORD_TOO_SHORT"},
      {"nothing after the @", {{"email", "a@"}, {"password", "0123456789"}}, 400, "INVALID_EMAIL"},
      {"no password", {{"email", "a@example.com"}}, 400, "BAD_REQUEST"},
  };
  // The trace puts the case's name into a failure message, since the cases share the same two
  // checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelReply reply = client.call("POST", kRegister, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code(), c.code);
  }
  // Ten characters, counted as characters rather than bytes.
  EXPECT_FALSE(signUp("a@example.com", "가나다라마바사아자차").empty());
  EXPECT_FALSE(model.accountByEmail("b@example.com"));
}

// Pins down both limits at their exact ends: a new code is allowed at 60 seconds and a code is
// expired at 300.
TEST_F(ServerModelAccountTest, ACodeComesAMinuteAfterTheLastAndExpiresAfterFive) {
  const std::string token = signUp("park@example.com");
  // Set before the first code is asked for, so the offsets below count from the time it was
  // mailed.
  model.setNow(kAccountStart);
  ASSERT_EQ(client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, token).status, 200);
  const std::string first = *model.lastMailed("park@example.com", "VERIFY_EMAIL");
  model.setNow(kAccountStart + 30);
  const ModelReply soon = client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, token);
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.code(), "CODE_TOO_SOON");
  // The wait ends 60 seconds after the mail, and 30 of them have passed.
  EXPECT_EQ(soon.body.at("retry_after"), 30);
  // Another purpose waits for its own minute only.
  EXPECT_EQ(client.call("POST", kSendCode, {{"purpose", "REGISTER_DEVICE"}}, token).status, 200);

  // Exactly one minute after the first code the wait is over, and the second code replaces the
  // first.
  model.setNow(kAccountStart + 60);
  ASSERT_EQ(client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, token).status, 200);
  const std::string second = *model.lastMailed("park@example.com", "VERIFY_EMAIL");
  // Two random codes can come out equal, and the first would then be accepted as the second, so
  // the check is skipped in that case.
  if (second != first) {
    EXPECT_EQ(
        client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", first}}, token)
            .code(),
        "CODE_INVALID");
  }
  // The second code was mailed at 60 seconds, so its 300 seconds end at this very moment.
  model.setNow(kAccountStart + 60 + 300);
  EXPECT_EQ(client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", second}}, token)
                .code(),
            "CODE_EXPIRED");
  // The right code, given too late, must not verify the address either.
  EXPECT_FALSE(model.accountByEmail("park@example.com")->emailVerified);
}

// Tries each route without a token and with one the model did not issue. Both must get the same
// 401, before the body or the account is looked at.
TEST_F(ServerModelAccountTest, AccountRoutesWantATokenTheServiceGaveOut) {
  const struct {
    const char* method;
    const char* path;
    Json body;
  } routes[] = {
      {"GET", "/v1/me", nullptr},
      {"POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}},
      {"POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", "123456"}}},
      {"GET", kReferralSummary, nullptr},
      {"GET", "/v1/vault", nullptr},
  };
  for (const auto& r : routes) {
    // The client sends no Authorization header at all for an empty token, so the two values test a
    // missing header and an unknown token.
    for (const char* token : {"", "token-nobody-gave"}) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + " with '" + token + "'");
      const ModelReply reply = client.call(r.method, r.path, r.body, token);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.code(), "UNAUTHORIZED");
    }
  }
  // The refused code requests must not have mailed anything.
  EXPECT_TRUE(model.mails().empty());
}

// Two accounts show that passwords are checked per account. A sign-in then adds a token to the one
// u1 already has, and signing out takes away just that one.
TEST_F(ServerModelAccountTest, SignInIsPerAccountAndASignOutRevokesItsToken) {
  const std::string park = signUp("park@example.com", "park-password-1");
  ASSERT_FALSE(park.empty());
  // The address is sent with spaces and mixed case, so signing in has to compare it in normalised
  // form.
  const ModelReply kim = client.call(
      "POST", "/v1/auth/login", {{"email", " Kim@Example.com "}, {"password", "kim-password-1"}});
  ASSERT_EQ(kim.status, 200);
  EXPECT_EQ(kim.body.at("user_id"), "u1");
  EXPECT_EQ(kim.body.at("email_verified"), true);
  const std::string token = kim.body.at("token");
  EXPECT_NE(token, "token-kim");
  EXPECT_EQ(model.signIns("u1"), 1);
  // The token from SetUp and the one this sign-in issued.
  EXPECT_EQ(model.account("u1")->liveTokens, 2);
  const ModelReply parkLogin = client.call(
      "POST", "/v1/auth/login", {{"email", "park@example.com"}, {"password", "park-password-1"}});
  // An unverified address does not stop a sign-in; the reply only reports it.
  EXPECT_EQ(parkLogin.body.at("email_verified"), false);
  // A valid password of the other account must not open this one.
  EXPECT_EQ(client
                .call("POST", "/v1/auth/login",
                      {{"email", "kim@example.com"}, {"password", "park-password-1"}})
                .code(),
            "LOGIN_FAILED");

  EXPECT_EQ(client.call("POST", "/v1/auth/logout", Json::object(), token).status, 200);
  EXPECT_EQ(model.signOuts(), 1);
  // Back to the token from SetUp, which the last check below still uses.
  EXPECT_EQ(model.account("u1")->liveTokens, 1);
  // The revoked token signs nothing in, on any route; the account's other token still does.
  EXPECT_EQ(client.call("GET", "/v1/me", nullptr, token).code(), "UNAUTHORIZED");
  EXPECT_EQ(client.call("GET", "/v1/files", nullptr, token).code(), "UNAUTHORIZED");
  EXPECT_EQ(client.call("GET", "/v1/me", nullptr, "token-kim").body.at("user_id"), "u1");
}

// Goes from asking for the code to signing in with the new password. The clock stays fixed until
// the last part, so the waits and expiry there can be computed exactly.
TEST_F(ServerModelAccountTest, APasswordResetTakesTheMailedCodeAndSignsOutEverywhere) {
  model.setNow(kAccountStart);
  // A second live token for u1 beside the one from SetUp, so that signing out everywhere has more
  // than one token to revoke.
  const std::string session =
      client
          .call("POST", "/v1/auth/login",
                {{"email", "kim@example.com"}, {"password", "kim-password-1"}})
          .body.at("token");
  // An unknown address is answered as a known one, and nothing is mailed.
  const ModelReply unknown = client.call("POST", kResetRequest, {{"email", "nobody@example.com"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.at("resend_after"), 60);
  // The reply looks the same as for a known address, so the model's mails are the only place where
  // the difference shows.
  EXPECT_TRUE(model.mails().empty());

  ASSERT_EQ(client.call("POST", kResetRequest, {{"email", "KIM@example.com"}}).status, 200);
  const std::string code = *model.lastMailed("kim@example.com", "PASSWORD_RESET");
  // The clock has not moved since the last request, so the full minute is still to wait.
  EXPECT_EQ(client.call("POST", kResetRequest, {{"email", "kim@example.com"}}).code(),
            "CODE_TOO_SOON");
  // Differs from the mailed code whatever that is.
  const std::string wrong = code == "999999" ? "999998" : "999999";
  // None of these may use up the code, because the successful reset below needs the same one.
  const struct {
    const char* name;
    Json body;
    const char* code;
  } refused[] = {
      {"wrong code",
       {{"email", "kim@example.com"}, {"code", wrong}, {"password", "new-password-2"}},
       "CODE_INVALID"},
      {"another address",
       {{"email", "lee@example.com"}, {"code", code}, {"password", "new-password-2"}},
       "CODE_INVALID"},
      {"short password",
       {{"email", "kim@example.com"}, {"code", code}, {"password", "short"}},
       "PASSWORD_TOO_SHORT"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.call("POST", kResetConfirm, c.body).code(), c.code);
  }
  // Checked in the model, as a refusal alone would not show that the old password was kept.
  EXPECT_EQ(model.account("u1")->password, "kim-password-1");

  ASSERT_EQ(
      client
          .call("POST", kResetConfirm,
                {{"email", "kim@example.com"}, {"code", code}, {"password", "new-password-2"}})
          .status,
      200);
  EXPECT_EQ(model.account("u1")->password, "new-password-2");
  // Both tokens are gone, and the loop below confirms it over HTTP for each of them.
  EXPECT_EQ(model.account("u1")->liveTokens, 0);
  for (const std::string& token : {session, std::string("token-kim")}) {
    EXPECT_EQ(client.call("GET", "/v1/me", nullptr, token).code(), "UNAUTHORIZED");
  }
  EXPECT_EQ(client
                .call("POST", "/v1/auth/login",
                      {{"email", "kim@example.com"}, {"password", "kim-password-1"}})
                .code(),
            "LOGIN_FAILED");
  EXPECT_EQ(client
                .call("POST", "/v1/auth/login",
                      {{"email", "kim@example.com"}, {"password", "new-password-2"}})
                .status,
            200);
  // The code was taken; a later one expires after five minutes.
  EXPECT_EQ(
      client
          .call("POST", kResetConfirm,
                {{"email", "kim@example.com"}, {"code", code}, {"password", "new-password-3"}})
          .code(),
      "CODE_INVALID");
  // A minute after the first request another code may be mailed. The successful reset in between
  // does not matter here.
  model.setNow(kAccountStart + 60);
  ASSERT_EQ(client.call("POST", kResetRequest, {{"email", "kim@example.com"}}).status, 200);
  // Exactly 300 seconds after the second mail, when its code has just expired.
  model.setNow(kAccountStart + 60 + 300);
  EXPECT_EQ(client
                .call("POST", kResetConfirm,
                      {{"email", "kim@example.com"},
                       {"code", *model.lastMailed("kim@example.com", "PASSWORD_RESET")},
                       {"password", "new-password-3"}})
                .code(),
            "CODE_EXPIRED");
}

// The code is right and still fresh, but it is sent with the other account's token. It must be
// matched within the account the token names, not among all codes.
TEST_F(ServerModelAccountTest, OneAccountsCodeVerifiesNoOtherAccount) {
  const std::string park = signUp("park@example.com");
  const std::string choi = signUp("choi@example.com");
  ASSERT_EQ(client.call("POST", kSendCode, {{"purpose", "VERIFY_EMAIL"}}, park).status, 200);
  const std::string code = *model.lastMailed("park@example.com", "VERIFY_EMAIL");
  EXPECT_EQ(
      client.call("POST", kVerifyCode, {{"purpose", "VERIFY_EMAIL"}, {"code", code}}, choi).code(),
      "CODE_INVALID");
  EXPECT_FALSE(model.accountByEmail("choi@example.com")->emailVerified);
  // The second account asked for no code, and none may appear under its address.
  EXPECT_FALSE(model.lastMailed("choi@example.com", "VERIFY_EMAIL"));
}

// Gives two accounts the same kinds of holdings, each sharing a file with the other, and deletes
// one. This shows both sides: what belonged to the deleted account is gone, and what the other
// account owns is untouched.
TEST_F(ServerModelAccountTest, ADeletionTakesThePasswordAndLeavesNothingOfTheAccount) {
  const std::string park = signUp("park@example.com", "park-password-1");
  const std::string user = model.accountByEmail("park@example.com")->userId;
  // What the service holds of each account: a file shared with the other, a device, a vault
  // item, the passphrase check, a work lock and an approval session.
  const auto holdings = [&](const std::string& owner, const std::string& token,
                            const std::string& grantee) {
    // The file's name is built from the owner's id, as are the ids of the device and the vault
    // item, so what one account holds can be told from the other's.
    const std::string file = model.seedFile(owner, owner + ".txt", std::string(64, 'a'), 10);
    model.seedShare(file, grantee, nullptr, 1'900'000'000);
    ServerModel::Device pc;
    pc.id = "pc-" + owner;
    pc.platform = "windows";
    pc.status = "ACTIVE";
    pc.userId = owner;
    model.addDevice(pc);
    // Version 0 stores a new item, and a null device_id is accepted as long as the member is
    // present.
    EXPECT_EQ(client
                  .call("PUT", std::string(kVaultItems) + "/item-" + owner,
                        {{"device_id", nullptr},
                         {"meta", "m"},
                         {"secret", "s"},
                         {"dek", "d"},
                         {"version", 0}},
                        token)
                  .status,
              200);
    EXPECT_EQ(client.call("POST", "/v1/vault", {{"salt", "s"}, {"check", "c"}}, token).status, 200);
    EXPECT_EQ(client.call("POST", kSessions, {{"file_id", file}}, token).status, 200);
    // Must come last: an enforced lock starts out closed, and the vault store above would then be
    // refused with 423.
    model.setWorkLockSettings(owner, {.enforced = true});
    return file;
  };
  const std::string parkFile = holdings(user, park, "kim@example.com");
  // The grantee is the account deleted later, so this share must outlive the one it was granted
  // to.
  const std::string kimFile = holdings("u1", "token-kim", "park@example.com");

  const std::string deletion = "DELETE MY ACCOUNT";
  // Covers the password, the confirmation and the token one at a time. The password with a
  // trailing space shows that it is compared as sent, without the trimming an e-mail address gets.
  const struct {
    const char* name;
    Json body;
    std::string token;
    int status;
    const char* code;
  } refused[] = {
      {"wrong password",
       {{"password", "kim-password-1"}, {"confirmation", deletion}},
       park,
       403,
       "PASSWORD_INCORRECT"},
      {"the password with a space",
       {{"password", "park-password-1 "}, {"confirmation", deletion}},
       park,
       403,
       "PASSWORD_INCORRECT"},
      {"no confirmation", {{"password", "park-password-1"}}, park, 400, "BAD_REQUEST"},
      {"another confirmation",
       {{"password", "park-password-1"}, {"confirmation", "DELETE"}},
       park,
       400,
       "BAD_REQUEST"},
      {"signed out",
       {{"password", "park-password-1"}, {"confirmation", deletion}},
       "",
       401,
       "UNAUTHORIZED"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ModelReply reply = client.call("DELETE", kAccount, c.body, c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code(), c.code);
  }
  // The refusals must have left the account and its file in place, or the checks after the real
  // deletion would prove nothing.
  ASSERT_TRUE(model.account(user));
  ASSERT_TRUE(model.file(parkFile));

  const ModelReply deleted = client.call(
      "DELETE", kAccount, {{"password", "park-password-1"}, {"confirmation", deletion}}, park);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.at("ok"), true);
  EXPECT_FALSE(model.account(user));
  EXPECT_FALSE(model.accountByEmail("park@example.com"));
  EXPECT_FALSE(model.file(parkFile));
  EXPECT_FALSE(model.device("pc-" + user));
  EXPECT_TRUE(model.vaultItems(user).empty());
  // The passphrase check went with the account, so its settings read as for a user who never set
  // one.
  EXPECT_TRUE(model.protectionSettings(user).at("salt").is_null());
  // Enforced was set to true above, so false here means the record is gone and defaults are
  // answered.
  EXPECT_FALSE(model.workLockSettings(user).enforced);
  for (const auto& s : model.sessions()) EXPECT_NE(s.userId, user) << s.id;
  // The share of the deleted account's file is gone with the file; the one left is of the other
  // account's file.
  for (const auto& s : model.shares()) EXPECT_EQ(s.fileId, kimFile);
  // Its token now signs nothing in, and its password no longer does.
  for (const char* path : {"/v1/me", "/v1/files", "/v1/devices", kVaultItems}) {
    EXPECT_EQ(client.call("GET", path, nullptr, park).code(), "UNAUTHORIZED") << path;
  }
  // A repeated deletion fails on the revoked token, not on the password.
  EXPECT_EQ(client
                .call("DELETE", kAccount,
                      {{"password", "park-password-1"}, {"confirmation", deletion}}, park)
                .code(),
            "UNAUTHORIZED");
  EXPECT_EQ(client
                .call("POST", "/v1/auth/login",
                      {{"email", "park@example.com"}, {"password", "park-password-1"}})
                .code(),
            "LOGIN_FAILED");
  // The other account keeps all it had, the share it granted to the deleted address too.
  EXPECT_TRUE(model.file(kimFile));
  EXPECT_TRUE(model.device("pc-u1"));
  // One item and one share, as set up above for this account.
  EXPECT_EQ(model.vaultItems("u1").size(), 1u);
  EXPECT_EQ(model.shares().size(), 1u);
  EXPECT_EQ(client.call("GET", "/v1/me", nullptr, "token-kim").body.at("user_id"), "u1");
  // The address may sign up again, as a new account that holds nothing.
  const std::string again = signUp("park@example.com", "park-password-2");
  // The address is free again but leads to a new user id, so nothing filed under the old id can
  // come back.
  EXPECT_NE(model.accountByEmail("park@example.com")->userId, user);
  EXPECT_EQ(client.call("GET", "/v1/files", nullptr, again).body, Json::array());
}

// The pending code is asked for without a token, while the summary belongs to an account and needs
// one.
TEST_F(ServerModelAccountTest, ReferralLookupsAnswerWhatWasSet) {
  EXPECT_TRUE(client.call("GET", kPendingReferral).body.at("code").is_null());
  model.setPendingReferral("qela24");
  EXPECT_EQ(client.call("GET", kPendingReferral).body.at("code"), "qela24");
  // An account with no summary set is answered as not being a partner, instead of with null or an
  // error.
  EXPECT_EQ(client.call("GET", kReferralSummary, nullptr, "token-kim").body,
            Json({{"partner", false}}));
  // Set for u1 alone and read back with that account's token.
  model.setReferralSummary("u1", {{"partner", true}, {"code", "KIM1"}});
  EXPECT_EQ(client.call("GET", kReferralSummary, nullptr, "token-kim").body.at("code"), "KIM1");
}

}  // namespace
}  // namespace qela::testing
