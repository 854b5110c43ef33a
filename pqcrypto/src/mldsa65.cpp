// ML-DSA-65 (FIPS 204). Coefficients are 32-bit; products use Montgomery reduction with
// R = 2^32. Secret-dependent steps (NTT, reduction, Decompose, norm checks, hints) are
// branch-free; only the rejection loop's restart depends on secret-derived values, which FIPS
// 204 permits because a rejected attempt reveals nothing about the key.

#include "qela/pq/mldsa65.h"

#include <array>
#include <cstring>

#include "ct.h"
#include "multiversion.h"
#include "qela/pq/deterministic.h"
#include "qela/pq/sha3.h"
#include "qela/pq/wipe.h"
#include "random.h"
#include "sponge.h"

namespace qela::pq {
namespace {

// Generates ML-DSA-65 keys, signs and verifies. Key generation expands a seed into rho, the secret
// vectors and K, computes t = A s1 + s2 and packs both keys. The signing calls check the key,
// obtain the 64-byte mu and hand over to signWithMu, which retries with new masks until one
// attempt passes the bounds. Verification rebuilds the high bits from signature and public key and
// compares challenge hashes. Polynomials pass through ntt, pointwise products and invNttToMont in
// that order, and between these steps coefficients must be kept in the range the next step
// expects.
constexpr int kN = 256;
constexpr int kK = 6;
constexpr int kL = 5;
// q = 2^23 - 2^13 + 1, which is what lets reduce32 estimate the quotient with a shift by 23.
constexpr std::int32_t kQ = 8380417;
constexpr std::uint32_t kQInv = 58728449;  // q^-1 mod 2^32
constexpr int kD = 13;
constexpr std::int32_t kEta = 4;
constexpr int kTau = 49;
// tau * eta = 49 * 4 = 196, the largest magnitude a coefficient of c s1 or c s2 can reach. The
// rejection bounds subtract it.
constexpr std::int32_t kBeta = 196;
constexpr std::int32_t kGamma1 = 1 << 19;
// Equals 261888. The interval 2 * kGamma2 = 523776 fits 16 times into q - 1, so high bits take 4
// bits each.
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeBytes = 48;

constexpr std::size_t kT1PolyBytes = 320;   // 10 bits
constexpr std::size_t kT0PolyBytes = 416;   // 13 bits
constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
constexpr std::size_t kZPolyBytes = 640;    // 20 bits
constexpr std::size_t kW1PolyBytes = 128;   // 4 bits
constexpr std::size_t kW1Bytes = kK * kW1PolyBytes;

// s1 starts after rho (32 bytes), K (32) and tr (64). s2 then follows at 768 and t0 at 1536.
constexpr std::size_t kSkS1 = 128;
constexpr std::size_t kSkS2 = kSkS1 + kL * kEtaPolyBytes;
constexpr std::size_t kSkT0 = kSkS2 + kK * kEtaPolyBytes;
constexpr std::size_t kSigZ = kCTildeBytes;
constexpr std::size_t kSigH = kSigZ + kL * kZPolyBytes;

// These tie the offsets to the published sizes. For the signature, 48 + 5 * 640 = 3248 bytes
// precede the hints, and 55 positions plus 6 counts bring it to 3309.
static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeyBytes);
static_assert(kSkT0 + kK * kT0PolyBytes == kMlDsa65SecretKeyBytes);
static_assert(kSigH + kOmega + kK == kMlDsa65SignatureBytes);

// The type does not record whether the coefficients are plain or in NTT form, nor whether they are
// centred, in [0, q) or unreduced. Each caller has to know which form it holds.
struct Poly {
  std::array<std::int32_t, kN> c;
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Hints = std::array<std::array<std::uint8_t, kN>, kK>;

// Gives a * R^-1 mod q, in (-q, q) for |a| below 2^31 * q. t is picked so that a - t * q is
// divisible by 2^32, which makes the shift exact. For a = 2^32 the low word is 0, so t = 0 and the
// result is 1.
constexpr std::int32_t montgomeryReduce(std::int64_t a) noexcept {
  const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in about (-q/2, q/2], for |a| below 2^31 - 2^22.
constexpr std::int32_t reduce32(std::int32_t a) noexcept {
  // Rounds a / 2^23 to the nearest integer as an estimate of a / q. For a = 5000000, t is 1 and
  // the result is -3380417.
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

constexpr std::int32_t caddq(std::int32_t a) noexcept { return a + ((a >> 31) & kQ); }
// reduce32 leaves at most 2^22 + 256 * 8191 = 6291200 in magnitude, which is below q, so a single
// conditional addition is enough to land in [0, q). decompose depends on that range.
constexpr std::int32_t freeze(std::int32_t a) noexcept { return caddq(reduce32(a)); }

constexpr int bitRev8(int i) {
  int r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// zeta^BitRev8(i) for zeta = 1753 (FIPS 204 Appendix B), times R, centred.
constexpr std::array<std::int32_t, kN> kZetas = [] {
  std::array<std::int64_t, kN> powers{};
  powers[0] = 1;
  for (int i = 1; i < kN; ++i) powers[i] = powers[i - 1] * 1753 % kQ;
  std::array<std::int32_t, kN> z{};
  for (int i = 0; i < kN; ++i) {
    // The power is below 2^23, so shifting it by 32 stays within 64 bits. Centring afterwards
    // halves the largest factor that enters the butterflies.
    std::int64_t m = (powers[bitRev8(i)] << 32) % kQ;
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int32_t>(m);
  }
  return z;
}();

// FIPS 204 Algorithm 41.
QELA_PQ_HOT void ntt(Poly& p) noexcept {
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // The pre-increment skips entry 0, and the eight layers use entries 1 to 255 once each.
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        // The factor R in the table cancels the R^-1 of the reduction, so t is the plain product.
        // It stays below q in magnitude, and each layer therefore adds less than q. Input below q
        // ends below 9q, far from 32-bit overflow, without any reduction in between.
        const std::int32_t t = montgomeryReduce(zeta * p.c[j + len]);
        p.c[j + len] = p.c[j] - t;
        p.c[j] = p.c[j] + t;
      }
    }
  }
}

// FIPS 204 Algorithm 42, followed by a factor R: the R^-1 of the pointwise products before it
// cancels, and the 256^-1 of the standard is folded into the last step.
QELA_PQ_HOT void invNttToMont(Poly& p) noexcept {
  constexpr std::int64_t f = 41978;  // R^2 / 256 mod q
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Walks the table backwards from entry 255. Because zeta^256 = -1, the negated entry at the
      // mirrored position is the inverse of the root the forward transform used for this block.
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = p.c[j];
        // This sum is not reduced and can double in each of the eight layers. Input must therefore
        // be below q in magnitude: 256 * 8380417 = 2145386752 is just under 2^31. Callers run
        // reduce32 on accumulated products first for this reason.
        p.c[j] = t + p.c[j + len];
        p.c[j + len] = montgomeryReduce(zeta * (t - p.c[j + len]));
      }
    }
  }
  for (auto& x : p.c) x = montgomeryReduce(f * x);
}

