/*
 * Runs the renewal of a device-key session and checks what is kept when a step of it goes wrong. A
 * renewal asks the host for its binding, fetches a challenge from the service, has the host sign
 * it, and sends the proof to the refresh route, or to the exchange route when it starts from a
 * bootstrap token. The fixture scripts a run that succeeds, and most renewal tests replace one
 * answer of it. A defect before new tokens are issued leaves the stored session as it was, while a
 * defect after that ends it locally. The last tests cover access expiry, the profile, the device
 * status and the device list.
 */
#include "api_client_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::ScriptedReply;

// The account reference has 64 lower-case characters and tokens have 43. The tables below step
// just outside these forms, for example with tokens of 42 and 44 characters or an upper-case
// reference.
const std::string kAccountRef(64, 'a');
const std::string kAccess1(43, 'A');
const std::string kRefresh1(43, 'R');
// 42 letters and one "-" make 43 characters. Together with the "_" at the end of the new refresh
// token, this shows that both special characters of the URL-safe Base64 alphabet are accepted.
const std::string kAccess2 = std::string(42, 'B') + "-";
const std::string kRefresh2 = std::string(42, 'S') + "_";
// A proof has exactly 86 characters without padding; the host table refuses 85 characters, and
// also 84 followed by "==".
const std::string kProof(86, 'p');
const std::string kPayload = "auth challenge payload";
// The fixed clock in milliseconds. The service gives lifetimes in seconds, so 900 becomes an
// expiry at kNow + 900'000.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Leaves out the padding, as the payload usually arrives. The padded form has its own test, which
// adds the "=" by hand.
std::string base64Url(const std::string& s) {
  return QByteArray::fromStdString(s)
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

// The challenge id has to equal the one in the host's scripted signature, since the client
// compares the two.
Json challengeReply() {
  return Json{{"payload_bytes", base64Url(kPayload)},
              {"challenge_id", "ch-1"},
              {"proof_format", "P1363_LOW_S"}};
}

// The access lifetime of 900 seconds is the longest that is accepted: the table below refuses 901.
Json renewReply() {
  return Json{{"token_type", "Bearer"},
              {"access_token", kAccess2},
              {"refresh_token", kRefresh2},
              {"expires_in", 900},
              {"refresh_expires_in", 86400}};
}

// Agrees with the restored credentials on user, account reference and device. A renewal stops at
// once if one of these differs.
ChannelMap binding() {
  return ChannelMap{
      {"bound", true}, {"userId", "u1"}, {"accountRef", kAccountRef}, {"deviceId", "dev-1"}};
}

// Both the refresh and the exchange route are scripted to succeed, so a test picks the path only
// by the session it restores. Scripting a route or host method again replaces the answer given
// here.
class RenewalFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_clock.now = kNow;
    m_host.script(kScrPairChannel, "bindingStatus", MethodResult::success(binding()));
    m_host.script(kScrPairChannel, "signAuthChallenge",
                  MethodResult::success(ChannelMap{{"challengeId", "ch-1"}, {"proof", kProof}}));
    m_service.script("POST", "/v1/auth/challenge",
                     ScriptedReply::json(200, challengeReply().dump()));
    m_service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, renewReply().dump()));
    m_service.script("POST", "/v1/auth/exchange", ScriptedReply::json(200, renewReply().dump()));
  }

  // A device-key session as a restart leaves it: stored credentials, access not yet confirmed.
  void restoreDeviceSession(std::int64_t accessExpires = kNow + 60'000,
                            std::int64_t refreshExpires = kNow + 86'400'000) {
    // Written through toJson, so the restore reads the same form that the client itself stores.
    // The user id must match the preference set below, or the restore would end in a sign-out.
    const Credentials c{"u1",      kAccountRef,   "dev-1",       kAccess1,
                        kRefresh1, accessExpires, refreshExpires};
    ASSERT_TRUE(m_store.write("scr_credentials", c.toJson().dump()).ok());
    ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    ASSERT_TRUE(m_prefs.set("auth_mode", std::string("scr")).ok());
    run(m_client->restoreSession());
    ASSERT_TRUE(m_client->credentials().has_value());
  }

  // The token is stored under the plain key, without credentials. The token_kind marks it as a
  // token that the renewal may exchange; a plain legacy session is refused.
  void restoreBootstrap() {
    ASSERT_TRUE(m_store.write("token", "bootstrap-token").ok());
    ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    ASSERT_TRUE(m_prefs.set("token_kind", std::string("bootstrap")).ok());
    run(m_client->restoreSession());
    ASSERT_EQ(m_client->accessToken(), "bootstrap-token");
  }

  // Covers memory, the protected store and the preferences, because a rest in any of them could
  // bring the session back. The renewing flag must be down as well, since a renewal is refused
  // while it is up.
  void expectSignedOutLocally() {
    EXPECT_EQ(m_client->accessToken(), std::nullopt);
    EXPECT_EQ(m_client->credentials(), std::nullopt);
    EXPECT_TRUE(m_store.values().empty());
    EXPECT_EQ(m_prefs.getBool("signed_out"), true);
    EXPECT_FALSE(m_client->isRenewing());
  }

  // The access stays unconfirmed, as the restore left it: a failed renewal must neither confirm it
  // nor remove the stored credentials.
  void expectUnchanged() {
    ASSERT_TRUE(m_client->credentials().has_value());
    EXPECT_EQ(m_client->credentials()->accessToken, kAccess1);
    EXPECT_FALSE(m_client->accessConfirmed());
    EXPECT_EQ(m_store.values().count("scr_credentials"), 1u);
    EXPECT_FALSE(m_client->isRenewing());
  }
};

