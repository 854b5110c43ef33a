// Remote actions, local requests and approvals against requests and answers forged
// independently of the core's record code.

#include <functional>
#include <memory>
#include <ostream>

#include "protocol_test_kit.h"

namespace qela::scr::test {
namespace {

using ev::Account;
using ev::Role;
using ev::setAt;
using ev::Tweaks;

// GoogleTest makes a new fixture object for each test, so a test starts from its own freshly
// enrolled account and can't disturb another's.
class Paired : public ::testing::Test {
 protected:
  void SetUp() override {
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    const ev::Transition t = ev::buildTransition(m_account, spec);
    // Adoption comes after building, since the transition is made from the account as it stood
    // before pairing.
    ev::adopt(m_account, spec, t);
  }
  Account m_account;
};

// Chooses the verifier by kind: a local unlock is read from the request's "request" member, the
// other kinds from "action". Time comes from the forged context, not the real clock, which keeps
// expiry cases exact. The context must carry both a pin and an expected action, as both are
// dereferenced unchecked.
ScrResult<VerifiedRequest> runAction(const ev::Action& a) {
  const NativeProtocolContext ctx = contextOf(a.context);
  if (a.kind == "ANDROID_LOCAL_UNLOCK") {
    return VerifyAndroidLocalRequest(*ctx.pin, *ctx.actionExpected, wire(a.request.at("request")),
                                     ctx.nowMs);
  }
  return VerifyRemoteAction(*ctx.pin, *ctx.actionExpected, wire(a.request.at("action")), ctx.nowMs);
}

TEST_F(Paired, EachKindOfRequestVerifiesWithTheForgersRequestHash) {
  for (const char* kind : {"APP_ACCESS", "FILE_ACCESS", "ANDROID_LOCAL_UNLOCK"}) {
    const ev::Action a = ev::buildAction(m_account, kind);
    auto r = runAction(a);
    // An assertion, because the lines below dereference the result. It names the kind, as a
    // failure ends the whole loop.
    ASSERT_TRUE(r) << kind << " refused with " << codeOf(r);
    EXPECT_EQ(r->Kind(), kind);
    // The forger works out this hash without the core, so agreement means both derive the same
    // hash from the request.
    EXPECT_EQ(r->RequestHash(), a.requestHash);
    EXPECT_EQ(r->DeadlineMS(), a.body.at("expires_ms").get<std::uint64_t>());
    // The kind is wrapped in std::string because comparing two character pointers would compare
    // addresses.
    EXPECT_EQ(r->file.has_value(), std::string(kind) == "FILE_ACCESS");
  }
}

TEST_F(Paired, TargetsCompareCanonicallyNotByText) {
  const ev::Action a = ev::buildAction(m_account, "FILE_ACCESS");
  // Left mutable so that the expected target can be rewritten while the signed action stays as
  // built.
  NativeProtocolContext ctx = contextOf(a.context);
  // The same members written in another order and with spaces.
  const Json& t = a.target;
  // The members run in reverse alphabetical order with spaces added, so a plain text comparison
  // would fail. The hashes are taken from the built target, but revision 1 and "file-1" are
  // written out and must stay equal to the builder's values.
  ctx.actionExpected->target.text =
      "{ \"revision\": 1, \"file_sha256\": \"" + t.at("file_sha256").get<std::string>() +
      "\", \"file_id\": \"file-1\", \"body_hash\": \"" + t.at("body_hash").get<std::string>() +
      "\", \"access_manifest_hash\": \"" + t.at("access_manifest_hash").get<std::string>() + "\" }";
  EXPECT_TRUE(
      VerifyRemoteAction(*ctx.pin, *ctx.actionExpected, wire(a.request.at("action")), ctx.nowMs));
}

// Covers the opposite rule to the target comparison: here the bytes themselves must be canonical,
// even when they parse to the same members.
TEST_F(Paired, LocalRequestWhoseBytesAreNotCanonicalFails) {
  const ev::Action a = ev::buildAction(m_account, "ANDROID_LOCAL_UNLOCK");
  NativeProtocolContext ctx = contextOf(a.context);
  std::string text = ev::canonicalJson(a.body);
  // Puts a space after the first colon, turning text such as {"a":1} into {"a": 1}. The parsed
  // meaning doesn't change.
  text.insert(text.find(':') + 1, " ");
  // The expected payload is replaced with the altered text too, otherwise the request could be
  // refused for differing from what was started and the canonical check would go untested.
  ctx.actionExpected->originalPayload = ev::b64(text);
  EXPECT_EQ(codeOf(VerifyAndroidLocalRequest(*ctx.pin, *ctx.actionExpected,
                                             detail::bytesOfText(text), ctx.nowMs)),
            2);
}

// A row names the kind of request to build, how to spoil it, and the code that must come back.
struct ActionRefusal {
  const char* name;
  const char* kind;
  std::function<Tweaks(const Account&)> tweaks;
  // The default is the evidence failure. SessionKeyOfAnotherSuite is the one row that overrides
  // it, with 4.
  int code = 2;
};

void PrintTo(const ActionRefusal& row, std::ostream* os) { *os << row.name; }

// Short form for rows that change a single part of the evidence. Rows that must change two parts
// build a Tweaks and chain on() instead.
Tweaks one(std::string name, ev::Mutate m) { return Tweaks(std::move(name), std::move(m)); }
// A change of the request's target that the caller also expects.
Tweaks target(std::string pointer, Json value) {
  return one("target", setAt(std::move(pointer), std::move(value)));
}

// Where a row is about a value being wrong in itself, the value is set on both the request and the
// expectation, so they still agree and only the value can be at fault. Rows about disagreement
// change one side. Expiry is exclusive: a request with expires_ms equal to nowMs has already
// expired, as the row Expired shows.
const ActionRefusal kActionRefusals[] = {
    {"UnlockDurationOverAnHour", "APP_ACCESS",
     [](const Account&) { return target("/unlock_duration_sec", 3601); }},
    {"UnlockDurationZero", "APP_ACCESS",
     [](const Account&) { return target("/unlock_duration_sec", 0); }},
    {"ProtectionModeWithTrailingSpace", "APP_ACCESS",
     [](const Account&) { return target("/protection_mode", "CONSUMER_SOFT_LOCK "); }},
    {"LocalUnlockDurationOverAnHour", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) { return target("/unlock_duration_sec", 3601); }},
    {"FileRevisionPastTheRange", "FILE_ACCESS",
     [](const Account&) { return target("/revision", 2147483648ULL); }},
    {"FileTargetWithAnExtraMember", "FILE_ACCESS",
     [](const Account&) { return target("/extra", 1); }},
    {"AppAccessWithASessionKey", "APP_ACCESS",
     [](const Account&) {
       // The key is made once and used on both sides. Two separate keys would make the row fail
       // for a mismatch instead of for an APP_ACCESS request carrying a key at all.
       const std::string epk = ev::HybridKey().blobText();
       Tweaks t;
       t.on("action", setAt("/session_epk", epk)).on("action_expected", setAt("/session_epk", epk));
       return t;
     }},
    {"FileAccessWithoutASessionKey", "FILE_ACCESS",
     [](const Account&) {
       // Null on both sides keeps the request and the expectation in agreement, which leaves the
       // missing key as the reason for refusal.
       Tweaks t;
       t.on("action", setAt("/session_epk", nullptr))
           .on("action_expected", setAt("/session_epk", nullptr));
       return t;
     }},
    {"SessionKeyOfAnotherSuite", "FILE_ACCESS",
     [](const Account&) {
       // A signing key's SPKI text stands where a hybrid key blob belongs. Both sides hold it, so
       // the answer is code 4 for the suite and not code 2 for a mismatch.
       const std::string spki = ev::SigningKey().spkiText();
       Tweaks t;
       t.on("action", setAt("/session_epk", spki))
           .on("action_expected", setAt("/session_epk", spki));
       return t;
     },
     4},
    {"SessionKeyOtherThanExpected", "FILE_ACCESS",
     [](const Account&) {
       // The signed action keeps the key it was built with, so this expectation names a different
       // but well-formed one.
       return one("action_expected", setAt("/session_epk", ev::HybridKey().blobText()));
     }},
    {"TargetOtherThanExpected", "APP_ACCESS",
     [](const Account&) {
       // A duration of 301 seconds is within the allowed hour, so the row fails for the difference
       // between the targets and not for the range.
       return one("action_expected", setAt("/target/unlock_duration_sec", 301));
     }},
    {"PayloadOtherThanStarted", "APP_ACCESS",
     [](const Account&) { return one("action_expected", setAt("/original_payload", "AAAA")); }},
    {"RequestIdOtherThanExpected", "APP_ACCESS",
     [](const Account&) { return one("action_expected", setAt("/request_id", "req-other")); }},
    {"PolicyHashNotAHash", "APP_ACCESS",
     [](const Account&) {
       // Matching text on both sides shows that the hash's form is checked as well as its
       // equality.
       Tweaks t;
       t.on("action", setAt("/policy_hash", "ABC"))
           .on("action_expected", setAt("/policy_hash", "ABC"));
       return t;
     }},
    {"RulesHashNotAHash", "APP_ACCESS",
     [](const Account&) { return one("action_expected", setAt("/integrity_rules_hash", "x")); }},
    {"WindowOneMsOverThirtySeconds", "APP_ACCESS",
     [](const Account&) {
       // Moves the expiry to 30001 ms after the issue time, one past the thirty second limit, and
       // leaves the issue time alone.
       return one("action",
                  [](Json& b) { b["expires_ms"] = b["issued_ms"].get<std::uint64_t>() + 30001; });
     }},
    {"Expired", "FILE_ACCESS",
     [](const Account& a) { return one("action", setAt("/expires_ms", a.nowMs)); }},
    {"OtherBindingEpoch", "APP_ACCESS",
     [](const Account&) { return one("action", setAt("/binding_epoch", 2)); }},
    {"OtherLockdownEpoch", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) { return one("action", setAt("/lockdown_epoch", 1)); }},
    {"OtherPairing", "APP_ACCESS",
     [](const Account&) { return one("action", setAt("/pair_cert_hash", ev::randomHashText())); }},
    {"ActorIsNotThePinnedPc", "FILE_ACCESS",
     [](const Account&) { return one("action", setAt("/actor_key_hash", ev::randomHashText())); }},
    {"LocalRequestOfAnotherPhoneKey", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) { return one("action", setAt("/phone_key_hash", ev::randomHashText())); }},
    {"LocalRequestOfAnotherKind", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) { return one("action", setAt("/kind", "APP_ACCESS")); }},
    {"UnknownActionType", "APP_ACCESS",
     [](const Account&) { return one("action", setAt("/action_type", "OPEN")); }},
    {"SignatureBroken", "FILE_ACCESS",
     [](const Account&) { return one("action_receipt", ev::breakSignature()); }},
    {"SignedByThePhone", "APP_ACCESS",
     [](const Account& a) {
       // Re-signs the unchanged body under the same "action" label with the phone's key. The
       // signature is sound but belongs to the wrong device, so the row shows that the signer is
       // checked.
       return one("action_receipt",
                  [&a](Json& r) { r = ev::resign(r, "action", a.phone->sign(), [](Json&) {}); });
     }},
    {"LockedPin", "APP_ACCESS",
     [](const Account&) { return one("context", setAt("/pin/locked", true)); }},
    {"LockedPinLocal", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) { return one("context", setAt("/pin/locked", true)); }},
    {"LocalRequestWithASessionKeyExpected", "ANDROID_LOCAL_UNLOCK",
     [](const Account&) {
       // A local unlock carries no session key, and an expectation that asks for one is refused
       // rather than ignored.
       return one("action_expected", setAt("/session_epk", ev::HybridKey().blobText()));
     }},
};

