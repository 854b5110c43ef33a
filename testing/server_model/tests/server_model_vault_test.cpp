// The password vault's items in the service model over real requests: per account, stored only
// from the version last read, released to a consumed vault unlock, refused while the work lock
// is closed.

#include <gtest/gtest.h>

#include "model_client.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/server_model.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;
using namespace server_paths;

// The version is the one the caller last read, with 0 for an item it believes to be new. A
// successful store answers with the next one, so item(0) becomes version 1 and item(1) becomes
// version 2.
Json item(std::int64_t version, const std::string& dek = "dek-1") {
  return {
      {"device_id", "dev-1"}, {"meta", "m"}, {"secret", "s"}, {"dek", dek}, {"version", version}};
}

class ServerModelVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.addAccount("u1", "kim@example.com", "token-kim");
    model.addAccount("u2", "lee@example.com", "token-lee");
  }

  // The item id travels in the path and not in the body, so the same body can be stored under
  // several ids.
  ModelReply put(const std::string& id, const Json& body, const std::string& token = "token-kim") {
    return client.call("PUT", std::string(kVaultItems) + "/" + id, body, token);
  }

  FakeService service;
  ServerModel model{service, "nobody"};
  ModelClient client{service};
};

TEST_F(ServerModelVaultTest, AStoreNamesTheVersionItReadAndAStaleOneIsAConflict) {
  ASSERT_EQ(put("item-a", item(0)).body.at("version"), 1);
  // item-a stands at version 1, so both 0 and 2 miss it: the version has to match exactly, and a
  // higher one is no better than a lower one. item-b does not exist, so only 0 would be accepted
  // for it.
  const struct {
    const char* name;
    const char* id;
    std::int64_t version;
  } stale[] = {
      {"a new item again", "item-a", 0},
      {"ahead of the stored version", "item-a", 2},
      {"an item the service does not have", "item-b", 3},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    const ModelReply reply = put(c.id, item(c.version, "dek-stale"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.code(), "VERSION_CONFLICT");
  }
  // This store names version 1 and succeeds, which also shows that none of the refused ones moved
  // the version.
  ASSERT_EQ(put("item-a", item(1, "dek-2")).body.at("version"), 2);
  // A second PC that read version 1 saves after the first: refused, nothing replaced.
  EXPECT_EQ(put("item-a", item(1, "dek-3")).code(), "VERSION_CONFLICT");
  const auto stored = model.vaultItems("u1");
  // One item only, so the conflict on item-b did not create it.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].version, 2);
  EXPECT_EQ(stored[0].dek, "dek-2");
  EXPECT_EQ(stored[0].deviceId, "dev-1");
  const Json listed = client.call("GET", kVaultItems, nullptr, "token-kim").body.at("items");
  ASSERT_EQ(listed.size(), 1u);
  // The whole object is compared, so an extra field would fail here. The list carries neither the
  // dek nor the storing device; the dek is handed out when an unlock is consumed.
  EXPECT_EQ(listed[0], Json({{"id", "item-a"}, {"meta", "m"}, {"secret", "s"}, {"version", 2}}));

  // The device_id key must be present but may be null. The version is still 2 after the 400, so
  // the second body can name it as well and is stored.
  Json noDevice = item(2);
  noDevice.erase("device_id");
  EXPECT_EQ(put("item-a", noDevice).status, 400);
  Json nullDevice = item(2);
  nullDevice["device_id"] = nullptr;
  EXPECT_EQ(put("item-a", nullDevice).status, 200);
}

TEST_F(ServerModelVaultTest, EachAccountSeesAndDeletesOnlyItsOwnItems) {
  ASSERT_EQ(put("item-a", item(0)).status, 200);
  EXPECT_TRUE(client.call("GET", kVaultItems, nullptr, "token-lee").body.at("items").empty());
  // Another account's store of the same id is its own new item.
  ASSERT_EQ(put("item-a", item(0, "dek-lee"), "token-lee").status, 200);
  // Both accounts stored item-a from version 0 without a conflict, and each kept its own dek, so
  // an item is found by account and id together.
  EXPECT_EQ(model.vaultItems("u1")[0].dek, "dek-1");
  EXPECT_EQ(model.vaultItems("u2")[0].dek, "dek-lee");

  const std::string path = std::string(kVaultItems) + "/item-a";
  // The item was stored with dev-1, yet dev-9 may delete it: the device named in the query does
  // not have to be the one that stored it.
  ASSERT_EQ(client.call("DELETE", path + "?device_id=dev-9", nullptr, "token-lee").status, 200);
  // Kim still has an item-a at this point, so the answer shows that the lookup stays within Lee's
  // account.
  EXPECT_EQ(client.call("DELETE", path, nullptr, "token-lee").code(), "ITEM_NOT_FOUND");
  EXPECT_EQ(model.vaultItems("u1").size(), 1u);
  EXPECT_TRUE(model.vaultItems("u2").empty());
}

TEST_F(ServerModelVaultTest, AConsumedUnlockReleasesTheAccountsItemKeysOnly) {
  ASSERT_EQ(put("item-a", item(0, "dek-a")).status, 200);
  ASSERT_EQ(put("item-b", item(0, "dek-b")).status, 200);
  ASSERT_EQ(put("item-c", item(0, "dek-lee"), "token-lee").status, 200);
  // The file id PASSWORD_VAULT is what turns an ordinary session request into a vault unlock. The
  // steps depend on each other: the session is created, the phone approves it, and the approval
  // token is then read from the model to consume it.
  const ModelReply session = client.call(
      "POST", kSessions, {{"file_id", "PASSWORD_VAULT"}, {"relying_nonce", "n"}}, "token-kim");
  ASSERT_EQ(session.status, 200);
  const std::string id = session.body.at("session_id");
  EXPECT_EQ(model.session(id)->actionType, "VAULT_UNLOCK");
  const evidence::ApprovalPhone phone;
  ASSERT_TRUE(model.approve(id, phone));
  const ModelReply released = client.call(
      "POST", kConsume, {{"session_id", id}, {"approval_token", model.session(id)->approvalToken}},
      "token-kim");
  ASSERT_EQ(released.status, 200);
  // Exactly Kim's two items, in this order, with nothing but id and dek. Lee's item-c must not
  // appear.
  EXPECT_EQ(released.body.at("items"), Json::array({{{"id", "item-a"}, {"dek", "dek-a"}},
                                                    {{"id", "item-b"}, {"dek", "dek-b"}}}));
}

TEST_F(ServerModelVaultTest, AClosedWorkLockRefusesStoresButNotTheList) {
  // An enforced lock starts closed, because nothing has opened it yet.
  model.setWorkLockSettings("u1", {.enforced = true});
  // The same body is stored for Lee below, so the 423 comes from the lock and not from the item.
  const ModelReply refused = put("item-a", item(0));
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.code(), "WORK_LOCKED");
  EXPECT_TRUE(model.vaultItems("u1").empty());
  EXPECT_EQ(client.call("GET", kVaultItems, nullptr, "token-kim").status, 200);
  // Another account's lock is its own.
  EXPECT_EQ(put("item-a", item(0), "token-lee").status, 200);
}

TEST_F(ServerModelVaultTest, ARevokedTokenStoresNothing) {
  ASSERT_EQ(client.call("POST", "/v1/auth/logout", Json::object(), "token-kim").status, 200);
  EXPECT_EQ(put("item-a", item(0)).code(), "UNAUTHORIZED");
  EXPECT_EQ(client.call("GET", kVaultItems, nullptr, "token-kim").code(), "UNAUTHORIZED");
  // Read from the model, since the list request is itself refused once the token is revoked.
  EXPECT_TRUE(model.vaultItems("u1").empty());
}

}  // namespace
}  // namespace qela::testing
