// ML-KEM-768 (FIPS 203). Coefficients are 16-bit; products use Montgomery reduction with
// R = 2^16 and sums a Barrett step, so no step branches on or indexes by secret data.

#include "qela/pq/mlkem768.h"

#include <algorithm>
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

// Builds key generation, encapsulation and decapsulation from a lattice encryption scheme over
// polynomials of 256 coefficients mod 3329. Seeds are expanded by SHAKE into a public matrix and
// small noise, products are formed in the NTT domain, and results are packed into byte strings. A
// base-case product leaves a factor R^-1 that must be cancelled once, by invNtt on the way back to
// coefficients or by toMont when the result stays in the NTT domain. Public entry points check
// lengths and encodings before handing fixed-size spans to the internal routines. Decapsulation
// decrypts, encrypts again with the same derived randomness and compares, so encryption must stay
// a pure function of its inputs.
constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::int16_t kQ = 3329;
// As a signed 16-bit value: 3329 * -3327 = -169 * 65536 + 1, so the product is 1 mod 2^16.
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kCompressedU = kK * 320;          // du = 10
constexpr std::size_t kCompressedV = 128;               // dv = 4
constexpr std::size_t kEtaBytes = 128;                  // 64 * eta, eta1 = eta2 = 2

// Ties the layouts used below to the public sizes: 1152 + 32 = 1184 bytes for the encapsulation
// key, 2 * 1152 + 96 = 2400 for the decapsulation key and 960 + 128 = 1088 for the ciphertext.
static_assert(kPolyVecBytes + 32 == kMlKem768EncapsKeyBytes);
static_assert(2 * kPolyVecBytes + 96 == kMlKem768DecapsKeyBytes);
static_assert(kCompressedU + kCompressedV == kMlKem768CiphertextBytes);

// Coefficients are signed representatives mod q, sometimes centred and sometimes in [0, q). The
// type does not record the range, the domain (plain or NTT) or a pending factor R^-1, so callers
// must keep track of all three.
struct Poly {
  std::array<std::int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;

constexpr std::int16_t montgomeryReduce(std::int32_t a) noexcept {
  // The casts to 16 bits keep a * q^-1 mod R. Then t * q has the same low half as a, the
  // difference is divisible by 2^16 and the shift is exact. For |a| < q * 2^15 the result lies
  // strictly between -q and q.
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a * b * R^-1 as the difference of two high halves: the low halves of a b and t q are equal by
// the choice of t, so no borrow crosses. This form vectorises to multiply-high instructions.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  // Any 16-bit a is allowed as long as |b| < q; the result then stays strictly between -q and q.
  // The butterflies rely on this when they pass unreduced sums.
  const std::int32_t ab = static_cast<std::int32_t>(a) * b;
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(ab) * kQInv);
  const std::int16_t abHigh = static_cast<std::int16_t>(ab >> 16);
  const std::int16_t tqHigh = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(abHigh - tqHigh);
}

// The representative of a mod q in -(q-1)/2..(q-1)/2.
constexpr std::int16_t barrettReduce(std::int16_t a) noexcept {
  // v is 2^26 / q rounded, 20159, and adding 2^25 makes the shift round to nearest. For a = 5000,
  // t = 2 and the result is 5000 - 6658 = -1658. The product fits in 32 bits for every 16-bit a.
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// Adds q to a negative representative.
constexpr std::uint16_t toPositive(std::int16_t a) noexcept {
  // The arithmetic shift gives all ones for a negative a and zero otherwise, so q is added through
  // a mask. The input must be above -q and below q: -1 becomes 3328, while 3328 stays as it is.
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96. The NTT loops can then read their
// twiddle factors in consecutive table order.
constexpr int bitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for zeta = 17 (FIPS 203 Appendix A), times R, centred.
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t p = 1;
    for (int e = 0; e < bitRev7(i); ++e) p = p * 17 % kQ;
    std::int64_t m = (p << 16) % kQ;
    // Centring bounds each entry by 1664 in magnitude, well inside what fqmul needs. Entry 0 is
    // 2^16 mod q = 2285, stored as -1044.
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int16_t>(m);
  }
  return z;
}();