// Takes WithParamInterface instead of TestWithParam because Paired already derives from
// ::testing::Test, and a second copy of that base would be ambiguous.
class ActionRefused : public Paired, public ::testing::WithParamInterface<ActionRefusal> {};

TEST_P(ActionRefused, IsRefusedWithItsCode) {
  // The fixture has enrolled the account by now, so the row's function may read its pin, keys and
  // clock.
  const ev::Action a = ev::buildAction(m_account, GetParam().kind, GetParam().tweaks(m_account));
  EXPECT_EQ(codeOf(runAction(a)), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, ActionRefused, ::testing::ValuesIn(kActionRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Approvals -------------------------------------------------------------------------------

struct Verified {
  // Shared because the approval calls take the request as a shared pointer. It is null when the
  // request failed to verify.
  std::shared_ptr<const VerifiedRequest> request;
  // Parsed from the approval's context, not the action's: it supplies the trust, the approval
  // nonce and the time for the second step.
  NativeProtocolContext context;
};

// Runs the first half of an approval, which can only be checked against a request that has itself
// been verified.
Verified verified(const ev::Action& action, const ev::Approval& approval) {
  auto r = runAction(action);
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return nothing and can't be used in
  // a function that returns a value. The failure is still recorded, so a bad request can't pass
  // for a refused approval.
  EXPECT_TRUE(r) << "the request did not verify: " << codeOf(r);
  return {r ? std::make_shared<const VerifiedRequest>(std::move(r).value()) : nullptr,
          contextOf(approval.context)};
}

// Verifies the request and then the approval over it. The approval and release go in as bytes,
// while the integrity receipt is parsed into a Receipt first. value_or avoids dereferencing an
// absent nonce.
ScrResult<VerifiedApproval> runApproval(const ev::Action& action, const ev::Approval& approval) {
  const Verified v = verified(action, approval);
  return VerifyApproval(*v.context.trust, v.request, wire(approval.receipt), wire(approval.release),
                        record<Receipt>(approval.integrity), v.context.approvalNonce.value_or(""),
                        v.context.nowMs);
}

// An app access has no key to hand over, so even when allowed it yields no release box and an
// empty info.
TEST_F(Paired, AllowedAppAccessApprovalVerifies) {
  const ev::Action action = ev::buildAction(m_account, "APP_ACCESS");
  const ev::Approval approval = ev::buildApproval(m_account, action, true);
  auto result = runApproval(action, approval);
  ASSERT_TRUE(result) << codeOf(result);
  EXPECT_TRUE(result->Allowed());
  EXPECT_FALSE(result->Release());
  EXPECT_TRUE(result->InfoAAD().info.empty());
}

// Follows the signer's path: PrepareApproval turns the unsigned core into a plan, and SigningBytes
// turns the plan into the bytes to sign. Matching the forger's bytes ties this path to the one
// VerifyApproval checks.
TEST_F(Paired, ApprovingSidePlanSignsTheForgersBytes) {
  for (const bool allow : {true, false}) {
    const ev::Action action = ev::buildAction(m_account, "FILE_ACCESS");
    const ev::Approval approval = ev::buildApproval(m_account, action, allow);
    const Verified v = verified(action, approval);
    auto plan = PrepareApproval(*v.context.trust, v.request, wire(approval.core),
                                record<Receipt>(approval.integrity), *v.context.approvalNonce,
                                v.context.nowMs);
    ASSERT_TRUE(plan) << codeOf(plan);
    // The plan already holds the info and additional data before any release box is given to it.
    EXPECT_EQ(plan->releaseInfo, approval.releaseInfo);
    EXPECT_EQ(plan->releaseAad, approval.releaseAad);
    // Stays empty for a denial, and is then passed as a null pointer. It is declared outside the
    // condition so that the pointer stays valid during the call.
    std::optional<ReleaseBox> box;
    if (allow) box = record<ReleaseBox>(approval.release);
    auto bytes = SigningBytes(*plan, box ? &*box : nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, approval.signingBytes);
    // An allowed file access is signed only with its box; a denied one only without.
    const ReleaseBox other = record<ReleaseBox>(ev::releaseBoxShape());
    EXPECT_EQ(codeOf(SigningBytes(*plan, allow ? nullptr : &other)), 2);
  }
}

TEST_F(Paired, FileAccessApprovalCarriesItsReleaseBoxOnlyWhenAllowed) {
  const ev::Action action = ev::buildAction(m_account, "FILE_ACCESS");
  const ev::Approval allowed = ev::buildApproval(m_account, action, true);
  auto a = runApproval(action, allowed);
  ASSERT_TRUE(a) << codeOf(a);
  // Checked before the next line reads through it, as a missing box would otherwise be
  // dereferenced.
  ASSERT_TRUE(a->Release());
  EXPECT_EQ(a->Release()->enc, allowed.release.at("enc").get<std::string>());
  EXPECT_EQ(a->InfoAAD().info, allowed.releaseInfo);

  // The denial is built over an action of its own, so the two approvals share no request.
  const ev::Action again = ev::buildAction(m_account, "FILE_ACCESS");
  const ev::Approval denied = ev::buildApproval(m_account, again, false);
  // The denial's own body says there is no box, so absence is stated in the approval and not
  // merely left out of the message.
  EXPECT_TRUE(denied.body.at("release_hash").is_null());
  auto d = runApproval(again, denied);
  ASSERT_TRUE(d) << codeOf(d);
  EXPECT_FALSE(d->Allowed());
  EXPECT_FALSE(d->Release());
}

// Has no code field, unlike ActionRefusal, because each of these rows is refused with 2.
struct ApprovalRefusal {
  const char* name;
  const char* kind;
  // The decision written into the approval, not the expected outcome: rows with true are refused
  // as well.
  bool allow;
  std::function<Tweaks(const Account&)> tweaks;
};

void PrintTo(const ApprovalRefusal& row, std::ostream* os) { *os << row.name; }

// The time rows describe nested windows: the core must lie inside the request's window, and the
// integrity receipt must not expire before the core. Their offsets, such as -1001, +20001 and
// +9999, are chosen against the times the builder sets, so a change to those times means
// revisiting them here.
const ApprovalRefusal kApprovalRefusals[] = {
    {"CoreIssuedBeforeTheRequest", "APP_ACCESS", true,
     [](const Account& a) { return one("core", setAt("/issued_ms", a.nowMs - 1001)); }},
    {"CoreExpiringAfterTheRequest", "APP_ACCESS", true,
     [](const Account& a) { return one("core", setAt("/expires_ms", a.nowMs + 20001)); }},
    {"IntegrityExpiringBeforeTheCore", "APP_ACCESS", true,
     [](const Account& a) { return one("integrity", setAt("/expires_ms", a.nowMs + 9999)); }},
    {"IntegrityIssuedBeforeTheRequest", "APP_ACCESS", true,
     [](const Account& a) { return one("integrity", setAt("/issued_ms", a.nowMs - 1001)); }},
    {"IntegrityNotPassed", "APP_ACCESS", true,
     [](const Account&) { return one("integrity", setAt("/result", "FAIL")); }},
    {"IntegrityUnderOtherRules", "APP_ACCESS", true,
     [](const Account&) { return one("integrity", setAt("/rules_hash", ev::randomHashText())); }},
    {"IntegrityForAnotherRequest", "APP_ACCESS", true,
     [](const Account&) { return one("integrity", setAt("/request_hash", ev::randomHashText())); }},
    {"IntegritySignedByTheWitness", "APP_ACCESS", true,
     [](const Account& a) {
       // Same body and same label, but signed with the witness key, so one authority role can't
       // stand in for another.
       return one("integrity_receipt", [&a](Json& r) {
         r = ev::resign(r, "integrity-receipt", a.authority.key(Role::witness), [](Json&) {});
       });
     }},
    {"CoreNamesAnotherIntegrityReceipt", "APP_ACCESS", true,
     [](const Account&) { return one("core", setAt("/integrity_hash", ev::randomHashText())); }},
    {"CoreOfAnotherApprovalNonce", "APP_ACCESS", true,
     [](const Account&) { return one("context", setAt("/approval_nonce", ev::randomNonce())); }},
    {"CoreWithAnUnknownDecision", "APP_ACCESS", true,
     [](const Account&) { return one("core", setAt("/decision", "maybe")); }},
    {"CoreForAnotherPhoneKey", "APP_ACCESS", true,
     [](const Account&) { return one("core", setAt("/phone_key_hash", ev::randomHashText())); }},
    {"AllowedFileAccessWithoutItsBox", "FILE_ACCESS", true,
     [](const Account&) {
       Tweaks t;
       // The box and the hash that names it are removed together. With only one gone the row could
       // fail because they disagree, and the rule that an allowed file access needs a box would
       // stay untested.
       t.on("release", [](Json& r) {
          r = nullptr;
        }).on("approval", setAt("/release_hash", nullptr));
       return t;
     }},
    {"ReleaseKeyOf47Bytes", "FILE_ACCESS", true,
     [](const Account&) { return one("release", setAt("/ct", ev::b64(ev::randomBytes(47)))); }},
    {"ReleaseHashOfAnotherBox", "FILE_ACCESS", true,
     [](const Account&) { return one("approval", setAt("/release_hash", ev::randomHashText())); }},
    {"DeniedFileAccessWithABox", "FILE_ACCESS", false,
     [](const Account&) { return one("release", [](Json& r) { r = ev::releaseBoxShape(); }); }},
    {"ApprovalSignatureBroken", "APP_ACCESS", true,
     [](const Account&) { return one("approval_receipt", ev::breakSignature()); }},
    {"ApprovalSignedByThePc", "APP_ACCESS", true,
     [](const Account& a) {
       // The mirror of SignedByThePhone: an approval is the phone's to sign, so a good signature
       // from the PC is refused.
       return one("approval_receipt",
                  [&a](Json& r) { r = ev::resign(r, "approval", a.pc->sign(), [](Json&) {}); });
     }},
};

class ApprovalRefused : public Paired, public ::testing::WithParamInterface<ApprovalRefusal> {};

TEST_P(ApprovalRefused, IsRefusedAsEvidence) {
  // The request is built without tweaks so that it verifies, which leaves the approval as the part
  // that can be refused.
  const ev::Action action = ev::buildAction(m_account, GetParam().kind);
  const ev::Approval approval =
      ev::buildApproval(m_account, action, GetParam().allow, GetParam().tweaks(m_account));
  EXPECT_EQ(codeOf(runApproval(action, approval)), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, ApprovalRefused, ::testing::ValuesIn(kApprovalRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qela::scr::test
