// The phone-signature checks against Wycheproof (ECDSA P-256 with DER signatures, Ed25519) and
// keys and signatures made by testing/golden/crypto/crypto_golden.py; the strict DER reading of
// keys and signatures; the device confirmation code against the script's.

#include "qela/app/crypto/phone_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qela/app/crypto/post_quantum.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/base64url.h"
#include "test_support.h"

namespace qela::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bytesOf;
using testing::hexOf;
using testing::loadWycheproof;

// The file is parsed on the first call and kept in a function-local static, so the references that
// sig() and the tests take into it stay valid for the whole run. If the file cannot be opened the
// initialiser throws, the static stays unset, and the next call tries again.
const nlohmann::json& cryptoVectors() {
  static const nlohmann::json value = [] {
    std::ifstream in(std::string(QELA_GOLDEN_CRYPTO_DIR) + "/crypto.json");
    if (!in) throw std::runtime_error("cannot read crypto.json");
    return nlohmann::json::parse(in);
  }();
  return value;
}

const nlohmann::json& sig() { return cryptoVectors().at("signatures"); }

std::string str(const char* key) { return sig().at(key).get<std::string>(); }

// The check takes the message as text, so raw vector bytes are copied one for one, zero bytes and
// invalid UTF-8 included.
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

Bytes b64(const nlohmann::json& value) {
  return decodeBase64(value.get<std::string>(), 1 << 16).value();
}

Bytes proofBytes(const nlohmann::json& value) {
  return decodeBase64Url(value.get<std::string>(), 1 << 16).value();
}

// DER of one element: tag, shortest length, contents.
Bytes tlv(std::uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  // Up to 127 bytes the length is a single byte; from 128 it is 0x81 and then the length, so 200
  // bytes of contents give 81 C8. One length byte is all that is written, so contents must not
  // exceed 255 bytes.
  if (contents.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// Nested inside tlv() this builds DER from the inside out: contents are complete before the
// enclosing length is computed, so lengths stay right whatever a test puts in.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These constants hold the contents of an OID without tag and length, which spki() adds through
// tlv(0x06, ...).
const Bytes kIdEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kIdEcDh = {0x2B, 0x81, 0x04, 0x01, 0x0C};  // 1.3.132.1.12, RFC 5480
const Bytes kP256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x2B, 0x81, 0x04, 0x00, 0x22};

// A public key as SEQUENCE { SEQUENCE { OID algorithm, OID curve }, BIT STRING point }. The
// parameter unused becomes the first byte of the BIT STRING, the count of unused bits at its end,
// which is 0 for a key of whole bytes.
Bytes spki(const Bytes& algorithm, const Bytes& curve, const Bytes& point,
           std::uint8_t unused = 0) {
  // For a P-256 key with an uncompressed point the inner SEQUENCE takes 2 + 9 + 10 = 21 bytes and
  // the BIT STRING 2 + 1 + 65 = 68, so the outer length is 89, or 0x59.
  return tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, algorithm), tlv(0x06, curve)})),
                        tlv(0x03, cat({Bytes{unused}, point}))}));
}

Bytes goldenPoint() {
  const Bytes der = b64(sig().at("p256_key"));
  // The BIT STRING is the last element, so the key ends with the uncompressed point: 0x04, 32
  // bytes of X and 32 bytes of Y.
  return Bytes(der.end() - 65, der.end());
}

TEST(VerifyPhoneSignature, WycheproofEcdsaP256WithDerSignatures) {
  const auto file = loadWycheproof("ecdsa_secp256r1_sha256_test.json");
  // Counted and compared with the file's own total at the end, so that a group passed over by the
  // loops cannot go unnoticed.
  std::size_t cases = 0;
  for (const auto& group : file.at("testGroups")) {
    const std::string key = encodeBase64(hexOf(group, "publicKeyDer"));
    for (const auto& t : group.at("tests")) {
      ++cases;
      const bool expected = t.at("result") == "valid";
      // Wycheproof also knows the result "acceptable". Folding it into "not valid" would settle an
      // open case in silence, so its appearance stops the test.
      ASSERT_NE(t.at("result"), "acceptable") << "tcId " << t.at("tcId");
      // Key and signature are encoded again to go through the whole path a phone's answer takes:
      // text, DER, then the curve arithmetic. Malformed signatures must come back as false; an
      // exception would fail the test.
      EXPECT_EQ(verifyPhoneSignature(key, text(hexOf(t, "msg")), encodeBase64Url(hexOf(t, "sig"))),
                expected)
          << "tcId " << t.at("tcId") << " " << t.at("comment");
    }
  }
  EXPECT_EQ(cases, file.at("numberOfTests").get<std::size_t>());
}