// Follows a renewal from end to end: first the two requests in order, then what the host was given
// to sign, and last the new state in memory and in both stores.
TEST_F(RenewalFixture, RefreshRenewsStoredCredentials) {
  restoreDeviceSession();
  const std::uint64_t generation = m_client->generation();
  const int tick = m_client->sessionTick();
  run(m_client->renewDeviceSession());

  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/auth/challenge");
  EXPECT_EQ(Json::parse(log[0].body),
            (Json{{"purpose", "REFRESH"}, {"device_id", "dev-1"}, {"refresh_token", kRefresh1}}));
  // The old access token goes along as the bearer although it has not been confirmed since the
  // restore.
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + kAccess1);
  EXPECT_EQ(log[1].path, "/v1/auth/refresh");
  EXPECT_EQ(Json::parse(log[1].body), (Json{{"device_id", "dev-1"},
                                            {"challenge_id", "ch-1"},
                                            {"proof", kProof},
                                            {"refresh_token", kRefresh1}}));
  const auto signs = m_host.callsOf(kScrPairChannel, "signAuthChallenge");
  ASSERT_EQ(signs.size(), 1u);
  // The host gets the decoded bytes of the challenge, not the Base64 text from the reply.
  EXPECT_EQ(*signs[0].arguments.find("payloadBytes"),
            ChannelValue(ChannelBytes(kPayload.begin(), kPayload.end())));
  // The refresh token itself is handed over as raw bytes, so the signature can cover the
  // credential as well as the payload.
  EXPECT_EQ(*signs[0].arguments.find("credential"),
            ChannelValue(ChannelBytes(kRefresh1.begin(), kRefresh1.end())));

  ASSERT_TRUE(m_client->credentials().has_value());
  const Credentials& c = *m_client->credentials();
  EXPECT_EQ(c.accessToken, kAccess2);
  EXPECT_EQ(c.refreshToken, kRefresh2);
  // 900 seconds times 1000, added to the clock; the refresh lifetime of 86400 seconds is converted
  // in the same way.
  EXPECT_EQ(c.accessExpiresMs, kNow + 900'000);
  EXPECT_EQ(c.refreshExpiresMs, kNow + 86'400'000);
  EXPECT_EQ(m_client->accessToken(), kAccess2);
  EXPECT_TRUE(m_client->accessConfirmed());
  EXPECT_TRUE(m_client->isAccessValid());
  // Both counters move by one for the complete renewal, not once for each step of it.
  EXPECT_EQ(m_client->generation(), generation + 1);
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
  EXPECT_FALSE(m_client->isRenewing());
  // Memory and store must agree, or the next start would restore other tokens than those in use.
  EXPECT_EQ(Json::parse(m_store.values().at("scr_credentials")), c.toJson());
  EXPECT_EQ(m_store.values().count("token"), 0u);
  EXPECT_EQ(m_prefs.getBool("signed_out"), false);
  EXPECT_EQ(text("token_kind"), "access");
  EXPECT_EQ(text("account_ref"), kAccountRef);
  EXPECT_EQ(text("device_id"), "dev-1");
  EXPECT_EQ(text("device_user_id"), "u1");
  EXPECT_EQ(text("device_status"), "ACTIVE");
}

