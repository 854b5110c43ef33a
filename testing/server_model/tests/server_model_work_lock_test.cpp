// The work lock in the service model over real requests: each account's policy, the protected
// work it refuses while closed, the open window each piece of work restarts, and the two ways to
// open it (the phone's approval of a QR, a QR mailed to the account).

#include <gtest/gtest.h>

#include "model_client.h"
#include "qela/testing/server_model.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;
using namespace server_paths;

// The tests set the model's clock to this and move it with setNow, so each time limit below is an
// exact offset from it.
constexpr std::int64_t kLockStart = 1'760'000'000;
// As long as a SHA-256 digest written in hex.
const std::string kHash(64, 'a');

class ServerModelWorkLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.setNow(kLockStart);
    model.addAccount("u1", "kim@example.com", "token-kim");
    model.addAccount("u2", "lee@example.com", "token-lee");
  }

  // Returns the body only. If the request were refused, the missing key would make at() throw in
  // the test that reads it.
  Json policy(const std::string& token = "token-kim") {
    return client.call("GET", std::string(kWorkUnlock) + "?device_id=dev-1", nullptr, token).body;
  }
  // The least body that protects a file. Sent unchanged by every caller, it is accepted or refused
  // by the state of the lock alone.
  ModelReply protect(const std::string& token = "token-kim") {
    return client.call("POST", kFiles,
                       {{"name", "a.txt"}, {"sha256", kHash}, {"size", 1}, {"dek", "k"}}, token);
  }
  // Puts an already ACTIVE phone straight into the model, which skips registration and approval.
  void addPhone(const std::string& userId) {
    ServerModel::Device phone;
    phone.name = "휴대폰";
    phone.platform = "ANDROID";
    phone.status = "ACTIVE";
    phone.userId = userId;
    model.addDevice(phone);
  }
  // The phone path chosen on the PC; the request's id.
  std::string startPhone() {
    const ModelReply started =
        client.call("POST", kWorkUnlockPhoneStart, {{"device_id", "dev-1"}}, "token-kim");
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
    // defaults given to value() let the helper return an empty id when a key is missing, after the
    // failure has been recorded.
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body.value("expires_in", 0), 120);
    return started.body.value("request_id", std::string());
  }
  std::string pollStatus(const std::string& id, const std::string& token = "token-kim") {
    const ModelReply reply = client.call("GET", "/v1/work-unlock/phone/" + id, nullptr, token);
    // Gives the request's status or the error code as one string, so a test can compare with
    // PENDING and REQUEST_NOT_FOUND alike.
    return reply.status == 200 ? reply.body.at("status").get<std::string>() : reply.code();
  }

  FakeService service;
  ServerModel model{service, "nobody"};
  ModelClient client{service};
};

TEST_F(ServerModelWorkLockTest, APolicyIsTheAccountsOwnAndKnowsItsPhones) {
  // An account with no settings of its own: compared as a whole, so a new or changed default shows
  // up here.
  EXPECT_EQ(policy(), Json({{"enforced", false},
                            {"locked", false},
                            {"minutes", 15},
                            {"method", "EMAIL"},
                            {"desktop", true},
                            {"phone_available", false},
                            {"remaining_sec", 0}}));
  // Enforcing the lock closes it at once.
  model.setWorkLockSettings("u1", {.enforced = true, .minutes = 10});
  EXPECT_EQ(policy().at("locked"), true);
  EXPECT_EQ(policy().at("minutes"), 10);
  EXPECT_EQ(policy("token-lee").at("enforced"), false);
  // Lee's phone is added first to show that it does not count for Kim. Only the second call
  // changes Kim's policy.
  addPhone("u2");
  EXPECT_EQ(policy().at("phone_available"), false);
  addPhone("u1");
  EXPECT_EQ(policy().at("phone_available"), true);
  // A fixed answer in place of the accounts' own policies.
  model.setWorkLock({{"enforced", true}, {"locked", false}});
  // The fixed answer is returned as it was given: the other policy fields are not merged in.
  EXPECT_EQ(policy(), Json({{"enforced", true}, {"locked", false}}));
}

