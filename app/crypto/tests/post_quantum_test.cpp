// The app's throwing form of ML-KEM-768 and ML-DSA-65: each refused input throws ArgumentError
// with its fixed text, and what the module answers passes through unchanged.

#include "qela/app/crypto/post_quantum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qela/hex.h"
#include "qela/pq/deterministic.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::hexOf;
using testing::loadWycheproof;

// Copies the secret into a plain vector so that a test can flip or drop bytes of it.
std::vector<std::uint8_t> bytesOf(const SecretBytes& s) {
  return std::vector<std::uint8_t>(s.span().begin(), s.span().end());
}

std::vector<std::uint8_t> textBytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Calls the module's deterministic key generation with the two 32-byte halves of the seed, here
// equal, so the key bytes that the tests below alter are the same in each run.
pq::MlKemKeyPair keyFromSeed(std::uint8_t fill) {
  const std::vector<std::uint8_t> seed(64, fill);
  return pq::mlKemKeyGenInternal(std::span<const std::uint8_t>(seed).first<32>(),
                                 std::span<const std::uint8_t>(seed).last<32>());
}

// Compares the whole text, not a part of it. Another exception type is not caught here and fails
// the test through GoogleTest.
void expectArgumentError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Every seed of the published files that the module refuses for its length is refused here too,
// with the text, not passed on as a key of some other size.
TEST(PostQuantumFace, SeedsOfPublishedVectorsOfAWrongLengthThrow) {
  int refused = 0;
  const auto kem = loadWycheproof("mlkem_768_test.json");
  for (const auto& group : kem.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      const auto seed = hexOf(t, "seed");
      // The module's own answer decides which seeds count as refused. The pq:: function reports
      // through its result; the unqualified one called below is the app's form, which has to throw
      // for the same seed.
      if (pq::mlKemKeyGen(seed).ok()) continue;
      ++refused;
      expectArgumentError([&] { mlKemKeyGen(seed); }, "Seed must be 32 or 64 bytes");
    }
  }
  const auto dsa = loadWycheproof("mldsa_65_sign_seed_test.json");
  for (const auto& group : dsa.at("testGroups")) {
    // A group without this field has no seed to test.
    if (!group.contains("privateSeed")) continue;
    const auto seed = hexOf(group, "privateSeed");
    if (pq::mlDsa65KeyGen(seed).ok()) continue;
    ++refused;
    expectArgumentError([&] { mlDsa65KeyGen(seed); }, "ML-DSA-65 seed must be 32 bytes");
  }
  // If each seed in the files had a right length, the loops would check nothing and the test would
  // still pass.
  EXPECT_GT(refused, 0) << "the vector files hold no seed of a wrong length";
}

TEST(PostQuantumFace, MlKemRoundTripAgreesOnTheSecret) {
  // The temporary that owns the seed lives until the end of this full expression, so the span is
  // valid throughout the call.
  const auto pair = mlKemKeyGen(randomSeed32().span());
  const auto enc = mlKemEncaps(pair.encapsKey);
  EXPECT_EQ(enc.ciphertext.size(), pq::kMlKem768CiphertextBytes);
  // Decapsulation answers a wrong ciphertext of the right length with a different secret, not with
  // an error, so comparing the secrets is what proves the round trip.
  EXPECT_EQ(mlKemDecaps(pair.decapsKey.span(), enc.ciphertext), enc.sharedSecret);
}