// An exchange has no refresh token yet, so neither request body may contain one. The host signs
// over the bootstrap token in its place, and the credentials that come back replace that token in
// the store.
TEST_F(RenewalFixture, ExchangeSignsBootstrapToken) {
  restoreBootstrap();
  run(m_client->renewDeviceSession());
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"purpose", "EXCHANGE"}, {"device_id", "dev-1"}}));
  EXPECT_EQ(log[1].path, "/v1/auth/exchange");
  EXPECT_EQ(Json::parse(log[1].body).count("refresh_token"), 0u);
  const std::string bootstrap = "bootstrap-token";
  const auto signs = m_host.callsOf(kScrPairChannel, "signAuthChallenge");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(*signs[0].arguments.find("credential"),
            ChannelValue(ChannelBytes(bootstrap.begin(), bootstrap.end())));
  EXPECT_EQ(m_client->accessToken(), kAccess2);
  EXPECT_EQ(m_store.values().count("token"), 0u) << "bootstrap token kept after the exchange";
  EXPECT_EQ(m_store.values().count("scr_credentials"), 1u);
}

// The function edits a valid reply in place, so a row differs from a good answer in one point and
// the refusal can be traced to it.
struct ReplyCase {
  const char* name;
  std::function<void(Json&)> change;
};

// The service's renewal reply: every defect is refused, and because new tokens were issued
// the old session is ended locally.
class RenewReplyTable : public RenewalFixture, public ::testing::WithParamInterface<ReplyCase> {};

// The service has answered the refresh, so the old refresh token may no longer count. Going back
// to the old session is therefore no option, and the client signs out locally with a single tick.
TEST_P(RenewReplyTable, RefusesReplyAndSignsOutLocally) {
  restoreDeviceSession();
  Json reply = renewReply();
  GetParam().change(reply);
  m_service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, reply.dump()));
  const int tick = m_client->sessionTick();
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(e->message(),
            QStringLiteral("로그인 갱신 결과를 확인하지 못했습니다. 다시 로그인해 주세요."));
  expectSignedOutLocally();
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
}

// A token must have exactly 43 URL-safe characters, so "+" is refused even at the right length.
// Lifetimes must be integers: 900.0 and "900" fail although they name the same number. The refresh
// lifetime may not be below the access lifetime, so 899 fails against 900, nor above 30 days,
// which is 30 * 86400 = 2592000, so 2592001 is one second too long.
INSTANTIATE_TEST_SUITE_P(
    Replies, RenewReplyTable,
    ::testing::Values(
        ReplyCase{"NotObject", [](Json& r) { r = Json::array(); }},
        ReplyCase{"TokenTypeLowerCase", [](Json& r) { r["token_type"] = "bearer"; }},
        ReplyCase{"AccessTokenShort", [](Json& r) { r["access_token"] = std::string(42, 'A'); }},
        ReplyCase{"AccessTokenLong", [](Json& r) { r["access_token"] = std::string(44, 'A'); }},
        ReplyCase{"RefreshTokenBadChar",
                  [](Json& r) { r["refresh_token"] = std::string(42, 'A') + "+"; }},
        ReplyCase{"RefreshTokenMissing", [](Json& r) { r.erase("refresh_token"); }},
        ReplyCase{"ExpiresInZero", [](Json& r) { r["expires_in"] = 0; }},
        ReplyCase{"ExpiresIn901", [](Json& r) { r["expires_in"] = 901; }},
        ReplyCase{"ExpiresInNegative", [](Json& r) { r["expires_in"] = -5; }},
        ReplyCase{"ExpiresInFloat", [](Json& r) { r["expires_in"] = 900.0; }},
        ReplyCase{"ExpiresInText", [](Json& r) { r["expires_in"] = "900"; }},
        ReplyCase{"RefreshBelowAccess", [](Json& r) { r["refresh_expires_in"] = 899; }},
        ReplyCase{"RefreshOver30Days", [](Json& r) { r["refresh_expires_in"] = 2592001; }}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return std::string(p.param.name); });

// One second is the shortest lifetime accepted, and the refresh lifetime may equal the access
// lifetime. The expiry is then kNow + 1000.
TEST_F(RenewalFixture, AcceptsBoundaryLifetimes) {
  restoreDeviceSession();
  Json reply = renewReply();
  reply["expires_in"] = 1;
  reply["refresh_expires_in"] = 1;
  m_service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, reply.dump()));
  run(m_client->renewDeviceSession());
  EXPECT_EQ(m_client->credentials()->refreshExpiresMs, kNow + 1000);
}

struct ChallengeCase {
  const char* name;
  std::function<void(Json&)> change;
  QString message;
};

// For a challenge whose fields are missing, of the wrong type or of another proof format.
const QString kBadChallenge =
    QStringLiteral("기기 인증 요청을 확인하지 못했습니다. 다시 시도해 주세요.");
// For a payload that is text but does not decode to usable bytes.
const QString kBadPayload =
    QStringLiteral("기기 인증 응답을 확인하지 못했습니다. 다시 시도해 주세요.");