// FIPS 203 Algorithm 9; the output is reduced.
QELA_PQ_HOT void ntt(Poly& p) noexcept {
  // Entry 0 of the table is skipped. The seven layers use 1 + 2 + ... + 64 = 127 factors, so k
  // ends at 128.
  int k = 1;
  // Stops at len = 2 because q has no 512th root of unity: the transform ends in 128 residues of
  // degree one, not 256 single values, which is why baseMulAcc works on pairs.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        // The R inside zeta cancels the R^-1 of fqmul, so the transform adds no Montgomery factor.
        // The upper element is written first because both outputs need the old p.c[j].
        const std::int16_t t = fqmul(zeta, p.c[j + len]);
        p.c[j + len] = static_cast<std::int16_t>(p.c[j] - t);
        p.c[j] = static_cast<std::int16_t>(p.c[j] + t);
      }
    }
  }
  // Each layer adds less than q to a coefficient's magnitude. Inputs below q therefore stay below
  // 8q = 26632 through seven layers, which fits 16 bits, and one reduction at the end is enough.
  for (auto& x : p.c) x = barrettReduce(x);
}

// FIPS 203 Algorithm 10. The final factor R^2/128 turns the R^-1 left by the base-case
// products into the 128^-1 (3303) of the standard.
QELA_PQ_HOT void invNtt(Poly& p) noexcept {
  constexpr std::int16_t f = 1441;  // R^2 / 128 mod q
  // Walks the table backwards from 127 to 1, undoing the layers of ntt in reverse order.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = p.c[j];
        // Sums are reduced at every layer, since the same position can take the sum branch
        // repeatedly and would otherwise double each time. The difference needs no separate
        // reduction because fqmul brings it below q.
        p.c[j] = barrettReduce(static_cast<std::int16_t>(t + p.c[j + len]));
        p.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(p.c[j + len] - t));
      }
    }
  }
  // Also bounds the output below q in magnitude, though not necessarily centred. Callers add noise
  // to it and reduce again before encoding. Input that has already been through toMont would come
  // out with an extra factor R.
  for (auto& x : p.c) x = fqmul(x, f);
}

// gamma_i = zeta^(2 BitRev7(i) + 1) times R for the 128 degree-one factors: +-zeta^BitRev7(64 +
// i/2).
constexpr std::array<std::int16_t, 128> kGammas = [] {
  std::array<std::int16_t, 128> g{};
  // Neighbouring factors differ only in sign: entries 0 and 1 are -1103 and 1103, from kZetas[64].
  for (int i = 0; i < 128; ++i)
    g[i] = static_cast<std::int16_t>(i % 2 == 0 ? kZetas[64 + i / 2] : -kZetas[64 + i / 2]);
  return g;
}();

// r = sum_v a[v] * b[v] in the NTT domain (FIPS 203 Algorithms 11, 12), times R^-1, reduced.
QELA_PQ_HOT void baseMulAcc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  // Since r is cleared first and filled while a and b are still being read, it must not alias
  // either of them.
  r.c.fill(0);
  for (int v = 0; v < kK; ++v) {
    const auto& x = a[v].c;
    const auto& y = b[v].c;
    for (int i = 0; i < kN / 2; ++i) {
      const std::int16_t x0 = x[2 * i], x1 = x[2 * i + 1];
      const std::int16_t y0 = y[2 * i], y1 = y[2 * i + 1];
      // Multiplies x0 + x1 X by y0 + y1 X modulo X^2 - gamma. The term x1 y1 goes through fqmul
      // twice, but gamma carries an R, so both summands of r0 end with the same factor R^-1 and
      // can be added.
      const std::int16_t r0 =
          static_cast<std::int16_t>(fqmul(fqmul(x1, y1), kGammas[i]) + fqmul(x0, y0));
      const std::int16_t r1 = static_cast<std::int16_t>(fqmul(x0, y1) + fqmul(x1, y0));
      r.c[2 * i] = static_cast<std::int16_t>(r.c[2 * i] + r0);
      r.c[2 * i + 1] = static_cast<std::int16_t>(r.c[2 * i + 1] + r1);
    }
  }
  // Every step adds two products below q in magnitude, so three vector entries stay below 6q =
  // 19974 and need no reduction inside the loop. A larger kK would need this bound checked again.
  for (auto& x : r.c) x = barrettReduce(x);
}

// Multiplies by R, undoing the R^-1 of a base-case product.
void toMont(Poly& p) noexcept {
  // R^2 mod q = 1353. Montgomery reduction removes one R, leaving x * R.
  constexpr std::int16_t f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  for (auto& x : p.c) x = montgomeryReduce(static_cast<std::int32_t>(x) * f);
}

