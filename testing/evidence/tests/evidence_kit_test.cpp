// Self-checks of the evidence forger: its bytes follow the formats, and what it signs verifies
// with OpenSSL, so a failure in a verifier test is the verifier's.

#include <gtest/gtest.h>
#include <qela/pq/mlkem768.h>

#include "qela/evidence/forge.h"

namespace qela::evidence {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The test checks both the exact canonical text and the numbers canonicalJson refuses.
TEST(EvidenceKitCanonical, OrdersKeysByUtf16AndEscapesMinimally) {
  const Json v =
      Json::parse(R"({"b":1,"a":[true,null],"\uff61":0,"\ud83d\ude00":"x\ty\u001f/\u00e9"})");
  // U+1F600 starts with the UTF-16 unit D83D, which is below FF61, so it sorts before U+FF61. In
  // UTF-8 bytes the order would be the reverse, F0 after EF. Only the tab and the control
  // character keep an escape; the slash and the accented letter stand as they are.
  EXPECT_EQ(canonicalJson(v),
            "{\"a\":[true,null],\"b\":1,\"\xF0\x9F\x98\x80\":\"x\\ty\\u001f/"
            "\xC3\xA9\",\"\xEF\xBD\xA1\":0}");
  EXPECT_THROW(canonicalJson(Json::parse("-1")), std::runtime_error);
  EXPECT_THROW(canonicalJson(Json::parse("1.5")), std::runtime_error);
  // 2^53 is one above the largest integer that JSON readers using doubles can hold without
  // ambiguity.
  EXPECT_THROW(canonicalJson(Json(std::uint64_t{1} << 53)), std::runtime_error);
}

TEST(EvidenceKitCanonical, FramesWithPrefixTagZeroAndBigEndianLength) {
  const Bytes f = frame("pair", Json::parse(R"({"b":1,"a":2})"));
  // The zero bytes are added with explicit lengths because a string built from a plain literal
  // ends at its first zero. The length 0x0D is 13, the bytes of {"a":2,"b":1} after sorting.
  const std::string expect = std::string("QELA/SCR/1/pair") + std::string(1, '\0') +
                             std::string("\x00\x00\x00\x0D", 4) + "{\"a\":2,\"b\":1}";
  EXPECT_EQ(text(f), expect);
}

TEST(EvidenceKitBase64, RoundTripsAndRefusesPaddingAndStrayBits) {
  // Lengths 0 to 7 cover empty input and each remainder modulo 3, so every unpadded ending occurs.
  for (std::size_t n = 0; n < 8; ++n) {
    const Bytes b = randomBytes(n);
    EXPECT_EQ(unb64(b64(b)), b);
  }
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding.
  EXPECT_EQ(randomNonce().size(), 43U);
  EXPECT_THROW(unb64("AA=="), std::runtime_error);
  // Two characters carry 12 bits for one byte. B has the value 1, so the four spare bits are 0001.
  EXPECT_THROW(unb64("AB"), std::runtime_error);  // non-zero bits that carry no data
}

TEST(EvidenceKitKeys, SignaturesAreLowSAndVerifyWithOpenSSL) {
  const SigningKey key;
  EXPECT_EQ(key.spki().size(), 91U);
  const Bytes msg = frame("action", Json{{"a", 1}});
  // With a fresh nonce each time, an s left as computed would be high about half the time, so
  // eight rounds would miss that about once in 256.
  for (int i = 0; i < 8; ++i) {
    const Bytes sig = key.sign(msg);
    ASSERT_EQ(sig.size(), 64U);
    // The signature is r then s, 32 bytes each, so byte 32 is the top byte of s. Half the order of
    // P-256 begins with 0x7F, so that value can occur on both sides of the middle and the two
    // bounds overlap there.
    EXPECT_LT(sig[32], 0x80) << "s must be in the lower half";
    EXPECT_TRUE(opensslVerify(key.spki(), msg, sig));
    const Bytes high = key.signHighS(msg);
    EXPECT_GE(high[32], 0x7F);
    EXPECT_TRUE(opensslVerify(key.spki(), msg, high));  // valid, only a strict verifier refuses
  }
  Bytes other = msg;
  // One flipped bit must make verification fail; otherwise the passes above would prove nothing.
  other.back() ^= 1;
  EXPECT_FALSE(opensslVerify(key.spki(), other, key.sign(msg)));
}

TEST(EvidenceKitKeys, HybridBlobCarriesAValidMlKemKeyAndPoint) {
  const HybridKey key;
  // The layout is 2 + 1184 + 65 bytes: a prefix, the ML-KEM key and the point, which therefore
  // starts at 1186.
  ASSERT_EQ(key.blob().size(), 1251U);
  EXPECT_EQ(key.blob()[0], 0x00);
  EXPECT_EQ(key.blob()[1], 0x50);
  EXPECT_TRUE(pq::isValidMlKemEncapsKey(std::span(key.blob()).subspan(2, 1184)));
  // 0x04 marks an uncompressed point, followed by two 32-byte coordinates.
  EXPECT_EQ(key.blob()[1186], 0x04);
}

TEST(EvidenceKitRecords, TrustNamesOneKeyPerRoleAndReceiptsVerify) {
  const Account account;
  const Json trust = account.authority.trust();
  for (const Role r : {Role::enrollment, Role::attestation, Role::witness, Role::integrity}) {
    const Json& roots = trust.at("roots").at(roleName(r));
    ASSERT_EQ(roots.size(), 1U);
    EXPECT_EQ(unb64(roots.at(account.authority.keyId(r)).get<std::string>()),
              account.authority.key(r).spki());
  }
  const Json receipt = account.authority.receipt(Role::witness, "operation-abort", {{"x", 1}});
  const Bytes payload = unb64(receipt.at("payload_bytes").get<std::string>());
  // The receipt adds key_id to the fields it was given, and canonical order puts it before x.
  EXPECT_EQ(text(payload), "{\"key_id\":\"witness-1\",\"x\":1}");
  // The signature is checked over the payload bytes as they were delivered, not over a new
  // serialization of them.
  EXPECT_TRUE(opensslVerify(account.authority.key(Role::witness).spki(),
                            frameText("operation-abort", payload),
                            unb64(receipt.at("signature").get<std::string>())));
  const Json changed =
      resign(receipt, "operation-abort", account.authority.key(Role::witness), setAt("/x", 2));
  EXPECT_EQ(payloadOf(changed).at("x"), 2);
  // frame() serializes the parsed payload again, so this passes only if resign() signed the
  // canonical form of the changed payload.
  EXPECT_TRUE(opensslVerify(account.authority.key(Role::witness).spki(),
                            frame("operation-abort", payloadOf(changed)),
                            unb64(changed.at("signature").get<std::string>())));
}

TEST(EvidenceKitRecords, FirstPairingIsSelfConsistent) {
  Account account;
  const TransitionSpec spec{.purpose = "ENROLL"};
  const Transition t = buildTransition(account, spec);
  EXPECT_EQ(payloadOf(t.evidence.at("certificate")), t.body);
  EXPECT_EQ(t.certHash, domainHash("pair", t.body));
  const Json& sigs = t.evidence.at("certificate").at("signatures");
  ASSERT_EQ(sigs.size(), 2U);
  // Signatures are in strictly ascending key_hash order, so two entries cannot share a key. The
  // order says nothing about which device signed, hence the lookup by signer_id below.
  EXPECT_LT(sigs[0].at("key_hash").get<std::string>(), sigs[1].at("key_hash").get<std::string>());
  for (const Json& p : sigs) {
    const Device& d = p.at("signer_id") == account.pc->id() ? *account.pc : *account.phone;
    EXPECT_TRUE(opensslVerify(d.sign().spki(), frame("pair", t.body),
                              unb64(p.at("signature").get<std::string>())));
  }
  EXPECT_TRUE(t.evidence.at("certificate").at("authorizations").empty());
  EXPECT_FALSE(t.evidence.at("enrollment_permit").is_null());
  EXPECT_EQ(payloadOf(t.witness).at("cert_hash"), t.certHash);
  EXPECT_EQ(t.newPin.at("epoch"), 1);
  // The account has to take in the pairing first, since the lockdown is built on that state. The
  // lockdown then keeps the pairing's cert_hash in its witness record.
  adopt(account, spec, t);
  const Transition lock = buildTransition(account, {.purpose = "LOCKDOWN"});
  EXPECT_EQ(lock.newPin.at("locked"), true);
  EXPECT_EQ(lock.newPin.at("lockdown_epoch"), 1);
  EXPECT_EQ(payloadOf(lock.witness).at("cert_hash"), t.certHash);
}

TEST(EvidenceKitRecords, TweaksChangeOneRecordBeforeItIsSigned) {
  Account account;
  const Transition t = buildTransition(
      account, {.purpose = "ENROLL", .tweaks = Tweaks("commit", setAt("/epoch", 7))});
  // The tweak reaches the witness payload alone: its epoch is 7 while the transition body keeps 1.
  // The signature still verifies, so the change was made before signing.
  EXPECT_EQ(payloadOf(t.witness).at("epoch"), 7);
  EXPECT_EQ(t.body.at("epoch"), 1);
  EXPECT_TRUE(opensslVerify(account.authority.key(Role::witness).spki(),
                            frame("transition-commit", payloadOf(t.witness)),
                            unb64(t.witness.at("signature").get<std::string>())));
}

}  // namespace
}  // namespace qela::evidence
