/*
 * Drives resumeFrozenCeremony against a scripted host and a loopback service, and checks the whole
 * exchange along with each place where it can stop. The host reports the frozen ceremony, the
 * service returns the prepared operation, the host freezes the audit and issues a nonce, the
 * service and then the witness receive that nonce, and the merged evidence is submitted before the
 * host completes. SetUp scripts a run that succeeds, and a test then overrides the one reply it is
 * about. The number of logged requests and of "cancel" calls shows how far a failed run got and
 * whether the host was cleared.
 */
#include "qela/app/ceremony/ceremony_resumption.h"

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

const std::string kOperation = "op-1";
// The nonce and the two hashes use different filler letters, so a value put in the wrong member
// shows up in the comparisons below.
const std::string kConfirmNonce(43, 'c');
const std::string kEvidenceHash(64, 'e');
const std::string kAuditHash(64, 'd');
// The phone's frozen evidence, with members out of alphabetical order and one the submission
// replaces.
const std::string kEvidence = R"({"zeta":1,"alpha":{"b":2,"a":1},"confirmation":"old"})";
// The resumption splits this reply: "witness" is submitted as "witness_receipt", "confirmation"
// keeps its name, and the host receives the two as separate arguments.
const std::string kWitnessReply =
    R"({"witness":{"sig":"w","kid":"w1"},"confirmation":{"nonce":"c","at":5}})";

// Joins the text by hand, so the arguments must need no JSON escaping; frozenWith builds its
// ceremony through Json instead.
std::string ceremonyText(const std::string& purpose, const std::string& accountRef = kAccountRef,
                         const std::string& user = "u1") {
  return R"({"user_id":")" + user + R"(","account_ref":")" + accountRef + R"(","operation_id":")" +
         kOperation + R"(","purpose":")" + purpose + R"("})";
}

// Returns a marker for a value that is not bytes, so a wrong argument type fails the comparison
// with readable text and no null pointer is followed.
std::string argText(const ChannelValue& v) {
  const ChannelBytes* b = v.asBytes();
  return b ? std::string(b->begin(), b->end()) : std::string("<not bytes>");
}

