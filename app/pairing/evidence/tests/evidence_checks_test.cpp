// The fourteen checks over evidence from the kit's phone: one row per refusal, each with its
// code and message and nothing stored; the passes with every kind of phone key.

#include <gtest/gtest.h>

#include <functional>

#include "evidence_fixture.h"
#include "qela/app/services/api_error.h"

namespace qela::app {
namespace {

using evidence::ApprovalPhone;
using evidence::eraseAt;
using evidence::PhoneKeyKind;
using evidence::setAt;
using evidence::Tweaks;

// The messages are spelled out in the test, so that a change of wording in the checks makes a row
// fail.
const char* const kEvidenceMissing =
    "휴대폰 승인 서명을 받지 못했습니다. 서버와 휴대폰 앱을 최신 버전으로 업데이트해 주세요.";
const char* const kNonceMismatch =
    "이 PC가 보낸 요청과 다른 승인입니다. 새 QR로 다시 승인해 주세요.";
const char* const kReplay = "이미 사용한 승인입니다. 새 QR로 다시 승인해 주세요.";
const char* const kActionMismatch =
    "휴대폰이 승인한 파일·작업이 이 PC의 요청과 다릅니다. 열지 않았습니다.";
// This message and the two after it come with the same code, SIGNATURE_INVALID, so the text alone
// tells a missing post-quantum part from a bad signature of either kind.
const char* const kPqMissing = "휴대폰 양자내성 서명이 빠졌습니다. 열지 않았습니다.";
const char* const kSignatureInvalid = "휴대폰 서명이 올바르지 않습니다. 열지 않았습니다.";
const char* const kPqInvalid = "휴대폰 양자내성 서명이 올바르지 않습니다. 열지 않았습니다.";
const char* const kBindingMismatch =
    "등록할 때 확인한 휴대폰 키와 다릅니다. 서버 기록이 바뀌었을 수 있어 열지 않았습니다.";
const char* const kFirstPhone =
    "처음 승인하는 휴대폰입니다. 휴대폰 화면의 기기 확인 코드와 같은지 확인해 주세요.";
const char* const kNewPqKey =
    "휴대폰에 양자내성 서명 키가 추가되었습니다. 휴대폰 화면의 기기 확인 코드와 같은지 다시 "
    "확인해 주세요.";

// One refusal: what the world looks like before the check, and what the check must say.
struct World {
  // The preferences must be declared before the pins: members are initialised in order, and the
  // pins are built on them.
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins{prefs, kBaseUrl, std::string("user-7")};
  ApprovalPhone phone{PhoneKeyKind::ed25519, true};
  ApprovalCase request;
  // Changes are named by stage. One on "evidence" is made before signing, so the signature covers
  // it, as the missing challenge_id further down shows; one on "signed" comes after the signature
  // and can break it.
  Tweaks tweaks;
  bool noEvidence = false;
  // When set, the test pins the phone's final keys after arrange() has run. Rows that need an
  // unknown phone, or pins of their own, clear it.
  bool pinned = true;
};

struct Refusal {
  const char* name;
  // Runs on a fresh World before the phone is pinned and asked, so it may replace the phone or the
  // request altogether.
  std::function<void(World&)> arrange;
  const char* code;
  const char* message;
};

// Each row expects one exact code and message, so the table also fixes the order of the checks:
// where a row breaks two rules, it names the refusal that has to come first.
const Refusal kRefusals[] = {
    {"no evidence", [](World& w) { w.noEvidence = true; }, "EVIDENCE_MISSING", kEvidenceMissing},
    {"version 1", [](World& w) { w.tweaks.on("evidence", setAt("/version", 1)); },
     "EVIDENCE_MISSING", kEvidenceMissing},
    {"numeric device id", [](World& w) { w.tweaks.on("evidence", setAt("/device_id", 7)); },
     "EVIDENCE_MISSING", kEvidenceMissing},
    {"no proof", [](World& w) { w.tweaks.on("signed", eraseAt("/proof")); }, "EVIDENCE_MISSING",
     kEvidenceMissing},
    {"other relying nonce",
     [](World& w) { w.tweaks.on("evidence", setAt("/relying_nonce", "other-nonce")); },
     "NONCE_MISMATCH", kNonceMismatch},
    // The nonce is spent, but the session differs: the session is named first.
    {"spent nonce of another session",
     [](World& w) {
       w.pins.markNonceUsed(w.request.relyingNonce);
       w.tweaks.on("evidence", setAt("/session_id", "sess-other"));
     },
     "NONCE_MISMATCH", kNonceMismatch},
    {"spent nonce", [](World& w) { w.pins.markNonceUsed(w.request.relyingNonce); }, "REPLAY",
     kReplay},
    {"share e-mail with a trailing blank",
     [](World& w) {
       w.request.actionType = kShareGrant;
       w.request.share = aShare();
       // A blank on the phone's side is a mismatch, although one in the PC's own request is
       // trimmed, as the share test further down shows.
       w.tweaks.on("evidence", setAt("/share_request/email", "kim@example.com "));
     },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"share other recipient",
     [](World& w) {
       w.request.actionType = kShareGrant;
       w.request.share = aShare();
       w.tweaks.on("evidence", setAt("/share_request/email", "lee@example.com"));
     },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"share 3 openings for 1",
     [](World& w) {
       w.request.actionType = kShareGrant;
       w.request.share = ShareRequest{"kim@example.com", 24.0, 1};
       // The limit is compared too: one opening asked for and three approved is refused, even with
       // the same recipient and hours.
       w.tweaks.on("evidence", setAt("/share_request/max_opens", 3));
     },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"share 48 hours for 24",
     [](World& w) {
       w.request.actionType = kShareGrant;
       w.request.share = aShare();
       w.tweaks.on("evidence", setAt("/share_request/hours", 48.0));
     },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"share grant without share request",
     [](World& w) {
       // A share must be on both sides or on neither. This row removes it from the phone's side;
       // the next one adds it where the PC asked for a plain decrypt.
       w.request.actionType = kShareGrant;
       w.request.share = aShare();
       w.tweaks.on("evidence", eraseAt("/share_request"));
     },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"share request on a file decrypt",
     [](World& w) { w.tweaks.on("evidence", setAt("/share_request", aShare().toJson())); },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"other user", [](World& w) { w.tweaks.on("evidence", setAt("/user_id", "user-8")); },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"other file", [](World& w) { w.tweaks.on("evidence", setAt("/file_id", "file-02")); },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"other action type",
     [](World& w) { w.tweaks.on("evidence", setAt("/action_type", "VAULT_UNLOCK")); },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    {"digest of another content",
     [](World& w) { w.tweaks.on("action", setAt("/file_hash", std::string(64, 'b'))); },
     "ACTION_HASH_MISMATCH", kActionMismatch},
    // A key pinned for the device differs too, yet the missing proof is named first.
    {"post-quantum key without proof, before the pins",
     [](World& w) {
       // Another phone's key is pinned under this device id. Clearing the flag keeps the test from
       // replacing that pin with the right key, which would remove the second fault from the row.
       w.pins.pinPhoneKeys(w.phone.deviceId(), ApprovalPhone().publicKeyText(), std::nullopt);
       w.pinned = false;
       w.tweaks.on("signed", eraseAt("/pq_proof"));
     },
     "SIGNATURE_INVALID", kPqMissing},
    {"post-quantum key as a number",
     [](World& w) { w.tweaks.on("signed", setAt("/pq_public_key", 5)); }, "SIGNATURE_INVALID",
     kPqMissing},
    {"proof without post-quantum key",
     [](World& w) {
       // The key is dropped before the test pins the phone, so the pins agree and the lone proof
       // is what gets refused. Key and proof must come together or not at all.
       w.phone.dropPqKey();
       w.tweaks.on("signed", setAt("/pq_proof", "AAAA"));
     },
     "SIGNATURE_INVALID", kPqMissing},
    {"pinned phone drops its post-quantum key",
     [](World& w) { w.tweaks.on("signed", evidence::dropPqMembers()); }, "DEVICE_BINDING_MISMATCH",
     kBindingMismatch},
    {"pinned phone with another classical key",
     [](World& w) {
       // The old keys are pinned first and then replaced under the same device id. With the flag
       // left set, the test would pin the new keys and the evidence would pass.
       pinPhone(w.pins, w.phone);
       w.pinned = false;
       w.phone.newKeys();
     },
     "DEVICE_BINDING_MISMATCH", kBindingMismatch},
    {"bad Ed25519 signature", [](World& w) { w.tweaks.on("signed", evidence::corruptProof()); },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"bad P-256 signature",
     [](World& w) {
       // The phone is swapped before the test pins it, so the P-256 key is the pinned one and the
       // damaged proof is the only fault.
       w.phone = ApprovalPhone(PhoneKeyKind::p256, false);
       w.tweaks.on("signed", evidence::corruptProof());
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"raw 65-byte point as key",
     [](World& w) {
       w.phone = ApprovalPhone(PhoneKeyKind::p256, false);
       // With no pin, sound evidence would end in PIN_REQUIRED. Expecting SIGNATURE_INVALID here
       // shows that the signature is checked before the user is asked to compare codes.
       w.pinned = false;
       w.tweaks.on("evidence", setAt("/public_key", w.phone.rawPointText()));
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"statement signed for another session",
     [](World& w) {
       // The member changed is challenge_nonce. It is part of the statement, so the text rebuilt
       // from the evidence no longer matches the one the phone signed.
       w.tweaks.on("signed", [](Json& ev) { ev["challenge_nonce"] = "changed-after-signing"; });
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"bad ML-DSA-65 signature",
     [](World& w) { w.tweaks.on("signed", evidence::corruptProof("pq_proof")); },
     "SIGNATURE_INVALID", kPqInvalid},
    // Either alphabet is read, but a key must still be of its own field's kind and form.
    {"post-quantum key in the classical field",
     [](World& w) {
       w.pinned = false;
       // Dereferencing the optional relies on the default phone of World, which has a post-quantum
       // key.
       w.tweaks.on("evidence", setAt("/public_key", *w.phone.pqPublicKeyText()));
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"classical key in the post-quantum field",
     [](World& w) {
       w.pinned = false;
       w.tweaks.on("evidence", setAt("/pq_public_key", w.phone.publicKeyText()));
     },
     "SIGNATURE_INVALID", kPqInvalid},
    {"post-quantum key mixing both alphabets",
     [](World& w) {
       w.pinned = false;
       // Only the first "+" or "/" in the URL alphabet: the same bytes in no one encoding.
       std::string mixed = *w.phone.pqPublicKeyText();
       // An ML-DSA-65 key has 1952 bytes, about 2600 base64 characters, so finding a "+" or "/" is
       // practically certain, as is that more of them remain in the standard alphabet after the
       // first is replaced.
       const std::size_t at = mixed.find_first_of("+/");
       mixed[at] = mixed[at] == '+' ? '-' : '_';
       w.tweaks.on("signed", setAt("/pq_public_key", mixed));
     },
     "SIGNATURE_INVALID", kPqInvalid},
    {"proof with padding inside",
     [](World& w) {
       w.tweaks.on("signed", [](Json& ev) {
         std::string proof = ev.at("proof").get<std::string>();
         // Four characters make one base64 group, so the padding lands between groups: "ABCDEFGH"
         // would become "ABCD==EFGH". Padding is valid only at the end.
         proof.insert(4, "==");
         ev["proof"] = proof;
       });
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"key of an impossible length",
     [](World& w) {
       w.pinned = false;
       w.tweaks.on("signed", [](Json& ev) {
         // The key is first rewritten without "=", so that the added letter lengthens the data
         // itself and does not merely follow the padding.
         std::string key = evidence::rewriteBase64(ev.at("public_key").get<std::string>(),
                                                   evidence::Base64Form::urlUnpadded);
         ev["public_key"] = key + "A";
       });
     },
     "SIGNATURE_INVALID", kSignatureInvalid},
    {"first phone", [](World& w) { w.pinned = false; }, "PIN_REQUIRED", kFirstPhone},
    {"new post-quantum key",
     [](World& w) {
       // Only the classical key is pinned, and the post-quantum key comes afterwards. Gaining a
       // key asks the user again, whereas losing a pinned one, in the row further up, is a binding
       // mismatch.
       w.phone.dropPqKey();
       pinPhone(w.pins, w.phone);
       w.pinned = false;
       w.phone.addPqKey();
     },
     "PIN_REQUIRED", kNewPqKey},
};

class EvidenceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(EvidenceRefusal, GivesItsCodeAndMessageAndStoresNothing) {
  World w;
  GetParam().arrange(w);
  // This stands between arrange() and approve(): rows may replace the phone, and the evidence has
  // to carry the keys pinned here.
  if (w.pinned) pinPhone(w.pins, w.phone);
  const Json ev = w.phone.approve(w.request.ask(), w.tweaks);
  // Counted after the setup, because pinning and marking a nonce write to the preferences as well.
  const int writesBefore = w.prefs.writes();
  const auto noncesBefore = w.prefs.get(w.pins.noncesKey());

  const auto error = approvalErrorOf([&] {
    (void)verifyApprovalEvidence(w.request.expectation(), w.noEvidence ? nullptr : &ev, w.pins);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), GetParam().code);
  EXPECT_EQ(error->message(), GetParam().message);
  // A refusal must leave no trace: neither a new pin nor a spent nonce, not even when the check
  // got as far as PIN_REQUIRED.
  EXPECT_EQ(w.prefs.writes(), writesBefore);
  EXPECT_EQ(w.prefs.get(w.pins.noncesKey()), noncesBefore);
  // verifyEvidenceOrPin() takes the code and the keys for its dialog from this one error, so both
  // must be there; for the other refusals they must be absent.
  if (error->code() == "PIN_REQUIRED") {
    EXPECT_EQ(error->confirmationCode(), w.phone.confirmationCode());
    EXPECT_EQ(error->evidence(), ev);
  } else {
    EXPECT_FALSE(error->confirmationCode());
    EXPECT_FALSE(error->evidence());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EvidenceRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) {
                           std::string name;
                           for (const char c : std::string(param_info.param.name)) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "version 1" becomes "version_1". Rows must still differ
                             // after that, as duplicate names are rejected. The cast avoids
                             // undefined behaviour in isalnum for negative chars.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

struct Pass {
  const char* name;
  PhoneKeyKind kind;
  bool pq;
};

class EvidencePass : public ::testing::TestWithParam<Pass> {};

TEST_P(EvidencePass, PinnedPhoneGivesItsCodeAndSpendsTheNonceOnce) {
  World w;
  w.phone = ApprovalPhone(GetParam().kind, GetParam().pq);
  pinPhone(w.pins, w.phone);
  const Json ev = w.phone.approve(w.request.ask());
  EXPECT_EQ(verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
            w.phone.confirmationCode());
  EXPECT_TRUE(w.pins.isNonceUsed(w.request.relyingNonce));
  // The very same evidence is checked again with its pins and signatures still good, so the nonce
  // spent by the first pass is the sole reason to refuse.
  const auto replay =
      approvalErrorOf([&] { (void)verifyApprovalEvidence(w.request.expectation(), &ev, w.pins); });
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->code(), "REPLAY");
}

INSTANTIATE_TEST_SUITE_P(Keys, EvidencePass,
                         ::testing::Values(Pass{"Ed25519", PhoneKeyKind::ed25519, false},
                                           Pass{"Ed25519AndMlDsa", PhoneKeyKind::ed25519, true},
                                           Pass{"P256", PhoneKeyKind::p256, false},
                                           Pass{"P256AndMlDsa", PhoneKeyKind::p256, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A phone may write its keys and signatures in standard base64 or base64url, with or without
// "=": the same bytes verify, and the code is that of the keys, whatever their text.
TEST(EvidenceEncoding, KeysAndProofsInEitherAlphabetPaddedOrNotVerify) {
  const struct {
    const char* name;
    evidence::Base64Form form;
  } forms[] = {
      {"standard, padded", evidence::Base64Form::standardPadded},
      {"standard, unpadded", evidence::Base64Form::standardUnpadded},
      {"URL, padded", evidence::Base64Form::urlPadded},
      {"URL, unpadded", evidence::Base64Form::urlUnpadded},
  };
  for (const auto& f : forms) {
    for (const Pass& kind : {Pass{"Ed25519", PhoneKeyKind::ed25519, false},
                             Pass{"Ed25519AndMlDsa", PhoneKeyKind::ed25519, true},
                             Pass{"P256", PhoneKeyKind::p256, false},
                             Pass{"P256AndMlDsa", PhoneKeyKind::p256, true}}) {
      SCOPED_TRACE(std::string(f.name) + ", " + kind.name);
      // Four forms and four kinds of phone make sixteen runs. Each needs its own World, since the
      // request's nonce would count as spent after the first pass.
      World w;
      w.phone = ApprovalPhone(kind.kind, kind.pq);
      const Json ev =
          w.phone.approve(w.request.ask(), Tweaks("signed", evidence::rewriteKeysAndProofs(f.form)));
      // The phone is pinned with the texts it sends.
      w.pins.pinPhoneKeys(w.phone.deviceId(), ev.at("public_key").get<std::string>(),
                          ev.contains("pq_public_key")
                              ? std::optional(ev.at("pq_public_key").get<std::string>())
                              : std::nullopt);
      // The expected code comes from the phone's own keys, not from the rewritten text, so it
      // matches only if the check works on decoded bytes.
      EXPECT_EQ(verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
                w.phone.confirmationCode());
    }
  }
}

TEST(EvidenceShare, MatchesTrimmedCaseFoldedEmailIntegerHoursAndAbsentLimit) {
  World w;
  w.request.actionType = kShareGrant;
  w.request.share = ShareRequest{"  Kim@Example.COM ", 24.0, std::nullopt};
  pinPhone(w.pins, w.phone);
  // The phone signs the share as it read it: hours 24 as an integer, no max_opens.
  evidence::ApprovalAsk ask = w.request.ask();
  // The integer 24 has to match the request's 24.0 by value: in canonical form the two read "24"
  // and "24.0" and would differ as text.
  ask.share = Json{{"email", "kim@example.com"}, {"hours", 24}};
  const Json ev = w.phone.approve(ask);
  EXPECT_EQ(verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
            w.phone.confirmationCode());
}

TEST(EvidenceShare, HoursThatAreNotANumberAreNotARefusal) {
  World w;
  w.request.actionType = kShareGrant;
  w.request.share = aShare();
  pinPhone(w.pins, w.phone);
  const Json ev =
      w.phone.approve(w.request.ask(), Tweaks("evidence", setAt("/share_request/hours", "24")));
  // The string "24" is malformed input, not an approval of something else, so it raises a plain
  // exception and carries no refusal code.
  EXPECT_THROW((void)verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
               std::invalid_argument);
}

TEST(EvidenceStatement, MissingChallengeIdIsSignedAsNull) {
  World w;
  pinPhone(w.pins, w.phone);
  const Json ev = w.phone.approve(w.request.ask(), Tweaks("evidence", eraseAt("/challenge_id")));
  // The id is removed before signing, so both sides write the word null in its place, between the
  // session id and the digest. Leaving the field out would shift the ones behind it.
  EXPECT_NE(buildA1Message(ev).find("|sess-1|null|sha256:"), std::string::npos);
  EXPECT_EQ(verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
            w.phone.confirmationCode());
}

TEST(EvidenceStatement, AcceptsAnyOfSeveralHashesOnce) {
  World w;
  pinPhone(w.pins, w.phone);
  const Json ev = w.phone.approve(w.request.ask());
  ApprovalExpectation expected = w.request.expectation();
  // The matching hash stands last, behind an empty entry and a repeated wrong one, so the check
  // must go on past entries that do not fit and must not stumble over duplicates.
  expected.acceptableHashes = {"", std::string(64, 'c'), std::string(64, 'c'), kFileHash};
  EXPECT_EQ(verifyApprovalEvidence(expected, &ev, w.pins), w.phone.confirmationCode());
}

TEST(EvidencePins, UnreadablePinsAreAnErrorNotARefusal) {
  World w;
  // The value 5 is no string, so readPinMap() throws. Read as empty, the map would make a known
  // phone look new and lead to PIN_REQUIRED.
  ASSERT_TRUE(w.prefs.set(w.pins.classicalKey(), std::string(R"({"phone-1": 5})")).ok());
  const Json ev = w.phone.approve(w.request.ask());
  EXPECT_THROW((void)verifyApprovalEvidence(w.request.expectation(), &ev, w.pins),
               std::runtime_error);
}

TEST(EvidencePins, FailedNonceWriteFailsAfterEveryCheck) {
  World w;
  pinPhone(w.pins, w.phone);
  const Json ev = w.phone.approve(w.request.ask());
  // Set after the phone is pinned, so the first write to fail is that of the nonce. The evidence
  // itself is good, yet no code is returned when its nonce cannot be recorded.
  w.prefs.failAfter(0);
  EXPECT_THROW((void)verifyApprovalEvidence(w.request.expectation(), &ev, w.pins), StorageError);
}

}  // namespace
}  // namespace qela::app