// Defects before new tokens exist: refused, and the stored session is left as it was.
class ChallengeTable : public RenewalFixture,
                       public ::testing::WithParamInterface<ChallengeCase> {};

// The challenge is checked in full before the host is asked, so the device key never signs for a
// bad one. No tokens have been issued yet, which is why the session can stay.
TEST_P(ChallengeTable, RefusesChallengeAndKeepsSession) {
  restoreDeviceSession();
  Json reply = challengeReply();
  GetParam().change(reply);
  m_service.script("POST", "/v1/auth/challenge", ScriptedReply::json(200, reply.dump()));
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(e->message(), GetParam().message);
  expectUnchanged();
  EXPECT_TRUE(m_host.callsOf(kScrPairChannel, "signAuthChallenge").empty());
}

// "ab+/" is ordinary Base64 but not the URL-safe alphabet. "abcde" leaves one character after a
// group of four, and its six bits cannot make a byte. The long payload decodes to 65537 bytes, one
// more than 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChallengeTable,
    ::testing::Values(
        ChallengeCase{"WrongProofFormat", [](Json& r) { r["proof_format"] = "DER"; },
                      kBadChallenge},
        ChallengeCase{"NoChallengeId", [](Json& r) { r.erase("challenge_id"); }, kBadChallenge},
        ChallengeCase{"PayloadNotText", [](Json& r) { r["payload_bytes"] = 5; }, kBadChallenge},
        ChallengeCase{"PayloadBadBase64", [](Json& r) { r["payload_bytes"] = "ab$d"; },
                      kBadPayload},
        ChallengeCase{"PayloadStandardAlphabet", [](Json& r) { r["payload_bytes"] = "ab+/"; },
                      kBadPayload},
        ChallengeCase{"PayloadLoneChar", [](Json& r) { r["payload_bytes"] = "abcde"; },
                      kBadPayload},
        ChallengeCase{"PayloadEmpty", [](Json& r) { r["payload_bytes"] = ""; }, kBadPayload},
        ChallengeCase{"PayloadTooLong",
                      [](Json& r) { r["payload_bytes"] = base64Url(std::string(65537, 'x')); },
                      kBadPayload}),
    [](const ::testing::TestParamInfo<ChallengeCase>& p) { return std::string(p.param.name); });

// "ab" encodes to "YWI", so the reply carries "YWI=". Padding is optional on input, and the host
// must get just the two bytes.
TEST_F(RenewalFixture, AcceptsPaddedPayload) {
  restoreDeviceSession();
  Json reply = challengeReply();
  reply["payload_bytes"] = base64Url("ab") + "=";
  m_service.script("POST", "/v1/auth/challenge", ScriptedReply::json(200, reply.dump()));
  run(m_client->renewDeviceSession());
  const auto signs = m_host.callsOf(kScrPairChannel, "signAuthChallenge");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(*signs[0].arguments.find("payloadBytes"), ChannelValue(ChannelBytes{'a', 'b'}));
}

// The method names the one host call whose answer is replaced; the other keeps the good answer
// from the fixture.
struct HostCase {
  const char* name;
  const char* method;
  MethodResult answer;
  QString code;
  QString message;
};

const QString kCheckpoint =
    QStringLiteral("독립 보안 확인으로 이 기기의 연결을 다시 확인해 주세요.");
const QString kBadSignature =
    QStringLiteral("기기 인증 서명을 확인하지 못했습니다. 다시 시도해 주세요.");

// Changes one entry of a good binding, so a row fails for that entry and not for a missing one.
ChannelMap bindingWith(const char* key, ChannelValue value) {
  ChannelMap m = binding();
  m[key] = std::move(value);
  return m;
}

class HostAnswerTable : public RenewalFixture, public ::testing::WithParamInterface<HostCase> {};

// Whichever of the two host calls fails, the refresh request must not go out. The service then
// issues no new tokens, and the stored session remains usable.
TEST_P(HostAnswerTable, RefusesHostAnswerAndKeepsSession) {
  const HostCase& c = GetParam();
  restoreDeviceSession();
  m_host.script(kScrPairChannel, c.method, c.answer);
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), c.code);
  EXPECT_EQ(e->message(), c.message);
  expectUnchanged();
  EXPECT_EQ(m_service.requestCount("/v1/auth/refresh"), 0u);
}

