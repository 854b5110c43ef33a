// ML-KEM-768 against the published vectors, and the input checks with their error kinds.

#include "qela/pq/mlkem768.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qela/pq/deterministic.h"
#include "qela/pq/sha3.h"
#include "vectors.h"

namespace qela::pq {
namespace {

using testing::CaseTally;
using testing::errorOf;
using testing::hexField;
using testing::toHex;

std::vector<std::uint8_t> bytesOf(const SecretBytes& s) {
  return std::vector<std::uint8_t>(s.span().begin(), s.span().end());
}

// Gives the same key pair for the same fill: all 64 seed bytes hold that value, the first 32 go in
// as d and the last 32 as z. Tests that edit key bytes thus start from a known key.
MlKemKeyPair keyFromSeed(std::uint8_t fill) {
  const std::vector<std::uint8_t> seed(64, fill);
  return mlKemKeyGenInternal(std::span<const std::uint8_t>(seed).first<32>(),
                             std::span<const std::uint8_t>(seed).last<32>());
}

// A wrong ek, dk or shared secret for a seed: faults in sampling, NTT, encoding or H(ek).
TEST(MlKemVectors, KeyGenFromSeedMatchesPublishedKeys) {
  const auto file = testing::loadWycheproof("mlkem_768_keygen_seed_test.json");
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      // The count goes up before any check and is compared with the file's numberOfTests at the
      // end, so a loop that runs over no group or too few cases fails instead of passing quietly.
      ++tally.run;
      const auto seed = hexField(t, "seed");
      ASSERT_EQ(t.at("result"), "valid");
      auto pair = mlKemKeyGen(seed);
      ASSERT_TRUE(pair.ok()) << "tcId " << t.at("tcId");
      EXPECT_EQ(toHex(pair->encapsKey), toHex(hexField(t, "ek"))) << "tcId " << t.at("tcId");
      EXPECT_EQ(toHex(pair->decapsKey.span()), toHex(hexField(t, "dk"))) << "tcId " << t.at("tcId");
    }
  }
  tally.expectComplete(file);
}

// Decapsulation of valid and implicitly rejected ciphertexts (including the strcmp case), and
// refusal of seeds and ciphertexts of the wrong length.
TEST(MlKemVectors, DecapsulationMatchesPublishedSecrets) {
  const auto file = testing::loadWycheproof("mlkem_768_test.json");
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      ++tally.run;
      const auto id = t.at("tcId").get<int>();
      const bool valid = t.at("result") == "valid";
      const auto seed = hexField(t, "seed");
      const auto c = hexField(t, "c");
      // Without a key there is nothing to decapsulate with, so a seed of the wrong length is
      // settled here: the vector must not be marked valid, key generation must refuse it with the
      // seed's own error, and continue skips the rest.
      if (seed.size() != kMlKemSeedBytes) {
        EXPECT_FALSE(valid) << "tcId " << id;
        auto pair = mlKemKeyGen(seed);
        ASSERT_FALSE(pair.ok()) << "tcId " << id;
        EXPECT_EQ(pair.error(), PqError::kSeedLength);
        continue;
      }
      auto pair = mlKemKeyGen(seed);
      ASSERT_TRUE(pair.ok()) << "tcId " << id;
      if (t.contains("ek")) {
        EXPECT_EQ(toHex(pair->encapsKey), toHex(hexField(t, "ek")));
      }
      auto shared = mlKemDecaps(pair->decapsKey.span(), c);
      // An implicitly rejected ciphertext counts as valid: decapsulation succeeds and K holds the
      // rejection secret. What is left as invalid must therefore be refused for the ciphertext
      // length.
      if (valid) {
        ASSERT_TRUE(shared.ok()) << "tcId " << id;
        EXPECT_EQ(toHex(shared->span()), toHex(hexField(t, "K"))) << "tcId " << id;
      } else {
        ASSERT_FALSE(shared.ok()) << "tcId " << id;
        EXPECT_EQ(shared.error(), PqError::kCiphertextLength) << "tcId " << id;
      }
    }
  }
  tally.expectComplete(file);
}