class CeremonyResumptionTest : public CeremonyFixture {
 protected:
  // The table tests call this again for every row, so whatever a row overrides has to be scripted
  // again here. completeLockCeremony is left out on purpose: the lock tests script it themselves,
  // and one test depends on its absence.
  void SetUp() override {
    CeremonyFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from the function it stands in, so the
    // failure has to be checked before going on.
    if (HasFatalFailure()) return;
    frozenAs("ENROLL");
    m_host.script(kScrPairChannel, "freezePreparedAudit",
                  MethodResult::success(ChannelMap{{"operationId", kOperation},
                                                   {"evidenceHash", kEvidenceHash},
                                                   {"auditSeq", 4},
                                                   {"auditHash", kAuditHash}}));
    m_host.script(
        kScrPairChannel, "beginConfirmation",
        MethodResult::success(ChannelMap{{"operationId", kOperation},
                                         {"nonce", kConfirmNonce},
                                         {"evidenceHash", kEvidenceHash},
                                         {"auditSeq", 4},
                                         {"auditHash", kAuditHash},
                                         {"expiresMs", ChannelValue::integer(kNow + 60'000)}}));
    m_host.script(kScrPairChannel, "completeInitialCeremony",
                  MethodResult::success(ChannelMap{{"bound", true},
                                                   {"accountRef", kAccountRef},
                                                   {"userId", "u1"},
                                                   {"deviceId", "dev-1"},
                                                   {"certHash", std::string(64, 'f')}}));
    // Has to come after frozenAs, because the reply embeds m_original as payload_bytes.
    operationReply(true);
    m_service.script("POST", operationPath() + "/confirmation-challenge",
                     ScriptedReply::json(200, R"({"nonce":")" + kConfirmNonce +
                                                  R"(","operation_id":")" + kOperation + R"("})"));
    m_service.script("POST", "/witness/v1/operations/confirm",
                     ScriptedReply::json(200, kWitnessReply));
    for (const char* path : {"/v1/security/enroll", "/v1/security/transition",
                             "/v1/security/lockdown", "/v1/security/lockdown/clear"}) {
      // The body is not JSON, so a resumption that tried to parse the reply to its submission
      // would fail here; the successful runs show that it does not.
      m_service.script("POST", path, ScriptedReply::json(200, "not read"));
    }
  }

  // Changes the host's side only. Call operationReply afterwards, or the service goes on returning
  // the previous ceremony as payload_bytes and the two sides disagree.
  void frozenAs(const std::string& purpose, const std::string& accountRef = kAccountRef,
                bool frozen = true) {
    m_original = base64Url(ceremonyText(purpose, accountRef));
    m_host.script(kScrPairChannel, "frozenCeremonyStatus",
                  MethodResult::success(ChannelMap{{"frozen", frozen},
                                                   {"accountRef", accountRef},
                                                   {"operationId", kOperation},
                                                   {"originalCeremony", m_original},
                                                   {"auditPrepared", false}}));
  }
  static std::string operationPath() { return "/v1/security/operations/" + kOperation; }
  // Only the "prepared" flag varies. With false the reply still carries evidence and hashes, so a
  // refusal can come from nothing but the flag.
  void operationReply(bool prepared) {
    m_service.script(
        "GET", operationPath(),
        ScriptedReply::json(
            200, R"({"operation_id":")" + kOperation + R"(","payload_bytes":")" + m_original +
                     R"(","prepared":)" + (prepared ? "true" : "false") +
                     R"(,"frozen_evidence":")" + base64Url(kEvidence) + R"(","evidence_hash":")" +
                     kEvidenceHash + R"(","audit_proposal":{"seq":4,"kind":"x"},"audit_hash":")" +
                     kAuditHash + R"("})"));
  }

  QCoro::Task<ChannelMap> resume() {
    return resumeFrozenCeremony(*m_client, *m_channel, *m_witness);
  }

  // The frozen ceremony in base64url. The host's status, the service's payload_bytes and the
  // witness's original_payload all have to carry this same text.
  std::string m_original;
};

TEST_F(CeremonyResumptionTest, AFrozenEnrolmentIsConfirmedSubmittedAndCompletedInOrder) {
  // Read before the run, since a completed resumption moves the session tick on by exactly one.
  const int tick = m_client->sessionTick();
  const ChannelMap result = run(resume());
  EXPECT_EQ(*result.find("certHash")->second.asString(), std::string(64, 'f'));

  // The host saw the prepared audit in its member order and the evidence as the service froze it.
  const auto freeze = m_host.callsOf(kScrPairChannel, "freezePreparedAudit");
  ASSERT_EQ(freeze.size(), 1u);
  // The host gets a selection of the service's reply in a fixed order: "prepared" moves from
  // second place to the end, and payload_bytes and frozen_evidence are left out. The comparison is
  // on bytes, so a change of member order fails it.
  EXPECT_EQ(argText(*freeze[0].arguments.find("prepared")),
            R"({"operation_id":"op-1","evidence_hash":")" + kEvidenceHash +
                R"(","audit_proposal":{"seq":4,"kind":"x"},"audit_hash":")" + kAuditHash +
                R"(","prepared":true})");
  EXPECT_EQ(argText(*freeze[0].arguments.find("evidence")), kEvidence);

  const auto log = m_service.requests();
  // The four requests are the operation lookup, the confirmation challenge, the witness
  // confirmation and the submission. Asserting the count first keeps the indexing below in range.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  // The nonce comes from the host's beginConfirmation, which therefore has to run before this
  // request.
  EXPECT_EQ(log[1].body, R"({"nonce":")" + kConfirmNonce + R"("})");
  EXPECT_EQ(log[2].path, "/witness/v1/operations/confirm");
  // original_payload is the text of m_original as it was received, and audit_seq is a number, not
  // a string.
  EXPECT_EQ(log[2].body, R"({"version":1,"account_ref":")" + kAccountRef +
                             R"(","operation_id":"op-1","original_payload":")" + m_original +
                             R"(","nonce":")" + kConfirmNonce + R"(","evidence_hash":")" +
                             kEvidenceHash + R"(","audit_seq":4,"audit_hash":")" + kAuditHash +
                             R"("})");
  // The witness must not receive the session's authorization, while the service's own request
  // carries it.
  EXPECT_EQ(log[2].header("authorization"), "");
  EXPECT_NE(log[1].header("authorization"), "");
  EXPECT_EQ(log[3].path, "/v1/security/enroll");
  // The evidence keeps its order, zeta before alpha. Its old "confirmation" is gone, and
  // challenge_id, the receipt and the new confirmation follow at the end.
  EXPECT_EQ(log[3].body,
            R"({"zeta":1,"alpha":{"b":2,"a":1},"challenge_id":"op-1","witness_receipt":)"
            R"({"sig":"w","kid":"w1"},"confirmation":{"nonce":"c","at":5}})");

  const auto complete = m_host.callsOf(kScrPairChannel, "completeInitialCeremony");
  ASSERT_EQ(complete.size(), 1u);
  // The host completes with the evidence as it was frozen, still holding "confirmation":"old", and
  // not with the merged body that went to the service.
  EXPECT_EQ(argText(*complete[0].arguments.find("evidence")), kEvidence);
  EXPECT_EQ(argText(*complete[0].arguments.find("witness")), R"({"sig":"w","kid":"w1"})");
  EXPECT_EQ(argText(*complete[0].arguments.find("confirmation")), R"({"nonce":"c","at":5})");

  // Success stores the account, but access has to be confirmed anew: the flag set by
  // restoreDeviceSession is cleared.
  EXPECT_EQ(m_prefs.getString("account_ref"), kAccountRef);
  EXPECT_FALSE(m_client->accessConfirmed());
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
  EXPECT_EQ(cancels(), 0u);
}