// ByteEncode12 (FIPS 203 Algorithm 5) of a reduced polynomial.
void byteEncode12(const Poly& p, std::span<std::uint8_t, kPolyBytes> out) noexcept {
  // Two 12-bit values fill three bytes, low bits first: a = 0x123 and b = 0x456 give 0x23, 0x61,
  // 0x45. toPositive makes the encoding unique, but only for coefficients strictly between -q and
  // q.
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a = toPositive(p.c[2 * i]);
    const std::uint16_t b = toPositive(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// ByteDecode12 of a public polynomial: false at the first 12-bit field above q - 1 (the modulus
// check of FIPS 203 7.2).
bool byteDecode12(std::span<const std::uint8_t, kPolyBytes> in, Poly& p) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a = static_cast<std::uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    const std::uint16_t b = static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    // Leaving early is acceptable because the input is public. On false, p is only partly written
    // and must not be used.
    if (a >= kQ || b >= kQ) return false;
    p.c[2 * i] = static_cast<std::int16_t>(a);
    p.c[2 * i + 1] = static_cast<std::int16_t>(b);
  }
  return true;
}

// ByteDecode12 of the secret s-hat: fields are taken mod q as FIPS 203 defines, without a
// branch on their values.
void decodeSecretPoly(std::span<const std::uint8_t, kPolyBytes> in, Poly& p) noexcept {
  auto modQ = [](std::uint16_t x) {
    // One conditional subtraction is enough, as a 12-bit field is at most 4095 < 2q. A field of
    // 4095 becomes 766, while a smaller field such as 5 goes negative and gets q added back.
    const std::int16_t d = static_cast<std::int16_t>(x - kQ);
    return static_cast<std::int16_t>(d + ((d >> 15) & kQ));
  };
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = modQ(static_cast<std::uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8)));
    p.c[2 * i + 1] = modQ(static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)));
  }
}

// Compress_d(x) = round(2^d x / q) for x in [0, q), by multiplication instead of a division
// whose time could depend on x. The constants were checked exhaustively against the exact
// rounding for every x in [0, q).
constexpr std::uint32_t compress1(std::uint16_t x) noexcept {
  // Yields 1 for x from 833 to 2496, the values nearer to q/2 than to 0 or q. At 832 the product
  // is just under 2^28 and gives 0; above 2496 the quotient reaches 2 and the mask turns it into
  // 0.
  return static_cast<std::uint32_t>((((static_cast<std::uint32_t>(x) << 1) + 1665) * 80635) >> 28) &
         1;
}
constexpr std::uint32_t compress4(std::uint16_t x) noexcept {
  // The 32-bit product can wrap for x near q, which is harmless: only bits 28 to 31 are kept and
  // they are the same mod 2^32. For x = 3328 the quotient is 16, which the mask maps to 0.
  return static_cast<std::uint32_t>((((static_cast<std::uint32_t>(x) << 4) + 1665) * 80635) >> 28) &
         15;
}
constexpr std::uint32_t compress10(std::uint16_t x) noexcept {
  // Needs 64 bits because the shift keeps bits from position 32 upwards. Values that round to 1024
  // wrap to 0 through the mask.
  return static_cast<std::uint32_t>((((static_cast<std::uint64_t>(x) << 10) + 1665) * 1290167) >>
                                    32) &
         1023;
}