TEST(PostQuantumFace, MlKemRefusesBadInputWithItsFixedText) {
  const auto pair = keyFromSeed(1);
  const auto dk = bytesOf(pair.decapsKey);
  const auto enc = mlKemEncaps(pair.encapsKey);

  // Each altered copy has a single defect, so the text that comes back can be traced to it.
  auto ekShort = pair.encapsKey;
  ekShort.pop_back();
  auto ekOverQ = pair.encapsKey;
  ekOverQ[0] = 0x01;  // first 12-bit field = 3329
  // A coefficient takes the first byte and the low four bits of the second: 0x01 + (0x0D << 8) =
  // 3329 = q, the smallest value to be refused. The high four bits belong to the next coefficient
  // and are kept.
  ekOverQ[1] = static_cast<std::uint8_t>((ekOverQ[1] & 0xF0) | 0x0D);
  auto dkBadHash = dk;
  // A decapsulation key is 1152 bytes of secret vector, the 1184-byte public key, its 32-byte hash
  // and 32 bytes more. The hash therefore starts at 1152 + 1184 = 2336, and one flipped bit makes
  // it disagree with the key stored before it.
  dkBadHash[2336] ^= 0x01;
  auto dkShort = dk;
  dkShort.pop_back();
  auto cShort = enc.ciphertext;
  cShort.pop_back();

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // The lambdas hold references to the locals above, which outlive the loop. Using a key and
  // merely checking it must give the same text.
  const Case cases[] = {
      {"seed 31", [] { mlKemKeyGen(std::vector<std::uint8_t>(31)); },
       "Seed must be 32 or 64 bytes"},
      {"seed 33", [] { mlKemKeyGen(std::vector<std::uint8_t>(33)); },
       "Seed must be 32 or 64 bytes"},
      {"seed 63", [] { mlKemKeyGen(std::vector<std::uint8_t>(63)); },
       "Seed must be 32 or 64 bytes"},
      {"ek 1183", [&] { mlKemEncaps(ekShort); },
       "Invalid ML-KEM public key length: expected 1184, got 1183"},
      {"ek over q", [&] { mlKemEncaps(ekOverQ); }, "Invalid polynomial encoding: coefficient >= q"},
      {"check ek over q", [&] { checkMlKemEncapsKey(ekOverQ); },
       "Invalid polynomial encoding: coefficient >= q"},
      {"dk hash", [&] { mlKemDecaps(dkBadHash, enc.ciphertext); },
       "Invalid ML-KEM secret key hash"},
      {"check dk hash", [&] { checkMlKemDecapsKey(dkBadHash); }, "Invalid ML-KEM secret key hash"},
      {"dk 2399", [&] { mlKemDecaps(dkShort, enc.ciphertext); },
       "Invalid ML-KEM secret key length: expected 2400, got 2399"},
      {"c 1087", [&] { mlKemDecaps(dk, cShort); },
       "Invalid ML-KEM ciphertext length: expected 1088, got 1087"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectArgumentError(c.call, c.message);
  }
  // The bool form reports the same defects as false instead of throwing.
  EXPECT_FALSE(isValidMlKemEncapsKey(ekShort));
  EXPECT_FALSE(isValidMlKemEncapsKey(ekOverQ));
  EXPECT_TRUE(isValidMlKemEncapsKey(pair.encapsKey));
}

TEST(PostQuantumFace, MlDsaSignsAndVerifiesUpToAContextOfTwoHundredFiftyFiveBytes) {
  const auto pair = mlDsa65KeyGen(std::vector<std::uint8_t>(32, 0x42));
  const auto message = textBytes("approve open of report.pdf");
  // The context length is signed as a single byte, which makes 255 the longest context and 256 the
  // first to be refused.
  const std::vector<std::uint8_t> ctx255(255, 0xA5), ctx256(256, 0xA5);
  const auto s = mlDsa65Sign(pair.secretKey.span(), message, ctx255);
  EXPECT_TRUE(mlDsa65Verify(pair.publicKey, message, s, ctx255));
  expectArgumentError([&] { mlDsa65Sign(pair.secretKey.span(), message, ctx256); },
                      "Context string must be at most 255 bytes");
  // Signing throws for a context that is too long, but verifying just answers false, as it does
  // for a signature that does not match.
  EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, s, ctx256));
}

TEST(PostQuantumFace, MlDsaRefusesBadSeedsAndSecretKeysWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // The key pair is a temporary that ends with this statement; the clone remains for the copies
  // below.
  const auto sk = mlDsa65KeyGen(std::vector<std::uint8_t>(32, 1)).secretKey.clone();
  std::vector<std::uint8_t> skLong(sk.span().begin(), sk.span().end());
  skLong.push_back(0);
  std::vector<std::uint8_t> skShort(sk.span().begin(), sk.span().end() - 1);
  // Message and context are empty, which is allowed, so the key length is the one thing wrong in
  // the signing cases.
  const Case cases[] = {
      {"seed 31", [] { mlDsa65KeyGen(std::vector<std::uint8_t>(31)); },
       "ML-DSA-65 seed must be 32 bytes"},
      {"seed 33", [] { mlDsa65KeyGen(std::vector<std::uint8_t>(33)); },
       "ML-DSA-65 seed must be 32 bytes"},
      {"secret key 4031", [&] { mlDsa65Sign(skShort, {}, {}); },
       "Invalid ML-DSA-65 secret key length: expected 4032, got 4031"},
      // A longer key is as wrong as a shorter one: its tail would be silently ignored.
      {"secret key 4033", [&] { mlDsa65Sign(skLong, {}, {}); },
       "Invalid ML-DSA-65 secret key length: expected 4032, got 4033"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectArgumentError(c.call, c.message);
  }
}

TEST(PostQuantumFace, MessagePrefixIsZeroLengthContextMessage) {
  const auto m = mlDsaMessagePrefix(textBytes("ab"), textBytes("xyz"));
  // A zero byte, the context length 2, the context "ab", then the message "xyz" with no length of
  // its own.
  EXPECT_EQ(m, (std::vector<std::uint8_t>{0, 2, 'a', 'b', 'x', 'y', 'z'}));
  // A length of 256 does not fit the one length byte and would wrap to 0, so it must be refused
  // before the prefix is built.
  expectArgumentError([] { mlDsaMessagePrefix(std::vector<std::uint8_t>(256), {}); },
                      "Context string must be at most 255 bytes");
}

}  // namespace
}  // namespace qela::app
