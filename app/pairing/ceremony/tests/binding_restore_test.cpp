/*
 * Runs restoreDeviceBinding against a scripted host and a fake service. In a good run the host
 * begins and supplies a nonce, the witness answers it with a receipt, and the host finishes with
 * that receipt. The tests read the host's call list and the service's request log to show how far
 * a restore got before it stopped. The fixture scripts a good run first, and each test then
 * replaces just the answers it is about.
 */
#include "qela/app/ceremony/binding_restore.h"

#include <functional>

#include "ceremony_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::ScriptedReply;

// 42 letters and one underscore make 43 characters, the exact length the witness client accepts.
// The underscore belongs to the URL form of base64 and not to the ordinary one.
const std::string kRestoreNonce = std::string(42, 'N') + "_";
// The witness's receipt is carried, never read: bytes that are not even JSON go through as sent.
const std::string kReceipt = "receipt \x01\xff bytes";

// The account can be replaced to play a host that began the restore for someone else.
MethodResult begun(const std::string& nonce, const std::string& accountRef = kAccountRef) {
  return MethodResult::success(ChannelMap{{"accountRef", accountRef},
                                          {"checkpointNonce", nonce},
                                          {"expiresMs", ChannelValue::integer(kNow + 30'000)}});
}

// The account and device stay right whatever is passed, so a refusal can come only from the bound
// flag or the user.
MethodResult finished(bool bound, const std::string& user = "u1") {
  return MethodResult::success(ChannelMap{
      {"bound", bound}, {"accountRef", kAccountRef}, {"userId", user}, {"deviceId", "dev-1"}});
}

class BindingRestoreTest : public CeremonyFixture {
 protected:
  void SetUp() override {
    CeremonyFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the fixture's members are used.
    if (HasFatalFailure()) return;
    scriptDefaults();
  }

  // Also called between the rows of the refusal table, to undo what the previous row scripted.
  void scriptDefaults() {
    m_host.script(kScrPairChannel, "cancel", MethodResult::success());
    m_host.script(kScrPairChannel, "beginRestore", begun(kRestoreNonce));
    m_host.script(kScrPairChannel, "finishRestore", finished(true));
    m_service.script("POST", "/witness/v1/checkpoints", ScriptedReply::json(200, kReceipt));
  }

  // Reads m_witness at the time of the call, so a test may swap in another client first.
  QCoro::Task<> restore() { return restoreDeviceBinding(*m_client, *m_channel, *m_witness); }

  // Keeps the order of the calls and leaves out other channels, so one comparison covers both
  // which methods ran and when.
  std::vector<std::string> pairMethods() const {
    std::vector<std::string> out;
    for (const auto& c : m_host.calls()) {
      if (c.channel == kScrPairChannel) out.push_back(c.method);
    }
    return out;
  }
  std::size_t witnessCalls() const { return m_service.requestCount("/witness/v1/checkpoints"); }
};

TEST_F(BindingRestoreTest, TheWitnessReceiptForTheHostsNonceReachesTheHostUnchanged) {
  run(restore());
  const auto begin = m_host.callsOf(kScrPairChannel, "beginRestore");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].arguments, ChannelValue(ChannelMap{{"accountRef", kAccountRef}}));
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  // Compared as exact text, which fixes the key order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(log[0].body, R"({"version":1,"account_ref":")" + kAccountRef + R"(","nonce":")" +
                             kRestoreNonce + R"("})");
  const auto finish = m_host.callsOf(kScrPairChannel, "finishRestore");
  ASSERT_EQ(finish.size(), 1u);
  // The receipt holds the bytes 0x01 and 0xff, so a detour through JSON or UTF-8 text would show
  // up as a difference here.
  EXPECT_EQ(finish[0].arguments,
            ChannelValue(
                ChannelMap{{"checkpointReceipt", ChannelBytes(kReceipt.begin(), kReceipt.end())}}));
  // Cancel is the clean-up for a restore that failed; after a finished one it must not be sent.
  EXPECT_EQ(cancels(), 0u);
  EXPECT_TRUE(m_client->accessConfirmed());
}