// Decompress_d(y) = round(q y / 2^d), halves rounded up.
constexpr std::int16_t decompress(std::uint32_t y, int d) noexcept {
  // Expects y < 2^d and d of at least 1. For y = 1, d = 4 this is (3329 + 8) >> 4 = 208.
  return static_cast<std::int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// Takes the SampleNTT candidates of one SHAKE128 block (FIPS 203 Algorithm 7) into p from
// coefficient j on; returns the new count.
int takeNttCandidates(Poly& p, int j, std::span<const std::uint8_t, 168> block) noexcept {
  // A block of 168 bytes holds exactly 56 triples, so no bytes carry over to the next block. It
  // yields at most 112 coefficients, so a polynomial needs at least three blocks.
  for (std::size_t i = 0; i + 3 <= block.size() && j < kN; i += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(block[i] | ((block[i + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
    if (d1 < kQ) p.c[j++] = static_cast<std::int16_t>(d1);
    // d1 may just have filled the last coefficient, so j is tested again before d2 is stored.
    if (d2 < kQ && j < kN) p.c[j++] = static_cast<std::int16_t>(d2);
  }
  return j;
}

// A-hat[i][j] = SampleNTT(rho ‖ j ‖ i), or its transpose, four polynomials per SHAKE128 run.
void sampleMatrix(std::array<PolyVec, kK>& a, std::span<const std::uint8_t, 32> rho,
                  bool transposed) noexcept {
  constexpr int kCount = kK * kK;
  std::array<std::array<std::uint8_t, 34>, kCount> seeds;
  std::array<Poly*, kCount> polys;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      auto& seed = seeds[kK * i + j];
      std::memcpy(seed.data(), rho.data(), 32);
      // Swapping the two index bytes is all that transposing takes: a[i][j] then receives the
      // entry that the other mode puts at a[j][i].
      seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
      polys[kK * i + j] = &a[i][j];
    }
  for (int first = 0; first < kCount; first += 4) {
    const int lanes = kCount - first < 4 ? kCount - first : 4;
    std::array<std::span<const std::uint8_t>, 4> inputs;
    // Nine polynomials run as batches of 4, 4 and 1. Idle lanes repeat the batch's first seed and
    // their output is ignored.
    for (int k = 0; k < 4; ++k) inputs[k] = seeds[first + (k < lanes ? k : 0)];
    detail::ShakeX4 xof(kShake128.rateBytes, kShake128.domain, inputs);
    std::array<std::array<std::uint8_t, 168>, 4> blocks;
    const std::array<std::uint8_t*, 4> out = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                              blocks[3].data()};
    std::array<int, 4> filled = {0, 0, 0, 0};
    // Rejection makes the number of blocks vary per lane, so squeezing continues until every
    // active lane has 256 coefficients. Full lanes are skipped but still counted. The variable
    // running time depends only on the public rho.
    for (int done = 0; done < lanes;) {
      xof.squeezeBlock(out);
      done = 0;
      for (int k = 0; k < lanes; ++k) {
        if (filled[k] < kN) filled[k] = takeNttCandidates(*polys[first + k], filled[k], blocks[k]);
        done += filled[k] == kN ? 1 : 0;
      }
    }
  }
}

// SamplePolyCBD_2 of one PRF_2 output (FIPS 203 Algorithm 8).
void cbd2(Poly& p, std::span<const std::uint8_t, kEtaBytes> buf) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf.data() + 4 * i, 4);
    // Adds neighbouring bits in parallel, leaving sixteen 2-bit counts. Each coefficient takes one
    // nibble and is the difference of its two counts, from -2 to 2: nibble 0111 gives counts 2 and
    // 1, so the coefficient is 1.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::int16_t a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const std::int16_t b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// polys[n] = SamplePolyCBD_2(PRF_2(seed, n)) for n = 0, 1, ..., four PRF runs at a time.
template <std::size_t Count>
void sampleNoise(const std::array<Poly*, Count>& polys,
                 std::span<const std::uint8_t, 32> seed) noexcept {
  std::array<std::array<std::uint8_t, 33>, Count> inputs;
  for (std::size_t n = 0; n < Count; ++n) {
    std::memcpy(inputs[n].data(), seed.data(), 32);
    // The nonce is the position in polys, so the order in which callers list their pointers is
    // part of the algorithm. Reordering them changes the keys and ciphertexts.
    inputs[n][32] = static_cast<std::uint8_t>(n);
  }
  std::array<std::array<std::uint8_t, 136>, 4> blocks;
  for (std::size_t first = 0; first < Count; first += 4) {
    const std::size_t lanes = Count - first < 4 ? Count - first : 4;
    std::array<std::span<const std::uint8_t>, 4> in;
    for (std::size_t k = 0; k < 4; ++k) in[k] = inputs[first + (k < lanes ? k : 0)];
    detail::ShakeX4 prf(kShake256.rateBytes, kShake256.domain, in);
    // One SHAKE256 block of 136 bytes covers the 128 that cbd2 consumes, so a single squeeze is
    // enough and the last 8 bytes go unused.
    prf.squeezeBlock({blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data()});
    for (std::size_t k = 0; k < lanes; ++k)
      cbd2(*polys[first + k], std::span<const std::uint8_t>(blocks[k]).first<kEtaBytes>());
  }
  // Both buffers reveal the noise: inputs holds copies of the secret seed and blocks holds the PRF
  // output.
  wipeBytes(std::span<std::uint8_t>(inputs[0].data(), sizeof(inputs)));
  wipeBytes(std::span<std::uint8_t>(blocks[0].data(), sizeof(blocks)));
}

// Every polynomial of K-PKE.Encrypt, wiped when the encryption ends.
struct EncryptWork {
  std::array<PolyVec, kK> at;
  PolyVec tHat, y, e1, u;
  Poly e2, v, mu;
  ~EncryptWork() { wipeObject(*this); }
};

// K-PKE.Encrypt (FIPS 203 Algorithm 14) with an ek whose encoding was checked.
void pkeEncrypt(std::span<const std::uint8_t, kMlKem768EncapsKeyBytes> ek,
                std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                std::span<std::uint8_t, kMlKem768CiphertextBytes> c) noexcept {
  // The decoder's result is ignored below, so every caller must have run the modulus check on ek
  // first.
  EncryptWork w;
  for (int i = 0; i < kK; ++i)
    byteDecode12(ek.subspan(i * kPolyBytes).first<kPolyBytes>(), w.tHat[i]);
  const auto rho = ek.subspan<kPolyVecBytes, 32>();
  sampleMatrix(w.at, rho, true);
  // y from PRF(r, 0..2), e1 from PRF(r, 3..5), e2 from PRF(r, 6).
  sampleNoise<2 * kK + 1>({&w.y[0], &w.y[1], &w.y[2], &w.e1[0], &w.e1[1], &w.e1[2], &w.e2}, r);
  // Only y is transformed. e1 and e2 stay in coefficient form because they are added after the
  // inverse transform.
  for (auto& p : w.y) ntt(p);

  // u = A^T y + e1. invNtt directly follows baseMulAcc, so its final factor absorbs the R^-1.
  for (int i = 0; i < kK; ++i) {
    baseMulAcc(w.u[i], w.at[i], w.y);
    invNtt(w.u[i]);
    for (int j = 0; j < kN; ++j)
      w.u[i].c[j] = barrettReduce(static_cast<std::int16_t>(w.u[i].c[j] + w.e1[i].c[j]));
  }
  baseMulAcc(w.v, w.tHat, w.y);
  invNtt(w.v);
  for (int i = 0; i < kN; ++i) {
    const std::int16_t bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    // Negating the bit gives a mask of all ones or zeros, so a message bit becomes 1665 or 0
    // without a branch.
    w.mu.c[i] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));  // Decompress_1
    w.v.c[i] = barrettReduce(static_cast<std::int16_t>(w.v.c[i] + w.e2.c[i] + w.mu.c[i]));
  }

  // ByteEncode_10(Compress_10(u)) ‖ ByteEncode_4(Compress_4(v)).
  std::uint8_t* out = c.data();
  // Packs four 10-bit values into 5 bytes, low bits first, giving 320 bytes per polynomial. out
  // keeps advancing, so the 128 bytes of v follow the 960 of u directly.
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 4; ++j) {
      std::array<std::uint32_t, 4> t;
      for (int k = 0; k < 4; ++k) t[k] = compress10(toPositive(w.u[i].c[4 * j + k]));
      out[0] = static_cast<std::uint8_t>(t[0]);
      out[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      out[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      out[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      out[4] = static_cast<std::uint8_t>(t[3] >> 2);
      out += 5;
    }
  }
  for (int j = 0; j < kN / 2; ++j) {
    const std::uint32_t a = compress4(toPositive(w.v.c[2 * j]));
    const std::uint32_t b = compress4(toPositive(w.v.c[2 * j + 1]));
    *out++ = static_cast<std::uint8_t>(a | (b << 4));
  }
}

// Holds the decoded secret vector and the intermediate values that reveal the message; the
// destructor wipes them on every way out of pkeDecrypt.
struct DecryptWork {
  PolyVec sHat, u;
  Poly v, w;
  ~DecryptWork() { wipeObject(*this); }
};

// K-PKE.Decrypt (FIPS 203 Algorithm 15).
void pkeDecrypt(std::span<const std::uint8_t, kPolyVecBytes> sHatBytes,
                std::span<const std::uint8_t, kMlKem768CiphertextBytes> c,
                std::span<std::uint8_t, 32> m) noexcept {
  DecryptWork w;
  const std::uint8_t* in = c.data();
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 4; ++j) {
      const std::uint32_t t0 = in[0] | (static_cast<std::uint32_t>(in[1]) << 8);
      const std::uint32_t t1 = (in[1] >> 2) | (static_cast<std::uint32_t>(in[2]) << 6);
      const std::uint32_t t2 = (in[2] >> 4) | (static_cast<std::uint32_t>(in[3]) << 4);
      const std::uint32_t t3 = (in[3] >> 6) | (static_cast<std::uint32_t>(in[4]) << 2);
      // The masks drop bits belonging to the next field, since each t is read from two whole
      // bytes.
      w.u[i].c[4 * j] = decompress(t0 & 1023, 10);
      w.u[i].c[4 * j + 1] = decompress(t1 & 1023, 10);
      w.u[i].c[4 * j + 2] = decompress(t2 & 1023, 10);
      w.u[i].c[4 * j + 3] = decompress(t3 & 1023, 10);
      in += 5;
    }
  }
  for (int j = 0; j < kN / 2; ++j) {
    w.v.c[2 * j] = decompress(in[j] & 15u, 4);
    w.v.c[2 * j + 1] = decompress(static_cast<std::uint32_t>(in[j] >> 4), 4);
  }
  for (int i = 0; i < kK; ++i)
    decodeSecretPoly(sHatBytes.subspan(i * kPolyBytes).first<kPolyBytes>(), w.sHat[i]);
  for (auto& p : w.u) ntt(p);
  // v minus s^T u leaves the encoded message plus small noise, each coefficient lying near 0 or
  // near q/2.
  baseMulAcc(w.w, w.sHat, w.u);
  invNtt(w.w);
  // Message bits are ORed in one at a time, so the buffer has to start at zero.
  std::fill(m.begin(), m.end(), std::uint8_t{0});
  for (int i = 0; i < kN; ++i) {
    const std::int16_t x = barrettReduce(static_cast<std::int16_t>(w.v.c[i] - w.w.c[i]));
    // Rounds to the nearer of 0 and q/2, which removes the noise as long as it stays below about
    // q/4.
    m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | (compress1(toPositive(x)) << (i % 8)));
  }
}