// Adds to r, so r must be cleared before the first call. Each term is below q in magnitude and
// carries a factor R^-1, which invNttToMont removes later. A row of five terms stays below 5q.
QELA_PQ_HOT void pointwiseAcc(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i)
    r.c[i] += montgomeryReduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

QELA_PQ_HOT void pointwise(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i)
    r.c[i] = montgomeryReduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

// Decompose (FIPS 204 Algorithm 36) for 2 gamma2 = (q - 1) / 16, without branches: returns
// r1 in 0..15 and sets r0.
constexpr std::int32_t decompose(std::int32_t& r0, std::int32_t a) noexcept {
  // Rounds a / 523776 to the nearest integer using shifts and one multiplication, and needs a in
  // [0, q). For a = 300000 the two lines give 2344 and then 1, so r0 = 300000 - 523776 = -223776.
  std::int32_t r1 = (a + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  // Values at the very top round to 16 and wrap to 0. For a = q - 1 this gives r1 = 0 and leaves
  // r0 = q - 1, which the correction by q below turns into -1.
  r1 &= 15;
  r0 = a - r1 * 2 * kGamma2;
  r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;
  return r1;
}

// 1 when some |coefficient| >= bound, without an early exit or a branch on the coefficient.
std::uint32_t exceedsNorm(const Poly& p, std::int32_t bound) noexcept {
  std::uint32_t bad = 0;
  for (const std::int32_t a : p.c) {
    const std::int32_t sign = a >> 31;
    // Absolute value by mask: for a = -5 it computes -5 - (-10) = 5. Coefficients must be centred
    // beforehand, or a small negative value held as q - 5 would count as large.
    const std::int32_t absA = a - (sign & (2 * a));
    bad |= static_cast<std::uint32_t>((bound - 1 - absA) >> 31) & 1;
  }
  return bad;
}

// Little-endian bit packing of 256 values of `Bits` bits (FIPS 204 Algorithms 16 to 19).
template <int Bits>
void packBits(const std::array<std::uint32_t, kN>& v, std::uint8_t* out) noexcept {
  std::uint64_t acc = 0;
  int n = 0;
  for (const std::uint32_t x : v) {
    // Each value must be below 2^Bits, because higher bits would run into the next value. At most
    // 7 bits are left over from before, so the accumulator has ample room.
    acc |= static_cast<std::uint64_t>(x) << n;
    n += Bits;
    // No flush is needed after the loop, since 256 * Bits is a multiple of 8 and the last value
    // ends on a byte boundary.
    while (n >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

template <int Bits>
void unpackBits(const std::uint8_t* in, std::array<std::uint32_t, kN>& v) noexcept {
  std::uint64_t acc = 0;
  int n = 0;
  for (auto& x : v) {
    // Reads a byte only when the next value needs it, so exactly 32 * Bits input bytes are
    // consumed.
    while (n < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << n;
      n += 8;
    }
    x = static_cast<std::uint32_t>(acc & ((1u << Bits) - 1));
    acc >>= Bits;
    n -= Bits;
  }
}

// Packs `offset - a` with `Bits` bits (the s, t0 and z encodings), or `a` itself for offset 0.
template <int Bits>
void packPoly(const Poly& p, std::int32_t offset, bool negate, std::uint8_t* out) noexcept {
  std::array<std::uint32_t, kN> v;
  // Maps the range from offset - 2^Bits + 1 to offset onto the unsigned fields. For z with 20 bits
  // and offset 524288, a coefficient of 524288 becomes 0 and -1 becomes 524289. Without negate the
  // offset is ignored.
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(negate ? offset - p.c[i] : p.c[i]);
  packBits<Bits>(v, out);
  wipeBytes(std::span<std::uint32_t>(v));
}

// Inverse of packPoly for the same parameters. Every bit pattern decodes to some value, so a range
// tighter than the field width, such as the one for z, has to be checked by the caller.
template <int Bits>
void unpackPoly(const std::uint8_t* in, std::int32_t offset, bool negate, Poly& p) noexcept {
  std::array<std::uint32_t, kN> v;
  unpackBits<Bits>(in, v);
  for (int i = 0; i < kN; ++i) {
    const auto x = static_cast<std::int32_t>(v[i]);
    p.c[i] = negate ? offset - x : x;
  }
  wipeBytes(std::span<std::uint32_t>(v));
}

// s1 and s2 coefficients: 4-bit fields eta - x. A field above 2 eta is no valid key; returns 1
// for one without branching on the fields.
std::uint32_t unpackEta(const std::uint8_t* in, Poly& p) noexcept {
  std::uint32_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::int32_t lo = in[i] & 15;
    const std::int32_t hi = in[i] >> 4;
    // A field of 8 gives 0 and passes, while 9 gives -1, whose sign bit marks the key as bad.
    // Decoding goes on either way, so p is filled even for a bad key.
    bad |= static_cast<std::uint32_t>((2 * kEta - lo) >> 31) & 1;
    bad |= static_cast<std::uint32_t>((2 * kEta - hi) >> 31) & 1;
    p.c[2 * i] = kEta - lo;
    p.c[2 * i + 1] = kEta - hi;
  }
  return bad;
}

// Takes the RejNTTPoly candidates of one SHAKE128 block (FIPS 204 Algorithm 30) into p from
// coefficient j on; returns the new count.
int takeNttCandidates(Poly& p, int j, std::span<const std::uint8_t, 168> block) noexcept {
  for (std::size_t i = 0; i + 3 <= block.size() && j < kN; i += 3) {
    // Three bytes with the top bit cleared make a 23-bit candidate. Those of q or more are dropped
    // instead of reduced, which keeps the accepted values uniform. A block holds 56 whole
    // candidates, so none is split between blocks.
    const std::int32_t t = static_cast<std::int32_t>(
        (block[i] | (block[i + 1] << 8) | (block[i + 2] << 16)) & 0x7FFFFF);
    if (t < kQ) p.c[j++] = t;
  }
  return j;
}

using Matrix = std::array<PolyVecL, kK>;

// ExpandA (FIPS 204 Algorithm 32): A-hat[r][s] = RejNTTPoly(rho ‖ s ‖ r), four polynomials per
// SHAKE128 run.
void expandA(Matrix& a, std::span<const std::uint8_t, 32> rho) noexcept {
  constexpr int kCount = kK * kL;
  std::array<std::array<std::uint8_t, 34>, kCount> seeds;
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) {
      // The slot order must match the index split below: slot 7 is row 1, column 2. In the seed
      // itself the column byte comes before the row byte.
      auto& seed = seeds[kL * r + s];
      std::memcpy(seed.data(), rho.data(), 32);
      seed[32] = static_cast<std::uint8_t>(s);
      seed[33] = static_cast<std::uint8_t>(r);
    }
  for (int first = 0; first < kCount; first += 4) {
    const int lanes = kCount - first < 4 ? kCount - first : 4;
    std::array<std::span<const std::uint8_t>, 4> inputs;
    // There are 30 polynomials, so the last group has two real lanes. The spare lanes repeat the
    // group's first seed to give the sponge four inputs, and their output is ignored.
    for (int k = 0; k < 4; ++k) inputs[k] = seeds[first + (k < lanes ? k : 0)];
    detail::ShakeX4 xof(kShake128.rateBytes, kShake128.domain, inputs);
    std::array<std::array<std::uint8_t, 168>, 4> blocks;
    const std::array<std::uint8_t*, 4> out = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                              blocks[3].data()};
    std::array<int, 4> filled = {0, 0, 0, 0};
    for (int done = 0; done < lanes;) {
      xof.squeezeBlock(out);
      // Counted afresh after each block, because lanes finish at different times. A lane with 256
      // coefficients takes no more, and the loop ends when all real lanes are full.
      done = 0;
      for (int k = 0; k < lanes; ++k) {
        const int index = first + k;
        Poly& p = a[index / kL][index % kL];
        if (filled[k] < kN) filled[k] = takeNttCandidates(p, filled[k], blocks[k]);
        done += filled[k] == kN ? 1 : 0;
      }
    }
  }
}

// y = ExpandMask(rho'', kappa) (FIPS 204 Algorithm 34): y[r] unpacks the first 640 bytes of
// H(rho'' ‖ kappa + r), four rows per SHAKE256 run.
void expandMask(PolyVecL& y, std::span<const std::uint8_t, 64> rhoPrimePrime,
                std::uint32_t kappa) noexcept {
  // (640 + 135) / 136 = 5 blocks, or 680 bytes, of which the first 640 are unpacked.
  constexpr std::size_t kBlocks = (kZPolyBytes + 135) / 136;
  std::array<std::array<std::uint8_t, 66>, kL> seeds;
  for (int r = 0; r < kL; ++r) {
    std::memcpy(seeds[r].data(), rhoPrimePrime.data(), 64);
    // The five rows of one call use the nonces kappa to kappa + 4, written low byte first. The
    // signing loop advances kappa by 5 so that attempts do not share a row.
    const std::uint32_t nonce = kappa + static_cast<std::uint32_t>(r);
    seeds[r][64] = static_cast<std::uint8_t>(nonce);
    seeds[r][65] = static_cast<std::uint8_t>(nonce >> 8);
  }
  std::array<std::array<std::uint8_t, kBlocks * 136>, 4> bytes;
  for (int first = 0; first < kL; first += 4) {
    const int lanes = kL - first < 4 ? kL - first : 4;
    std::array<std::span<const std::uint8_t>, 4> inputs;
    for (int k = 0; k < 4; ++k) inputs[k] = seeds[first + (k < lanes ? k : 0)];
    detail::ShakeX4 xof(kShake256.rateBytes, kShake256.domain, inputs);
    for (std::size_t b = 0; b < kBlocks; ++b)
      xof.squeezeBlock({bytes[0].data() + 136 * b, bytes[1].data() + 136 * b,
                        bytes[2].data() + 136 * b, bytes[3].data() + 136 * b});
    // Gives coefficients from -524287 to 524288. y must stay secret, since z - y = c s1 would
    // expose the key, which is why seeds and bytes are wiped below.
    for (int k = 0; k < lanes; ++k) unpackPoly<20>(bytes[k].data(), kGamma1, true, y[first + k]);
  }
  wipeBytes(std::span<std::uint8_t>(seeds[0].data(), sizeof(seeds)));
  wipeBytes(std::span<std::uint8_t>(bytes[0].data(), sizeof(bytes)));
}

// RejBoundedPoly(rho' ‖ nonce), FIPS 204 Algorithm 31, for eta = 4.
void rejBoundedPoly(Poly& p, std::span<const std::uint8_t, 64> rhoPrime,
                    std::uint16_t nonce) noexcept {
  std::array<std::uint8_t, 66> seed;
  std::memcpy(seed.data(), rhoPrime.data(), 64);
  seed[64] = static_cast<std::uint8_t>(nonce);
  seed[65] = static_cast<std::uint8_t>(nonce >> 8);
  ShakeSponge xof = shake256Reader(seed);
  std::array<std::uint8_t, 136> block;
  int j = 0;
  while (j < kN) {
    xof.squeeze(block);
    for (std::size_t i = 0; i < block.size() && j < kN; ++i) {
      const std::int32_t lo = block[i] & 15;
      const std::int32_t hi = block[i] >> 4;
      // A half-byte of 0 to 8 maps to 4 down to -4, and 9 to 15 are dropped to keep the nine
      // values equally likely.
      if (lo < 9) p.c[j++] = kEta - lo;
      // The second test on j matters when the low half has just filled the last slot. Without it
      // this would write past the array.
      if (hi < 9 && j < kN) p.c[j++] = kEta - hi;
    }
  }
  wipeBytes(std::span<std::uint8_t>(seed));
  wipeBytes(std::span<std::uint8_t>(block));
}

// SampleInBall over all 48 bytes of c-tilde, FIPS 204 Algorithm 29.
void sampleInBall(Poly& c, std::span<const std::uint8_t, kCTildeBytes> cTilde) noexcept {
  ShakeSponge xof = shake256Reader(cTilde);
  // The sign bits are the first 8 bytes of the stream and must be read before any position. Only
  // 49 of the 64 are used.
  const auto signBytes = xof.squeeze8();
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(signBytes[i]) << (8 * i);
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    // Positions above i are redrawn rather than reduced, so that all i + 1 slots are equally
    // likely.
    do {
      j = xof.nextByte();
    } while (j > i);
    // Moves the old value out of slot j before the new sign goes in. Slot i was still zero, so
    // each round adds exactly one nonzero coefficient and the result has 49 of them. When j equals
    // i, the next line simply overwrites the copy.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// Expects values of 0 to 15, as decompose returns them. A larger value would spoil the
// neighbouring half-byte.
void w1Encode(const Poly& w1, std::uint8_t* out) noexcept {
  for (int i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(w1.c[2 * i] | (w1.c[2 * i + 1] << 4));
}

// mu = H(tr ‖ M', 64) with M' given in pieces, so the message is never copied.
void computeMu(std::span<const std::uint8_t> tr, std::span<const std::uint8_t> prefix,
               std::span<const std::uint8_t> message, std::span<std::uint8_t, 64> mu) noexcept {
  detail::Sponge sponge = detail::Sponge::shake256();
  sponge.absorb(tr);
  sponge.absorb(prefix);
  sponge.absorb(message);
  sponge.finish();
  sponge.squeeze(mu);
}

// Everything secret of one signing call (about 100 KiB), wiped on every way out. It lives on the
// caller's stack: from the heap, glibc returned a block this size to the kernel after each call
// and faulted it in again on the next.
struct SignWork {
  Matrix a;
  // y is kept beside its transform because z = y + c s1 is added up in plain form.
  PolyVecL s1Hat, y, yHat, z;
  PolyVecK s2Hat, t0Hat, w, w1, r, r1, ct0;
  Poly cHat, tmp;
  Hints h;
  std::array<std::uint8_t, 64> rhoPrimePrime;
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, kW1Bytes> w1Bytes;
  std::array<std::uint8_t, kCTildeBytes> cTilde;
  ~SignWork() { wipeObject(*this); }
};

// Checks a signing key's length and s1/s2 ranges.
Status<PqError> checkSecretKey(std::span<const std::uint8_t> sk) noexcept {
  if (sk.size() != kMlDsa65SecretKeyBytes) return Err{PqError::kSecretKeyLength};
  Poly p;
  std::uint32_t bad = 0;
  // s2 follows s1 directly in the key, so one loop covers all 11 polynomials. Flags are gathered
  // without stopping early, so the time does not show which coefficient was bad.
  for (int i = 0; i < kL + kK; ++i) bad |= unpackEta(sk.data() + kSkS1 + i * kEtaPolyBytes, p);
  wipeObject(p);
  if (detail::valueBarrier(bad) != 0) return Err{PqError::kSecretKeyEncoding};
  return {};
}

// FIPS 204 Algorithm 7 from line 7 on, for a checked key.
std::vector<std::uint8_t> signWithMu(std::span<const std::uint8_t, kMlDsa65SecretKeyBytes> sk,
                                     std::span<const std::uint8_t, 64> mu,
                                     std::span<const std::uint8_t, 32> rnd) {
  SignWork work{};
  SignWork* const w = &work;
  const auto rho = sk.first<32>();
  std::memcpy(w->key.data(), sk.data() + 32, 32);
  // The flag returned here is dropped, because the callers have already run checkSecretKey. The
  // bounds below rely on that check: larger coefficients would break the limit of 196 on c s1 and
  // c s2.
  for (int i = 0; i < kL; ++i) unpackEta(sk.data() + kSkS1 + i * kEtaPolyBytes, w->s1Hat[i]);
  for (int i = 0; i < kK; ++i) unpackEta(sk.data() + kSkS2 + i * kEtaPolyBytes, w->s2Hat[i]);
  for (int i = 0; i < kK; ++i)
    unpackPoly<kD>(sk.data() + kSkT0 + i * kT0PolyBytes, 1 << (kD - 1), true, w->t0Hat[i]);
  for (auto& p : w->s1Hat) ntt(p);
  for (auto& p : w->s2Hat) ntt(p);
  for (auto& p : w->t0Hat) ntt(p);
  // The sampled matrix counts as being in NTT form already, so it is not transformed.
  expandA(w->a, rho);

  {  // rho'' = H(K ‖ rnd ‖ mu, 64)
    detail::Sponge sponge = detail::Sponge::shake256();
    // Binds the masks to the key, the message and rnd. With the same three inputs the whole
    // signature comes out the same.
    sponge.absorb(w->key);
    sponge.absorb(rnd);
    sponge.absorb(mu);
    sponge.finish();
    sponge.squeeze(w->rhoPrimePrime);
  }

  std::vector<std::uint8_t> sig(kMlDsa65SignatureBytes);
  // Has no attempt limit and ends only by returning a signature. The first attempt uses nonces 0
  // to 4, the second 5 to 9.
  for (std::uint32_t kappa = 0;; kappa += kL) {
    expandMask(w->y, w->rhoPrimePrime, kappa);
    for (int j = 0; j < kL; ++j) {
      w->yHat[j] = w->y[j];
      ntt(w->yHat[j]);
    }
    // w = NTT^-1(A-hat o NTT(y)); w1 = HighBits(w).
    for (int i = 0; i < kK; ++i) {
      w->w[i].c.fill(0);
      for (int j = 0; j < kL; ++j) pointwiseAcc(w->w[i], w->a[i][j], w->yHat[j]);
      // Five accumulated products can reach 5q, while invNttToMont needs input below q.
      for (auto& x : w->w[i].c) x = reduce32(x);
      invNttToMont(w->w[i]);
      for (int n = 0; n < kN; ++n) {
        std::int32_t r0;
        w->w[i].c[n] = freeze(w->w[i].c[n]);
        w->w1[i].c[n] = decompose(r0, w->w[i].c[n]);
      }
      w1Encode(w->w1[i], w->w1Bytes.data() + i * kW1PolyBytes);
    }
    {  // c-tilde = H(mu ‖ w1Encode(w1), 48)
      detail::Sponge sponge = detail::Sponge::shake256();
      sponge.absorb(mu);
      sponge.absorb(w->w1Bytes);
      sponge.finish();
      sponge.squeeze(w->cTilde);
    }
    sampleInBall(w->cHat, w->cTilde);
    ntt(w->cHat);

    // z = y + c s1.
    std::uint32_t reject = 0;
    for (int j = 0; j < kL; ++j) {
      pointwise(w->z[j], w->cHat, w->s1Hat[j]);
      invNttToMont(w->z[j]);
      for (int n = 0; n < kN; ++n) w->z[j].c[n] = reduce32(w->z[j].c[n] + w->y[j].c[n]);
      // The bound is 524288 - 196 = 524092. Within it, z could have come from any possible c s1,
      // so a published z does not reveal the secret part. Anything larger is discarded.
      reject |= exceedsNorm(w->z[j], kGamma1 - kBeta);
    }
    // r0 = LowBits(w - c s2).
    for (int i = 0; i < kK && detail::valueBarrier(reject) == 0; ++i) {
      pointwise(w->tmp, w->cHat, w->s2Hat[i]);
      invNttToMont(w->tmp);
      for (int n = 0; n < kN; ++n) {
        std::int32_t r0;
        // Kept in [0, q) together with its high bits, because the hint loop below compares against
        // both.
        w->r[i].c[n] = freeze(w->w[i].c[n] - w->tmp.c[n]);
        w->r1[i].c[n] = decompose(r0, w->r[i].c[n]);
        w->tmp.c[n] = r0;
      }
      // With low bits under 261888 - 196 = 261692, adding c s2 back cannot change the high bits.
      // So w - c s2 has the same high bits as w, and these are the ones hashed into c-tilde.
      reject |= exceedsNorm(w->tmp, kGamma2 - kBeta);
    }
    // ct0, and h = [HighBits(w - c s2 + c t0) != HighBits(w - c s2)].
    int hintCount = 0;
    for (int i = 0; i < kK && detail::valueBarrier(reject) == 0; ++i) {
      pointwise(w->ct0[i], w->cHat, w->t0Hat[i]);
      invNttToMont(w->ct0[i]);
      for (auto& x : w->ct0[i].c) x = reduce32(x);
      // Below this bound, adding c t0 moves the high bits by at most one step, which a single hint
      // bit can repair.
      reject |= exceedsNorm(w->ct0[i], kGamma2);
      for (int n = 0; n < kN; ++n) {
        std::int32_t r0;
        const std::int32_t high = decompose(r0, freeze(w->r[i].c[n] + w->ct0[i].c[n]));
        const std::uint32_t diff = static_cast<std::uint32_t>(high ^ w->r1[i].c[n]);
        // Sets the top bit for any nonzero diff without a branch: for diff = 3, 0 - 3 wraps to
        // 0xFFFFFFFD and the result is 1. A diff of 0 gives 0.
        const std::uint8_t bit = static_cast<std::uint8_t>((diff | (0u - diff)) >> 31);
        w->h[i][n] = bit;
        hintCount += bit;
      }
    }
    // The signature has room for 55 hint positions. If a bound failed earlier, later rows of h may
    // be left from a previous attempt, which does no harm because this attempt is dropped here.
    if (detail::valueBarrier(reject) != 0 || hintCount > kOmega) continue;

    // sigma = c-tilde ‖ BitPack(z, gamma1 - 1, gamma1) ‖ HintBitPack(h), FIPS 204 Algorithm 26.
    std::memcpy(sig.data(), w->cTilde.data(), kCTildeBytes);
    for (int j = 0; j < kL; ++j)
      packPoly<20>(w->z[j], kGamma1, true, sig.data() + kSigZ + j * kZPolyBytes);
    std::uint8_t* hints = sig.data() + kSigH;
    int k = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (w->h[i][n] != 0) hints[k++] = static_cast<std::uint8_t>(n);
      // Stores the running total, not the count of this row. Three hints in row 0 and two in row 1
      // give 3 and 5. Unused position bytes keep the zeros sig was created with, as unpackHints
      // demands.
      hints[kOmega + i] = static_cast<std::uint8_t>(k);
    }
    return sig;
  }
}

// HintBitUnpack (FIPS 204 Algorithm 21) with the strict form that keeps signatures
// non-malleable: false when counts fall or exceed omega, positions repeat or fall, or
// padding is not zero.
bool unpackHints(std::span<const std::uint8_t> in, Hints& h) noexcept {
  for (auto& row : h) row.fill(0);
  int k = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = in[kOmega + i];
    // Checked before any position is read. A total above 55 would take the count bytes themselves
    // for positions.
    if (limit < k || limit > kOmega) return false;
    for (int j = k; j < limit; ++j) {
      // Positions must rise strictly within a row. The first one of a row has no predecessor there
      // and is exempt.
      if (j > k && in[j] <= in[j - 1]) return false;
      h[i][in[j]] = 1;
    }
    k = limit;
  }
  for (int j = k; j < kOmega; ++j)
    if (in[j] != 0) return false;
  return true;
}

// FIPS 204 Algorithm 8 from line 7 on, for a public key of the right length.
bool verifyWithMu(std::span<const std::uint8_t, kMlDsa65PublicKeyBytes> pk,
                  std::span<const std::uint8_t, 64> mu,
                  std::span<const std::uint8_t> signature) noexcept {
  if (signature.size() != kMlDsa65SignatureBytes) return false;
  const auto cTilde = signature.first<kCTildeBytes>();
  Hints h;
  if (!unpackHints(signature.subspan(kSigH), h)) return false;
  PolyVecL zHat;
  for (int j = 0; j < kL; ++j) {
    unpackPoly<20>(signature.data() + kSigZ + j * kZPolyBytes, kGamma1, true, zHat[j]);
    // Same bound as in signing, tested before the transform, while the coefficients are still
    // plain and centred.
    if (exceedsNorm(zHat[j], kGamma1 - kBeta) != 0) return false;
    ntt(zHat[j]);
  }
  Poly cHat;
  sampleInBall(cHat, cTilde);
  ntt(cHat);

  Matrix a;
  expandA(a, pk.first<32>());
  std::array<std::uint8_t, kW1Bytes> w1Bytes;
  Poly acc, t1;
  for (int i = 0; i < kK; ++i) {
    // w' = A-hat o NTT(z) - NTT(c) o NTT(t1 * 2^d), one row at a time.
    acc.c.fill(0);
    for (int j = 0; j < kL; ++j) pointwiseAcc(acc, a[i][j], zHat[j]);
    unpackPoly<10>(pk.data() + 32 + i * kT1PolyBytes, 0, false, t1);
    // t1 has 10 bits, so the largest result is 1023 * 8192 = 8380416 = q - 1, and no reduction is
    // needed before ntt.
    for (auto& x : t1.c) x <<= kD;
    ntt(t1);
    // Both sides of the subtraction carry the same factor R^-1, so they can be combined directly.
    // The total stays below 6q, and reduce32 brings it into the range invNttToMont needs.
    for (int n = 0; n < kN; ++n)
      acc.c[n] =
          reduce32(acc.c[n] - montgomeryReduce(static_cast<std::int64_t>(cHat.c[n]) * t1.c[n]));
    invNttToMont(acc);
    // w1' = UseHint(h, w'), FIPS 204 Algorithm 40.
    for (int n = 0; n < kN; ++n) {
      std::int32_t r0;
      std::int32_t r1 = decompose(r0, freeze(acc.c[n]));
      // Steps to the neighbouring interval on the side r0 points to, wrapping modulo 16: 15 + 1
      // becomes 0 and 0 - 1 becomes 15. This recovers the high bits the signer hashed.
      if (h[i][n] != 0) r1 = (r0 > 0 ? r1 + 1 : r1 - 1) & 15;
      acc.c[n] = r1;
    }
    w1Encode(acc, w1Bytes.data() + i * kW1PolyBytes);
  }
  std::array<std::uint8_t, kCTildeBytes> cTildePrime;
  detail::Sponge sponge = detail::Sponge::shake256();
  sponge.absorb(mu);
  sponge.absorb(w1Bytes);
  sponge.finish();
  sponge.squeeze(cTildePrime);
  return detail::equalMask(cTilde, cTildePrime) == 0xFF;
}

// The secrets of one key generation (about 60 KiB), on the stack like SignWork and wiped.
struct KeyGenWork {
  std::array<std::uint8_t, 128> expanded;  // rho ‖ rho' ‖ K
  PolyVecL s1, s1Hat;
  PolyVecK s2, t, t0;
  Matrix a;
  ~KeyGenWork() { wipeObject(*this); }
};

// The leading 0 marks the pure form, and the length byte fixes where context ends and message
// begins. Callers must refuse more than 255 bytes first, since a length of 256 would be stored as
// 0.
std::array<std::uint8_t, 2> contextPrefix(std::span<const std::uint8_t> context) noexcept {
  return {0, static_cast<std::uint8_t>(context.size())};
}

}  // namespace