// Each refusal names its code and its text; whether the witness was asked; and that the host got
// its clean-up.
TEST_F(BindingRestoreTest, EveryRefusalIsReportedAndTheHalfDoneRestoreIsCleared) {
  const QString kSessionChanged =
      QStringLiteral("로그인 상태가 변경되었습니다. 다시 시도해 주세요.");
  // The witness count separates refusals made before the receipt was asked for (0) from later ones
  // (1). The host list is the full expected order of pairing calls, and it ends in cancel in every
  // row.
  const struct Case {
    const char* name;
    std::function<void(qela::testing::FakeHost&, qela::testing::FakeService&)> arrange;
    const char* code;
    QString message;
    std::size_t witness;
    std::vector<std::string> host;
  } kCases[] = {
      {"nonce of 42 characters",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // One character short of 43, with each character allowed, so only the length can be the
         // reason.
         host.script(kScrPairChannel, "beginRestore", begun(std::string(42, 'N')));
       },
       "SESSION_CHANGED",
       kSessionChanged,
       0,
       {"beginRestore", "cancel"}},
      {"nonce of 44 characters",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         host.script(kScrPairChannel, "beginRestore", begun(std::string(44, 'N')));
       },
       "SESSION_CHANGED",
       kSessionChanged,
       0,
       {"beginRestore", "cancel"}},
      {"nonce with a plus sign",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // The length is right at 43, but plus and slash belong to ordinary base64 and not to its
         // URL form.
         host.script(kScrPairChannel, "beginRestore", begun(std::string(42, 'N') + "+"));
       },
       "SESSION_CHANGED",
       kSessionChanged,
       0,
       {"beginRestore", "cancel"}},
      {"nonce with a slash",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         host.script(kScrPairChannel, "beginRestore", begun(std::string(42, 'N') + "/"));
       },
       "SESSION_CHANGED",
       kSessionChanged,
       0,
       {"beginRestore", "cancel"}},
      {"restore begun for another account",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // The nonce is good here, so the refusal has to come from comparing the account the host
         // names with the signed-in one.
         host.script(kScrPairChannel, "beginRestore", begun(kRestoreNonce, std::string(64, 'b')));
       },
       "SESSION_CHANGED",
       kSessionChanged,
       0,
       {"beginRestore", "cancel"}},
      {"host answers bound false",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // The witness has already answered at this point, so its count is 1 and finishRestore
         // appears before cancel.
         host.script(kScrPairChannel, "finishRestore", finished(false));
       },
       "SESSION_CHANGED",
       QStringLiteral("기기 연결이 현재 로그인 계정과 다릅니다. 다시 확인해 주세요."),
       1,
       {"beginRestore", "finishRestore", "cancel"}},
      {"host binds another user",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // The bound flag is true, which shows that the flag alone is not enough: the user must
         // match too.
         host.script(kScrPairChannel, "finishRestore", finished(true, "u2"));
       },
       "SESSION_CHANGED",
       QStringLiteral("기기 연결이 현재 로그인 계정과 다릅니다. 다시 확인해 주세요."),
       1,
       {"beginRestore", "finishRestore", "cancel"}},
      {"host refuses the restore",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // The host's own code and text do not reach the user; the expected error carries the
         // app's. Cancel is sent even though begin itself failed.
         host.script(kScrPairChannel, "beginRestore",
                     MethodResult::error("SCR_RESTORE", "기기 연결을 확인하지 못했어요."));
       },
       "SCR_VERIFICATION_REQUIRED",
       QStringLiteral(
           "기기 보안 확인을 완료하지 못했습니다. 연결과 기기 등록 상태를 확인해 주세요."),
       0,
       {"beginRestore", "cancel"}},
      {"no pairing channel",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         // Both methods lose their answers. Cancel fails here as well, yet the expected code stays
         // SCR_UNAVAILABLE and does not turn into the clean-up error of the last row.
         for (const char* method : {"beginRestore", "cancel"}) {
           host.script(kScrPairChannel, method, std::vector<MethodResult>{});
         }
       },
       "SCR_UNAVAILABLE",
       QStringLiteral(
           "이 기기에서 강화 보안을 사용할 수 없습니다. Windows PC와 Android 휴대폰을 사용해 "
           "주세요."),
       0,
       {"beginRestore", "cancel"}},
      {"witness unavailable",
       []([[maybe_unused]] qela::testing::FakeHost& host, qela::testing::FakeService& service) {
         service.script("POST", "/witness/v1/checkpoints", ScriptedReply::json(503, "{}"));
       },
       "SCR_WITNESS_UNAVAILABLE",
       QStringLiteral("독립 보안 확인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."),
       1,
       {"beginRestore", "cancel"}},
      {"host cannot clear the restore",
       [](qela::testing::FakeHost& host, [[maybe_unused]] qela::testing::FakeService& service) {
         host.script(kScrPairChannel, "finishRestore", finished(false));
         // Two failures at once: bound false alone would give SESSION_CHANGED, but a clean-up that
         // fails takes precedence and is what gets reported.
         host.script(kScrPairChannel, "cancel", MethodResult::error("SCR_CANCEL", "x"));
       },
       "SECURITY_CLEAR_FAILED",
       QStringLiteral("보안 요청을 정리하지 못했습니다. 앱을 다시 시작해 주세요."),
       1,
       {"beginRestore", "finishRestore", "cancel"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    scriptDefaults();
    restoreDeviceSession();
    ASSERT_FALSE(HasFatalFailure());
    // Runs after the defaults so that it overrides them. The logs are cleared after it, so calls
    // made while the session was being restored are not counted.
    c.arrange(m_host, m_service);
    m_host.clearCalls();
    m_service.clearLog();
    const auto e = errorOf(restore());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QString::fromLatin1(c.code));
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(witnessCalls(), c.witness);
    EXPECT_EQ(pairMethods(), c.host);
    EXPECT_FALSE(m_client->accessConfirmed());
  }
}