// A binding that can be read but does not fit asks for a new checkpoint: another user or device, a
// reference of the right form but another value, or bound given as the integer 1 and not as a
// boolean. An answer without content is INVALID_RESPONSE, an error is SCR_VERIFICATION_REQUIRED
// and a missing handler is SCR_UNAVAILABLE. ProofPadded has the full 86 characters, 84 plus "==",
// so it is the alphabet that refuses it and not the length.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostAnswerTable,
    ::testing::Values(
        HostCase{"NotBound", "bindingStatus", MethodResult::success(ChannelMap{{"bound", false}}),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"OtherUser", "bindingStatus", MethodResult::success(bindingWith("userId", "u2")),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"AccountRefUpperCase", "bindingStatus",
                 MethodResult::success(bindingWith("accountRef", std::string(64, 'A'))),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"OtherAccountRef", "bindingStatus",
                 MethodResult::success(bindingWith("accountRef", std::string(64, 'b'))),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"OtherDevice", "bindingStatus",
                 MethodResult::success(bindingWith("deviceId", "dev-2")),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"DeviceIdWithSlash", "bindingStatus",
                 MethodResult::success(bindingWith("deviceId", "../x")),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"BoundAsInteger", "bindingStatus",
                 MethodResult::success(bindingWith("bound", ChannelValue::integer(1))),
                 QStringLiteral("SCR_CHECKPOINT_REQUIRED"), kCheckpoint},
        HostCase{"EmptyAnswer", "bindingStatus", MethodResult::success(),
                 QStringLiteral("INVALID_RESPONSE"),
                 QStringLiteral("기기 보안 응답을 확인하지 못했습니다. 다시 시도해 주세요.")},
        HostCase{"HostError", "bindingStatus", MethodResult::error("SCR_STATE", "x"),
                 QStringLiteral("SCR_VERIFICATION_REQUIRED"),
                 QStringLiteral("기기 보안 확인을 완료하지 못했습니다. 연결과 기기 등록 상태를 "
                                "확인해 주세요.")},
        HostCase{"NoHandler", "bindingStatus", MethodResult::notImplemented(),
                 QStringLiteral("SCR_UNAVAILABLE"),
                 QStringLiteral("이 기기에서 강화 보안을 사용할 수 없습니다. Windows PC와 Android "
                                "휴대폰을 사용해 주세요.")},
        HostCase{"OtherChallengeId", "signAuthChallenge",
                 MethodResult::success(ChannelMap{{"challengeId", "ch-2"}, {"proof", kProof}}),
                 QStringLiteral("INVALID_RESPONSE"), kBadSignature},
        HostCase{"ProofShort", "signAuthChallenge",
                 MethodResult::success(ChannelMap{{"challengeId", "ch-1"},
                                                  {"proof", std::string(85, 'p')}}),
                 QStringLiteral("INVALID_RESPONSE"), kBadSignature},
        HostCase{"ProofPadded", "signAuthChallenge",
                 MethodResult::success(ChannelMap{{"challengeId", "ch-1"},
                                                  {"proof", std::string(84, 'p') + "=="}}),
                 QStringLiteral("INVALID_RESPONSE"), kBadSignature},
        HostCase{"SignRefused", "signAuthChallenge", MethodResult::error("SCR_AUTH", "x"),
                 QStringLiteral("SCR_VERIFICATION_REQUIRED"),
                 QStringLiteral("기기 보안 확인을 완료하지 못했습니다. 연결과 기기 등록 상태를 "
                                "확인해 주세요.")}),
    [](const ::testing::TestParamInfo<HostCase>& p) { return std::string(p.param.name); });