// The status is the same as in frozenAs except for auditPrepared, so the skipped call can only be
// due to that flag. The run still has to finish without an error.
TEST_F(CeremonyResumptionTest, AnAlreadyPreparedAuditIsNotFrozenAgain) {
  m_host.script(kScrPairChannel, "frozenCeremonyStatus",
                MethodResult::success(ChannelMap{{"frozen", true},
                                                 {"accountRef", kAccountRef},
                                                 {"operationId", kOperation},
                                                 {"originalCeremony", m_original},
                                                 {"auditPrepared", true}}));
  run(resume());
  EXPECT_TRUE(m_host.callsOf(kScrPairChannel, "freezePreparedAudit").empty());
}

// The host's "locked" answer has to match the purpose: true for LOCKDOWN and false for
// LOCKDOWN_CLEAR. A LOCKDOWN answered with locked false is refused, and the host is cancelled
// once. That check comes after the submission, so the refused rows also log four requests.
TEST_F(CeremonyResumptionTest, LockCeremoniesCompleteThroughTheLockMethodUnderItsChecks) {
  const struct {
    const char* purpose;
    const char* path;
    bool locked;
    bool accepted;
  } kCases[] = {
      {"LOCKDOWN", "/v1/security/lockdown", true, true},
      {"LOCKDOWN_CLEAR", "/v1/security/lockdown/clear", false, true},
      {"LOCKDOWN", "/v1/security/lockdown", false, false},
      {"LOCKDOWN_CLEAR", "/v1/security/lockdown/clear", true, false},
  };
  for (const auto& c : kCases) {
    m_host.clearCalls();
    m_service.clearLog();
    frozenAs(c.purpose);
    operationReply(true);
    m_host.script(
        kScrPairChannel, "completeLockCeremony",
        MethodResult::success(ChannelMap{{"accountRef", kAccountRef}, {"locked", c.locked}}));
    // Started and finished by hand, because half of the rows end in an error that the test
    // inspects through p->error.
    auto p = start(resume());
    ASSERT_TRUE(finish(p)) << c.purpose;
    EXPECT_EQ(p->error == nullptr, c.accepted) << c.purpose << " locked " << c.locked;
    EXPECT_EQ(m_host.callsOf(kScrPairChannel, "completeLockCeremony").size(), 1u);
    EXPECT_TRUE(m_host.callsOf(kScrPairChannel, "completeInitialCeremony").empty());
    const auto log = m_service.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].path, c.path);
    EXPECT_EQ(cancels(), c.accepted ? 0u : 1u) << c.purpose;
    // A resumption leaves access unconfirmed, so the session is put back for the next row.
    restoreDeviceSession();
  }
}

// No reply is scripted for completeLockCeremony. The gap is noticed only when the method is
// called, after the service has accepted the lockdown, which is why one submission is expected
// along with the failure.
TEST_F(CeremonyResumptionTest, AHostWithoutTheLockMethodEndsUnavailableAfterTheSubmission) {
  frozenAs("LOCKDOWN");
  operationReply(true);
  const auto e = errorOf(resume());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_UNAVAILABLE"));
  EXPECT_EQ(m_service.requestCount("/v1/security/lockdown"), 1u);
  EXPECT_EQ(cancels(), 1u);
}