struct KeyGenWork {
  std::array<PolyVec, kK> a;
  PolyVec s, e, t;
  std::array<std::uint8_t, 33> dk3;  // d ‖ k
  std::array<std::uint8_t, 64> g;    // rho ‖ sigma
  ~KeyGenWork() { wipeObject(*this); }
};

}  // namespace

// Deterministic: the same d and z give the same pair. d determines everything except the last 32
// bytes of the decapsulation key, which are z.
MlKemKeyPair mlKemKeyGenInternal(std::span<const std::uint8_t, 32> d,
                                 std::span<const std::uint8_t, 32> z) {
  KeyGenWork w;
  std::memcpy(w.dk3.data(), d.data(), 32);
  // The module rank is hashed along with d, so the same seed gives unrelated keys for parameter
  // sets of different rank.
  w.dk3[32] = kK;
  w.g = sha3_512(w.dk3);
  const auto rho = std::span<const std::uint8_t, 64>(w.g).first<32>();
  const auto sigma = std::span<const std::uint8_t, 64>(w.g).last<32>();

  // K-PKE.KeyGen, FIPS 203 Algorithm 13.
  sampleMatrix(w.a, rho, false);
  // s from PRF(sigma, 0..2), e from PRF(sigma, 3..5).
  sampleNoise<2 * kK>({&w.s[0], &w.s[1], &w.s[2], &w.e[0], &w.e[1], &w.e[2]}, sigma);
  // s and e are both transformed because the key is stored in the NTT domain. The reduced output
  // of ntt also meets the range that byteEncode12 needs for s below.
  for (auto& p : w.s) ntt(p);
  for (auto& p : w.e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    baseMulAcc(w.t[i], w.a[i], w.s);
    // t never passes through invNtt, so the R^-1 has to be removed here, before e is added;
    // otherwise the two terms would be on different scales.
    toMont(w.t[i]);
    for (int j = 0; j < kN; ++j)
      w.t[i].c[j] = barrettReduce(static_cast<std::int16_t>(w.t[i].c[j] + w.e[i].c[j]));
  }

  MlKemKeyPair pair{std::vector<std::uint8_t>(kMlKem768EncapsKeyBytes),
                    SecretBytes(kMlKem768DecapsKeyBytes)};
  auto ek = std::span<std::uint8_t, kMlKem768EncapsKeyBytes>(pair.encapsKey);
  for (int i = 0; i < kK; ++i) byteEncode12(w.t[i], ek.subspan(i * kPolyBytes).first<kPolyBytes>());
  std::memcpy(ek.data() + kPolyVecBytes, rho.data(), 32);

  // dk = ByteEncode12(s-hat) ‖ ek ‖ H(ek) ‖ z.
  auto dk = std::span<std::uint8_t, kMlKem768DecapsKeyBytes>(pair.decapsKey.span());
  for (int i = 0; i < kK; ++i) byteEncode12(w.s[i], dk.subspan(i * kPolyBytes).first<kPolyBytes>());
  // Offsets in dk are 0 for s-hat, 1152 for ek, 2336 for H(ek) and 2368 for z. mlKemDecaps slices
  // the key at the same places.
  std::memcpy(dk.data() + kPolyVecBytes, ek.data(), ek.size());
  const auto h = sha3_256(ek);
  std::memcpy(dk.data() + kPolyVecBytes + kMlKem768EncapsKeyBytes, h.data(), 32);
  std::memcpy(dk.data() + kPolyVecBytes + kMlKem768EncapsKeyBytes + 32, z.data(), 32);
  return pair;
}