// Every value of the host or the service that a renewal hands on, with more than its form:
// refused before any request carries it, and never kept.
TEST_F(RenewalFixture, ValuesWithMoreThanTheirFormAreRefusedBeforeTheyAreSent) {
  // A row gives a valid value, a way to plant a changed form of it in an answer, and the error
  // expected. Bad binding values must stop the renewal before the challenge, a bad proof before
  // the refresh.
  const struct {
    const char* what;
    std::string valid;
    std::function<void(const std::string&)> give;
    const char* code;
    const char* unsent;  // the request that would carry the value
  } kRows[] = {
      {"host account reference", kAccountRef,
       [this](const std::string& v) {
         m_host.script(kScrPairChannel, "bindingStatus",
                         MethodResult::success(bindingWith("accountRef", v)));
       },
       "SCR_CHECKPOINT_REQUIRED", "/v1/auth/challenge"},
      {"host device id", "dev-1",
       [this](const std::string& v) {
         m_host.script(kScrPairChannel, "bindingStatus",
                         MethodResult::success(bindingWith("deviceId", v)));
       },
       "SCR_CHECKPOINT_REQUIRED", "/v1/auth/challenge"},
      {"host proof", kProof,
       [this](const std::string& v) {
         m_host.script(kScrPairChannel, "signAuthChallenge",
                         MethodResult::success(ChannelMap{{"challengeId", "ch-1"}, {"proof", v}}));
       },
       "INVALID_RESPONSE", "/v1/auth/refresh"},
      {"access token", kAccess2,
       [this](const std::string& v) {
         Json reply = renewReply();
         reply["access_token"] = v;
         m_service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, reply.dump()));
       },
       "INVALID_RESPONSE", "/v1/me"},
      {"refresh token", kRefresh2,
       [this](const std::string& v) {
         Json reply = renewReply();
         reply["refresh_token"] = v;
         m_service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, reply.dump()));
       },
       "INVALID_RESPONSE", "/v1/me"},
  };
  for (const auto& row : kRows) {
    for (const SpoiledText& spoiled : spoiledForms(row.valid)) {
      SCOPED_TRACE(std::string(row.what) + ", " + spoiled.how);
      // Run again for each form, because the previous pass replaced one of the good answers and
      // may have ended the session. The signed-out mark has to go as well: with it set, the
      // restore would bring back no credentials and the pass would test nothing.
      SetUp();
      ASSERT_TRUE(m_prefs.remove("signed_out").ok());  // a refused renewal signs out locally
      restoreDeviceSession();
      // Clears what came before, so that the checks below see only the requests of this renewal.
      m_service.clearLog();
      row.give(spoiled.text);
      const auto e = errorOf(m_client->renewDeviceSession());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), QString::fromUtf8(row.code));
      EXPECT_EQ(m_service.requestCount(row.unsent), 0u);
      for (const auto& request : m_service.requests()) {
        EXPECT_EQ(request.body.find(spoiled.text), std::string::npos) << request.path;
      }
      // Kept nowhere, so no later request can carry it either.
      for (const auto& [key, value] : m_store.values()) {
        EXPECT_EQ(value.find(spoiled.text), std::string::npos) << key;
      }
      EXPECT_NE(m_client->accessToken(), spoiled.text);
    }
  }
}

// The profile's account reference and a stored device id, with more than their form.
TEST_F(ApiClientFixture, ProfileAndDeviceValuesWithMoreThanTheirFormAreNeverUsed) {
  restoreLegacy();
  // The same session serves each pass. A refused profile must leave no account reference behind,
  // so one bad form cannot influence the next.
  for (const SpoiledText& spoiled : spoiledForms(std::string(64, 'a'))) {
    SCOPED_TRACE(std::string("account_ref, ") + spoiled.how);
    m_service.script("GET", "/v1/me",
                     ScriptedReply::json(200, Json{{"user_id", "u1"},
                                                   {"email", "kim@example.com"},
                                                   {"email_verified", true},
                                                   {"account_ref", spoiled.text}}
                                                  .dump()));
    const auto e = errorOf(m_client->refreshProfile());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
    EXPECT_FALSE(m_client->currentAccountRef().has_value());
  }
  for (const SpoiledText& spoiled : spoiledForms("dev-1")) {
    SCOPED_TRACE(std::string("device id, ") + spoiled.how);
    m_service.clearLog();
    // Set anew in each pass, because the refusal removes the stored id. The owner is written with
    // it, so that the registration counts as that of the current user and it is the form of the id
    // that gets it rejected.
    ASSERT_TRUE(m_prefs.set("device_id", spoiled.text).ok());
    ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
    EXPECT_EQ(run(m_client->refreshDeviceStatus()), QStringLiteral("REJECTED"));
    EXPECT_TRUE(m_service.requests().empty());
    EXPECT_FALSE(m_prefs.contains("device_id"));
  }
}

TEST_F(RenewalFixture, ExpiredRefreshTokenSignsOutWithoutAskingService) {
  // The refresh token expires exactly at the current time, and that already counts as expired. The
  // restore still accepts such credentials; it is the renewal that checks the time, signs out and
  // sends no request.
  restoreDeviceSession(kNow - 10, kNow);
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("REFRESH_INVALID"));
  EXPECT_EQ(e->message(), QStringLiteral("로그인이 만료되었습니다. 다시 로그인해 주세요."));
  expectSignedOutLocally();
  EXPECT_TRUE(m_service.requests().empty());
}

// The first half has only a legacy session, which has nothing to renew. The second half calls
// again while a renewal is under way: the second call is refused and the first must still succeed.
TEST_F(RenewalFixture, RefusesWithoutDeviceSessionOrWhileRenewing) {
  restoreLegacy();
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_AUTH_REQUIRED"));

  makeClient(config());
  restoreDeviceSession();
  auto first = start(m_client->renewDeviceSession());
  auto second = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code(), QStringLiteral("SCR_AUTH_REQUIRED"));
  ASSERT_TRUE(finish(first));
  EXPECT_FALSE(first->error);
  // The log is not cleared in between, so the single challenge also shows that neither refused
  // call reached the service.
  EXPECT_EQ(m_service.requestCount("/v1/auth/challenge"), 1u);
}