// The helpers are public because the table rows reach them through a ResumptionRefusalTest
// reference from inside a test body, where protected members of the base would not be accessible.
class ResumptionRefusalTest : public CeremonyResumptionTest {
 public:
  void frozen(const std::string& purpose, const std::string& account = kAccountRef,
              bool isFrozen = true) {
    frozenAs(purpose, account, isFrozen);
    operationReply(true);
  }
  void unprepared() { operationReply(false); }
  // A frozen enrolment whose ceremony and status carry the same account and operation.
  void frozenWith(const std::string& accountRef, const std::string& operationId) {
    // Built with Json so that characters in a spoiled value are escaped and the ceremony remains
    // valid JSON. The refusal is then about the value and not about a parse error.
    const Json ceremony{{"user_id", "u1"},
                        {"account_ref", accountRef},
                        {"operation_id", operationId},
                        {"purpose", "ENROLL"}};
    m_original = base64Url(ceremony.dump());
    m_host.script(kScrPairChannel, "frozenCeremonyStatus",
                  MethodResult::success(ChannelMap{{"frozen", true},
                                                   {"accountRef", accountRef},
                                                   {"operationId", operationId},
                                                   {"originalCeremony", m_original},
                                                   {"auditPrepared", false}}));
    operationReply(true);
  }
  // The operation, hashes and sequence still agree with the prepared audit, leaving the nonce as
  // the value under test.
  void confirmationNonce(const std::string& nonce) {
    m_host.script(kScrPairChannel, "beginConfirmation",
                  MethodResult::success(ChannelMap{{"operationId", kOperation},
                                                   {"nonce", nonce},
                                                   {"evidenceHash", kEvidenceHash},
                                                   {"auditSeq", 4},
                                                   {"auditHash", kAuditHash}}));
  }
  void witness(ScriptedReply r) { m_service.script("POST", "/witness/v1/operations/confirm", r); }
  // Replaces the client that SetUp made; the next SetUp builds a regular one again.
  void witnessAt(const std::string& base) {
    m_witness = std::make_unique<WitnessClient>(*m_client, witnessSettings(base));
  }
  void hostRefuses(const char* method) {
    m_host.script(kScrPairChannel, method, MethodResult::error("SCR_CEREMONY", "host text"));
  }
  // Starts a session restore from within the host call, so the session changes while the
  // resumption is waiting for that call's answer. The task is kept in m_renewed, and the test has
  // to finish it before the fixture is set up again.
  void renewDuring(const char* method) {
    m_host.onCall([this, method](const qela::testing::HostCall& call) {
      if (call.method == method) m_renewed = start(m_client->restoreSession());
    });
  }
  std::string queryBase() const { return m_service.baseUrl() + "/witness?a=b"; }
  std::string httpBase() const {
    return "http://" + m_service.baseUrl().substr(std::string("https://").size()) + "/witness";
  }
  std::shared_ptr<qela::testing::Pending<void>> m_renewed;
};

// One row per failing step: the code and text, how far the service got, whether the host was
// asked to clear.
struct Row {
  const char* what;
  std::function<void(ResumptionRefusalTest&)> arrange;
  const char* code;
  const char* message;
  // 0 means it stopped before the operation lookup, 1 after the lookup, 3 after the witness
  // answered and 4 after the submission.
  std::size_t serviceRequests;
  // False only for the rows with an unusable witness URL, which are refused before the host is
  // asked for anything.
  bool cancelled;
};

const char* const kMalformed = "보존한 연결 검증 자료를 확인하지 못했습니다. 다시 시도해 주세요.";
// Expected for all four host refusals, which shows that the "host text" given by hostRefuses does
// not reach the user.
const char* const kVerification =
    "기기 보안 확인을 완료하지 못했습니다. 연결과 기기 등록 상태를 확인해 주세요.";

