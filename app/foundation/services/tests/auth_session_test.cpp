/*
 * Runs the client's session through restore, sign-in and sign-out against scripted service
 * replies, a fake host, a preference store and a protected token store. A typical test seeds the
 * two stores, runs one client operation to its end, and then reads the stores, the request log and
 * the host's calls to see what was left behind. Storage failures are switched on just before the
 * operation under test and switched off again before a later step needs the store. Some tests
 * start a sign-out in the middle of a sign-in, which must then end with SESSION_CHANGED and keep
 * no token.
 */
#include "api_client_fixture.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;
using namespace std::chrono_literals;

// Restore accepts these one-letter tokens, so it does not apply the token length that a renewal
// reply must have. The id u1 matches the user_id that the restore test seeds; a similar record
// under u2 ends the session instead.
const char* kCredentialsU1 =
    R"({"user_id":"u1","account_ref":"aaaa","device_id":"dev-1","access_token":"A","refresh_token":"R","access_expires_ms":1,"refresh_expires_ms":2})";

// The keys a local sign-out removes; everything else survives it.
const char* kSessionKeys[] = {"user_id",     "email",          "email_verified", "paths",
                              "device_id",   "device_user_id", "device_status",  "vault_salt",
                              "vault_check", "token",          "auth_mode",      "token_kind",
                              "account_ref"};

// Rows fill this struct by position, so adding or moving a member means changing the rows of the
// table below as well. The members before accessToken set up the stores, and those from it on are
// compared after the restore. An empty optional in the setup part means that the key is not
// written.
struct RestoreCase {
  const char* name;
  std::optional<std::string> credentials;  // stored "scr_credentials"
  std::optional<std::string> token;        // stored "token"
  std::optional<std::string> prefsToken;   // legacy "token" in the preferences
  bool signedOut;
  bool emailVerified;
  // Applies to the restore only: the row's values are written before reads start to fail, so the
  // store holds a good session that cannot be read.
  bool failStoreReads;
  // Expected:
  std::optional<std::string> accessToken;
  bool credentialsRestored;
  bool wiped;  // ended in a local sign-out
  // Judged by device_id alone, which is seeded as "dev-legacy" in each row. It can be false
  // without a sign-out: a row with nothing stored loses the registration although it is not wiped.
  bool deviceRegistrationKept;
};

class RestoreTable : public ApiClientFixture, public ::testing::WithParamInterface<RestoreCase> {};

// Seeds the same user, registration and app mode for each row, adds the row's tokens and runs a
// single restore. Bad or unreadable credentials are expected to end in a local sign-out and not in
// an exception.
TEST_P(RestoreTable, RestoresOnlyACompleteSessionOfThisUser) {
  const RestoreCase& c = GetParam();
  ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("email_verified", c.emailVerified).ok());
  ASSERT_TRUE(m_prefs.set("signed_out", c.signedOut).ok());
  ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-legacy")).ok());
  ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("device_status", std::string("ACTIVE")).ok());
  ASSERT_TRUE(m_prefs.set("app_mode", std::string("server")).ok());
  if (c.credentials) {
    ASSERT_TRUE(m_store.write("scr_credentials", *c.credentials).ok());
  }
  if (c.token) {
    ASSERT_TRUE(m_store.write("token", *c.token).ok());
  }
  if (c.prefsToken) {
    ASSERT_TRUE(m_prefs.set("token", *c.prefsToken).ok());
  }
  // Must come after the seeding and be undone before the checks, so that the failure hits nothing
  // but the restore.
  if (c.failStoreReads) m_store.failReads();

  // Taken before the restore, so that a wiped row can show that the local sign-out moved the
  // counter by exactly one.
  const int tick = m_client->sessionTick();
  // Turns an exception into a failure that shows its text. A refused write while an old token is
  // moved does throw StorageError; a separate test covers that.
  try {
    run(m_client->restoreSession());
  } catch (const std::exception& e) {
    FAIL() << "restore threw " << e.what();
  }
  m_store.stopFailing();

  EXPECT_EQ(m_client->accessToken(), c.accessToken);
  EXPECT_EQ(m_client->credentials().has_value(), c.credentialsRestored);
  EXPECT_FALSE(m_client->accessConfirmed()) << "a restored session is never confirmed";
  // The count is a lower bound because a row that ends in a sign-out may clear the host again. The
  // check that follows fixes the order: the very first call to the host has to be the logout,
  // before the restore uses it for anything else.
  ASSERT_GE(m_host.callsOf(kScrLifecycleChannel, "logout").size(), 1u)
      << "the host must drop an earlier run's state first";
  EXPECT_EQ(m_host.calls().front().method, "logout");
  if (c.wiped) {
    EXPECT_EQ(m_prefs.getBool("signed_out"), true);
    EXPECT_FALSE(m_prefs.contains("user_id"));
    // The whole store has to be empty, not just the bad entry. In CredentialsOfAnotherUser a plain
    // "tok" is stored beside the u2 credentials, and it must go too, or the next start could
    // restore it.
    EXPECT_TRUE(m_store.values().empty());
    EXPECT_EQ(m_client->sessionTick(), tick + 1);
  }
  EXPECT_EQ(m_prefs.contains("device_id"), c.deviceRegistrationKept);
  EXPECT_EQ(m_prefs.getString("app_mode"), "server") << "the app mode survives every restore";
  // An old token in the preferences is moved to the protected store under the same key. Rows
  // marked as signed out are left aside here, since nothing is restored for them.
  if (c.prefsToken && !c.signedOut) {
    EXPECT_FALSE(m_prefs.contains("token")) << "legacy token left in the clear";
    EXPECT_EQ(m_store.values().count("token"), 1u);
  }
}