TEST(VerifyPhoneSignature, WycheproofEd25519) {
  const auto file = loadWycheproof("ed25519_test.json");
  std::size_t cases = 0;
  for (const auto& group : file.at("testGroups")) {
    // The key comes from "pk" here, not from a "publicKeyDer" field, and the call names no key
    // kind: verifyPhoneSignature has to tell the kinds apart by the key itself.
    const std::string key = encodeBase64(hexOf(group.at("publicKey"), "pk"));
    for (const auto& t : group.at("tests")) {
      ++cases;
      EXPECT_EQ(verifyPhoneSignature(key, text(hexOf(t, "msg")), encodeBase64Url(hexOf(t, "sig"))),
                t.at("result") == "valid")
          << "tcId " << t.at("tcId") << " " << t.at("comment");
    }
  }
  EXPECT_EQ(cases, file.at("numberOfTests").get<std::size_t>());
}

TEST(VerifyPhoneSignature, ScriptsSignaturesOverAKoreanText) {
  const std::string signedText = sig().at("text");
  std::string changed = signedText;
  // One bit of the last byte changes and the length stays, so a refusal can only come from the
  // signed bytes.
  changed.back() ^= 0x01;
  for (const char* kind : {"p256", "ed25519"}) {
    const std::string key = sig().at(std::string(kind) + "_key");
    const std::string proof = sig().at(std::string(kind) + "_proof");
    EXPECT_TRUE(verifyPhoneSignature(key, signedText, proof)) << kind;
    // With its padding restored the proof is the same proof.
    std::string padded = proof;
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_TRUE(verifyPhoneSignature(key, signedText, padded)) << kind;
    EXPECT_FALSE(verifyPhoneSignature(key, changed, proof)) << kind;
    // A 64-byte Ed25519 signature takes 86 characters without padding. With one "A" more the 87
    // characters can still decode, to 65 bytes, so the length of the signature has to be checked
    // as well as its encoding.
    EXPECT_FALSE(verifyPhoneSignature(key, signedText, proof + "A")) << kind;
    EXPECT_FALSE(verifyPhoneSignature(key.substr(1), signedText, proof)) << kind;
  }
}

// Bytes in each way a phone's runtime may write them: either alphabet, padded or not.
std::vector<std::string> everyBase64Form(const Bytes& bytes) {
  // The order of the result matters to callers: index 0 is the padded standard form, and two lists
  // read at the same index hold the same form.
  const std::string standard = encodeBase64(bytes);
  std::string url = standard;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  // Cuts after the last character that is not "=": in "QQ==" that is index 1, so the text is
  // erased from 2 on and "QQ" remains. Bytes whose count is a multiple of three have no padding,
  // and both forms are then equal.
  const auto unpadded = [](std::string t) { return t.erase(t.find_last_not_of('=') + 1); };
  return {standard, unpadded(standard), url, unpadded(url)};
}

TEST(VerifyPhoneSignature, ScriptsKeysAndSignaturesInEitherAlphabetPaddedOrNot) {
  const std::string signedText = sig().at("text");
  for (const char* kind : {"p256", "ed25519"}) {
    SCOPED_TRACE(kind);
    const Bytes key = b64(sig().at(std::string(kind) + "_key"));
    const Bytes proof = proofBytes(sig().at(std::string(kind) + "_proof"));
    // Key and proof vary independently, 16 pairings for each kind, since the form of one says
    // nothing about the form of the other.
    for (const std::string& keyText : everyBase64Form(key)) {
      for (const std::string& proofText : everyBase64Form(proof)) {
        EXPECT_TRUE(verifyPhoneSignature(keyText, signedText, proofText))
            << keyText << " " << proofText;
      }
    }
  }
  // The device code is that of the bytes, whatever their text.
  const auto& c = cryptoVectors().at("fingerprints").at(1);
  // The loop below needs an entry with a post-quantum key, and b64() cannot read a null.
  ASSERT_FALSE(c.at("pq").is_null());
  const auto classical = everyBase64Form(b64(c.at("classical")));
  const auto pq = everyBase64Form(b64(c.at("pq")));
  for (std::size_t i = 0; i < classical.size(); ++i) {
    EXPECT_EQ(hybridKeyFingerprint(classical[i], pq[i]), c.at("code").get<std::string>());
  }
}