TEST_F(ResumptionRefusalTest, EachFailingStepReportsItsCodeAndClearsTheHostOnceItMayHoldState) {
  // The right length in the wrong case. Status and ceremony both carry it, so they agree and only
  // the form of the value is at fault.
  const std::string upper(64, 'A');
  const Row kRows[] = {
      {"frozen false", [](auto& t) { t.frozen("ENROLL", kAccountRef, false); },
       "SCR_NO_FROZEN_OPERATION", "이 기기에 보존한 연결 요청이 없습니다.", 0, true},
      {"unknown purpose", [](auto& t) { t.frozen("REVOKE"); }, "SCR_OPERATION_UNAVAILABLE",
       "이 연결 요청은 현재 기기에서 재개할 수 없습니다.", 0, true},
      {"upper-case account_ref", [&](auto& t) { t.frozen("ENROLL", upper); }, "INVALID_RESPONSE",
       kMalformed, 0, true},
      {"prepared false", [](auto& t) { t.unprepared(); }, "SCR_OPERATION_PENDING",
       "연결 검증이 아직 준비되지 않았습니다. 잠시 후 다시 확인해 주세요.", 1, true},
      {"third witness member",
       [](auto& t) {
         t.witness(ScriptedReply::json(200, R"({"witness":{},"confirmation":{},"extra":1})"));
       },
       "INVALID_RESPONSE", kMalformed, 3, true},
      {"witness 204", [](auto& t) { t.witness(ScriptedReply::json(204, "")); },
       "SCR_WITNESS_UNAVAILABLE",
       "독립 보안 확인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.", 3, true},
      {"witness empty", [](auto& t) { t.witness(ScriptedReply::json(200, "")); },
       "SCR_WITNESS_UNAVAILABLE",
       "독립 보안 확인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.", 3, true},
      {"witness 65537 bytes",
       [](auto& t) { t.witness(ScriptedReply::json(200, std::string(65537, ' '))); },
       "INVALID_RESPONSE", "보안 검증 응답을 확인하지 못했습니다. 다시 시도해 주세요.", 3, true},
      {"http witness URL", [](auto& t) { t.witnessAt(t.httpBase()); }, "SCR_WITNESS_NOT_CONFIGURED",
       "독립 보안 검증자 연결 설정이 필요합니다.", 0, false},
      {"witness URL with query", [](auto& t) { t.witnessAt(t.queryBase()); },
       "SCR_WITNESS_NOT_CONFIGURED", "독립 보안 검증자 연결 설정이 필요합니다.", 0, false},
      {"host refuses frozenCeremonyStatus", [](auto& t) { t.hostRefuses("frozenCeremonyStatus"); },
       "SCR_VERIFICATION_REQUIRED", kVerification, 0, true},
      {"host refuses freezePreparedAudit", [](auto& t) { t.hostRefuses("freezePreparedAudit"); },
       "SCR_VERIFICATION_REQUIRED", kVerification, 1, true},
      {"host refuses beginConfirmation", [](auto& t) { t.hostRefuses("beginConfirmation"); },
       "SCR_VERIFICATION_REQUIRED", kVerification, 1, true},
      {"host refuses completeInitialCeremony",
       [](auto& t) { t.hostRefuses("completeInitialCeremony"); }, "SCR_VERIFICATION_REQUIRED",
       kVerification, 4, true},
      {"generation change at beginConfirmation",
       [](auto& t) { t.renewDuring("beginConfirmation"); }, "SESSION_CHANGED",
       "로그인 상태가 변경되었습니다. 다시 시도해 주세요.", 1, true},
      {"generation change at completeInitialCeremony",
       [](auto& t) { t.renewDuring("completeInitialCeremony"); }, "SESSION_CHANGED",
       "로그인 상태가 변경되었습니다. 다시 시도해 주세요.", 4, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // The framework calls SetUp once per test, so each row calls it again for fresh scripts,
    // credentials and witness client. It has to run before arrange, which overrides parts of it.
    SetUp();
    row.arrange(*this);
    const auto e = errorOf(resume());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QString::fromUtf8(row.code));
    EXPECT_EQ(e->message(), QString::fromUtf8(row.message));
    // The witness request counts with the service's: one loopback fake serves both.
    EXPECT_EQ(m_service.requests().size(), row.serviceRequests);
    EXPECT_EQ(cancels(), row.cancelled ? 1u : 0u);
    if (row.cancelled) {
      EXPECT_FALSE(m_client->accessConfirmed());
    }
    // The account is stored only by a resumption that completes, so no failing row may leave it
    // behind, not even one that fails after the submission.
    EXPECT_FALSE(m_prefs.getString("account_ref").has_value());
    // Set only by the two generation-change rows. The restore still works on this row's client, so
    // it has to end before the next SetUp.
    if (m_renewed) {
      ASSERT_TRUE(finish(m_renewed));
    }
    m_renewed.reset();
    // Removes the renewDuring hook, which would otherwise start another restore in a later row
    // that reaches the same host method.
    m_host.onCall({});
    m_host.clearCalls();
    m_service.clearLog();
  }
}