// A 64-byte seed is d ‖ z and fixes the whole pair. A 32-byte seed is d alone: the encapsulation
// key is reproducible, but z is drawn fresh, so the decapsulation key differs between calls. Other
// lengths are rejected.
Result<MlKemKeyPair, PqError> mlKemKeyGen(std::span<const std::uint8_t> seed) {
  if (seed.size() == 64) return mlKemKeyGenInternal(seed.first<32>(), seed.subspan<32, 32>());
  if (seed.size() != 32) return Err{PqError::kSeedLength};
  std::array<std::uint8_t, 32> z;
  if (!detail::secureRandom(z)) return Err{PqError::kRandomUnavailable};
  MlKemKeyPair pair = mlKemKeyGenInternal(seed.first<32>(), z);
  wipeBytes(std::span<std::uint8_t>(z));
  return pair;
}

Status<PqError> checkMlKemEncapsKey(std::span<const std::uint8_t> ek) noexcept {
  // The length is tested first because the subspans below require all the bytes to be present.
  if (ek.size() != kMlKem768EncapsKeyBytes) return Err{PqError::kPublicKeyLength};
  Poly p;
  // Only the 1152 bytes of t-hat are checked, with p as scratch space. The trailing 32 bytes are
  // rho, for which every value is valid.
  for (int i = 0; i < kK; ++i)
    if (!byteDecode12(ek.subspan(i * kPolyBytes).first<kPolyBytes>(), p))
      return Err{PqError::kPublicKeyEncoding};
  return {};
}