// Depends on xi alone, so the same seed gives the same pair. The public key is completed first,
// because the secret key contains its hash.
MlDsaKeyPair mlDsaKeyGenInternal(std::span<const std::uint8_t, 32> xi) {
  KeyGenWork work{};
  KeyGenWork* const w = &work;
  {  // (rho, rho', K) = H(xi ‖ k ‖ l, 128)
    detail::Sponge sponge = detail::Sponge::shake256();
    sponge.absorb(xi);
    // The two dimension bytes, 6 and 5, make the expansion specific to this parameter set.
    sponge.absorbByte(kK);
    sponge.absorbByte(kL);
    sponge.finish();
    sponge.squeeze(w->expanded);
  }
  const auto seeds = std::span<const std::uint8_t, 128>(w->expanded);
  const auto rho = seeds.first<32>();
  const auto rhoPrime = seeds.subspan<32, 64>();
  const auto key = seeds.last<32>();

  // s1 takes nonces 0 to 4 and s2 continues with 5 to 10, so no two secret polynomials share a
  // stream.
  for (int r = 0; r < kL; ++r) rejBoundedPoly(w->s1[r], rhoPrime, static_cast<std::uint16_t>(r));
  for (int r = 0; r < kK; ++r)
    rejBoundedPoly(w->s2[r], rhoPrime, static_cast<std::uint16_t>(kL + r));
  w->s1Hat = w->s1;
  for (auto& p : w->s1Hat) ntt(p);
  expandA(w->a, rho);

  MlDsaKeyPair pair{std::vector<std::uint8_t>(kMlDsa65PublicKeyBytes),
                    SecretBytes(kMlDsa65SecretKeyBytes)};
  std::uint8_t* pk = pair.publicKey.data();
  std::uint8_t* sk = pair.secretKey.data();
  std::memcpy(pk, rho.data(), 32);
  for (int i = 0; i < kK; ++i) {
    // t = NTT^-1(A-hat o NTT(s1)) + s2; (t1, t0) = Power2Round(t).
    w->t[i].c.fill(0);
    for (int j = 0; j < kL; ++j) pointwiseAcc(w->t[i], w->a[i][j], w->s1Hat[j]);
    for (auto& x : w->t[i].c) x = reduce32(x);
    invNttToMont(w->t[i]);
    for (int n = 0; n < kN; ++n) {
      const std::int32_t a = freeze(w->t[i].c[n] + w->s2[i].c[n]);
      // Rounds so that t0 lies in -4095 to 4096. For a = 4096, t1 is 0 and t0 is 4096, while a =
      // 4097 gives 1 and -4095. The largest a, q - 1, gives 1023, which still fits 10 bits.
      const std::int32_t t1 = (a + (1 << (kD - 1)) - 1) >> kD;
      w->t0[i].c[n] = a - (t1 << kD);
      w->t[i].c[n] = t1;
    }
    packPoly<10>(w->t[i], 0, false, pk + 32 + i * kT1PolyBytes);
  }

  // sk = rho ‖ K ‖ tr ‖ s1 ‖ s2 ‖ t0, with tr = H(pk, 64).
  std::memcpy(sk, rho.data(), 32);
  std::memcpy(sk + 32, key.data(), 32);
  // Must follow the loop above, which finishes the public key. Verification recomputes the same
  // hash from the public key and so reaches the same mu.
  shake256Into(pair.publicKey, std::span<std::uint8_t>(sk + 64, 64));
  for (int i = 0; i < kL; ++i) packPoly<4>(w->s1[i], kEta, true, sk + kSkS1 + i * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i) packPoly<4>(w->s2[i], kEta, true, sk + kSkS2 + i * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i)
    packPoly<kD>(w->t0[i], 1 << (kD - 1), true, sk + kSkT0 + i * kT0PolyBytes);
  return pair;
}