// A value of the host with more than its form: refused before the request that would carry
// it, the host cleared. The ceremony and its status carry the same value, so only its form can
// tell it apart.
TEST_F(ResumptionRefusalTest, ValuesWithMoreThanTheirFormAreRefusedBeforeTheyAreSent) {
  const struct {
    const char* what;
    // A well-formed value from which spoiledForms derives the variants to be refused.
    std::string valid;
    std::function<void(ResumptionRefusalTest&, const std::string&)> give;
    const char* code;
    // The first two values come with the host's status and are refused before any request. The
    // nonce arrives only after the operation lookup, so one request is already logged.
    std::size_t serviceRequests;  // what reached the service before the refusal
  } kRows[] = {
      {"account_ref", kAccountRef,
       [](ResumptionRefusalTest& t, const std::string& v) { t.frozenWith(v, kOperation); },
       "INVALID_RESPONSE", 0},
      {"operation_id", kOperation,
       [](ResumptionRefusalTest& t, const std::string& v) { t.frozenWith(kAccountRef, v); },
       "SCR_OPERATION_UNAVAILABLE", 0},
      {"confirmation nonce", kConfirmNonce,
       [](ResumptionRefusalTest& t, const std::string& v) { t.confirmationNonce(v); },
       "INVALID_RESPONSE", 1},
  };
  for (const auto& row : kRows) {
    for (const SpoiledText& spoiled : spoiledForms(row.valid)) {
      SCOPED_TRACE(std::string(row.what) + ", " + spoiled.how);
      // Runs for each spoiled form and not just for each row, so that no script or session state
      // carries over from the form before.
      SetUp();
      row.give(*this, spoiled.text);
      const auto e = errorOf(resume());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), QString::fromUtf8(row.code));
      EXPECT_EQ(m_service.requests().size(), row.serviceRequests);
      // Looks for the spoiled text in both path and body, as the operation id would travel in the
      // path and the other values in a body.
      for (const auto& request : m_service.requests()) {
        EXPECT_EQ(request.path.find(spoiled.text), std::string::npos);
        EXPECT_EQ(request.body.find(spoiled.text), std::string::npos);
      }
      EXPECT_EQ(cancels(), 1u);
      m_host.clearCalls();
      m_service.clearLog();
    }
  }
}

// Two failures meet here: no frozen ceremony, then a refused "cancel". The second one is reported,
// because the host may still hold state and the user is told to restart the app.
TEST_F(ResumptionRefusalTest, AFailedCleanUpIsReportedInPlaceOfTheFirstFailure) {
  frozen("ENROLL", kAccountRef, false);
  m_host.script(kScrPairChannel, "cancel", MethodResult::error("SCR_CEREMONY", "no"));
  const auto e = errorOf(resume());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SECURITY_CLEAR_FAILED"));
  EXPECT_EQ(e->message(),
            QStringLiteral("보안 요청을 정리하지 못했습니다. 앱을 다시 시작해 주세요."));
}

TEST_F(ResumptionRefusalTest, AHostWithoutThePairingChannelKeepsTheFirstFailure) {
  frozen("ENROLL", kAccountRef, false);
  // An empty list leaves "cancel" without any reply, unlike the error reply in the test above. The
  // attempt is still counted, but its failure does not hide the first code.
  m_host.script(kScrPairChannel, "cancel", std::vector<MethodResult>{});
  const auto e = errorOf(resume());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_NO_FROZEN_OPERATION"));
  EXPECT_EQ(cancels(), 1u);
}

TEST_F(ResumptionRefusalTest, WithoutADeviceSessionOrAVerifiedEmailNothingReachesTheHost) {
  // Only the email flag is turned off; the device session from SetUp stays. That alone is enough
  // to refuse before the host is asked for its status, so there is nothing to cancel.
  ASSERT_TRUE(m_prefs.set("email_verified", false).ok());
  auto e = errorOf(resume());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SCR_PAIR_REQUIRED"));
  EXPECT_EQ(e->message(), QStringLiteral("로그인과 이메일 확인을 먼저 완료해 주세요."));
  EXPECT_TRUE(m_host.callsOf(kScrPairChannel, "frozenCeremonyStatus").empty());
  EXPECT_EQ(cancels(), 0u);
}

}  // namespace
}  // namespace qela::app
