// The ten protocol operations through the built library's export, fed with evidence forged
// independently by testing/evidence.

#include "protocol_api.h"

#include <string>
#include <utility>
#include <vector>

#include "protocol_test_kit.h"
#include "scr_library.h"

namespace qela::scr::test {
namespace {

// Drives the built library through JSON text alone, as an outside caller would. The handles it
// returns live inside the library between calls, so tests must account for state that outlasts a
// single call.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_lib.loaded());
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
  }

  // Every handle a test stored belongs to its account: clearing it leaves the library's
  // registry empty for the next test in this process.
  void TearDown() override {
    // Sent with the account's own context because a clear that names an account other than the
    // context's pin is refused with 2.
    const Json clear = {{"op", "account_clear"}, {"account_ref", m_account.pin.at("account_ref")}};
    EXPECT_EQ(call(m_account.context(), clear).code, 0);
  }

  ScrLibrary::Answer call(const Json& context, const Json& request) const {
    return m_lib.protocolVerify(ev::canonicalJson(context), ev::canonicalJson(request));
  }

  // A stored request handle for a fresh action of `kind`.
  std::string storedRequest(const ev::Action& a) const {
    const auto r = call(a.context, a.request);
    EXPECT_EQ(r.code, 0) << a.kind;
    return r.code == 0 ? Json::parse(r.json).at("request_handle").get<std::string>() : "";
  }

  // Carries the unsigned core, since the approving side has nothing signed yet. It takes the same
  // request handle as verifyRequest, and whichever operation runs first uses it up.
  static Json prepareRequest(const std::string& handle, const ev::Approval& p) {
    return {{"op", "prepare_approval"},
            {"request_handle", handle},
            {"core", p.core},
            {"integrity", p.integrity}};
  }
  // Carries the signed approval and its release, which may be null, to the side that asked for the
  // action.
  static Json verifyRequest(const std::string& handle, const ev::Approval& p) {
    return {{"op", "verify_approval"},
            {"request_handle", handle},
            {"approval", p.receipt},
            {"release", p.release},
            {"integrity", p.integrity}};
  }

  ScrLibrary m_lib;
  ev::Account m_account;
};

// Pairing starts from an account with no pin, while the lock needs the fixture's enrolled one.
// Answers are compared as whole text, so an added member fails too: "pair" returns the pin with
// two hashes, "lock" the pin alone.
TEST_F(Export, PairAndLockAnswerTheNextPin) {
  ev::Account fresh;
  const ev::TransitionSpec enroll{.purpose = "ENROLL"};
  const ev::Transition t = ev::buildTransition(fresh, enroll);
  const auto r = call(t.context, t.request);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.json,
            ev::canonicalJson(
                {{"pin", t.newPin}, {"cert_hash", t.certHash}, {"evidence_hash", t.evidenceHash}}));

  const ev::TransitionSpec lockdown{.purpose = "LOCKDOWN"};
  const ev::Transition l = ev::buildTransition(m_account, lockdown);
  const auto lr = call(l.context, l.request);
  ASSERT_EQ(lr.code, 0);
  EXPECT_EQ(lr.json, ev::canonicalJson({{"pin", l.newPin}}));

  // "lock" without a pin, and "pair" whose confirmation nonce has no confirmation.
  Json noPin = l.context;
  // Works on a copy and sets null instead of erasing the member, so the context keeps its eight
  // keys and is refused for the missing pin.
  noPin["pin"] = nullptr;
  EXPECT_EQ(call(noPin, l.request).code, 2);
  Json unconfirmed = t.context;
  // The request still has no confirmation, so the nonce has nothing to match. The two must be
  // given together.
  unconfirmed["confirmation_nonce"] = ev::randomNonce();
  EXPECT_EQ(call(unconfirmed, t.request).code, 2);
}

TEST_F(Export, CheckpointAnswersTheVerifiedRecord) {
  const ev::Checkpoint c = ev::buildCheckpoint(m_account);
  const auto r = call(c.context, c.request);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.json, ev::canonicalJson(c.record));
  Json noNonce = c.context;
  // The key stays present with a null value, which separates this case from the malformed contexts
  // tested further down.
  noNonce["confirmation_nonce"] = nullptr;
  EXPECT_EQ(call(noNonce, c.request).code, 2);
}