// Stored credentials decide before a plain token. CredentialsOfThisUser also stores "stale", yet
// the access token becomes "A" and the old device_id is dropped. If credentials exist but are
// broken, as with "{nope", a time given as text or no refresh token, the session ends; there is no
// falling back to the "tok" beside them. With a plain token only, the registration stays if the
// email is verified and goes if it is not.
INSTANTIATE_TEST_SUITE_P(
    Stores, RestoreTable,
    ::testing::Values(
        RestoreCase{"NothingStored", {}, {}, {}, false, true, false, {}, false, false, false},
        RestoreCase{
            "SignedOutRestoresNothing", {}, "tok", {}, true, true, false, {}, false, false, true},
        RestoreCase{"LegacyTokenKeepsRegistration",
                    {},
                    "tok",
                    {},
                    false,
                    true,
                    false,
                    "tok",
                    false,
                    false,
                    true},
        RestoreCase{"UnverifiedEmailDropsRegistration",
                    {},
                    "tok",
                    {},
                    false,
                    false,
                    false,
                    "tok",
                    false,
                    false,
                    false},
        RestoreCase{"TokenInPreferencesMoves",
                    {},
                    {},
                    "old-tok",
                    false,
                    true,
                    false,
                    "old-tok",
                    false,
                    false,
                    true},
        RestoreCase{"CredentialsOfThisUser",
                    kCredentialsU1,
                    "stale",
                    {},
                    false,
                    true,
                    false,
                    "A",
                    true,
                    false,
                    false},
        RestoreCase{
            "CredentialsOfAnotherUser",
            R"({"user_id":"u2","account_ref":"a","device_id":"d","access_token":"A","refresh_token":"R","access_expires_ms":1,"refresh_expires_ms":2})",
            "tok",
            {},
            false,
            true,
            false,
            {},
            false,
            true,
            false},
        RestoreCase{
            "CredentialsNotJson", "{nope", "tok", {}, false, true, false, {}, false, true, false},
        RestoreCase{
            "CredentialsTimeAsText",
            R"({"user_id":"u1","account_ref":"a","device_id":"d","access_token":"A","refresh_token":"R","access_expires_ms":"1","refresh_expires_ms":2})",
            {},
            {},
            false,
            true,
            false,
            {},
            false,
            true,
            false},
        RestoreCase{
            "CredentialsMissingRefresh",
            R"({"user_id":"u1","account_ref":"a","device_id":"d","access_token":"A","access_expires_ms":1,"refresh_expires_ms":2})",
            {},
            {},
            false,
            true,
            false,
            {},
            false,
            true,
            false},
        RestoreCase{"UnreadableStoreEndsSession",
                    kCredentialsU1,
                    {},
                    {},
                    false,
                    true,
                    true,
                    {},
                    false,
                    true,
                    false}),
    [](const ::testing::TestParamInfo<RestoreCase>& p) { return std::string(p.param.name); });