// Encapsulation with a given m, and refusal of keys that fail the modulus or length checks.
TEST(MlKemVectors, EncapsulationMatchesPublishedCiphertexts) {
  const auto file = testing::loadWycheproof("mlkem_768_encaps_test.json");
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      ++tally.run;
      const auto id = t.at("tcId").get<int>();
      const auto ek = hexField(t, "ek");
      const auto m = hexField(t, "m");
      // Calling first<32>() on a shorter span is undefined behaviour, and hexField gives an empty
      // vector for a missing or null field, so the length is asserted first, for refused keys as
      // well.
      ASSERT_EQ(m.size(), 32u);
      auto out = mlKemEncapsInternal(ek, std::span<const std::uint8_t>(m).first<32>());
      if (t.at("result") == "valid") {
        ASSERT_TRUE(out.ok()) << "tcId " << id;
        EXPECT_EQ(toHex(out->ciphertext), toHex(hexField(t, "c"))) << "tcId " << id;
        EXPECT_EQ(toHex(out->sharedSecret.span()), toHex(hexField(t, "K"))) << "tcId " << id;
      } else {
        ASSERT_FALSE(out.ok()) << "tcId " << id;
        // The expected error follows from the key's size: a key of the full 1184 bytes can be
        // refused only for a coefficient of 3329 or more, one of another size for its length.
        const auto expected = ek.size() == kMlKem768EncapsKeyBytes ? PqError::kPublicKeyEncoding
                                                                   : PqError::kPublicKeyLength;
        EXPECT_EQ(out.error(), expected) << "tcId " << id;
        EXPECT_FALSE(isValidMlKemEncapsKey(ek));
      }
    }
  }
  tally.expectComplete(file);
}

// Decapsulation with given keys: lengths, a corrupted hash or embedded ek are refused;
// malleated ciphertexts are implicitly rejected.
TEST(MlKemVectors, DecapsulationChecksTheKeyAndCiphertext) {
  const auto file = testing::loadWycheproof("mlkem_768_semi_expanded_decaps_test.json");
  CaseTally tally;
  for (const auto& group : file.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      ++tally.run;
      const auto id = t.at("tcId").get<int>();
      auto shared = mlKemDecaps(hexField(t, "dk"), hexField(t, "c"));
      if (t.at("result") == "valid") {
        ASSERT_TRUE(shared.ok()) << "tcId " << id;
        EXPECT_EQ(toHex(shared->span()), toHex(hexField(t, "K"))) << "tcId " << id;
        continue;
      }
      ASSERT_FALSE(shared.ok()) << "tcId " << id;
      if (testing::hasFlag(t, "IncorrectCiphertextLength")) {
        EXPECT_EQ(shared.error(), PqError::kCiphertextLength) << "tcId " << id;
      } else if (testing::hasFlag(t, "IncorrectDecapsulationKeyLength")) {
        EXPECT_EQ(shared.error(), PqError::kSecretKeyLength) << "tcId " << id;
      } else {
        // A refusal with none of the three flags stops the test, so an unfamiliar kind of vector
        // can't pass under the wrong error.
        ASSERT_TRUE(testing::hasFlag(t, "InvalidDecapsulationKey")) << "tcId " << id;
        // The flag doesn't tell which part of the key was altered: a changed hash gives a hash
        // error, while an embedded ek with a coefficient out of range may give an encoding error.
        // Either is accepted.
        EXPECT_TRUE(shared.error() == PqError::kSecretKeyHash ||
                    shared.error() == PqError::kPublicKeyEncoding)
            << "tcId " << id;
      }
    }
  }
  tally.expectComplete(file);
}

TEST(MlKem, RoundTripAgreesOnTheSecret) {
  const auto seed = randomSeed32();
  ASSERT_TRUE(seed.ok());
  const auto pair = mlKemKeyGen(seed->span());
  ASSERT_TRUE(pair.ok());
  const auto enc = mlKemEncaps(pair->encapsKey);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->ciphertext.size(), kMlKem768CiphertextBytes);
  const auto shared = mlKemDecaps(pair->decapsKey.span(), enc->ciphertext);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, enc->sharedSecret);
}

// A 32-byte seed fixes d only: z must be fresh, or two kits from one seed would share it.
TEST(MlKem, ThirtyTwoByteSeedKeepsEkAndDrawsFreshZ) {
  const std::vector<std::uint8_t> seed(32, 7);
  const auto a = mlKemKeyGen(seed);
  const auto b = mlKemKeyGen(seed);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->encapsKey, b->encapsKey);
  // The rest of the decapsulation key derives from d and is equal in both, so the difference can
  // come only from z, its last 32 bytes.
  EXPECT_NE(bytesOf(a->decapsKey), bytesOf(b->decapsKey));
}