bool isValidMlKemEncapsKey(std::span<const std::uint8_t> ek) noexcept {
  return checkMlKemEncapsKey(ek).ok();
}

// Checks the length, the embedded encapsulation key and its stored hash. The fields of s-hat and
// the value z are not examined; decodeSecretPoly reduces any field of s-hat that is q or more.
Status<PqError> checkMlKemDecapsKey(std::span<const std::uint8_t> dk) noexcept {
  if (dk.size() != kMlKem768DecapsKeyBytes) return Err{PqError::kSecretKeyLength};
  const auto ek = dk.subspan(kPolyVecBytes, kMlKem768EncapsKeyBytes);
  QELA_TRY(checkMlKemEncapsKey(ek));
  const auto h = sha3_256(ek);
  if (detail::equalMask(h, dk.subspan(kPolyVecBytes + kMlKem768EncapsKeyBytes, 32)) != 0xFF)
    return Err{PqError::kSecretKeyHash};
  return {};
}

namespace {

// ML-KEM.Encaps_internal (FIPS 203 Algorithm 17) for an ek that passed the checks.
MlKemEncapsulation encapsChecked(std::span<const std::uint8_t, kMlKem768EncapsKeyBytes> ek,
                                 std::span<const std::uint8_t, 32> m) {
  // Hashing ek into the derivation binds both the shared secret and the randomness to this key.
  // The first half of g is the shared secret, the second the randomness for pkeEncrypt.
  std::array<std::uint8_t, 64> g;  // (K, r) = G(m ‖ H(ek))
  {
    const auto h = sha3_256(ek);
    detail::Sponge sponge = detail::Sponge::sha3_512();
    sponge.absorb(m);
    sponge.absorb(h);
    sponge.finish();
    sponge.squeeze(g);
  }
  MlKemEncapsulation out{std::vector<std::uint8_t>(kMlKem768CiphertextBytes),
                         SecretBytes(std::span<const std::uint8_t>(g).first(32))};
  pkeEncrypt(ek, m, std::span<const std::uint8_t, 64>(g).last<32>(),
             std::span<std::uint8_t, kMlKem768CiphertextBytes>(out.ciphertext));
  wipeBytes(std::span<std::uint8_t>(g));
  return out;
}

}  // namespace