// A complete reply for u1, shared by the login and register routes. It names neither an account
// reference nor a device, so a sign-in with it gives a legacy session.
const char* kLoginReply =
    R"({"token":"tok-new","user_id":"u1","email":"a@b.c","email_verified":true,"auth_mode":"legacy","token_kind":"legacy"})";

// The move has to write the protected store before it removes the preference copy. Here that write
// is refused, so both "old-tok" and "tok" must still be where they were; removing first would lose
// the older token.
TEST_F(ApiClientFixture, RefusedMoveOfAnOlderBuildsTokenRestoresNoSessionAndKeepsTheToken) {
  ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
  ASSERT_TRUE(m_store.write("token", "tok").ok());
  ASSERT_TRUE(m_prefs.set("token", std::string("old-tok")).ok());
  // The argument is the number of writes that still succeed, so 0 refuses the very first one.
  m_store.failAfter(0);
  EXPECT_THROW(run(m_client->restoreSession()), StorageError);
  m_store.stopFailing();
  EXPECT_EQ(m_client->accessToken(), std::nullopt) << "half a restore left a session behind";
  EXPECT_FALSE(m_client->credentials().has_value());
  // Nothing is lost: the next start tries the move again.
  EXPECT_EQ(m_prefs.getString("token"), "old-tok");
  EXPECT_EQ(m_store.values().at("token"), "tok");
}

// Seeds leftovers of an earlier session: unreadable credentials, the signed-out mark, a device id
// and a sign-out reason. A successful sign-in has to replace or remove each of them.
TEST_F(ApiClientFixture, SignInStoresSessionAndTicks) {
  ASSERT_TRUE(m_store.write("scr_credentials", "old").ok());
  ASSERT_TRUE(m_prefs.set("signed_out", true).ok());
  ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-x")).ok());
  m_client->setSignOutReason(QStringLiteral("reason"));
  int resets = 0;
  m_client->setOnSessionReset([&] { ++resets; });
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  const int tick = m_client->sessionTick();

  run(m_client->signIn(QStringLiteral("  a@b.c \n"), QStringLiteral(" pw "), QStringLiteral("ref"),
                       false));

  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"email", "a@b.c"}, {"password", " pw "}}));
  EXPECT_EQ(log[0].header("authorization"), "");
  EXPECT_EQ(m_client->accessToken(), "tok-new");
  EXPECT_EQ(m_store.values().at("token"), "tok-new");
  // If the old entry stayed, the next restore would look at it before the new token and, since
  // "old" is not valid credentials, would end the session.
  EXPECT_EQ(m_store.values().count("scr_credentials"), 0u);
  EXPECT_EQ(m_prefs.getBool("signed_out"), false);
  EXPECT_EQ(text("user_id"), "u1");
  EXPECT_EQ(text("email"), "a@b.c");
  EXPECT_EQ(m_prefs.getBool("email_verified"), true);
  EXPECT_EQ(text("auth_mode"), "legacy");
  EXPECT_EQ(text("token_kind"), "legacy");
  EXPECT_FALSE(m_prefs.contains("device_id"));
  EXPECT_EQ(m_client->signOutReason(), std::nullopt);
  // The sign-in as a whole counts as one session change: one tick, one reset callback and one
  // logout call to the host.
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(m_host.callsOf(kScrLifecycleChannel, "logout").size(), 1u);
}

// With the last argument true, the same method uses the register route and adds the referral code,
// changed from "ab12" to "AB12".
TEST_F(ApiClientFixture, RegistrationSendsUpperCaseReferralCode) {
  m_service.script("POST", "/v1/auth/register", ScriptedReply::json(200, kLoginReply));
  run(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral("ab12"),
                       true));
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/auth/register");
  EXPECT_EQ(Json::parse(log[0].body)["referral_code"], "AB12");
}