Result<MlDsaKeyPair, PqError> mlDsa65KeyGen(std::span<const std::uint8_t> seed) {
  if (seed.size() != kMlDsa65SeedBytes) return Err{PqError::kSeedLength};
  return mlDsaKeyGenInternal(seed.first<32>());
}

Result<std::vector<std::uint8_t>, PqError> mlDsaSignMuInternal(
    std::span<const std::uint8_t> sk, std::span<const std::uint8_t, 64> mu,
    std::span<const std::uint8_t, 32> rnd) {
  QELA_TRY(checkSecretKey(sk));
  return signWithMu(sk.first<kMlDsa65SecretKeyBytes>(), mu, rnd);
}

// messagePrime must already begin with the context prefix, as mlDsaMessagePrefix builds it. The
// key is checked before tr is cut out at bytes 64 to 127.
Result<std::vector<std::uint8_t>, PqError> mlDsaSignInternal(
    std::span<const std::uint8_t> sk, std::span<const std::uint8_t> messagePrime,
    std::span<const std::uint8_t, 32> rnd) {
  QELA_TRY(checkSecretKey(sk));
  std::array<std::uint8_t, 64> mu;
  computeMu(sk.subspan(64, 64), {}, messagePrime, mu);
  return signWithMu(sk.first<kMlDsa65SecretKeyBytes>(), mu, rnd);
}

