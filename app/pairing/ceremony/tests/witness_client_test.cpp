/*
 * Runs the witness client against a scripted HTTPS service and checks both what goes out and which
 * error code comes back. A test scripts a reply for a method and path, drives the request task to
 * its result or its error, then reads the service's request log. An empty log is the proof that
 * bad settings or a bad nonce were refused before sending. The service, the API client and the
 * default witness client come from the shared fixture, and tests that need other settings build
 * their own client on the same API client.
 */
#include "ceremony_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// The accepted length is 43 characters; tests below see 42 and 44 refused.
const std::string kWitnessNonce(43, 'n');

class WitnessClientTest : public CeremonyFixture {};

TEST_F(WitnessClientTest, SendsTheCheckpointInItsMemberOrderWithoutTheBearerToken) {
  // The body is deliberately not JSON, so the equality below shows that the receipt comes back as
  // raw bytes, not parsed.
  m_service.script("POST", "/witness/v1/checkpoints", ScriptedReply::json(200, "receipt bytes"));
  const QByteArray receipt =
      run(m_witness->requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
  EXPECT_EQ(receipt, QByteArray("receipt bytes"));
  const auto log = m_service.requests();
  // ASSERT, not EXPECT, because log[0] below must not be read from an empty log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/witness/v1/checkpoints");
  // Comparing the whole body as text fixes the member order (version, account_ref, nonce) and the
  // absence of whitespace, which a comparison of parsed JSON would let through.
  EXPECT_EQ(log[0].body, R"({"version":1,"account_ref":")" + kAccountRef + R"(","nonce":")" +
                             kWitnessNonce + R"("})");
  EXPECT_EQ(log[0].header("authorization"), "");
  EXPECT_EQ(log[0].header("cookie"), "");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
}

TEST_F(WitnessClientTest, KeepsTheBasePathLessItsTrailingSlashes) {
  // Replaces the fixture's client. With the base path "/w/prefix//" the request must reach
  // "/w/prefix/v1/checkpoints": both end slashes go, the inner one stays.
  m_witness = std::make_unique<WitnessClient>(*m_client,
                                              witnessSettings(m_service.baseUrl() + "/w/prefix//"));
  m_service.script("POST", "/w/prefix/v1/checkpoints", ScriptedReply::json(200, "r"));
  EXPECT_EQ(run(m_witness->requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce))),
            QByteArray("r"));
}

TEST_F(WitnessClientTest, RefusesABaseUrlThatIsNotAPlainHttpsAddressBeforeSending) {
  const std::string host = m_service.baseUrl().substr(std::string("https://").size());
  // In order: empty, plain http, a query, a fragment, a user name, no host, and text that is no
  // URL.
  const std::string kBad[] = {"",
                              "http://" + host,
                              m_service.baseUrl() + "/witness?x=1",
                              m_service.baseUrl() + "/witness#f",
                              "https://user@" + host,
                              "https:///path",
                              "not a url"};
  for (const std::string& base : kBad) {
    WitnessClient client(*m_client, witnessSettings(base));
    const auto e = errorOf(client.requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
    ASSERT_TRUE(e) << base;
    EXPECT_EQ(e->code(), QStringLiteral("SCR_WITNESS_NOT_CONFIGURED")) << base;
    EXPECT_EQ(e->message(), QStringLiteral("독립 보안 검증자 연결 설정이 필요합니다."));
  }
  // The log is not cleared inside the loop, so this one check covers all seven addresses.
  EXPECT_TRUE(m_service.requests().empty());
}

// The default settings carry an empty base URL, so they end in the same refusal as the empty entry
// of the test above.
TEST_F(WitnessClientTest, TheBuildsDefaultNamesNoWitness) {
  EXPECT_TRUE(defaultWitnessSettings().baseUrl.isEmpty());
  WitnessClient client(*m_client, defaultWitnessSettings());
  const auto e = errorOf(client.requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_WITNESS_NOT_CONFIGURED"));
}

TEST_F(WitnessClientTest, RepliesOtherThanANonEmpty200AreRefused) {
  ScriptedReply noContent = ScriptedReply::json(204, "");
  ScriptedReply redirect = ScriptedReply::json(302, "moved");
  // The target is on the same scripted service, so a followed redirect would be logged as a second
  // request and break the count of 1 below.
  redirect.headers.emplace_back("Location", m_service.baseUrl() + "/witness/elsewhere");
  const struct {
    const char* what;
    ScriptedReply reply;
    const char* code;
  } kCases[] = {
      {"204", noContent, "SCR_WITNESS_UNAVAILABLE"},
      {"200 empty", ScriptedReply::json(200, ""), "SCR_WITNESS_UNAVAILABLE"},
      {"500", ScriptedReply::json(500, R"({"code":"X"})"), "SCR_WITNESS_UNAVAILABLE"},
      {"redirect", redirect, "SCR_WITNESS_UNAVAILABLE"},
      {"65537 bytes", ScriptedReply::json(200, std::string(65537, 'x')), "INVALID_RESPONSE"},
  };
  for (const auto& c : kCases) {
    // Clearing per case makes the count below that case's own; exactly one request also means that
    // a failed reply is not retried.
    m_service.clearLog();
    m_service.script("POST", "/witness/v1/checkpoints", c.reply);
    const auto e =
        errorOf(m_witness->requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->code(), QString::fromLatin1(c.code)) << c.what;
    EXPECT_EQ(m_service.requests().size(), 1u) << c.what;
  }
  // The size limit is inclusive: 65536 bytes are accepted here, while 65537 above gave
  // INVALID_RESPONSE.
  m_service.script("POST", "/witness/v1/checkpoints",
                   ScriptedReply::json(200, std::string(65536, 'x')));
  EXPECT_EQ(run(m_witness->requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce))).size(),
            65536);
}