// The paths belong to the user who is stored when the sign-in starts. u1 signing in again keeps
// them; u2 loses them. The second reply also leaves out email_verified, auth_mode and token_kind:
// that is accepted, and the email then counts as unverified.
TEST_F(ApiClientFixture, SameUserKeepsPathsAnotherUserLosesThem) {
  ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("paths", std::string("{...}")).ok());
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  run(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  EXPECT_TRUE(m_prefs.contains("paths"));
  m_service.script("POST", "/v1/auth/login",
                   ScriptedReply::json(200, R"({"token":"t2","user_id":"u2","email":"x@y.z"})"));
  run(m_client->signIn(QStringLiteral("x@y.z"), QStringLiteral("pw"), {}, false));
  EXPECT_FALSE(m_prefs.contains("paths"));
  EXPECT_EQ(m_prefs.getBool("email_verified"), false);
}

struct BadLoginCase {
  const char* name;
  std::string body;
  QString message;
};

class BadLoginReplyTable : public ApiClientFixture,
                           public ::testing::WithParamInterface<BadLoginCase> {};

// A reply with status 200 is still refused as a whole if one field is wrong, and nothing of it may
// reach the token store.
TEST_P(BadLoginReplyTable, RefusesReplyAndStoresNoToken) {
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, GetParam().body));
  auto e = errorOf(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(e->message(), GetParam().message);
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
  EXPECT_EQ(m_store.values().count("token"), 0u);
  // Passes for true and for a key that was never set. Only an explicit false fails, because that
  // is what a completed sign-in stores.
  EXPECT_NE(m_prefs.getBool("signed_out"), false);
}

// Used when the reply is no object or a required field is missing or of the wrong type.
const QString kBadLogin =
    QStringLiteral("로그인 응답이 올바르지 않습니다. 관리자에게 문의해 주세요.");
// Used when the required fields are fine but a security field that may be left out is present with
// a value the client does not accept, such as auth_mode "x".
const QString kBadSecurity =
    QStringLiteral("계정 보안 상태를 확인하지 못했습니다. 다시 로그인해 주세요.");

INSTANTIATE_TEST_SUITE_P(
    Replies, BadLoginReplyTable,
    ::testing::Values(
        BadLoginCase{"NotObject", "[]", kBadLogin},
        BadLoginCase{"TokenNotText", R"({"token":1,"user_id":"u","email":"e"})", kBadLogin},
        BadLoginCase{"NoEmail", R"({"token":"t","user_id":"u"})", kBadLogin},
        BadLoginCase{"UnknownAuthMode",
                     R"({"token":"t","user_id":"u","email":"e","auth_mode":"x"})", kBadSecurity},
        BadLoginCase{"UnknownTokenKind",
                     R"({"token":"t","user_id":"u","email":"e","token_kind":"refresh"})",
                     kBadSecurity},
        BadLoginCase{
            "UpperCaseAccountRef",
            R"({"token":"t","user_id":"u","email":"e","account_ref":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
            kBadSecurity}),
    [](const ::testing::TestParamInfo<BadLoginCase>& p) { return std::string(p.param.name); });

// Every write of the sign-in is made to fail in turn: the user must end signed out, with no
// token in memory, and the next start must restore nothing.
class SignInStorageFailure : public ApiClientFixture, public ::testing::WithParamInterface<int> {};

TEST_P(SignInStorageFailure, FailedWriteLeavesUserSignedOut) {
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  // One number selects both the store and the write. Zero and above count preference writes: 4
  // lets four succeed and refuses the fifth. Negative values are for the protected store through
  // -n - 1, so -1 lets none succeed and -2 lets one succeed.
  const int okWrites = GetParam();
  if (okWrites >= 0) {
    m_prefs.failAfter(okWrites);
  } else {
    m_store.failAfter(-okWrites - 1);
  }
  auto e = errorOf(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("AUTH_STORAGE_ERROR"));
  EXPECT_EQ(e->message(), QStringLiteral("계정 확인은 완료했지만 이 기기에 로그인 정보를 저장하지 "
                                         "못했습니다. 앱을 다시 열어 시도해 주세요."));
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
  // Both stores have to work again before the second client starts; otherwise its restore could
  // come back empty because of the failure and prove nothing.
  m_prefs.stopFailing();
  m_store.stopFailing();
  EXPECT_NE(m_prefs.getBool("signed_out"), false);

  // A new client over the same stores stands for the next start of the app. It sees only what the
  // broken sign-in managed to write.
  makeClient(config());
  run(m_client->restoreSession());
  EXPECT_EQ(m_client->accessToken(), std::nullopt) << "next start restored a half-stored sign-in";
}