Result<std::vector<std::uint8_t>, PqError> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                                       std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> context) {
  // Comes first because contextPrefix keeps just one length byte. Randomness is drawn only after
  // context and key have passed.
  if (context.size() > kMlDsaMaxContextBytes) return Err{PqError::kContextTooLong};
  QELA_TRY(checkSecretKey(sk));
  std::array<std::uint8_t, 32> rnd;
  if (!detail::secureRandom(rnd)) return Err{PqError::kRandomUnavailable};
  std::array<std::uint8_t, 64> mu;
  const auto prefix = contextPrefix(context);
  {
    detail::Sponge sponge = detail::Sponge::shake256();
    // Hashes tr, prefix, context and message in a row, which yields the same mu as
    // mlDsaSignInternal gets for the joined M'.
    sponge.absorb(sk.subspan(64, 64));
    sponge.absorb(prefix);
    sponge.absorb(context);
    sponge.absorb(message);
    sponge.finish();
    sponge.squeeze(mu);
  }
  auto sig = signWithMu(sk.first<kMlDsa65SecretKeyBytes>(), mu, rnd);
  wipeBytes(std::span<std::uint8_t>(rnd));
  return sig;
}

bool mlDsaVerifyMuInternal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, 64> mu,
                           std::span<const std::uint8_t> signature) noexcept {
  if (pk.size() != kMlDsa65PublicKeyBytes) return false;
  return verifyWithMu(pk.first<kMlDsa65PublicKeyBytes>(), mu, signature);
}

