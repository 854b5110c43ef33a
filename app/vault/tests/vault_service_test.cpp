// The vault's service calls, the key cache's window on the tick clock, the key release through
// a (scripted) approval and the stores, against the fake service with the protection screen
// answered as a user would.

#include <gtest/gtest.h>

#include "qela/app/services/api_error.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "vault_fixture.h"

namespace qela::app {
namespace {

using std::chrono::milliseconds;

const VaultItemMeta kLogin{VaultItemType::login, QStringLiteral("메일"),
                           QStringLiteral("mail.example")};
VaultFields loginFields() {
  return {{QStringLiteral("username"), QStringLiteral("kim")},
          {QStringLiteral("password"), QStringLiteral("s3cret!")}};
}

TEST(VaultKeyCacheTest, WindowEndsFiveMinutesAfterTheApprovalOnTheTickClock) {
  platform::FakeClock clock;
  VaultItemKeyCache cache(clock);
  EXPECT_FALSE(cache.isVaultUnlocked());
  std::map<QString, SecretBytes> keys;
  keys.emplace(QStringLiteral("a"), key32(1));
  cache.setVaultItemKeys(std::move(keys));
  EXPECT_EQ(cache.unlockRemaining(), milliseconds(300000));

  // Using the keys does not extend the window, and a wall clock set back changes nothing.
  clock.advance(240000);
  EXPECT_TRUE(cache.vaultItemKey(QStringLiteral("a")).has_value());
  clock.setUnixMs(clock.nowUnixMs() - 3'600'000);
  clock.setTicks(clock.ticksMs() + 59999);
  EXPECT_TRUE(cache.isVaultUnlocked());
  EXPECT_EQ(cache.unlockRemaining(), milliseconds(1));
  clock.setTicks(clock.ticksMs() + 2);  // 5 minutes and 1 ms after the approval
  EXPECT_FALSE(cache.isVaultUnlocked());
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("a")).has_value());
  EXPECT_EQ(cache.unlockRemaining(), milliseconds(0));

  // Expired: nothing joins; the old key stays only until the cache is locked.
  cache.addVaultItemKey(QStringLiteral("b"), key32(2));
  EXPECT_EQ(cache.keyCount(), 1u);
  cache.lockVaultCache();
  EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(VaultKeyCacheTest, EmptyReleaseStillUnlocksAndRemoveWorksLockedOrNot) {
  platform::FakeClock clock;
  VaultItemKeyCache cache(clock);
  cache.addVaultItemKey(QStringLiteral("a"), key32(1));
  EXPECT_EQ(cache.keyCount(), 0u);
  cache.setVaultItemKeys({});
  EXPECT_TRUE(cache.isVaultUnlocked());
  cache.addVaultItemKey(QStringLiteral("a"), key32(1));
  EXPECT_TRUE(cache.vaultItemKey(QStringLiteral("a")).has_value());
  cache.removeVaultItemKey(QStringLiteral("a"));
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("a")).has_value());
}

class VaultServiceTest : public VaultFixture {};