// The host's nonce with more than its form is never sent to the witness; the restore is cleared.
TEST_F(BindingRestoreTest, ANonceWithMoreThanItsFormNeverReachesTheWitness) {
  for (const SpoiledText& spoiled : spoiledForms(kRestoreNonce)) {
    SCOPED_TRACE(spoiled.how);
    m_host.clearCalls();
    m_service.clearLog();
    m_host.script(kScrPairChannel, "beginRestore", begun(spoiled.text));
    const auto e = errorOf(restore());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
    // Checks the whole request log and not just the checkpoint path, so a request to any other
    // address would fail the test too.
    EXPECT_TRUE(m_service.requests().empty());
    EXPECT_EQ(pairMethods(), (std::vector<std::string>{"beginRestore", "cancel"}));
  }
}

TEST_F(BindingRestoreTest, WithoutAWitnessNothingIsSentAnywhere) {
  // An empty base address makes witnessBaseUrl throw.
  m_witness = std::make_unique<WitnessClient>(*m_client, witnessSettings(""));
  m_host.clearCalls();
  const auto e = errorOf(restore());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_WITNESS_NOT_CONFIGURED"));
  EXPECT_EQ(e->message(), QStringLiteral("독립 보안 검증자 연결 설정이 필요합니다."));
  // Not even cancel is expected: the missing setting has to be noticed before the host is asked
  // for anything, so there is nothing to clear.
  EXPECT_TRUE(m_host.calls().empty());
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(BindingRestoreTest, WithoutAKnownAccountTheHostGetsOnlyTheCleanUp) {
  // Signed in with a bootstrap token whose account the service has not named yet.
  ASSERT_TRUE(m_store.remove("scr_credentials").ok());
  ASSERT_TRUE(m_store.write("token", "bootstrap-token").ok());
  ASSERT_TRUE(m_prefs.set("token_kind", std::string("bootstrap")).ok());
  ASSERT_TRUE(m_prefs.remove("auth_mode").ok());
  // The session is read again from the edited store. The two checks after it confirm the odd state
  // the test needs: signed in by device, but with no account reference.
  run(m_client->restoreSession());
  ASSERT_TRUE(m_client->isDeviceAuthSession());
  ASSERT_EQ(m_client->currentAccountRef(), std::nullopt);
  m_host.clearCalls();
  const auto e = errorOf(restore());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_PAIR_REQUIRED"));
  // WitnessClient uses the same code with a different text, so this text shows that the restore
  // stopped before reaching it.
  EXPECT_EQ(e->message(), QStringLiteral("Windows PC와 Android 휴대폰을 먼저 연결해 주세요."));
  EXPECT_EQ(pairMethods(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(BindingRestoreTest, ASessionThatChangesDuringTheWitnessCallStopsTheRestore) {
  ScriptedReply slow = ScriptedReply::json(200, kReceipt);
  // The delay holds the reply back for 800 ms, which leaves time to change the session while the
  // request is still open.
  slow.headerDelay = std::chrono::milliseconds(800);
  m_service.script("POST", "/witness/v1/checkpoints", slow);
  // A sign-in elsewhere while the witness answers: the receipt is not handed to the host.
  auto p = start(restore());
  // Waits until the service has logged the request. Changing the session earlier would test a
  // refusal before the witness call instead of during it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return witnessCalls() == 1u; }, 5000));
  run(m_client->restoreSession());
  const auto e = errorOf(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
  // The receipt did arrive with status 200, but it belongs to the earlier session, so the host
  // must not see it.
  EXPECT_TRUE(m_host.callsOf(kScrPairChannel, "finishRestore").empty());
  EXPECT_EQ(cancels(), 1u);
}

}  // namespace
}  // namespace qela::app