TEST(VerifyPqApprovalText, KeyAndSignatureInEitherAlphabetPaddedOrNot) {
  const pq::MlDsaKeyPair pair = mlDsa65KeyGen(Bytes(32, 0x5A));
  const std::string approval = "QELA-A1|2|sess-1";
  // The signature has 3309 bytes, a multiple of three, so its padded and unpadded forms coincide;
  // for the key the two differ.
  const Bytes signature = mlDsa65Sign(pair.secretKey.span(), bytesOf(approval),
                                      bytesOf(pq::kMlDsaApprovalContext));
  for (const std::string& key : everyBase64Form(pair.publicKey)) {
    for (const std::string& proof : everyBase64Form(signature)) {
      EXPECT_TRUE(verifyPqApprovalText(key, approval, proof));
    }
  }
}

// Either alphabet, but each text in one of them, with its padding where it ends.
TEST(VerifyPhoneSignature, TextsOfNoOneEncodingAreRefused) {
  const std::string signedText = sig().at("text");
  const Bytes key = b64(sig().at("ed25519_key"));
  const std::string proof = sig().at("ed25519_proof");
  const std::string keyText = encodeBase64(key);
  // Only the first of its "+" and "/" written in the URL alphabet.
  std::string mixedProof = everyBase64Form(proofBytes(sig().at("ed25519_proof")))[0];
  const std::size_t at = mixedProof.find_first_of("+/");
  // Mixing alphabets takes two such characters: with just one, changing it would give a proper URL
  // text. With none, at is npos, at + 1 wraps to 0 and the search finds npos again, so the test
  // stops before mixedProof is indexed with it.
  ASSERT_NE(mixedProof.find_first_of("+/", at + 1), std::string::npos);
  mixedProof[at] = mixedProof[at] == '+' ? '-' : '_';
  EXPECT_FALSE(verifyPhoneSignature(keyText, signedText, mixedProof));
  EXPECT_FALSE(verifyPhoneSignature(keyText, signedText, "==" + proof));
  // Two "=" would complete the 86 characters of a 64-byte signature to 88; three make 89, which is
  // no multiple of four.
  EXPECT_FALSE(verifyPhoneSignature(keyText, signedText, proof + "==="));
  EXPECT_FALSE(verifyPhoneSignature(keyText + "=", signedText, proof));
  EXPECT_FALSE(verifyPhoneSignature(" " + keyText, signedText, proof));
  EXPECT_FALSE(verifyPhoneSignature(keyText, signedText, proof + "\n"));
}

TEST(VerifyPhoneSignature, AP384KeyGivesFalse) {
  // A key on another curve is an ordinary refusal for the caller: false, with no exception.
  EXPECT_FALSE(verifyPhoneSignature(str("p384_key"), str("text"), str("p384_proof")));
}

TEST(VerifyEcdsaP256, NeedsTheSigningAlgorithmAndTheCurve) {
  const std::string message = sig().at("text");
  const Bytes signature = proofBytes(sig().at("p256_proof"));
  const Bytes point = goldenPoint();
  // Proves that spki() rebuilds the script's key byte for byte. Without this a refusal below could
  // come from a fault in the builder, not from the OID that was swapped.
  ASSERT_EQ(spki(kIdEcPublicKey, kP256, point), b64(sig().at("p256_key")));
  EXPECT_TRUE(verifyEcdsaP256(spki(kIdEcPublicKey, kP256, point), signature, bytesOf(message)));
  // id-ecDH names P-256 as its parameter too, but is not a signing key.
  EXPECT_FALSE(verifyEcdsaP256(spki(kIdEcDh, kP256, point), signature, bytesOf(message)));
  // The DER is well formed in both refused keys, so the answer is false and not a FormatError.
  EXPECT_FALSE(verifyEcdsaP256(spki(kIdEcPublicKey, kP384, point), signature, bytesOf(message)));
  EXPECT_FALSE(
      verifyPhoneSignature(encodeBase64(spki(kIdEcDh, kP256, point)), message, str("p256_proof")));
}