// The caller supplies m, so the result is reproducible. m must be random and kept secret in real
// use, because it determines the shared secret.
Result<MlKemEncapsulation, PqError> mlKemEncapsInternal(std::span<const std::uint8_t> ek,
                                                        std::span<const std::uint8_t, 32> m) {
  QELA_TRY(checkMlKemEncapsKey(ek));
  return encapsChecked(ek.first<kMlKem768EncapsKeyBytes>(), m);
}

Result<MlKemEncapsulation, PqError> mlKemEncaps(std::span<const std::uint8_t> ek) {
  // The key is checked before randomness is drawn, so a bad key is reported as such even when the
  // random source is unavailable.
  QELA_TRY(checkMlKemEncapsKey(ek));
  std::array<std::uint8_t, 32> m;
  if (!detail::secureRandom(m)) return Err{PqError::kRandomUnavailable};
  auto out = encapsChecked(ek.first<kMlKem768EncapsKeyBytes>(), m);
  wipeBytes(std::span<std::uint8_t>(m));
  return out;
}

namespace {

// Holds both candidate secrets and the re-encrypted ciphertext. The destructor wipes them on
// return, including when an exception unwinds.
struct DecapsWork {
  std::array<std::uint8_t, 32> m;
  std::array<std::uint8_t, 64> g;  // K' ‖ r'
  std::array<std::uint8_t, 32> kBar;
  std::array<std::uint8_t, kMlKem768CiphertextBytes> cPrime;
  ~DecapsWork() { wipeObject(*this); }
};

}  // namespace

Result<SecretBytes, PqError> mlKemDecaps(std::span<const std::uint8_t> dk,
                                         std::span<const std::uint8_t> ciphertext) {
  QELA_TRY(checkMlKemDecapsKey(dk));
  // Lengths are public, so a wrong one is reported as an error. A ciphertext of the right length
  // that fails the comparison below is not reported.
  if (ciphertext.size() != kMlKem768CiphertextBytes) return Err{PqError::kCiphertextLength};
  const auto c = ciphertext.first<kMlKem768CiphertextBytes>();
  const auto key = dk.first<kMlKem768DecapsKeyBytes>();
  const auto sHat = key.first<kPolyVecBytes>();
  const auto ek = key.subspan<kPolyVecBytes, kMlKem768EncapsKeyBytes>();
  const auto h = key.subspan<kPolyVecBytes + kMlKem768EncapsKeyBytes, 32>();
  const auto z = key.subspan<kPolyVecBytes + kMlKem768EncapsKeyBytes + 32, 32>();

  // FIPS 203 Algorithm 18.
  DecapsWork w;
  pkeDecrypt(sHat, c, w.m);
  {
    detail::Sponge sponge = detail::Sponge::sha3_512();
    sponge.absorb(w.m);
    sponge.absorb(h);
    sponge.finish();
    sponge.squeeze(w.g);
  }
  {
    detail::Sponge sponge = detail::Sponge::shake256();  // J(z ‖ c)
    sponge.absorb(z);
    sponge.absorb(c);
    sponge.finish();
    sponge.squeeze(w.kBar);
  }
  // Re-encrypts the recovered message with the derived randomness. An honest ciphertext is
  // reproduced byte for byte, while an altered one gives a mismatch.
  pkeEncrypt(ek, w.m, std::span<const std::uint8_t, 64>(w.g).last<32>(), w.cPrime);
  const std::uint8_t same = detail::equalMask(c, w.cPrime);
  SecretBytes shared(kMlKemSharedSecretBytes);
  // On a match the result is K', otherwise kBar, a pseudorandom value fixed by z and c. Both are
  // computed in every call and chosen by mask, so neither a branch nor an error code shows which
  // was returned.
  detail::select(shared.span(), same, std::span<const std::uint8_t>(w.g).first(32), w.kBar);
  return shared;
}

}  // namespace qela::pq