TEST_F(Export, CancelAndAccountClearEndHandles) {
  // All eight keys are present but nearly all are null and the time is 1, which shows that cancel
  // and clear need neither trust nor a pin nor a current clock.
  const Json hostContext = {{"version", 1},
                            {"now_ms", 1},
                            {"trust", nullptr},
                            {"pin", nullptr},
                            {"pair_expected", nullptr},
                            {"action_expected", nullptr},
                            {"approval_nonce", nullptr},
                            {"confirmation_nonce", nullptr}};
  const std::string account = m_account.pin.at("account_ref");
  // The answer text is compared only for rows with code 0, so refused rows leave it blank.
  struct Row {
    const char* name;
    Json request;
    int code;
    const char* answer;
  };
  // Cancelling a handle that was never stored still succeeds, so a caller may repeat a cancel
  // without harm. The refusals differ in code: a handle of 31 digits gives 2, while an account
  // reference of full length in upper case gives 1.
  const Row rows[] = {
      {"cancel of nothing pending",
       {{"op", "cancel"}, {"handle", std::string(32, 'a')}},
       0,
       R"({"canceled":true})"},
      {"cancel of 31 hex", {{"op", "cancel"}, {"handle", std::string(31, 'a')}}, 2, ""},
      {"clear", {{"op", "account_clear"}, {"account_ref", account}}, 0, R"({"cleared":true})"},
      {"clear of upper-case hex",
       {{"op", "account_clear"}, {"account_ref", std::string(64, 'A')}},
       1,
       ""},
      {"extra request key", {{"op", "cancel"}, {"handle", std::string(32, 'a')}, {"x", 1}}, 2, ""},
      {"op in capitals", {{"op", "Cancel"}, {"handle", std::string(32, 'a')}}, 2, ""},
  };
  for (const auto& row : rows) {
    const auto r = call(hostContext, row.request);
    EXPECT_EQ(r.code, row.code) << row.name;
    if (row.code == 0) {
      EXPECT_EQ(r.json, row.answer) << row.name;
    }
  }

  // A handle cancelled, and one cleared with its account, cannot be used.
  for (const bool clear : {false, true}) {
    // A new action on each turn, because the handle from the turn before is already dead.
    const ev::Action a = ev::buildAction(m_account, "APP_ACCESS");
    const std::string handle = storedRequest(a);
    const Json end = clear ? Json{{"op", "account_clear"}, {"account_ref", account}}
                           : Json{{"op", "cancel"}, {"handle", handle}};
    // The clear goes with the account's context and the cancel with the bare host context. It must
    // succeed, or the check below would be testing a live handle.
    ASSERT_EQ(call(clear ? m_account.context() : hostContext, end).code, 0);
    const ev::Approval p = ev::buildApproval(m_account, a, true);
    // The approval itself is good, so code 3 speaks of the handle alone, apart from the 2 used for
    // bad evidence.
    EXPECT_EQ(call(p.context, verifyRequest(handle, p)).code, 3) << (clear ? "clear" : "cancel");
  }
  // A clear for another account than the context's pin.
  EXPECT_EQ(
      call(m_account.context(), {{"op", "account_clear"}, {"account_ref", ev::randomHashText()}})
          .code,
      2);
}

TEST_F(Export, RequestsAreStoredWithTheForgersHashAndExpiry) {
  for (const char* kind : {"APP_ACCESS", "FILE_ACCESS", "ANDROID_LOCAL_UNLOCK"}) {
    const ev::Action a = ev::buildAction(m_account, kind);
    const auto r = call(a.context, a.request);
    ASSERT_EQ(r.code, 0) << kind;
    const Json answer = Json::parse(r.json);
    EXPECT_EQ(answer.at("request_hash"), a.requestHash) << kind;
    EXPECT_EQ(answer.at("kind"), kind);
    EXPECT_EQ(answer.at("expires_ms"), a.body.at("expires_ms"));
    // The same 32 characters that cancel accepts as a handle's length.
    EXPECT_EQ(answer.at("request_handle").get<std::string>().size(), 32U);
  }
  // A bare P-256 point where the hybrid session key belongs.
  const std::string bareEpk = ev::b64(ev::SigningKey().point());
  struct Row {
    const char* name;
    const char* kind;
    ev::Tweaks tweaks;
  };
  // The session key row puts the bare point on both sides, so the two agree and its form is what
  // gets refused. It answers 2, unlike the SPKI text in the direct tests, which answers 4.
  const Row rows[] = {
      {"wrong action signature", "APP_ACCESS", ev::Tweaks("action_receipt", ev::breakSignature())},
      {"session key of another suite", "FILE_ACCESS",
       ev::Tweaks("action", ev::setAt("/session_epk", bareEpk))
           .on("action_expected", ev::setAt("/session_epk", bareEpk))},
      {"another request expected", "ANDROID_LOCAL_UNLOCK",
       ev::Tweaks("action_expected", ev::setAt("/request_id", "req-other"))},
  };
  for (const auto& row : rows) {
    const ev::Action a = ev::buildAction(m_account, row.kind, row.tweaks);
    EXPECT_EQ(call(a.context, a.request).code, 2) << row.name;
  }
}

