// ML-DSA-65 against the published vectors, and the signing and verification rules.

#include "qela/pq/mldsa65.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qela/pq/deterministic.h"
#include "vectors.h"

namespace qela::pq {
namespace {

using testing::CaseTally;
using testing::errorOf;
using testing::hexField;
using testing::toHex;

// A signature is a 48-byte challenge hash, five response polynomials of 640 bytes, and the hint.
// The hint thus starts at byte 3248 and fills the last 61 of 3309 bytes: 55 position bytes, then 6
// running counts.
constexpr std::size_t kHintOffset = 48 + 5 * 640;

// Takes the characters only, without a terminating zero, since an extra byte would change the
// signed message or context.
std::vector<std::uint8_t> textBytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Accepting a forged or malformed signature, or rejecting a valid one: hint decoding, norm
// bounds, context handling, the lengths and the full-length challenge comparison.
TEST(MlDsaVectors, VerificationMatchesPublishedResults) {
  const auto file = testing::loadWycheproof("mldsa_65_verify_test.json");
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    const auto pk = hexField(group, "publicKey");
    for (const auto& t : group.at("tests")) {
      ++tally.run;
      // Only the exact word "valid" counts as acceptance; any other result must be rejected.
      const bool expected = t.at("result") == "valid";
      EXPECT_EQ(mlDsa65Verify(pk, hexField(t, "msg"), hexField(t, "sig"), hexField(t, "ctx")),
                expected)
          << "tcId " << t.at("tcId") << " " << t.value("comment", "");
    }
  }
  tally.expectComplete(file);
}

// Runs one signing file: keys from the group (expanded or from the seed), deterministic or
// given rnd, message with context or external mu; invalid cases must be refused.
void runSigningVectors(const char* name) {
  // The ASSERT checks below return from this function, so the first one that fails leaves the rest
  // of the file untested.
  const auto file = testing::loadWycheproof(name);
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    std::vector<std::uint8_t> sk;
    // Set when the group's seed is refused. No key exists then, so each test of that group must be
    // marked invalid and is not run further.
    bool keyRefused = false;
    if (group.contains("privateSeed")) {
      const auto seed = hexField(group, "privateSeed");
      auto pair = mlDsa65KeyGen(seed);
      if (pair.ok()) {
        sk.assign(pair->secretKey.span().begin(), pair->secretKey.span().end());
        if (group.contains("publicKey")) {
          EXPECT_EQ(toHex(pair->publicKey), toHex(hexField(group, "publicKey")));
        }
      } else {
        // A wrong length is the only reason key generation may give for refusing a seed.
        EXPECT_EQ(pair.error(), PqError::kSeedLength);
        keyRefused = true;
      }
    } else {
      sk = hexField(group, "privateKey");
    }
    const auto pk = hexField(group, "publicKey");

    for (const auto& t : group.at("tests")) {
      ++tally.run;
      const auto id = t.at("tcId").get<int>();
      const bool valid = t.at("result") == "valid";
      if (keyRefused) {
        EXPECT_FALSE(valid) << "tcId " << id;
        continue;
      }
      // Stays all zero when the test gives no rnd, which is how ML-DSA defines its deterministic
      // variant.
      std::array<std::uint8_t, 32> rnd{};
      if (t.contains("rnd")) {
        const auto r = hexField(t, "rnd");
        ASSERT_EQ(r.size(), 32u);
        std::copy(r.begin(), r.end(), rnd.begin());
      }
      const auto ctx = hexField(t, "ctx");
      // A placeholder, because the result needs some value before a branch is chosen. The msg and
      // mu branches replace it, and a test with neither is skipped before it is read.
      Result<std::vector<std::uint8_t>, PqError> sig = Err{PqError::kSeedLength};
      if (t.contains("msg")) {
        const auto msg = hexField(t, "msg");
        auto prefixed = mlDsaMessagePrefix(ctx, msg);
        // The context is refused while the prefix is built, before the key is used. The public
        // signing function must refuse it with the same error.
        if (!prefixed.ok()) {
          EXPECT_FALSE(valid) << "tcId " << id;
          EXPECT_EQ(prefixed.error(), PqError::kContextTooLong);
          auto hedged = mlDsa65Sign(sk, msg, ctx);
          ASSERT_FALSE(hedged.ok());
          EXPECT_EQ(hedged.error(), PqError::kContextTooLong);
          continue;
        }
        // Signs through the internal function because it takes rnd from the caller; mlDsa65Sign is
        // hedged, so its output could not be compared with a published signature.
        sig = mlDsaSignInternal(sk, *prefixed, rnd);
        if (valid && sig.ok()) {
          // Checked both ways: the public function receives msg and ctx separately, the internal
          // one the bytes already joined. Agreement shows that both use the same prefix.
          EXPECT_TRUE(mlDsa65Verify(pk, msg, *sig, ctx)) << "tcId " << id;
          EXPECT_TRUE(mlDsaVerifyInternal(pk, *prefixed, *sig)) << "tcId " << id;
        }
      } else if (t.contains("mu")) {
        // mu is the 64-byte digest that already covers the message and its context, so no prefix
        // is built here.
        const auto mu = hexField(t, "mu");
        ASSERT_EQ(mu.size(), 64u);
        const auto muFixed = std::span<const std::uint8_t>(mu).first<64>();
        sig = mlDsaSignMuInternal(sk, muFixed, rnd);
        if (valid && sig.ok()) {
          EXPECT_TRUE(mlDsaVerifyMuInternal(pk, muFixed, *sig)) << "tcId " << id;
        }
      } else {
        ++tally.skipped;
        continue;
      }
      if (valid) {
        ASSERT_TRUE(sig.ok()) << "tcId " << id;
        EXPECT_EQ(toHex(*sig), toHex(hexField(t, "sig"))) << "tcId " << id;
      } else {
        ASSERT_FALSE(sig.ok()) << "tcId " << id;
        // An invalid case that gets this far must fail because of its key: either the length is
        // flagged as wrong, or the contents do not decode.
        const auto expected = testing::hasFlag(t, "IncorrectPrivateKeyLength")
                                  ? PqError::kSecretKeyLength
                                  : PqError::kSecretKeyEncoding;
        EXPECT_EQ(sig.error(), expected) << "tcId " << id;
      }
    }
  }
  tally.expectComplete(file);
}