TEST_F(WitnessClientTest, ALateResponseTimesOut) {
  WitnessSettings s = witnessSettings(witnessBase());
  // The reply's headers come after 1500 ms against a limit of 200 ms, a gap wide enough that a
  // slow test machine does not change the outcome.
  s.responseTimeout = std::chrono::milliseconds(200);
  WitnessClient client(*m_client, s);
  ScriptedReply late = ScriptedReply::json(200, "r");
  late.headerDelay = std::chrono::milliseconds(1500);
  m_service.script("POST", "/witness/v1/checkpoints", late);
  const auto e = errorOf(client.requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("TIMEOUT"));
  EXPECT_EQ(e->message(), QStringLiteral("보안 확인 시간이 지났습니다. 다시 시도해 주세요."));
}

TEST_F(WitnessClientTest, ANonceOrAccountOutOfFormIsRefusedBeforeSending) {
  // The first two are one character short and one over. The last two have the right 43 characters,
  // so only the final "=" or "." can be the reason for refusal.
  for (const std::string& nonce : {std::string(42, 'n'), std::string(44, 'n'),
                                   std::string(42, 'n') + "=", std::string(42, 'n') + "."}) {
    const auto e = errorOf(m_witness->requestSecurityCheckpoint(QString::fromStdString(nonce)));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("SCR_PAIR_REQUIRED")) << nonce;
  }
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(WitnessClientTest, ANonceWithMoreThanItsFormIsRefusedBeforeSending) {
  for (const SpoiledText& spoiled : spoiledForms(std::string(43, 'n'))) {
    // Names the spoiled variant in a failure message, since the text itself may not print
    // readably.
    SCOPED_TRACE(spoiled.how);
    const auto e =
        errorOf(m_witness->requestSecurityCheckpoint(QString::fromStdString(spoiled.text)));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("SCR_PAIR_REQUIRED"));
  }
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(WitnessClientTest, ASessionChangeDuringTheCallIsReported) {
  ScriptedReply slow = ScriptedReply::json(200, "r");
  // Keeps the reply outstanding for 300 ms, so that the session restore started below falls within
  // the call.
  slow.headerDelay = std::chrono::milliseconds(300);
  m_service.script("POST", "/witness/v1/checkpoints", slow);
  // The request has to start before the restore; the other way round it would begin under the new
  // session and see no change.
  auto p = start(m_witness->requestSecurityCheckpoint(QString::fromStdString(kWitnessNonce)));
  auto restored = start(m_client->restoreSession());
  ASSERT_TRUE(finish(restored));
  // The scripted reply is a valid 200 with a body, so the error can come only from the session
  // change, which outranks a good receipt.
  const auto e = errorOf(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
}

}  // namespace
}  // namespace qela::app