TEST_F(ServerModelWorkLockTest, AClosedLockRefusesProtectedWorkAndWorkRestartsTheOpenWindow) {
  model.setWorkLockSettings("u1", {.enforced = true, .minutes = 15});
  // The last two rows go to the same path and file, and differ only in the share, so opening and
  // sharing are both covered.
  const struct {
    const char* name;
    const char* path;
    Json body;
  } refused[] = {
      {"protecting", kFiles, {{"name", "a.txt"}, {"sha256", kHash}, {"size", 1}, {"dek", "k"}}},
      {"an opening", kSessions, {{"file_id", "file-9"}}},
      {"a share", kSessions, {{"file_id", "file-9"}, {"share", {{"email", "lee@example.com"}}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ModelReply reply = client.call("POST", c.path, c.body, "token-kim");
    EXPECT_EQ(reply.status, 423);
    EXPECT_EQ(reply.code(), "WORK_LOCKED");
  }
  // Has to come before the vault request below, which does create a session.
  EXPECT_TRUE(model.sessions().empty());
  // The vault's contents are not protected work, nor is another account's.
  EXPECT_EQ(client.call("POST", kSessions, {{"file_id", "PASSWORD_VAULT"}}, "token-kim").status,
            200);
  EXPECT_EQ(protect("token-lee").status, 200);

  // The phone has to exist before PHONE can be chosen, or the settings are refused with
  // PHONE_NOT_AVAILABLE.
  addPhone("u1");
  ASSERT_EQ(client
                .call("POST", kWorkUnlockSettings,
                      {{"device_id", "dev-1"}, {"minutes", 15}, {"method", "PHONE"}}, "token-kim")
                .status,
            200);
  ASSERT_TRUE(model.phoneApprovesWorkUnlock(startPhone()));
  EXPECT_FALSE(model.workLockClosed("u1"));
  // 15 minutes are 900 seconds, counted from the approval.
  EXPECT_EQ(policy().at("remaining_sec"), 900);
  model.setNow(kLockStart + 600);
  EXPECT_EQ(policy().at("remaining_sec"), 300);
  // At 600 seconds 300 are left. Protecting a file starts the full 900 again, so the window now
  // ends 1500 seconds after the start and not at 900.
  ASSERT_EQ(protect().status, 200);
  EXPECT_EQ(policy().at("remaining_sec"), 900);
  // Exactly 1500 seconds after the start, with no work in between: the lock is closed at the very
  // second the window ends.
  model.setNow(kLockStart + 600 + 900);
  EXPECT_EQ(policy().at("locked"), true);
  // Refused work does not restart the window.
  EXPECT_EQ(protect().code(), "WORK_LOCKED");

  ASSERT_TRUE(model.phoneApprovesWorkUnlock(startPhone()));
  // The clock has not moved since the approval, so it is this request and not the time that closes
  // the lock again.
  const ModelReply locked =
      client.call("POST", kWorkUnlockLock, {{"device_id", "dev-1"}}, "token-kim");
  EXPECT_EQ(locked.body.at("locked"), true);
  EXPECT_EQ(protect().code(), "WORK_LOCKED");
}

TEST_F(ServerModelWorkLockTest, ThePhoneApprovesOrDeniesARequestOfItsOwnAccountInTime) {
  model.setWorkLockSettings("u1", {.enforced = true});
  // No phone has been added yet, so both starting a phone request and choosing PHONE as the method
  // are refused, each with its own code.
  EXPECT_EQ(
      client.call("POST", kWorkUnlockPhoneStart, {{"device_id", "dev-1"}}, "token-kim").code(),
      "PHONE_UNLOCK_UNAVAILABLE");
  EXPECT_EQ(client
                .call("POST", kWorkUnlockSettings,
                      {{"device_id", "dev-1"}, {"minutes", 5}, {"method", "PHONE"}}, "token-kim")
                .code(),
            "PHONE_NOT_AVAILABLE");
  addPhone("u1");
  const ModelReply chosen =
      client.call("POST", kWorkUnlockSettings,
                  {{"device_id", "dev-1"}, {"minutes", 5}, {"method", "PHONE"}}, "token-kim");
  EXPECT_EQ(chosen.body.at("method"), "PHONE");
  // Saving settings does not open a closed lock.
  EXPECT_EQ(chosen.body.at("locked"), true);

  const std::string denied = startPhone();
  EXPECT_EQ(pollStatus(denied), "PENDING");
  // Another account gets the same answer as for an id that does not exist, as the last line of
  // this test shows.
  EXPECT_EQ(pollStatus(denied, "token-lee"), "REQUEST_NOT_FOUND");
  ASSERT_TRUE(model.phoneDeniesWorkUnlock(denied));
  EXPECT_EQ(pollStatus(denied), "DENIED");
  // A denial is final: a later approval of the same request returns false and leaves the lock
  // closed.
  EXPECT_FALSE(model.phoneApprovesWorkUnlock(denied));
  EXPECT_TRUE(model.workLockClosed("u1"));

  const std::string late = startPhone();
  // The 120 seconds match the expires_in that startPhone() checks. At exactly 120 the request has
  // expired, and the phone can no longer approve it.
  model.setNow(kLockStart + 120);
  EXPECT_EQ(pollStatus(late), "EXPIRED");
  EXPECT_FALSE(model.phoneApprovesWorkUnlock(late));

  // Neither the denied nor the expired request stands in the way of a new one.
  const std::string approved = startPhone();
  ASSERT_EQ(model.workUnlockRequests().back().id, approved);
  // The payload carries the request's id.
  EXPECT_NE(model.workUnlockRequests().back().payload.find(approved), std::string::npos);
  ASSERT_TRUE(model.phoneApprovesWorkUnlock(approved));
  const ModelReply poll =
      client.call("GET", "/v1/work-unlock/phone/" + approved, nullptr, "token-kim");
  EXPECT_EQ(poll.body.at("status"), "APPROVED");
  EXPECT_EQ(poll.body.at("work").at("locked"), false);
  // The poll that reports the approval also brings the policy, so the PC needs no second request.
  // 300 seconds are the five minutes saved above.
  EXPECT_EQ(poll.body.at("work").at("remaining_sec"), 300);
  EXPECT_EQ(pollStatus("wu-99"), "REQUEST_NOT_FOUND");
}

TEST_F(ServerModelWorkLockTest, AMailedQrOpensTheLockOnceFromTheDeviceThatAskedInTenMinutes) {
  model.setWorkLockSettings("u1", {.enforced = true});
  const ModelReply mailed =
      client.call("POST", kWorkUnlockEmail, {{"device_id", "dev-1"}}, "token-kim");
  ASSERT_EQ(mailed.status, 200);
  EXPECT_EQ(mailed.body.at("email"), "kim@example.com");
  EXPECT_EQ(mailed.body.at("resend_after"), 60);
  const std::string first = *model.lastMailed("kim@example.com", "WORK_UNLOCK");
  // The clock stands still between the two requests, so the whole 60 seconds are left to wait.
  const ModelReply soon =
      client.call("POST", kWorkUnlockEmail, {{"device_id", "dev-1"}}, "token-kim");
  EXPECT_EQ(soon.code(), "CODE_TOO_SOON");
  EXPECT_EQ(soon.body.at("retry_after"), 60);

  // The device is passed as Json so that a null can be sent too.
  const auto verify = [&](const std::string& payload, const Json& device) {
    return client.call("POST", kWorkUnlockVerify, {{"device_id", device}, {"payload", payload}},
                       "token-kim");
  };
  // A changed payload, another device and no device all give the same code. None of them uses up
  // the mailed QR: the next attempt with the right device is told that it has expired, not that it
  // is invalid.
  EXPECT_EQ(verify(first + "x", "dev-1").code(), "QR_INVALID");
  EXPECT_EQ(verify(first, "dev-2").code(), "QR_INVALID");
  EXPECT_EQ(verify(first, nullptr).code(), "QR_INVALID");
  // 600 seconds are the ten minutes, and the QR is refused at exactly that point. It is also past
  // the 60 seconds between mails, so the next request is allowed.
  model.setNow(kLockStart + 600);
  EXPECT_EQ(verify(first, "dev-1").code(), "QR_EXPIRED");
  EXPECT_TRUE(model.workLockClosed("u1"));

  ASSERT_EQ(client.call("POST", kWorkUnlockEmail, {{"device_id", "dev-1"}}, "token-kim").status,
            200);
  const std::string second = *model.lastMailed("kim@example.com", "WORK_UNLOCK");
  // The first QR was reported as expired a moment ago and is now invalid, because the newer mail
  // has replaced it.
  EXPECT_EQ(verify(first, "dev-1").code(), "QR_INVALID");
  const ModelReply opened = verify(second, "dev-1");
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body.at("locked"), false);
  EXPECT_FALSE(model.workLockClosed("u1"));
  // A QR opens the lock once: the same payload from the same device is refused the second time.
  EXPECT_EQ(verify(second, "dev-1").code(), "QR_INVALID");
}

TEST_F(ServerModelWorkLockTest, SettingsTakeOnlyTheOfferedLengthsAndMethods) {
  // None of these bodies names a device, and neither does the one accepted below, so a missing
  // device_id is not what causes the 400.
  const struct {
    const char* name;
    Json body;
  } refused[] = {
      {"seven minutes", {{"minutes", 7}, {"method", "EMAIL"}}},
      {"minutes as text", {{"minutes", "5"}, {"method", "EMAIL"}}},
      {"another method", {{"minutes", 5}, {"method", "SMS"}}},
      {"no method", {{"minutes", 5}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.call("POST", kWorkUnlockSettings, c.body, "token-kim").status, 400);
  }
  const ModelReply saved =
      client.call("POST", kWorkUnlockSettings, {{"minutes", 5}, {"method", "EMAIL"}}, "token-kim");
  EXPECT_EQ(saved.body.at("minutes"), 5);
  EXPECT_EQ(model.workLockSettings("u1").minutes, 5);
  // Lee keeps the default of 15, since settings are saved for the token's own account.
  EXPECT_EQ(model.workLockSettings("u2").minutes, 15);
}

}  // namespace
}  // namespace qela::testing