TEST(MlDsaVectors, SigningWithExpandedKeysMatchesPublishedSignatures) {
  runSigningVectors("mldsa_65_sign_noseed_test.json");
}

TEST(MlDsaVectors, SigningWithSeededKeysMatchesPublishedSignatures) {
  runSigningVectors("mldsa_65_sign_seed_test.json");
}

// The fixed seed gives each test the same key pair, while sig_ is made afresh for each test and
// differs between runs.
class MlDsaKey : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::uint8_t> seed(32, 0x42);
    auto pair = mlDsa65KeyGen(seed);
    // A fatal failure in SetUp keeps the test body from running, so tests can use pair_ and sig_
    // without checking them.
    ASSERT_TRUE(pair.ok());
    pair_ = std::move(pair).value();
    // message_ and approval_ are already filled here, because member initialisers run before
    // SetUp.
    auto sig = mlDsa65Sign(pair_.secretKey.span(), message_, approval_);
    ASSERT_TRUE(sig.ok());
    sig_ = std::move(sig).value();
  }
  MlDsaKeyPair pair_;
  std::vector<std::uint8_t> message_ = textBytes("approve open of report.pdf");
  std::vector<std::uint8_t> approval_ = textBytes(kMlDsaApprovalContext);
  std::vector<std::uint8_t> sig_;
};

// Hedged signing: the same message twice gives two signatures, both valid.
TEST_F(MlDsaKey, SigningTwiceGivesDifferentValidSignatures) {
  const auto again = mlDsa65Sign(pair_.secretKey.span(), message_, approval_);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, sig_);
  EXPECT_TRUE(mlDsa65Verify(pair_.publicKey, message_, sig_, approval_));
  EXPECT_TRUE(mlDsa65Verify(pair_.publicKey, message_, *again, approval_));
}

// A signature must bind message, context and every bit of itself.
TEST_F(MlDsaKey, VerificationRejectsAnyFlippedBitOrOtherContext) {
  auto msg = message_;
  msg[3] ^= 0x10;
  EXPECT_FALSE(mlDsa65Verify(pair_.publicKey, msg, sig_, approval_));
  auto ctx = approval_;
  // The length stays the same, so only the content of the context can cause the rejection.
  ctx.back() ^= 0x01;
  EXPECT_FALSE(mlDsa65Verify(pair_.publicKey, message_, sig_, ctx));
  EXPECT_FALSE(mlDsa65Verify(pair_.publicKey, message_, sig_, textBytes(kMlDsaUpdateContext)));
  // One bit from each part of the signature: bit 0 is in the challenge hash, bit 805 is bit 5 of
  // byte 100 in the first response polynomial, and byte 3308 is the last hint count.
  for (const std::size_t bit : {std::size_t{0}, std::size_t{8 * 100 + 5}, std::size_t{8 * 3308}}) {
    auto s = sig_;
    s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(mlDsa65Verify(pair_.publicKey, message_, s, approval_)) << "bit " << bit;
  }
}

TEST_F(MlDsaKey, ContextOfTwoHundredFiftyFiveBytesWorksAndOneMoreIsRefused) {
  // The prefix stores the context length in one byte, so 255 is the longest that can be expressed.
  const std::vector<std::uint8_t> ctx255(255, 0xA5), ctx256(256, 0xA5);
  const auto s = mlDsa65Sign(pair_.secretKey.span(), message_, ctx255);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(mlDsa65Verify(pair_.publicKey, message_, *s, ctx255));
  const auto refused = mlDsa65Sign(pair_.secretKey.span(), message_, ctx256);
  ASSERT_FALSE(refused.ok()) << "signed with a 256-byte context";
  EXPECT_EQ(refused.error(), PqError::kContextTooLong);
  // Verification has no error kind to report, so the overlong context simply gives false.
  EXPECT_FALSE(mlDsa65Verify(pair_.publicKey, message_, *s, ctx256));
}