// Non-negative: preference writes that succeed first; negative: protected-store writes.
INSTANTIATE_TEST_SUITE_P(Writes, SignInStorageFailure,
                         ::testing::Values(0, 1, 2, 4, 6, 8, 9, 10, 11, -1, -2));

// Lets one protected-store write succeed and refuses the second. The code equals that of a failed
// login, but the text has to tell the user that the account now exists.
TEST_F(ApiClientFixture, RegistrationStorageFailureHasItsOwnMessage) {
  m_service.script("POST", "/v1/auth/register", ScriptedReply::json(200, kLoginReply));
  m_store.failAfter(1);
  auto e = errorOf(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, true));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("AUTH_STORAGE_ERROR"));
  EXPECT_EQ(e->message(), QStringLiteral("계정 정보는 저장됐지만 이 기기에 로그인 정보를 저장하지 "
                                         "못했습니다. 앱을 다시 열어 로그인해 주세요."));
}

// The host is cleared before the first write, so an error answer there must stop the sign-in with
// both stores untouched, although the service has already accepted the login.
TEST_F(ApiClientFixture, FailedNativeClearStopsSignInBeforeAnythingIsStored) {
  m_host.script(kScrLifecycleChannel, "logout", channels::MethodResult::error("E", "m"));
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  auto e = errorOf(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SECURITY_CLEAR_FAILED"));
  EXPECT_EQ(e->message(), msg::securityClearFailed());
  EXPECT_TRUE(m_store.values().empty());
  EXPECT_FALSE(m_prefs.contains("user_id"));
}

// The login reply is held back for 300 ms while the sign-out runs to its end. When the reply does
// arrive, the session has changed, so its token must be dropped and not stored over the signed-out
// state.
TEST_F(ApiClientFixture, SignOutWhileLoginReplyIsOnItsWayStoresNothing) {
  restoreLegacy("tok-old", "u0");
  ScriptedReply slow = ScriptedReply::json(200, kLoginReply);
  slow.headerDelay = 300ms;
  m_service.script("POST", "/v1/auth/login", slow);
  m_service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  auto signIn = start(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  run(m_client->signOut());
  auto e = errorOf(signIn);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
  EXPECT_TRUE(m_store.values().empty());
  EXPECT_EQ(m_prefs.getBool("signed_out"), true);
  EXPECT_FALSE(m_prefs.contains("user_id"));
}

TEST_F(ApiClientFixture, SignOutDuringSignInsNativeClearStoresNothing) {
  m_service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  std::shared_ptr<Pending<void>> signOut;
  int logouts = 0;
  // Starts the sign-out from inside the sign-in's own host call. The counter limits this to the
  // first logout, because later ones, such as one sent by the sign-out itself, must not start
  // another.
  m_host.onCall([&](const qela::testing::HostCall& call) {
    // The sign-in's own native clear: the user signs out right then.
    if (call.method == "logout" && ++logouts == 1) signOut = start(m_client->clearLocalSession());
  });
  auto e = errorOf(m_client->signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false));
  // Proves that the callback ran at all. The sign-out is then waited for, so that the stores are
  // read only after both operations have ended.
  ASSERT_TRUE(signOut);
  ASSERT_TRUE(finish(signOut));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
  EXPECT_EQ(m_store.values().count("token"), 0u);
  EXPECT_EQ(m_prefs.getBool("signed_out"), true);
}

TEST_F(ApiClientFixture, SignOutWipesSessionKeysAndKeepsTheRest) {
  restoreLegacy("tok-1");
  // Only the presence of these keys matters, so each gets the same text, even those that normally
  // hold a boolean.
  for (const char* key : kSessionKeys) ASSERT_TRUE(m_prefs.set(key, std::string("x")).ok());
  for (const char* key : {"app_mode", "admin_recovery", "org_name", "code_sent:VERIFY_EMAIL:u1",
                          "app_release_policy:windows"}) {
    ASSERT_TRUE(m_prefs.set(key, std::string("kept")).ok());
  }
  ASSERT_TRUE(m_store.write("scr_credentials", "c").ok());
  ASSERT_TRUE(m_store.write("app_lock:u1", "lock").ok());
  m_service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  m_client->setSignOutReason(QStringLiteral("old reason"));
  const int tick = m_client->sessionTick();

  run(m_client->signOut());

  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/auth/logout");
  // The request to the service still carries the token, so it has to be built before the local
  // wipe.
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok-1");
  for (const char* key : kSessionKeys) EXPECT_FALSE(m_prefs.contains(key)) << key;
  EXPECT_EQ(m_prefs.getBool("signed_out"), true);
  for (const char* key : {"app_mode", "admin_recovery", "org_name", "code_sent:VERIFY_EMAIL:u1",
                          "app_release_policy:windows"}) {
    EXPECT_EQ(text(key), "kept") << key;
  }
  EXPECT_EQ(m_store.values().count("token"), 0u);
  EXPECT_EQ(m_store.values().count("scr_credentials"), 0u);
  EXPECT_EQ(m_store.values().count("app_lock:u1"), 1u);
  EXPECT_EQ(m_client->signOutReason(), std::nullopt);
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
}

// The signed-out mark cannot be written here. Deleting the tokens is then what keeps the next
// start from restoring the session, so a failed preference write must not stop the sign-out early;
// it also causes no exception.
TEST_F(ApiClientFixture, FailedPreferenceWriteAtSignOutStillDeletesTokens) {
  restoreLegacy("tok-1");
  ASSERT_TRUE(m_store.write("scr_credentials", "c").ok());
  m_service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  m_prefs.failAfter(0);
  run(m_client->signOut());
  EXPECT_TRUE(m_store.values().empty()) << "tokens left for the next start to restore";
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
}

// The unreachable service is passed over silently, while the host's error is reported. Even so,
// the local wipe is completed before the error reaches the caller.
TEST_F(ApiClientFixture, SignOutSurvivesUnreachableServiceAndFailedNativeClear) {
  restoreLegacy("tok-1");
  m_service.stop();
  m_host.script(kScrLifecycleChannel, "logout", channels::MethodResult::error("E", "m"));
  auto e = errorOf(m_client->signOut());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SECURITY_CLEAR_FAILED"));
  EXPECT_TRUE(m_store.values().empty());
  EXPECT_EQ(m_prefs.getBool("signed_out"), true);
}

// A host that has no handler for the logout is no failure, unlike one that answers with an error.
// The call is still made once.
TEST_F(ApiClientFixture, NativeClearIsSilentWithoutHostHandler) {
  qela::testing::FakeHost empty;
  HostChannel channel(empty);
  ApiClient client(config(), m_prefs, m_store, channel, m_clock);
  run(client.notifyNativeLogout());
  EXPECT_EQ(empty.calls().size(), 1u);
}

// The first step pauses at its host call after pushing 1. Without the queue, the second step could
// run in that gap and give 1, 3, 2. The exception must reach only the first caller and must not
// block the queue, so the second still returns 7.
TEST_F(ApiClientFixture, SerialStepsRunInOrderEvenAfterFailure) {
  std::vector<int> order;
  auto first = start(m_client->runSerialized<int>([&]() -> QCoro::Task<int> {
    order.push_back(1);
    co_await m_channel->invoke(kScrLifecycleChannel, "logout");
    order.push_back(2);
    throw std::runtime_error("first fails");
  }));
  auto second = start(m_client->runSerialized<int>([&]() -> QCoro::Task<int> {
    order.push_back(3);
    co_return 7;
  }));
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_TRUE(first->error);
  ASSERT_FALSE(second->error);
  EXPECT_EQ(*second->value, 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The user is read from the preferences at each call, so the key changes without a new client. No
// user gives null without quotes, and a quote inside the id is escaped: u"1 becomes "u\"1".
TEST_F(ApiClientFixture, AccountScopeKeyIsCompactJsonOfBaseUrlAndUser) {
  const std::string base = m_service.baseUrl();
  EXPECT_EQ(m_client->accountScopeKey().toStdString(), "[\"" + base + "\",null]");
  ASSERT_TRUE(m_prefs.set("user_id", std::string("u\"1")).ok());
  EXPECT_EQ(m_client->accountScopeKey().toStdString(), "[\"" + base + "\",\"u\\\"1\"]");
}

}  // namespace
}  // namespace qela::app
