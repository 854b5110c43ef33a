// The devices of the service model over real requests, per account: each account lists, reads,
// renames, revokes and decides only its own devices.

#include <gtest/gtest.h>

#include "model_client.h"
#include "qela/testing/server_model.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;

// Platform and credential are fixed, so two registrations differ only in name and key. That lets
// the first test reuse one key under two accounts.
Json registration(const std::string& name, const std::string& key) {
  return {{"platform", "windows"}, {"name", name}, {"device_key", key}, {"credential", "cred"}};
}

class ServerModelDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.addAccount("u1", "kim@example.com", "token-kim");
    model.addAccount("u2", "lee@example.com", "token-lee");
  }

  FakeService service;
  // The model and the client both take the service, so it is declared first: members are built in
  // declaration order and destroyed in reverse.
  ServerModel model{service, "nobody"};
  ModelClient client{service};
};

TEST_F(ServerModelDevicesTest, EachAccountHasItsOwnDevices) {
  const std::string kimPc =
      client.call("POST", "/v1/devices", registration("KIM-PC", "key-1"), "token-kim")
          .body.at("device_id");
  // The same PC key under another account is another registration.
  const std::string leePc =
      client.call("POST", "/v1/devices", registration("LEE-PC", "key-1"), "token-lee")
          .body.at("device_id");
  EXPECT_NE(kimPc, leePc);
  // Registered on the model directly rather than by a request, and left PENDING with a challenge
  // that the approve row below needs.
  const std::string leePhone = model.requestDeviceRegistration("이 휴대폰", "IOS", "u2");
  EXPECT_EQ(model.device(kimPc)->userId, "u1");
  EXPECT_EQ(model.device(leePhone)->userId, "u2");

  const Json kimList = client.call("GET", "/v1/devices", nullptr, "token-kim").body;
  ASSERT_EQ(kimList.size(), 1u);
  EXPECT_EQ(kimList[0].at("device_id"), kimPc);
  // Lee's two are the PC and the phone. Both are still PENDING, so the list includes devices
  // nobody has decided on yet.
  EXPECT_EQ(client.call("GET", "/v1/devices", nullptr, "token-lee").body.size(), 2u);

  // Each path names a device of Lee's but is sent with Kim's token. The approve row carries the
  // phone's real challenge, so a wrong challenge can't be the cause of its refusal.
  const struct {
    const char* method;
    std::string path;
    Json body;
  } foreign[] = {
      {"GET", "/v1/devices/" + leePc, nullptr},
      {"PATCH", "/v1/devices/" + leePc, {{"name", "mine now"}}},
      {"DELETE", "/v1/devices/" + leePc, nullptr},
      {"POST",
       "/v1/devices/" + leePhone + "/approve",
       {{"device_id", kimPc},
        {"challenge", model.device(leePhone)->registrationChallenge},
        {"proof", "AAAA"}}},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const ModelReply reply = client.call(c.method, c.path, c.body, "token-kim");
    // The answer is not found rather than forbidden, so it does not confirm that the id exists
    // under another account.
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.code(), "DEVICE_NOT_FOUND");
  }
  // A refusal alone would not show that nothing changed, so name, status and decisions are read
  // from the model itself.
  EXPECT_EQ(model.device(leePc)->name, "LEE-PC");
  EXPECT_EQ(model.device(leePc)->status, "PENDING");
  EXPECT_EQ(model.device(leePhone)->status, "PENDING");
  EXPECT_TRUE(model.deviceDecisions().empty());

  // The same kind of rename works with Lee's token, which ties the earlier 404 to the account and
  // not to the path or the body.
  EXPECT_EQ(
      client.call("PATCH", "/v1/devices/" + leePc, {{"name", "사무실 PC"}}, "token-lee").status,
      200);
  EXPECT_EQ(model.device(leePc)->name, "사무실 PC");
}

TEST_F(ServerModelDevicesTest, ARevokedTokenListsNoDevices) {
  // Registered before the logout so that there is a device the refused list could have shown.
  ASSERT_EQ(client.call("POST", "/v1/devices", registration("KIM-PC", "key-1"), "token-kim").status,
            200);
  ASSERT_EQ(client.call("POST", "/v1/auth/logout", Json::object(), "token-kim").status, 200);
  EXPECT_EQ(client.call("GET", "/v1/devices", nullptr, "token-kim").code(), "UNAUTHORIZED");
  EXPECT_EQ(client.call("POST", "/v1/devices", registration("KIM-PC", "key-2"), "token-kim").code(),
            "UNAUTHORIZED");
  // Still one: the refused registration used a new key, so a stored one would have made it two.
  EXPECT_EQ(model.devices().size(), 1u);
}

}  // namespace
}  // namespace qela::testing