// A request handle is good for one verification whatever the outcome: after a success or a failure
// the second try answers 3. A caller whose approval was refused has to store the request again.
TEST_F(Export, VerifyApprovalConsumesTheRequestHandleEvenWhenItFails) {
  const ev::Action a = ev::buildAction(m_account, "FILE_ACCESS");
  const std::string handle = storedRequest(a);
  const ev::Approval p = ev::buildApproval(m_account, a, true);
  const auto r = call(p.context, verifyRequest(handle, p));
  ASSERT_EQ(r.code, 0);
  // Info and additional data are bytes, so they travel as base64 beside the release box.
  EXPECT_EQ(r.json, ev::canonicalJson({{"allowed", true},
                                       {"kind", "FILE_ACCESS"},
                                       {"request_hash", a.requestHash},
                                       {"release", p.release},
                                       {"info", ev::b64(p.releaseInfo)},
                                       {"aad", ev::b64(p.releaseAad)}}));
  EXPECT_EQ(call(p.context, verifyRequest(handle, p)).code, 3);

  const ev::Action b = ev::buildAction(m_account, "APP_ACCESS");
  const std::string other = storedRequest(b);
  // A denial with a broken signature, so the first call reaches the evidence check and fails there
  // with 2.
  const ev::Approval bad =
      ev::buildApproval(m_account, b, false, ev::Tweaks("approval_receipt", ev::breakSignature()));
  EXPECT_EQ(call(bad.context, verifyRequest(other, bad)).code, 2);
  EXPECT_EQ(call(bad.context, verifyRequest(other, bad)).code, 3);
  // The right length but in upper case. Code 1 shows that a handle's form is judged separately
  // from whether it is known, which would give 3.
  EXPECT_EQ(call(bad.context, verifyRequest("ABCDEF0123456789ABCDEF0123456789", bad)).code, 1);
}

// Walks the three steps of the approving side: store the request, trade its handle for a plan
// handle, then trade that for the bytes to sign. Each handle works once, so the order can't be
// changed or a step repeated.
TEST_F(Export, ApprovingSideSignsWhatThePhoneWould) {
  struct Row {
    const char* name;
    const char* kind;
    bool allow;
    bool withRelease;
    // The code of the last step alone. Preparing has to succeed for each row, including those
    // refused at signing.
    int signingCode;
  };
  // An allowed file access is refused here even with a box, although SigningBytes accepts that
  // pairing when called directly. This operation therefore gives out signing bytes for denials and
  // for kinds that release no key.
  const Row rows[] = {
      {"allowed app access", "APP_ACCESS", true, false, 0},
      {"denied app access", "APP_ACCESS", false, false, 0},
      {"denied file access", "FILE_ACCESS", false, false, 0},
      {"denied file access with a release box", "FILE_ACCESS", false, true, 2},
      {"allowed file access goes with the key release", "FILE_ACCESS", true, true, 2},
      {"allowed local unlock", "ANDROID_LOCAL_UNLOCK", true, false, 0},
  };
  for (const auto& row : rows) {
    const ev::Action a = ev::buildAction(m_account, row.kind);
    const std::string handle = storedRequest(a);
    const ev::Approval p = ev::buildApproval(m_account, a, row.allow);
    const auto prepared = call(p.context, prepareRequest(handle, p));
    // Must hold before the answer is parsed, and without a plan handle the rest of the row has no
    // meaning.
    ASSERT_EQ(prepared.code, 0) << row.name;
    const Json plan = Json::parse(prepared.json);
    EXPECT_EQ(plan.at("request_hash"), a.requestHash) << row.name;
    EXPECT_EQ(plan.at("info"), ev::b64(p.releaseInfo)) << row.name;
    EXPECT_EQ(plan.at("aad"), ev::b64(p.releaseAad)) << row.name;
    // The request handle became the plan handle.
    EXPECT_EQ(call(p.context, prepareRequest(handle, p)).code, 3) << row.name;

    const Json release = row.withRelease ? ev::releaseBoxShape() : Json(nullptr);
    const Json signing = {
        {"op", "approval_signing"}, {"plan_handle", plan.at("plan_handle")}, {"release", release}};
    // The plan handle is spent by this call even when it is refused, which the repeated call at
    // the end of the loop checks for the rows with code 2 as well.
    const auto s = call(p.context, signing);
    EXPECT_EQ(s.code, row.signingCode) << row.name;
    if (s.code == 0) {
      EXPECT_EQ(s.json, ev::canonicalJson({{"signing_bytes", ev::b64(p.signingBytes)}}))
          << row.name;
    }
    EXPECT_EQ(call(p.context, signing).code, 3) << row.name << ", plan handle used twice";
  }
}