bool mlDsaVerifyInternal(std::span<const std::uint8_t> pk,
                         std::span<const std::uint8_t> messagePrime,
                         std::span<const std::uint8_t> signature) noexcept {
  if (pk.size() != kMlDsa65PublicKeyBytes) return false;
  std::array<std::uint8_t, 64> tr, mu;
  shake256Into(pk, tr);
  computeMu(tr, {}, messagePrime, mu);
  return verifyWithMu(pk.first<kMlDsa65PublicKeyBytes>(), mu, signature);
}

bool mlDsa65Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> context) noexcept {
  // Both lengths are settled before use: the context must fit its length byte, and the key is
  // later cut to a fixed-size view.
  if (context.size() > kMlDsaMaxContextBytes || pk.size() != kMlDsa65PublicKeyBytes) return false;
  std::array<std::uint8_t, 64> tr, mu;
  shake256Into(pk, tr);
  detail::Sponge sponge = detail::Sponge::shake256();
  sponge.absorb(tr);
  sponge.absorb(contextPrefix(context));
  sponge.absorb(context);
  sponge.absorb(message);
  sponge.finish();
  sponge.squeeze(mu);
  return verifyWithMu(pk.first<kMlDsa65PublicKeyBytes>(), mu, signature);
}

Result<std::vector<std::uint8_t>, PqError> mlDsaMessagePrefix(
    std::span<const std::uint8_t> context, std::span<const std::uint8_t> message) {
  if (context.size() > kMlDsaMaxContextBytes) return Err{PqError::kContextTooLong};
  // Sized up front: GCC 12 misreads successive inserts into a reserved vector as overflows.
  std::vector<std::uint8_t> out(2 + context.size() + message.size());
  const auto prefix = contextPrefix(context);
  auto next = std::copy(prefix.begin(), prefix.end(), out.begin());
  next = std::copy(context.begin(), context.end(), next);
  std::copy(message.begin(), message.end(), next);
  return out;
}

Result<SecretBytes, PqError> randomSeed32() {
  SecretBytes seed(32);
  // On failure the buffer is not handed out, and the caller receives only the error.
  if (!detail::secureRandom(seed.span())) return Err{PqError::kRandomUnavailable};
  return seed;
}

}  // namespace qela::pq
