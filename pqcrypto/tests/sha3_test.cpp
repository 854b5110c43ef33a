// SHA-3 and SHAKE against OpenSSL's independent implementation, at every input length around
// the block boundaries and for long XOF output read in pieces.

#include "qela/pq/sha3.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qela/ossl.h"
#include "qela/pq/errors.h"
#include "qela/pq/wipe.h"
#include "vectors.h"

namespace qela::pq {
namespace {

using testing::toHex;

// Fills n bytes from a linear congruential generator with a fixed start, so each run sees the same
// data and a shorter result is a prefix of a longer one. The unsigned arithmetic wraps modulo
// 2^32.
std::vector<std::uint8_t> patternBytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits repeat quickly: with an odd factor and an odd
    // addend the lowest one just alternates.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Computes the reference value. The checks are EXPECT rather than ASSERT, because gtest's ASSERT
// macros return without a value and don't compile in a function that returns a vector; a failed
// step is reported and the function goes on.
std::vector<std::uint8_t> opensslDigest(const char* name, std::span<const std::uint8_t> data,
                                        std::size_t outLen, bool xof) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_NE(md, nullptr) << name;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> out(outLen);
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
  // SHAKE output has no fixed size, so the wanted length goes in through the XOF call.
  // EVP_DigestFinal_ex writes the digest's own size instead, which must equal outLen to fill the
  // buffer exactly.
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out.data(), &len), 1);
    EXPECT_EQ(len, outLen);
  }
  return out;
}

struct Instance {
  const char* opensslName;
  Sha3Params params;
};

// gtest finds this by argument-dependent lookup and prints the name for a failing parameter;
// without it the struct would appear as raw bytes.
void PrintTo(const Instance& instance, std::ostream* os) { *os << instance.opensslName; }

constexpr std::array<Instance, 4> kInstances = {{{"SHA3-256", kSha3_256},
                                                 {"SHA3-512", kSha3_512},
                                                 {"SHAKE128", kShake128},
                                                 {"SHAKE256", kShake256}}};
constexpr std::array<Instance, 2> kXofs = {{{"SHAKE128", kShake128}, {"SHAKE256", kShake256}}};

std::string instanceName(const ::testing::TestParamInfo<Instance>& instance) {
  std::string n(instance.param.params.name);
  // gtest allows only letters, digits and underscores in parameter names, so SHA3-256 becomes
  // SHA3256.
  std::erase(n, '-');
  return n;
}

class Sha3AgainstOpenSsl : public ::testing::TestWithParam<Instance> {};
class ShakeReaderAgainstOpenSsl : public ::testing::TestWithParam<Instance> {};

// Catches padding faults at and around each block boundary (a full last block, one free byte
// where suffix and final bit share a byte) and squeezing faults across output blocks.
TEST_P(Sha3AgainstOpenSsl, MatchesAtEveryLengthUpToThreeRatesPlusOne) {
  const Instance inst = GetParam();
  const std::size_t rate = inst.params.rateBytes;
  const bool xof = inst.params.outputBytes == 0;
  // For SHAKE128 with its rate of 168 this is 341 bytes, for SHAKE256 with 136 it is 277, so the
  // output runs into a third block.
  const std::size_t outLen = xof ? 2 * rate + 5 : inst.params.outputBytes;
  const auto data = patternBytes(3 * rate + 1);
  for (std::size_t len = 0; len <= 3 * rate + 1; ++len) {
    const auto in = std::span<const std::uint8_t>(data).first(len);
    const auto expected = opensslDigest(inst.opensslName, in, outLen, xof);
    std::vector<std::uint8_t> ours;
    if (inst.params.name == "SHA3-256") {
      const auto d = sha3_256(in);
      ours.assign(d.begin(), d.end());
    } else if (inst.params.name == "SHA3-512") {
      const auto d = sha3_512(in);
      ours.assign(d.begin(), d.end());
    } else if (inst.params.name == "SHAKE128") {
      ours = shake128(in, outLen);
    } else {
      // The last branch takes any name not matched above, so a new entry in kInstances needs its
      // own branch here.
      ours = shake256(in, outLen);
    }
    ASSERT_EQ(toHex(ours), toHex(expected)) << inst.opensslName << " length " << len;
    const auto generic = sha3Digest(in, static_cast<std::int64_t>(rate), inst.params.domain,
                                    static_cast<std::int64_t>(outLen));
    ASSERT_EQ(toHex(generic), toHex(expected)) << "sha3Digest, length " << len;
  }
}

