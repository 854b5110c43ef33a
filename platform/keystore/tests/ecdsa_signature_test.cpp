/*
 * Two table-driven suites check the functions that bring a P-256 ECDSA signature, 64 bytes of r
 * followed by s, into its low-s form. The first passes fixed-size signatures through
 * normaliseLowS, which changes s in place and reports whether it accepted them. The second gives r
 * and s to lowSSignature as separate byte strings of varying length and gets an optional signature
 * back. Rows are written as hex, decoded by hexBytes on the way in and compared through toHex on
 * the way out.
 */
#include "qela/keystore/ecdsa_signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qela/hex.h"

namespace qela::platform {
namespace {

// Group order n of P-256 and floor(n/2), as published in SEC 2, 2.4.2.
const std::string kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kNMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
const std::string kHalf = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";
// n is odd, so n = 2 * floor(n/2) + 1, and n - (floor(n/2) + 1) = floor(n/2). This is the smallest
// s that has to change.
const std::string kHalfPlus1 = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9";
const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kZero = "0000000000000000000000000000000000000000000000000000000000000000";
// Lies above zero and below n, so a row that varies s cannot be refused because of r.
const std::string kSomeR = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";

// The test's own texts are hex; a typo in one must fail rather than read as fewer bytes.
std::vector<std::uint8_t> hexBytes(const std::string& hex) {
  std::optional<std::vector<std::uint8_t>> bytes = fromHex(hex);
  // ASSERT needs a void function, so a bad text is recorded here and the helper goes on with an
  // empty vector.
  EXPECT_TRUE(bytes.has_value()) << "not lower-case hex: " << hex;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

struct LowSCase {
  const char* what;
  std::string r;
  std::string s;
  bool accepted;
  std::string expectedS;  // when accepted
};

class NormaliseLowSTest : public ::testing::TestWithParam<LowSCase> {};

TEST_P(NormaliseLowSTest, LeavesOnlyInRangeLowSSignatures) {
  const LowSCase& c = GetParam();
  std::vector<std::uint8_t> bytes = hexBytes(c.r + c.s);
  // Must stop the test: the copy below writes into a fixed 64-byte array.
  ASSERT_EQ(bytes.size(), 64u);
  P256Signature sig{};
  std::copy(bytes.begin(), bytes.end(), sig.begin());
  const P256Signature before = sig;
  EXPECT_EQ(normaliseLowS(sig), c.accepted) << c.what;
  if (c.accepted) {
    // Both (r, s) and (r, n - s) verify, so folding s must leave r as it was.
    EXPECT_EQ(toHex(std::span(sig).first<32>()), c.r) << c.what;
    EXPECT_EQ(toHex(std::span(sig).last<32>()), c.expectedS) << c.what;
  } else {
    EXPECT_EQ(sig, before) << "a refused signature must stay untouched: " << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormaliseLowSTest,
    ::testing::Values(LowSCase{"s = n - 1 becomes 1", kSomeR, kNMinus1, true, kOne},
                      LowSCase{"s = floor(n/2) stays", kSomeR, kHalf, true, kHalf},
                      LowSCase{"s = floor(n/2) + 1 becomes floor(n/2)", kSomeR, kHalfPlus1, true,
                               kHalf},
                      LowSCase{"s = 1 stays", kSomeR, kOne, true, kOne},
                      LowSCase{"r = n - 1 is in range", kNMinus1, kOne, true, kOne},
                      LowSCase{"r = 0 refused", kZero, kOne, false, ""},
                      LowSCase{"s = 0 refused", kSomeR, kZero, false, ""},
                      LowSCase{"r = n refused", kN, kOne, false, ""},
                      LowSCase{"s = n refused", kSomeR, kN, false, ""},
                      LowSCase{"r above n refused", std::string(64, 'f'), kOne, false, ""}));

struct PartsCase {
  const char* what;
  std::string r;
  std::string s;
  bool accepted;
  std::string expected;  // r || s
};

class LowSSignatureTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(LowSSignatureTest, PadsShortIntegersAndRefusesOversizedOnes) {
  const PartsCase& c = GetParam();
  const std::vector<std::uint8_t> r = hexBytes(c.r);
  const std::vector<std::uint8_t> s = hexBytes(c.s);
  std::optional<P256Signature> sig = lowSSignature(r, s);
  // Stops before an empty optional could be dereferenced below.
  ASSERT_EQ(sig.has_value(), c.accepted) << c.what;
  if (c.accepted) {
    EXPECT_EQ(toHex(*sig), c.expected) << c.what;
  }
}

// Two hex digits make a byte: substr(2) leaves 31 bytes of r, and kOne.substr(62) leaves the
// single byte 01. A 33-byte r passes with 00 in front and fails with 01.
INSTANTIATE_TEST_SUITE_P(
    Table, LowSSignatureTest,
    ::testing::Values(
        PartsCase{"31-byte r is left-padded", kSomeR.substr(2), kOne.substr(62), true,
                  "00" + kSomeR.substr(2) + kOne},
        PartsCase{"33 bytes with a leading zero", "00" + kSomeR, kOne, true, kSomeR + kOne},
        PartsCase{"high s from the device is normalised", kSomeR, kNMinus1, true, kSomeR + kOne},
        PartsCase{"33 significant bytes refused", "01" + kSomeR, kOne, false, ""},
        PartsCase{"empty s is zero and refused", kSomeR, "", false, ""}));

}  // namespace
}  // namespace qela::platform