// Malformed keys and signatures give false and never an exception.
TEST_F(MlDsaKey, MalformedInputsVerifyFalseWithoutThrowing) {
  auto pkShort = pair_.publicKey;
  pkShort.pop_back();
  auto sigLong = sig_;
  sigLong.push_back(0);
  // The positions 1, 2, 3 rise as they should, so the counts are what is wrong: they are running
  // totals over the polynomials, and a fall from 3 to 2 is impossible.
  auto countsFall = sig_;
  std::fill(countsFall.begin() + kHintOffset, countsFall.end(), 0);
  countsFall[kHintOffset + 0] = 1;
  countsFall[kHintOffset + 1] = 2;
  countsFall[kHintOffset + 2] = 3;
  countsFall[kHintOffset + 55] = 3;
  countsFall[kHintOffset + 56] = 2;
  // All six counts are 2, so both entries belong to the first polynomial. Positions there must
  // strictly increase, and 5 followed by 5 does not; otherwise one hint could be encoded in
  // several ways.
  auto repeated = sig_;
  std::fill(repeated.begin() + kHintOffset, repeated.end(), 0);
  repeated[kHintOffset + 0] = 5;
  repeated[kHintOffset + 1] = 5;
  std::fill(repeated.begin() + kHintOffset + 55, repeated.end(), 2);
  // With all counts zero no position byte is in use, so each must be zero; the 1 at index 10
  // breaks that rule.
  auto padding = sig_;
  std::fill(padding.begin() + kHintOffset, padding.end(), 0);
  padding[kHintOffset + 10] = 1;

  // The members are references, so the vectors built above must outlive the table.
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>& pk;
    const std::vector<std::uint8_t>& sig;
  };
  const Case cases[] = {{"public key 1951", pkShort, sig_},
                        {"signature 3310", pair_.publicKey, sigLong},
                        {"hint counts 3 then 2", pair_.publicKey, countsFall},
                        {"repeated hint position", pair_.publicKey, repeated},
                        {"non-zero hint padding", pair_.publicKey, padding}};
  for (const auto& c : cases) {
    // Starts as true so that a throw, which would leave it unassigned, also fails the second
    // check.
    bool result = true;
    EXPECT_NO_THROW(result = mlDsa65Verify(c.pk, message_, c.sig, approval_)) << c.what;
    EXPECT_FALSE(result) << c.what;
  }
}

// The kind of a refused call; none when it succeeded.
TEST(MlDsa, RefusesBadSeedsAndSecretKeysWithTheirErrorKinds) {
  struct Case {
    const char* what;
    // Stored as a callable so that each call runs inside the loop below, next to its label. An
    // accepted input yields an empty optional, which never equals the expected error.
    std::function<std::optional<PqError>()> call;
    PqError expected;
  };
  auto pair = mlDsa65KeyGen(std::vector<std::uint8_t>(32, 1));
  ASSERT_TRUE(pair.ok());
  const auto& sk = pair->secretKey;
  std::vector<std::uint8_t> skLong(sk.span().begin(), sk.span().end());
  skLong.push_back(0);
  std::vector<std::uint8_t> skShort(sk.span().begin(), sk.span().end() - 1);
  const Case cases[] = {
      {"seed 31", [] { return errorOf(mlDsa65KeyGen(std::vector<std::uint8_t>(31))); },
       PqError::kSeedLength},
      {"seed 33", [] { return errorOf(mlDsa65KeyGen(std::vector<std::uint8_t>(33))); },
       PqError::kSeedLength},
      {"secret key 4031", [&] { return errorOf(mlDsa65Sign(skShort, {}, {})); },
       PqError::kSecretKeyLength},
      // A longer key is as wrong as a shorter one: its tail would be silently ignored.
      {"secret key 4033", [&] { return errorOf(mlDsa65Sign(skLong, {}, {})); },
       PqError::kSecretKeyLength},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
}

TEST(MlDsa, MessagePrefixIsZeroLengthContextMessage) {
  // The result is a zero byte, the context length 2, the context and then the message. Storing the
  // length keeps "ab" with "xyz" distinct from "abx" with "yz".
  const auto m = mlDsaMessagePrefix(textBytes("ab"), textBytes("xyz"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::vector<std::uint8_t>{0, 2, 'a', 'b', 'x', 'y', 'z'}));
  EXPECT_EQ(errorOf(mlDsaMessagePrefix(std::vector<std::uint8_t>(256), {})),
            PqError::kContextTooLong);
}

}  // namespace
}  // namespace qela::pq