TEST_F(Export, OneHundredTwentyEightPendingHandlesRefuseTheNextStore) {
  // Forged first and living as long as a request may, so no handle expires while the
  // library's real clock runs through the stores.
  const ev::Tweaks longest("action", ev::setAt("/expires_ms", m_account.nowMs + 29000));
  std::vector<ev::Action> actions;
  // 130 actions are needed: 128 to fill the store, one to be refused and then accepted after a
  // cancel, and one to show that the store is full again.
  for (int i = 0; i < 130; ++i)
    actions.push_back(ev::buildAction(m_account, "APP_ACCESS", longest));
  std::vector<std::string> handles;
  for (int i = 0; i < 128; ++i) {
    const auto r = call(actions[i].context, actions[i].request);
    ASSERT_EQ(r.code, 0) << "store " << i;
    handles.push_back(Json::parse(r.json).at("request_handle"));
  }
  // A full store answers 3, the same code as an unknown handle. The refused action isn't used up,
  // since the same one is stored after the cancel.
  EXPECT_EQ(call(actions[128].context, actions[128].request).code, 3);
  // A cancel makes room for exactly one.
  ASSERT_EQ(call(m_account.context(), {{"op", "cancel"}, {"handle", handles.front()}}).code, 0);
  EXPECT_EQ(call(actions[128].context, actions[128].request).code, 0);
  EXPECT_EQ(call(actions[129].context, actions[129].request).code, 3);
}

// Takes a request for each operation and spoils only the context, once by a missing key and once
// by an extra one.
TEST_F(Export, EveryOperationRefusesAContextWithoutExactlyItsEightKeys) {
  const ev::Action a = ev::buildAction(m_account, "APP_ACCESS");
  const ev::Approval p = ev::buildApproval(m_account, a, true);
  const ev::Checkpoint c = ev::buildCheckpoint(m_account);
  const ev::TransitionSpec lockdown{.purpose = "LOCKDOWN"};
  const ev::Transition l = ev::buildTransition(m_account, lockdown);
  // Well formed but never stored. With a good context a cancel of it would succeed and a
  // verification would answer 3, so getting 2 shows that the context is judged before the handle.
  const std::string h(32, 'a');
  // The requests need not make sense beyond their shape: "pair" borrows lockdown evidence and
  // "local_app" an APP_ACCESS body. A new operation needs a row here to be covered.
  const std::pair<Json, Json> calls[] = {
      {l.context,
       {{"op", "pair"},
        {"evidence", l.evidence},
        {"witness", l.witness},
        {"confirmation", nullptr}}},
      {l.context, l.request},
      {m_account.context(), {{"op", "cancel"}, {"handle", h}}},
      {c.context, c.request},
      {m_account.context(),
       {{"op", "account_clear"}, {"account_ref", m_account.pin["account_ref"]}}},
      {a.context, a.request},
      {a.context, {{"op", "local_app"}, {"request", a.body}}},
      {p.context, verifyRequest(h, p)},
      {p.context, {{"op", "approval_signing"}, {"plan_handle", h}, {"release", nullptr}}},
      {p.context, prepareRequest(h, p)},
  };
  for (const auto& [context, request] : calls) {
    Json missing = context;
    missing.erase("confirmation_nonce");
    Json extra = context;
    // The value is null, so even a key that carries nothing is refused.
    extra["extra"] = nullptr;
    EXPECT_EQ(call(missing, request).code, 2) << request.at("op");
    EXPECT_EQ(call(extra, request).code, 2) << request.at("op");
  }
}

}  // namespace
}  // namespace qela::scr::test