TEST_F(VaultServiceTest, NamesOpenBeforeApprovalAndContentsOnlyAfter) {
  holdProtectionKey();
  const SecretBytes older = key32(9);
  SecretBytes k1, k2;
  Json items = Json::array(
      {storedItem(QStringLiteral("pv_one"), kLogin, loginFields(), protectionKey.span(), &k1),
       storedItem(QStringLiteral("pv_two"),
                  {VaultItemType::note, QStringLiteral("메모"), QString()},
                  {{QStringLiteral("memo"), QStringLiteral("내용")}}, protectionKey.span(), &k2),
       storedItem(QStringLiteral("pv_old"), kLogin, loginFields(), older.span())});
  service.script("GET", "/v1/password-vault/items",
                 ScriptedReply::json(200, Json{{"items", items}}.dump()));

  const Json fetched = run(fetchVaultItems(*api));
  const std::vector<VaultItem> rows =
      openVaultItemList(fetched, protectionKey.span(), api->currentUserId());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].meta, kLogin);
  EXPECT_EQ(rows[1].meta->title, QStringLiteral("메모"));
  EXPECT_FALSE(rows[2].meta.has_value());  // another passphrase: listed without a name
  EXPECT_EQ(rows[0].version, 3);

  VaultItemKeyCache cache(ticks);
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("pv_one")).has_value());

  // The consume reply names all three; the third's dek is under the older passphrase.
  approvalReply = Json{{"items", Json::array({{{"id", "pv_one"}, {"dek", lastDek["pv_one"]}},
                                              {{"id", "pv_two"}, {"dek", lastDek["pv_two"]}},
                                              {{"id", "pv_old"}, {"dek", lastDek["pv_old"]}},
                                              "not an object"})}};
  EXPECT_TRUE(run(unlockVaultContents(*env, page, cache)));
  ASSERT_EQ(approvalRequests.size(), 1u);
  EXPECT_EQ(approvalRequests[0],
            (Json{{"file_id", "PASSWORD_VAULT"},
                  {"name", "비밀번호 보관함"},
                  {"sha256", vaultScopeHash(QStringLiteral("u1")).toStdString()}}));
  EXPECT_EQ(cache.keyCount(), 2u);
  const auto key = cache.vaultItemKey(QStringLiteral("pv_one"));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(openItemSecret(rows[0].secret.toStdString(), key->span(), QStringLiteral("u1"),
                             QStringLiteral("pv_one")) == loginFields());
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("pv_old")).has_value());

  // Within the window no second approval; 5 minutes and 1 ms later one is needed again,
  // whether or not a relock timer fired.
  ticks.advance(299999);
  EXPECT_TRUE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_EQ(approvalRequests.size(), 1u);
  ticks.advance(2);
  approvalReply.reset();
  EXPECT_FALSE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_EQ(approvalRequests.size(), 2u);
  EXPECT_FALSE(cache.isVaultUnlocked());
}

TEST_F(VaultServiceTest, ASessionOrKeyChangeDuringTheApprovalKeepsNothing) {
  holdProtectionKey();
  approvalReply = Json{{"items", Json::array()}};
  VaultItemKeyCache cache(ticks);
  onApproval = [&] { api->raiseSessionTick(); };
  EXPECT_FALSE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_FALSE(cache.isVaultUnlocked());

  onApproval = [&] { holder->forgetKey(); };
  holdProtectionKey();
  EXPECT_FALSE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_FALSE(cache.isVaultUnlocked());

  // A reply that is not an object with a list of items is a closed approval page.
  onApproval = nullptr;
  holdProtectionKey();
  for (const Json& reply : {Json(true), Json{{"items", "x"}}, Json::object()}) {
    approvalReply = reply;
    EXPECT_FALSE(run(unlockVaultContents(*env, page, cache))) << reply.dump();
  }
  approvalReply = Json{{"items", Json::array()}};
  EXPECT_TRUE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_EQ(cache.keyCount(), 0u);
}

TEST_F(VaultServiceTest, StoreBodyCarriesNullDeviceIdAndDeleteAnEmptyOne) {
  holdProtectionKey();
  const QString id = QStringLiteral("pv_store");
  service.script("PUT", "/v1/password-vault/items/pv_store", ScriptedReply::json(200, "{}"));
  service.script("DELETE", "/v1/password-vault/items/pv_store", ScriptedReply::json(200, "{}"));
  VaultItemKeyCache cache(ticks);
  EXPECT_TRUE(run(saveVaultItem(*env, page, cache, id, 7, kLogin, loginFields(), std::nullopt)));
  run(deleteVaultItemRecord(*api, id));

  const auto log = service.requests();
  const auto put =
      std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, log.end());
  const Json body = Json::parse(put->body);
  EXPECT_TRUE(body["device_id"].is_null());
  EXPECT_EQ(body["version"], 7);
  EXPECT_EQ(body.size(), 5u);
  // What was stored opens with the passphrase's key and the released item key alike.
  EXPECT_EQ(openItemMeta(body["meta"], protectionKey.span(), QStringLiteral("u1"), id), kLogin);
  const SecretBytes itemKey =
      openItemKey(body["dek"], protectionKey.span(), QStringLiteral("u1"), id);
  EXPECT_TRUE(openItemSecret(body["secret"], itemKey.span(), QStringLiteral("u1"), id) ==
              loginFields());
  // Stored while locked: no key is kept, so viewing it needs an approval.
  EXPECT_EQ(cache.keyCount(), 0u);

  const auto del =
      std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "DELETE"; });
  ASSERT_NE(del, log.end());
  EXPECT_EQ(del->query, "device_id=");
}