// The new tokens have been issued but cannot be saved. Keeping them in memory only would leave the
// store with the old ones, so the client gives up the session. The store is released before the
// state is checked.
TEST_F(RenewalFixture, StorageFailureAfterNewTokensSignsOutLocally) {
  restoreDeviceSession();
  m_store.failAfter(0);
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("AUTH_STORAGE_ERROR"));
  EXPECT_EQ(e->message(),
            QStringLiteral("기기 로그인 정보를 저장하지 못했습니다. 다시 로그인해 주세요."));
  m_store.stopFailing();
  EXPECT_EQ(m_client->accessToken(), std::nullopt);
  EXPECT_EQ(m_prefs.getBool("signed_out"), true);
  EXPECT_FALSE(m_client->isRenewing());
}

TEST_F(RenewalFixture, SignOutDuringRenewalStoresNothing) {
  restoreDeviceSession();
  std::shared_ptr<Pending<void>> signOut;
  // Signs out at the moment the host is asked for the signature. The proof still comes back, but
  // the renewal must notice the changed session and not send the refresh.
  m_host.onCall([&](const qela::testing::HostCall& call) {
    if (call.method == "signAuthChallenge") signOut = start(m_client->clearLocalSession());
  });
  auto e = errorOf(m_client->renewDeviceSession());
  ASSERT_TRUE(signOut);
  ASSERT_TRUE(finish(signOut));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
  EXPECT_EQ(m_service.requestCount("/v1/auth/refresh"), 0u);
  expectSignedOutLocally();
}

TEST_F(RenewalFixture, ConfirmedAccessExpiresOnceAndKeepsTokens) {
  restoreDeviceSession();
  run(m_client->renewDeviceSession());
  ASSERT_TRUE(m_client->isAccessValid());
  m_service.script("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  m_service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  m_service.clearLog();
  // This equals the access expiry of the renewal above, 900 seconds after kNow, so the token
  // counts as expired at the very millisecond it ends.
  m_clock.now = kNow + 900'000;
  const int tick = m_client->sessionTick();

  // Both requests are refused before they are sent, but only the first changes the state. The
  // tokens stay, because the refresh token is still good for a renewal.
  for (int i = 0; i < 2; ++i) {
    auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("ACCESS_RENEWAL_REQUIRED"));
    EXPECT_EQ(e->message(), QStringLiteral("기기 키로 로그인을 갱신해 주세요."));
  }
  EXPECT_EQ(m_client->sessionTick(), tick + 1) << "an expiry must be reported once";
  EXPECT_FALSE(m_client->accessConfirmed());
  EXPECT_EQ(m_client->accessToken(), kAccess2);
  EXPECT_TRUE(m_client->credentials().has_value());
  EXPECT_EQ(m_service.requestCount("/v1/me"), 0u);
  // Sign-out still reaches the service with the expired access token.
  run(m_client->request(QStringLiteral("POST"), QStringLiteral("/v1/auth/logout")));
  EXPECT_EQ(m_service.requestCount("/v1/auth/logout"), 1u);
  // And a renewal with the refresh token can follow.
  run(m_client->renewDeviceSession());
  // The clock stands at kNow + 900'000, so the new access token runs until kNow + 1'800'000.
  EXPECT_TRUE(m_client->isAccessValid());
}

// The profile overwrites what was stored at sign-in. An email that is no longer verified also
// costs the device its registration, as it does in a restore, and device_recovery "ADMIN" is kept
// as the boolean admin_recovery.
TEST_F(ApiClientFixture, ProfileRefreshStoresAccountAndDropsRegistrationWhenUnverified) {
  restoreLegacy();
  ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-1")).ok());
  ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("org_name", std::string("old org")).ok());
  m_service.script(
      "GET", "/v1/me",
      ScriptedReply::json(
          200,
          R"({"user_id":"u1","email":"n@e.w","email_verified":false,"device_recovery":"ADMIN","org_name":""})"));
  run(m_client->refreshProfile());
  EXPECT_EQ(text("email"), "n@e.w");
  EXPECT_EQ(m_prefs.getBool("email_verified"), false);
  EXPECT_EQ(m_prefs.getBool("admin_recovery"), true);
  EXPECT_FALSE(m_prefs.contains("org_name"));
  EXPECT_FALSE(m_prefs.contains("device_id"));
  EXPECT_EQ(text("auth_mode"), "legacy");
}

