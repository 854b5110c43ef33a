// Signature primitives: the Wycheproof P-256 ECDSA (r ‖ s) and ECDH vectors, and the encodings
// that OpenSSL's own parsers accept but the core must refuse.

#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "test_util.h"

namespace qela::scr {
namespace {

using test::Bytes;
using test::hexOf;
using test::unhex;

// This is (n - 1) / 2 for the odd group order n below, the largest s that still counts as low.
const Bytes kHalfOrder = unhex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
const Bytes kOrder = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// Both numbers are big-endian and of equal length, so memcmp orders them as numbers. The size test
// must come first, since it guards the read at offset 32; a signature of any other length counts
// as not high. An s equal to the half order is low.
bool isHighS(const Bytes& sig) {
  return sig.size() == 64 && std::memcmp(sig.data() + 32, kHalfOrder.data(), 32) > 0;
}

TEST(WycheproofEcdsaP1363, VerifiesValidLowSAndRefusesHighSAndInvalid) {
  const auto doc = test::loadVectors("wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
  std::size_t checked = 0;
  std::size_t highS = 0;
  for (const auto& group : doc.at("testGroups")) {
    ASSERT_EQ(group.at("sha"), "SHA-256");
    const Bytes spki = unhex(group.at("publicKeyDer").get<std::string>());
    // Stops here if the key does not parse, since each refusal below would then pass for the wrong
    // reason.
    ASSERT_TRUE(parseSPKI(spki).ok()) << "group key " << hexOf(spki);
    for (const auto& t : group.at("tests")) {
      const Bytes msg = unhex(t.at("msg").get<std::string>());
      const Bytes sig = unhex(t.at("sig").get<std::string>());
      const std::string result = t.at("result");
      const int id = t.at("tcId");
      // An empty message is outside what the core signs; its refusal is errInput either way.
      if (msg.empty()) {
        EXPECT_FALSE(verify(spki, msg, sig).ok()) << id;
        // Counted although it skips the checks below, so that the total still matches the file's
        // own number of tests.
        ++checked;
        continue;
      }
      const auto r = verify(spki, msg, sig);
      // A vector marked valid splits in two: with low s it must verify, with high s it must be
      // refused as bad input even though the mathematics holds.
      if (result == "valid" && !isHighS(sig)) {
        EXPECT_TRUE(r.ok()) << "tcId " << id;
      } else if (result == "valid") {
        ++highS;
        ASSERT_FALSE(r.ok()) << "high-S signature accepted, tcId " << id;
        EXPECT_EQ(code(r.error()), SCR_ERR_INPUT) << id;
      } else {
        // Fails on a result word this test does not know, so a new kind of vector cannot slip
        // through as a plain refusal.
        ASSERT_EQ(result, "invalid") << "unhandled result kind, tcId " << id;
        EXPECT_FALSE(r.ok()) << "tcId " << id;
      }
      ++checked;
    }
  }
  // Comparing with the file's own count catches vectors that the loops passed over; the next check
  // shows that the high-S branch really ran.
  EXPECT_EQ(checked, doc.at("numberOfTests").get<std::size_t>());
  EXPECT_GT(highS, 0U);
}

TEST(WycheproofEcdhEcpoint, AgreesOnValidPointsAndRefusesEveryOtherEncoding) {
  const auto doc = test::loadVectors("wycheproof/ecdh_secp256r1_ecpoint_test.json");
  std::size_t checked = 0;
  for (const auto& group : doc.at("testGroups")) {
    ASSERT_EQ(group.at("curve"), "secp256r1");
    for (const auto& t : group.at("tests")) {
      const Bytes pub = unhex(t.at("public").get<std::string>());
      Bytes priv = unhex(t.at("private").get<std::string>());
      // Wycheproof writes scalars as minimal signed integers: strip the sign byte, pad to 32.
      while (priv.size() > 32 && priv.front() == 0) priv.erase(priv.begin());
      // A 31-byte scalar gets one zero in front. The min keeps the subtraction from wrapping below
      // zero when a scalar is still longer than 32 bytes, in which case nothing is added.
      priv.insert(priv.begin(), 32 - std::min<std::size_t>(32, priv.size()), 0);
      const std::string result = t.at("result");
      const int id = t.at("tcId");
      const auto r = ecdh(priv, pub);
      // The length is tested before the first byte is read, so an empty point is not indexed.
      const bool uncompressed = pub.size() == kPointLen && pub[0] == 0x04;
      if (result == "invalid" || !uncompressed) {
        // Compressed points are "acceptable" to Wycheproof; the core takes only one form.
        ASSERT_TRUE(result == "invalid" || result == "acceptable" || result == "valid") << id;
        ASSERT_FALSE(r.ok()) << "tcId " << id;
        EXPECT_EQ(code(r.error()), SCR_ERR_INPUT) << id;
        // The point parser must refuse the same encodings by itself, which shows that the fault
        // lies in the point and not in the scalar.
        EXPECT_FALSE(publicPoint(pub).ok()) << id;
      } else if (t.at("shared") == std::string(64, '0')) {
        // A valid agreement whose secret is all zero: the core refuses such a secret from any
        // exchange, its own included.
        ASSERT_FALSE(r.ok()) << "zero secret accepted, tcId " << id;
        // The point was well formed, so this failure is reported as crypto and not as input.
        EXPECT_EQ(code(r.error()), SCR_ERR_CRYPTO) << id;
      } else {
        ASSERT_EQ(result, "valid") << id;
        ASSERT_TRUE(r.ok()) << "tcId " << id;
        EXPECT_EQ(hexOf(r->span()), t.at("shared").get<std::string>()) << id;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc.at("numberOfTests").get<std::size_t>());
}

// Keys made by OpenSSL in the encodings its parser takes.
Bytes spkiOf(const char* curve, const char* pointFormat = nullptr, const char* encoding = nullptr) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (pointFormat != nullptr) {
    // Changes how the key is written out, not the key itself: the same point in another encoding.
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, pointFormat);
  }
  if (encoding != nullptr) {
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding);
  }
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer and hands it to the caller, so the
  // bytes are copied out before OPENSSL_free releases it.
  const int n = i2d_PUBKEY(key, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

Bytes rsaSpki() {
  // The key size goes through a variadic argument that OpenSSL reads as size_t, so a bare int
  // literal would have the wrong type.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

TEST(ParseSpki, RefusesEveryFormButTheNamedCurveUncompressedOne) {
  const Bytes good = spkiOf("P-256");
  // The edits below index by kSpkiLen and kPointLen, so the size has to be right before they run.
  // The good key must also parse, or the refusals would prove nothing.
  ASSERT_EQ(good.size(), kSpkiLen);
  ASSERT_TRUE(parseSPKI(good).ok());
  Bytes trailing = good;
  trailing.push_back(0);
  // The DER framing is pinned byte for byte, so inside the accepted framing only the point check
  // stands between a bad point and a signature check.
  Bytes offCurve = good;
  // Flips the lowest bit of y and leaves x alone. One x has at most two matching y values, so the
  // changed point is off the curve, save for a negligible chance.
  offCurve.back() ^= 0x01;
  Bytes hybridLead = good;
  // The point is the last kPointLen bytes, so this offset is its form byte: 0x04 for uncompressed,
  // 0x06 for one of the hybrid forms.
  hybridLead[kSpkiLen - kPointLen] = 0x06;
  Bytes coordinateAboveP = good;
  // Skips the form byte and fills the 32 bytes of x with 0xFF, a value above the field prime; y
  // stays as it was.
  std::fill(coordinateAboveP.begin() + (kSpkiLen - kPointLen) + 1,
            coordinateAboveP.begin() + (kSpkiLen - kPointLen) + 33, std::uint8_t{0xFF});
  const struct {
    const char* name;
    Bytes spki;
  } refused[] = {
      {"compressed point", spkiOf("P-256", "compressed")},
      {"explicit curve parameters", spkiOf("P-256", nullptr, "explicit")},
      {"trailing byte", trailing},
      {"point off the curve", offCurve},
      {"hybrid point form", hybridLead},
      {"x not below the field prime", coordinateAboveP},
      {"P-384", spkiOf("P-384")},
      {"RSA", rsaSpki()},
      {"empty", {}},
  };
  for (const auto& c : refused) {
    const auto r = parseSPKI(c.spki);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(code(r.error()), SCR_ERR_INPUT) << c.name;
  }
}

// A fresh P-256 key and its DER signature over `msg`.
struct Signed {
  Bytes spki;
  Bytes der;
};

Signed signWithOpenSsl(const Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // The first call has no output buffer and reports the largest size a signature can need. The
  // second call writes the signature and sets n to its real length, which varies with the
  // integers, so the buffer is trimmed afterwards.
  EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size());
  Bytes der(n);
  EVP_DigestSign(md, der.data(), &n, msg.data(), msg.size());
  der.resize(n);
  unsigned char* spki = nullptr;
  const int len = i2d_PUBKEY(key, &spki);
  Signed out{Bytes(spki, spki + len), der};
  OPENSSL_free(spki);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return out;
}

// DER of (r, s) with minimal integers.
Bytes derOf(const Bytes& r, const Bytes& s) {
  // Drops leading zeros while the next byte has its top bit clear, then adds one zero if the top
  // bit is set, since DER would otherwise read the number as negative. So 00 11 becomes 02 01 11,
  // and 80 becomes 02 02 00 80. The input must hold at least one byte.
  const auto integer = [](Bytes v) {
    while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
    if ((v[0] & 0x80) != 0) v.insert(v.begin(), 0);
    Bytes out = {0x02, static_cast<std::uint8_t>(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  Bytes body = integer(r);
  const Bytes si = integer(s);
  body.insert(body.end(), si.begin(), si.end());
  // A single length byte works for values below 128. Two 32-byte numbers give at most 2 * (2 + 33)
  // = 70.
  Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Computes n - s byte by byte from the low end, for a 32-byte s no larger than n. When a
// difference is negative, 256 is added and one is borrowed from the next byte: 0x51 - 0x60 is -15,
// which is stored as 241 with a borrow of 1.
Bytes subtractFromOrder(const Bytes& s) {
  Bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[static_cast<std::size_t>(i)] - s[static_cast<std::size_t>(i)] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + 256 * borrow);
  }
  return out;
}

TEST(Signatures, LowSBoundaryIsInclusiveAndHighSIsInputNotCrypto) {
  Bytes sig(32, 0x01);
  sig.insert(sig.end(), kHalfOrder.begin(), kHalfOrder.end());
  EXPECT_TRUE(signatureValues(sig).ok());
  // The last byte goes from a8 to a9 without a carry, so s is now exactly one above the half
  // order.
  sig[63] = static_cast<std::uint8_t>(sig[63] + 1);
  // The key has nothing to do with this signature, so the input code shows that the range of s is
  // judged before the signature is checked; a plain mismatch would give the crypto code.
  const auto r = verify(spkiOf("P-256"), Bytes{1, 2, 3}, sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(code(r.error()), SCR_ERR_INPUT);
}

TEST(Signatures, HighSDerComesOutLowAndVerifies) {
  const Bytes msg = {'f', 'r', 'a', 'm', 'e', 'd'};
  const Signed s = signWithOpenSsl(msg);
  const auto p1363 = derToP1363(s.der);
  ASSERT_TRUE(p1363.ok());
  const Bytes r(p1363->begin(), p1363->begin() + 32);
  const Bytes low(p1363->begin() + 32, p1363->end());
  // If (r, s) verifies, so does (r, n - s). The conversion gave a low s, so its complement is
  // above the half order.
  const Bytes high = subtractFromOrder(low);
  const auto fromHigh = derToP1363(derOf(r, high));
  ASSERT_TRUE(fromHigh.ok());
  // Both DER forms must end in the same 64 bytes, so the conversion replaces a high s with its low
  // twin.
  EXPECT_EQ(hexOf(*fromHigh), hexOf(*p1363));
  EXPECT_TRUE(verify(s.spki, msg, *fromHigh).ok());
  Bytes highSig = r;
  highSig.insert(highSig.end(), high.begin(), high.end());
  // The same high s given directly as r and s is refused: verify does not normalise, while
  // derToP1363 does.
  EXPECT_FALSE(verify(s.spki, msg, highSig).ok());
  Bytes wrongMsg = msg;
  wrongMsg[0] ^= 1;
  const auto bad = verify(s.spki, wrongMsg, *fromHigh);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(code(bad.error()), SCR_ERR_CRYPTO);
}

TEST(Signatures, DerToP1363RefusesNonCanonicalDer) {
  // Both integers have a clear top bit and need no extra zero, so the body is 2 * 34 = 68 bytes,
  // 0x44. The faulty forms below start from this one.
  const Bytes good = derOf(Bytes(32, 0x11), Bytes(32, 0x22));
  ASSERT_TRUE(derToP1363(good).ok());
  Bytes extra = good;
  extra.push_back(0);
  // The extra zero before 0x11 raises the first integer to 33 bytes and the body to 69, 0x45. All
  // lengths agree, so the needless zero is the sole fault.
  Bytes padded = {0x30, 0x45, 0x02, 0x21, 0x00};
  padded.insert(padded.end(), 32, 0x11);
  padded.insert(padded.end(), {0x02, 0x20});
  padded.insert(padded.end(), 32, 0x22);
  // Writes the same length, 0x44, in two bytes where one is enough, then copies everything after
  // the original two-byte header.
  Bytes longForm = {0x30, 0x81, 0x44};
  longForm.insert(longForm.end(), good.begin() + 2, good.end());
  // The sizes 7 and 73 lie just outside what two such integers can take: 8 bytes for two one-byte
  // integers, 72 for two of 33 bytes.
  const struct {
    const char* name;
    Bytes der;
  } refused[] = {
      {"7 bytes", Bytes(7, 0x30)},
      {"73 bytes", Bytes(73, 0x30)},
      {"superfluous leading zero", padded},
      {"trailing byte", extra},
      {"long-form length", longForm},
      {"r of zero", derOf(Bytes{0}, Bytes(32, 0x22))},
      {"s equal to n", derOf(Bytes(32, 0x11), kOrder)},
  };
  for (const auto& c : refused) {
    const auto r = derToP1363(c.der);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(code(r.error()), SCR_ERR_INPUT) << c.name;
  }
}

TEST(Signatures, MessageOverTheFramedLimitIsRefusedBeforeHashing) {
  const Signed s = signWithOpenSsl(Bytes{1});
  const auto sig = derToP1363(s.der);
  ASSERT_TRUE(sig.ok());
  // The signature belongs to another message, so a verifier that got as far as checking it would
  // report crypto. The input code shows that the length stopped it first.
  const auto r = verify(s.spki, Bytes(kSignedMessageMax + 1, 0), *sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(code(r.error()), SCR_ERR_INPUT);
}

// More signers than the verifier keeps keys for, twice over: each key checks its own signatures
// and no other's, whether its key was kept, made again or never seen.
TEST(Signatures, EachKeyVerifiesOnlyItsOwnSignaturesAcrossManySigners) {
  const Bytes msg{'k', 'e', 'y', 's'};
  std::vector<Signed> signers;
  std::vector<std::array<std::uint8_t, kSignatureLen>> sigs;
  for (int i = 0; i < 20; ++i) {
    signers.push_back(signWithOpenSsl(msg));
    const auto sig = derToP1363(signers.back().der);
    ASSERT_TRUE(sig.ok());
    sigs.push_back(*sig);
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < signers.size(); ++i) {
      // Pairs each signer with the next and wraps the last one round to the first, so each is
      // tried against a key and a signature that are not its own.
      const std::size_t other = (i + 1) % signers.size();
      EXPECT_TRUE(verify(signers[i].spki, msg, sigs[i]).ok()) << round << " " << i;
      // The message is the same for all signers, so a wrong key taken for this one would be the
      // only way to accept the neighbour's signature.
      EXPECT_FALSE(verify(signers[i].spki, msg, sigs[other]).ok()) << round << " " << i;
      EXPECT_FALSE(verify(signers[other].spki, msg, sigs[i]).ok()) << round << " " << i;
    }
  }
}

TEST(Decode64, AcceptsOnlyTheOneUnpaddedForm) {
  // The 43 letters carry 258 bits, which is 32 bytes and two spare bits that must be zero. In the
  // same way AQ is 01 with four zero bits left over and is valid in that respect, while AR leaves
  // 0001 and is refused.
  const struct {
    std::string text;
    std::size_t limit;
    bool ok;
    std::string hex;
  } cases[] = {
      {"", 32, true, ""},
      {"AQID", 3, true, "010203"},
      {"_-8", 2, true, "ffef"},
      {std::string(43, 'A'), 32, true, std::string(64, '0')},
      {std::string(44, 'A'), 32, false, ""},  // over the bound before decoding
      {"AQ==", 4, false, ""},                 // padding
      {"AQI=", 4, false, ""},
      {"AR", 4, false, ""},   // non-zero bits after the last byte
      {"AQJ", 4, false, ""},  // the same for two bytes
      {"A", 4, false, ""},    // six bits cannot make a byte
      {"AQ\nID", 8, false, ""},
      {"AQ+/", 4, false, ""},  // the standard alphabet
      {"AQID", 2, false, ""},  // decodes to more than the limit
  };
  for (const auto& c : cases) {
    const auto r = decode64(c.text, c.limit);
    // Stops at the first disagreement, because the branches below read either the value or the
    // error and need the outcome to be settled.
    ASSERT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    if (r.ok()) {
      EXPECT_EQ(hexOf(*r), c.hex) << c.text;
    } else {
      EXPECT_EQ(code(r.error()), SCR_ERR_INPUT) << c.text;
    }
  }
}

}  // namespace
}  // namespace qela::scr
