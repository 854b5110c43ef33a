// What the service model tells anyone over real requests: the privacy notice and each
// platform's release policy, with or without a token.

#include <gtest/gtest.h>

#include "model_client.h"
#include "qela/testing/server_model.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;
using namespace server_paths;

class ServerModelNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override { model.addAccount("u1", "kim@example.com", "token-kim"); }

  FakeService service;
  ServerModel model{service, "nobody"};
  ModelClient client{service};
};

TEST_F(ServerModelNoticesTest, ThePrivacyNoticeIsToldSignedInOrNot) {
  // Taken from the model instead of written out here, so the standing text can be reworded without
  // touching this test.
  const std::string standing = model.privacyNotice();
  EXPECT_FALSE(standing.empty());
  for (const char* token : {"", "token-kim"}) {
    SCOPED_TRACE(std::string("with '") + token + "'");
    const ModelReply reply = client.call("GET", kPrivacy, nullptr, token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Json({{"text", standing}}));
  }
  model.setPrivacyNotice("고친 안내");
  EXPECT_EQ(client.call("GET", kPrivacy).body.at("text"), "고친 안내");
  // Two reads come from the loop and one from the changed text. The direct call to privacyNotice()
  // above is not counted.
  EXPECT_EQ(model.privacyNoticeReads(), 3);
  EXPECT_TRUE(service.unscriptedRequests().empty());
}

TEST_F(ServerModelNoticesTest, AReleasePolicyIsAnsweredPerPlatformOnceSet) {
  EXPECT_EQ(client.call("GET", "/v1/app/releases/windows").status, 404);
  const Json policy = {{"platform", "windows"},
                       {"minimum_version_code", 1},
                       {"latest_version_code", 3},
                       {"latest_version_name", "1.2.0"}};
  model.setReleasePolicy("windows", policy);
  const ModelReply reply = client.call("GET", "/v1/app/releases/windows");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, policy);
  // A policy set for one platform leaves the others without one.
  EXPECT_EQ(client.call("GET", "/v1/app/releases/android").status, 404);
  // Reads answered with 404 count too: windows was asked once before its policy was set and once
  // after, android once without any. The counts are checked before the last request below, which
  // would raise windows to 3.
  EXPECT_EQ(model.releasePolicyReads("windows"), 2);
  EXPECT_EQ(model.releasePolicyReads("android"), 1);
  // A null policy takes the platform back to having none, so the next read is a 404 again.
  model.setReleasePolicy("windows", nullptr);
  EXPECT_EQ(client.call("GET", "/v1/app/releases/windows").status, 404);
  // Several answers above are expected to be 404, and a status alone would not tell a missing
  // policy from a path the model does not handle.
  EXPECT_TRUE(service.unscriptedRequests().empty());
}

}  // namespace
}  // namespace qela::testing