TEST(VerifyEcdsaP256, DecodesThePointInSec1Form) {
  const std::string message = sig().at("text");
  const Bytes signature = proofBytes(sig().at("p256_proof"));
  const Bytes point = goldenPoint();
  Bytes compressed(point.begin() + 1, point.begin() + 33);
  // The compressed form is X behind 0x02 for an even Y or 0x03 for an odd one. The parity is the
  // lowest bit of the point's last byte: a Y ending in 0x7B gives 0x02 | 1 = 0x03.
  compressed.insert(compressed.begin(), static_cast<std::uint8_t>(0x02 | (point.back() & 1)));
  EXPECT_TRUE(
      verifyEcdsaP256(spki(kIdEcPublicKey, kP256, compressed), signature, bytesOf(message)));
  Bytes offCurve = point;
  // Moves Y by one. For a given X just y and p - y lie on the curve, so the neighbouring value is
  // not a point.
  offCurve.back() ^= 0x01;
  // Besides the point off the curve: the one-byte encoding of the point at infinity, an
  // uncompressed prefix without coordinates, and a point one byte short. spki() fits the lengths
  // to each, so the DER around them is sound and the result is false, not an exception.
  const Bytes kNoPoints[] = {offCurve, Bytes{0x00}, Bytes{0x04},
                             Bytes(point.begin(), point.end() - 1)};
  for (const auto& p : kNoPoints) {
    EXPECT_FALSE(verifyEcdsaP256(spki(kIdEcPublicKey, kP256, p), signature, bytesOf(message)))
        << p.size();
  }
}

TEST(VerifyEcdsaP256, MalformedDerThrowsAndTheCallerSeesFalse) {
  const std::string message = sig().at("text");
  const Bytes signature = proofBytes(sig().at("p256_proof"));
  const Bytes key = b64(sig().at("p256_key"));
  Bytes longLength = key;  // 30 59 ... written as 30 81 59 ...
  longLength.insert(longLength.begin() + 1, 0x81);
  Bytes indefinite = key;
  // 0x80 as a length is BER's indefinite form, which DER forbids.
  indefinite[1] = 0x80;
  // Built by hand because spki() would wrap the curve in an OID tag; 05 00 is a NULL in its place.
  const Bytes nullParameters =
      tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, kIdEcPublicKey), Bytes{0x05, 0x00}})),
                     tlv(0x03, cat({Bytes{0}, goldenPoint()}))}));
  const struct {
    const char* name;
    Bytes key;
  } kBadKeys[] = {
      {"trailing byte", cat({key, Bytes{0x00}})},
      {"long form of a short length", longLength},
      {"indefinite length", indefinite},
      {"unused bits in the BIT STRING", spki(kIdEcPublicKey, kP256, goldenPoint(), 1)},
      {"parameters not an OID", nullParameters},
      {"cut short", Bytes(key.begin(), key.end() - 1)},
      {"empty", Bytes{}},
  };
  for (const auto& c : kBadKeys) {
    // The two layers answer differently: verifyEcdsaP256 throws on malformed DER, while
    // verifyPhoneSignature turns the same key into false.
    EXPECT_THROW((void)verifyEcdsaP256(c.key, signature, bytesOf(message)), FormatError) << c.name;
    EXPECT_FALSE(verifyPhoneSignature(encodeBase64(c.key), message, encodeBase64Url(signature)))
        << c.name;
  }

  // Signature: SEQUENCE { INTEGER r, INTEGER s }.
  std::size_t rLength = signature[3];
  // The layout is 30 len 02 rLength r 02 sLength s, with one-byte lengths since a P-256 signature
  // stays far below 128 bytes. With rLength 33, r fills 4 to 36, the header of s is at 37 and 38,
  // and s starts at 39 = 6 + 33.
  const Bytes r(signature.begin() + 4, signature.begin() + 4 + static_cast<long>(rLength));
  const Bytes s(signature.begin() + 6 + static_cast<long>(rLength), signature.end());
  // tlv() recomputes the lengths around each change, so a case breaks just the rule it names. Two
  // zero bytes before r leave its first nine bits zero whatever r begins with, which DER does not
  // allow.
  const struct {
    const char* name;
    Bytes signature;
  } kBadSignatures[] = {
      {"trailing byte", cat({signature, Bytes{0x00}})},
      {"non-minimal INTEGER",
       tlv(0x30, cat({tlv(0x02, cat({Bytes{0x00, 0x00}, r})), tlv(0x02, s)}))},
      {"OCTET STRING for s", tlv(0x30, cat({tlv(0x02, r), tlv(0x04, s)}))},
      {"three INTEGERs", tlv(0x30, cat({tlv(0x02, r), tlv(0x02, s), tlv(0x02, s)}))},
      {"empty INTEGER", tlv(0x30, cat({tlv(0x02, r), tlv(0x02, {})}))},
  };
  for (const auto& c : kBadSignatures) {
    EXPECT_THROW((void)verifyEcdsaP256(key, c.signature, bytesOf(message)), FormatError) << c.name;
    EXPECT_FALSE(verifyPhoneSignature(encodeBase64(key), message, encodeBase64Url(c.signature)))
        << c.name;
  }
  // A negative r is well-formed DER and simply does not verify.
  EXPECT_FALSE(verifyEcdsaP256(key, tlv(0x30, cat({tlv(0x02, Bytes{0x80, 0x01}), tlv(0x02, s)})),
                               bytesOf(message)));
}