// Catches a reader that loses or repeats bytes when a request straddles a block or when
// nextByte, squeeze8 and larger reads are mixed.
TEST_P(ShakeReaderAgainstOpenSsl, ReaderInPiecesMatchesLongOutput) {
  const Instance inst = GetParam();
  constexpr std::size_t kTotal = 5000;
  // An empty input, one that leaves a block partly filled, and one of exactly a full block, whose
  // padding needs a block of its own.
  for (const std::size_t inLen : {std::size_t{0}, std::size_t{33}, inst.params.rateBytes}) {
    const auto data = patternBytes(inLen);
    const auto expected = opensslDigest(inst.opensslName, data, kTotal, true);
    ShakeSponge reader(data, static_cast<std::int64_t>(inst.params.rateBytes), inst.params.domain);
    std::vector<std::uint8_t> got;
    // One cycle is 1020 bytes. With SHAKE128's rate of 168 that is 6 blocks and 12 bytes, so the
    // next cycle meets the block boundaries at other offsets.
    constexpr std::array<std::size_t, 7> kPieces = {1, 8, 7, 167, 168, 169, 500};
    for (std::size_t i = 0; got.size() < kTotal; ++i) {
      const std::size_t want = std::min(kPieces[i % kPieces.size()], kTotal - got.size());
      if (want == 1) {
        got.push_back(reader.nextByte());
      } else if (want == 8) {
        const auto b = reader.squeeze8();
        got.insert(got.end(), b.begin(), b.end());
      } else {
        std::vector<std::uint8_t> piece(want);
        reader.squeeze(piece);
        got.insert(got.end(), piece.begin(), piece.end());
      }
    }
    EXPECT_EQ(toHex(got), toHex(expected)) << inst.opensslName << " input " << inLen;
  }
}

INSTANTIATE_TEST_SUITE_P(AllInstances, Sha3AgainstOpenSsl, ::testing::ValuesIn(kInstances),
                         instanceName);
INSTANTIATE_TEST_SUITE_P(Xofs, ShakeReaderAgainstOpenSsl, ::testing::ValuesIn(kXofs), instanceName);

TEST(Sha3Readers, ShakeReadersContinueTheOneShotStream) {
  const auto data = patternBytes(50);
  const auto one128 = shake128(data, 1000);
  const auto one256 = shake256(data, 1000);
  ShakeSponge r128 = shake128Reader(data);
  ShakeSponge r256 = shake256Reader(data);
  std::vector<std::uint8_t> got128(1000), got256(1000);
  r128.squeeze(got128);
  r256.squeeze(got256);
  EXPECT_EQ(got128, one128);
  EXPECT_EQ(got256, one256);
}

TEST(Sha3Readers, Shake256DefaultsToSixtyFourBytes) {
  EXPECT_EQ(shake256(patternBytes(3)).size(), 64u);
}

struct BadParams {
  std::int64_t rate;
  std::int64_t domain;
  std::int64_t outLen;
  const char* name;
  const char* message;
  std::int64_t value;
  // True where RangeError must arrive, false for ArgumentError; the handlers below check the type
  // against it.
  bool rangeError;
};

// Catches a sponge that accepts a rate or domain that would overrun its state or pad wrongly.
TEST(Sha3Params, RefusesRatesDomainsAndLengthsNoSpongeHas) {
  // The rates are zero, not a multiple of 8, the whole 200-byte state with no capacity left, and
  // negative. A domain of 128 is 0x80, the bit that ends the padding.
  const BadParams cases[] = {
      {0, 6, 32, "rateBytes", "must be a positive multiple of 8 smaller than 200", 0, false},
      {7, 6, 32, "rateBytes", "must be a positive multiple of 8 smaller than 200", 7, false},
      {200, 6, 32, "rateBytes", "must be a positive multiple of 8 smaller than 200", 200, false},
      {-8, 6, 32, "rateBytes", "must be a positive multiple of 8 smaller than 200", -8, false},
      {136, 0, 32, "domain", "must be a non-zero delimited suffix smaller than 0x80", 0, false},
      {136, 128, 32, "domain", "must be a non-zero delimited suffix smaller than 0x80", 128, false},
      {136, 6, -1, "outLen", "Invalid value", -1, true},
  };
  const std::vector<std::uint8_t> data = {1, 2, 3};
  for (const auto& c : cases) {
    try {
      (void)sha3Digest(data, c.rate, c.domain, c.outLen);
      ADD_FAILURE() << "accepted " << c.name << " = " << c.value;
    } catch (const RangeError& e) {
      EXPECT_TRUE(c.rangeError);
      EXPECT_EQ(e.name(), c.name);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.value(), c.value);
    } catch (const ArgumentError& e) {
      EXPECT_FALSE(c.rangeError);
      EXPECT_EQ(e.name(), c.name);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.value(), c.value);
    }
    if (!c.rangeError) {
      // The constructor takes no output length, so only the rate and domain cases are repeated on
      // it.
      EXPECT_THROW(ShakeSponge(data, c.rate, c.domain), ArgumentError);
    }
  }
  // Zero is the smallest accepted length, right beside the refused -1.
  EXPECT_TRUE(sha3Digest(data, 136, 6, 0).empty());
}

TEST(WipeBytes, ZeroesEveryElementAndIgnoresEmptyArrays) {
  // The 0xFFFF in the last place would show a wipe that mistakes the element count for a byte
  // count: 5 bytes would clear only two and a half of these elements.
  std::array<std::uint16_t, 5> a16 = {1, 2, 3, 4, 0xFFFF};
  std::array<std::int32_t, 3> a32 = {-1, 7, 9};
  wipeBytes(std::span<std::uint16_t>(a16));
  wipeBytes(std::span<std::int32_t>(a32));
  // A default span has a null pointer and size zero, so the call must return without touching
  // memory.
  wipeBytes(std::span<std::uint8_t>());
  for (auto v : a16) EXPECT_EQ(v, 0);
  for (auto v : a32) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace qela::pq