TEST_F(VaultServiceTest, SavedWhileUnlockedOpensAtOnceAndKeepsItsKeyWhenSavedAgain) {
  holdProtectionKey();
  service.script("PUT", "/v1/password-vault/items/pv_new", ScriptedReply::json(200, "{}"));
  VaultItemKeyCache cache(ticks);
  cache.setVaultItemKeys({});
  EXPECT_TRUE(run(saveVaultItem(*env, page, cache, QStringLiteral("pv_new"), 0, kLogin,
                                loginFields(), std::nullopt)));
  const auto key = cache.vaultItemKey(QStringLiteral("pv_new"));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(run(saveVaultItem(*env, page, cache, QStringLiteral("pv_new"), 1, kLogin,
                                loginFields(), key->clone())));
  const Json second = Json::parse(service.requests().back().body);
  const SecretBytes stored = openItemKey(second["dek"], protectionKey.span(), QStringLiteral("u1"),
                                         QStringLiteral("pv_new"));
  EXPECT_TRUE(stored == *key);
}

TEST_F(VaultServiceTest, WorkLockStopsTheSaveOrOpensTheUnlockScreenAndStoresNothing) {
  holdProtectionKey();
  VaultItemKeyCache cache(ticks);
  cache.setVaultItemKeys({});

  // Closed before the save: the gate shows the screen; left without unlocking, nothing is sent.
  service.script("GET", "/v1/work-unlock",
                 ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  unlockAnswer = false;
  EXPECT_FALSE(run(saveVaultItem(*env, page, cache, QStringLiteral("pv_w"), 0, kLogin,
                                 loginFields(), std::nullopt)));
  EXPECT_EQ(unlockScreens, 1);
  EXPECT_EQ(service.requestCount("/v1/password-vault/items/pv_w"), 0u);

  // Closed between the gate and the PUT: WORK_LOCKED reaches the caller, whose handler opens
  // the unlock screen; the item is not stored and its key not kept.
  service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, R"({"enforced":false})"));
  service.script("PUT", "/v1/password-vault/items/pv_w",
                 ScriptedReply::json(423, R"({"code":"WORK_LOCKED","message":"작업 잠금"})"));
  auto pending = start(saveVaultItem(*env, page, cache, QStringLiteral("pv_w"), 0, kLogin,
                                     loginFields(), std::nullopt));
  ASSERT_TRUE(finish(pending));
  ASSERT_TRUE(pending->error);
  EXPECT_TRUE(run(handleVaultError(*env, page, pending->error)));
  EXPECT_EQ(unlockScreens, 2);
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("pv_w")).has_value());
  EXPECT_FALSE(run(handleVaultError(
      *env, page,
      std::make_exception_ptr(ApiError(QStringLiteral("SERVER_ERROR"), QStringLiteral("x"))))));
  EXPECT_EQ(unlockScreens, 2);
}

TEST_F(VaultServiceTest, ListRepliesOfTheWrongShapeAreTypeErrors) {
  for (const char* body : {R"([])", R"({"items":{}})", R"({"other":[]})"}) {
    service.script("GET", "/v1/password-vault/items", ScriptedReply::json(200, body));
    auto p = start(fetchVaultItems(*api));
    ASSERT_TRUE(finish(p));
    EXPECT_TRUE(p->error) << body;
  }
  EXPECT_THROW(readVaultItemRecord(Json{{"id", "a"}, {"version", 1.5}}), VaultTypeError);
  EXPECT_THROW(readVaultItemRecord(Json("x")), VaultTypeError);
  EXPECT_EQ(readVaultItemRecord(Json{{"id", 12}, {"version", 2}}).id, QStringLiteral("12"));
}

}  // namespace
}  // namespace qela::app