TEST(HybridKeyFingerprint, EqualsTheScriptsCodes) {
  ASSERT_EQ(cryptoVectors().at("fingerprints").size(), 4u);
  for (const auto& c : cryptoVectors().at("fingerprints")) {
    const std::string classical = c.at("classical");
    // A null in the file stands for a device with no post-quantum key and is passed on as nullopt,
    // not as an empty text.
    std::optional<std::string> pq;
    if (!c.at("pq").is_null()) pq = c.at("pq").get<std::string>();
    const std::string code = hybridKeyFingerprint(classical, pq);
    EXPECT_EQ(code, c.at("code").get<std::string>()) << c.at("name");
    // Four groups of four hex digits and three dashes: 16 + 3 = 19, with the dashes at 4, 9 and
    // 14.
    ASSERT_EQ(code.size(), 19u);
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i == 4 || i == 9 || i == 14) {
        EXPECT_EQ(code[i], '-');
      } else {
        EXPECT_TRUE((code[i] >= '0' && code[i] <= '9') || (code[i] >= 'A' && code[i] <= 'F'))
            << code;
      }
    }
  }
  EXPECT_NE(cryptoVectors().at("fingerprints").at(0).at("code"),
            cryptoVectors().at("fingerprints").at(1).at("code"));
  // This function has no false to return, so unreadable key text surfaces as FormatError.
  EXPECT_THROW((void)hybridKeyFingerprint("not base64!", std::nullopt), FormatError);
  // "AAA" would be two bytes written without padding; five characters are no encoding at all.
  EXPECT_THROW((void)hybridKeyFingerprint(str("p256_key"), "AAAAA"), FormatError);
}

TEST(VerifyPqApprovalText, AcceptsOnlyTheApprovalContextOverUtf8) {
  const Bytes seed(32, 0x5A);
  const pq::MlDsaKeyPair pair = mlDsa65KeyGen(seed);
  const std::string approval = "QELA-A1|2|파일 열기|승인";
  const auto context = bytesOf(pq::kMlDsaApprovalContext);
  const std::string signature =
      encodeBase64Url(mlDsa65Sign(pair.secretKey.span(), bytesOf(approval), context));
  const std::string key = encodeBase64(pair.publicKey);
  // 3309 signature bytes in base64url: 3309 / 3 * 4 = 4412 characters.
  ASSERT_EQ(signature.size(), 4412u);
  EXPECT_TRUE(verifyPqApprovalText(key, approval, signature));
  EXPECT_FALSE(verifyPqApprovalText(key, approval, signature + "="));  // 3309 bytes need none
  EXPECT_FALSE(verifyPqApprovalText(key, approval + " ", signature));
  // Same key and same text, signed under the update context: a signature made for one purpose must
  // not pass for the other.
  const std::string update = encodeBase64Url(
      mlDsa65Sign(pair.secretKey.span(), bytesOf(approval), bytesOf(pq::kMlDsaUpdateContext)));
  EXPECT_FALSE(verifyPqApprovalText(key, approval, update));
  const Bytes shortKey(pair.publicKey.begin(), pair.publicKey.end() - 1);
  EXPECT_FALSE(verifyPqApprovalText(encodeBase64(shortKey), approval, signature));
  EXPECT_FALSE(verifyPqApprovalText("%%%", approval, signature));
  // Four characters are exactly three bytes, so the rest is still proper base64url, of 3306 bytes,
  // and has to fail for its length.
  EXPECT_FALSE(verifyPqApprovalText(key, approval, signature.substr(4)));
}

}  // namespace
}  // namespace qela::app