// The reply names another user than the restored one, so data bound to the old account has to go,
// and the reset callback and the host are each told once.
TEST_F(ApiClientFixture, ProfileOfAnotherUserResetsAccountState) {
  restoreLegacy();
  for (const char* k : {"paths", "vault_salt", "vault_check"}) {
    ASSERT_TRUE(m_prefs.set(k, std::string("x")).ok());
  }
  int resets = 0;
  m_client->setOnSessionReset([&] { ++resets; });
  m_service.script(
      "GET", "/v1/me",
      ScriptedReply::json(200, R"({"user_id":"u9","email":"o@t.h","email_verified":true})"));
  // The restore has already sent a logout to the host; without this, the count below would include
  // it.
  m_host.clearCalls();
  run(m_client->refreshProfile());
  EXPECT_EQ(text("user_id"), "u9");
  for (const char* k : {"paths", "vault_salt", "vault_check"}) EXPECT_FALSE(m_prefs.contains(k));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(m_host.callsOf(kScrLifecycleChannel, "logout").size(), 1u);
}

TEST_F(ApiClientFixture, DeviceStatusRevokedAndNotFoundClearRegistration) {
  restoreLegacy();
  // Used twice, because the REVOKED answer clears the registration and the next case needs one
  // again. It starts as PENDING, so the stored ACTIVE can only come from the reply.
  auto registerDevice = [&] {
    ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-1")).ok());
    ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
    ASSERT_TRUE(m_prefs.set("device_status", std::string("PENDING")).ok());
  };
  registerDevice();
  m_service.script("GET", "/v1/devices/dev-1", ScriptedReply::json(200, R"({"status":"ACTIVE"})"));
  EXPECT_EQ(run(m_client->refreshDeviceStatus()), QStringLiteral("ACTIVE"));
  EXPECT_EQ(text("device_status"), "ACTIVE");

  m_service.script("GET", "/v1/devices/dev-1", ScriptedReply::json(200, R"({"status":"REVOKED"})"));
  EXPECT_EQ(run(m_client->refreshDeviceStatus()), QStringLiteral("REVOKED"));
  EXPECT_FALSE(m_prefs.contains("device_id"));

  registerDevice();
  // A 404 with this code is a result and not an error: the call returns REJECTED and removes the
  // registration.
  m_service.script("GET", "/v1/devices/dev-1",
                   ScriptedReply::json(404, R"({"code":"DEVICE_NOT_FOUND"})"));
  EXPECT_EQ(run(m_client->refreshDeviceStatus()), QStringLiteral("REJECTED"));
  EXPECT_FALSE(m_prefs.contains("device_id"));
  EXPECT_FALSE(m_prefs.contains("device_status"));
}

// The id becomes part of the path, so "../admin" would point outside /v1/devices/. It has to be
// refused before the request is built, and is then removed so that it is not tried again.
TEST_F(ApiClientFixture, StoredDeviceIdOfForeignFormNeverReachesUrl) {
  restoreLegacy();
  ASSERT_TRUE(m_prefs.set("device_id", std::string("../admin")).ok());
  ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
  EXPECT_EQ(run(m_client->refreshDeviceStatus()), QStringLiteral("REJECTED"));
  EXPECT_TRUE(m_service.requests().empty());
  EXPECT_FALSE(m_prefs.contains("device_id"));
}

// The three replies are served in turn: both devices, the same two in reverse order, then d2
// alone. Lists are compared by content and not by position, so only the loss of d1 counts as a
// change, with one tick and one signal.
TEST_F(ApiClientFixture, DeviceListTicksOnlyOnRealChange) {
  restoreLegacy();
  const std::string a = R"({"device_id":"d1","name":"PC","status":"ACTIVE","seen":1})";
  const std::string b = R"({"device_id":"d2","name":"폰","status":"PENDING"})";
  m_service.script("GET", "/v1/devices",
                   std::vector<ScriptedReply>{
                       ScriptedReply::json(200, "[" + a + "," + b + "]"),
                       ScriptedReply::json(200, "[" + b + "," + a + "]"),
                       ScriptedReply::json(200, "[" + b + "]"),
                   });
  QSignalSpy spy(m_client.get(), &ApiClient::devicesTickChanged);
  EXPECT_EQ(run(m_client->fetchDevices()).size(), 2u);
  EXPECT_EQ(m_client->devicesTick(), 0) << "the first fetch has nothing to compare with";
  run(m_client->fetchDevices());
  EXPECT_EQ(m_client->devicesTick(), 0) << "a new order is no change";
  run(m_client->fetchDevices());
  EXPECT_EQ(m_client->devicesTick(), 1);
  EXPECT_EQ(spy.count(), 1);
}

}  // namespace
}  // namespace qela::app