// The kind of a refused call; none when it succeeded.
TEST(MlKem, RefusesBadInputWithItsErrorKind) {
  const auto pair = keyFromSeed(1);
  const auto dk = bytesOf(pair.decapsKey);
  const auto encapsulated = mlKemEncaps(pair.encapsKey);
  ASSERT_TRUE(encapsulated.ok());
  const auto& enc = *encapsulated;

  auto ekShort = pair.encapsKey;
  ekShort.pop_back();
  auto ekOverQ = pair.encapsKey;
  ekOverQ[0] = 0x01;  // first 12-bit field = 3329
  // Coefficients are packed little-endian in 12 bits, so the first takes byte 0 and the low half
  // of byte 1: 0x01 + 256 * 0x0D = 3329, the smallest value out of range. The mask keeps the high
  // half, which belongs to the second coefficient.
  ekOverQ[1] = static_cast<std::uint8_t>((ekOverQ[1] & 0xF0) | 0x0D);
  auto dkBadHash = dk;
  // The key holds 1152 bytes of secret vector, the 1184-byte ek, the 32-byte H(ek) and z, so 1152
  // + 1184 = 2336 is the hash's first byte. The embedded ek stays intact, which leaves the
  // mismatch to the hash check.
  dkBadHash[2336] ^= 0x01;
  auto dkShort = dk;
  dkShort.pop_back();
  auto cShort = enc.ciphertext;
  cShort.pop_back();

  struct Case {
    const char* what;
    // Calls with different arguments and result types are reduced to an error or none. The lambdas
    // that capture by reference rely on the keys above, which outlive the table.
    std::function<std::optional<PqError>()> call;
    PqError expected;
  };
  const Case cases[] = {
      {"seed 31", [] { return errorOf(mlKemKeyGen(std::vector<std::uint8_t>(31))); },
       PqError::kSeedLength},
      {"seed 33", [] { return errorOf(mlKemKeyGen(std::vector<std::uint8_t>(33))); },
       PqError::kSeedLength},
      {"seed 63", [] { return errorOf(mlKemKeyGen(std::vector<std::uint8_t>(63))); },
       PqError::kSeedLength},
      {"ek 1183", [&] { return errorOf(mlKemEncaps(ekShort)); }, PqError::kPublicKeyLength},
      {"ek over q", [&] { return errorOf(mlKemEncaps(ekOverQ)); }, PqError::kPublicKeyEncoding},
      {"check ek over q", [&] { return errorOf(checkMlKemEncapsKey(ekOverQ)); },
       PqError::kPublicKeyEncoding},
      {"dk hash", [&] { return errorOf(mlKemDecaps(dkBadHash, enc.ciphertext)); },
       PqError::kSecretKeyHash},
      {"check dk hash", [&] { return errorOf(checkMlKemDecapsKey(dkBadHash)); },
       PqError::kSecretKeyHash},
      {"dk 2399", [&] { return errorOf(mlKemDecaps(dkShort, enc.ciphertext)); },
       PqError::kSecretKeyLength},
      {"c 1087", [&] { return errorOf(mlKemDecaps(dk, cShort)); }, PqError::kCiphertextLength},
  };
  for (const auto& c : cases) {
    // An accepted call gives an empty optional, which equals no PqError, so it fails here.
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  EXPECT_FALSE(isValidMlKemEncapsKey(ekShort));
  EXPECT_FALSE(isValidMlKemEncapsKey(ekOverQ));
  EXPECT_TRUE(isValidMlKemEncapsKey(pair.encapsKey));
}

// A flipped ciphertext bit must yield J(z ‖ c), not an error and not the sender's secret.
TEST(MlKem, TamperedCiphertextGivesImplicitRejectionSecret) {
  const auto pair = keyFromSeed(2);
  const auto encapsulated = mlKemEncaps(pair.encapsKey);
  ASSERT_TRUE(encapsulated.ok());
  const auto& enc = *encapsulated;
  // Bit 0 lies in the first byte, 8003 is bit 3 of byte 1000, and 8703 is the top bit of byte
  // 1087, the last. The first 960 bytes encode u and the other 128 encode v, so both parts are
  // touched.
  for (const std::size_t bit : {std::size_t{0}, std::size_t{8 * 1000 + 3}, std::size_t{8703}}) {
    auto c = enc.ciphertext;
    c[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto decapsulated = mlKemDecaps(pair.decapsKey.span(), c);
    ASSERT_TRUE(decapsulated.ok()) << "bit " << bit;
    const auto& got = *decapsulated;
    // The expected secret is rebuilt outside the decapsulation code, from z at the end of dk
    // followed by the tampered c, not the ciphertext that was sent.
    std::vector<std::uint8_t> zc(pair.decapsKey.span().last(32).begin(),
                                 pair.decapsKey.span().last(32).end());
    zc.insert(zc.end(), c.begin(), c.end());
    EXPECT_EQ(toHex(got.span()), toHex(shake256(zc, 32))) << "bit " << bit;
    EXPECT_FALSE(got == enc.sharedSecret);
  }
}

}  // namespace
}  // namespace qela::pq
