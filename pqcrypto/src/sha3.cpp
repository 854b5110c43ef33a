// FIPS 202: Keccak-f[1600] on 64-bit lanes and the sponge construction around it.

#include "qela/pq/sha3.h"

#include <bit>
#include <cstring>

#include "multiversion.h"
#include "qela/pq/errors.h"
#include "qela/pq/wipe.h"
#include "sponge.h"

namespace qela::pq {
namespace {

// xorIntoState, readState and ShakeX4 move whole lanes with memcpy, so a big-endian build would
// compute wrong digests; this stops it at compile time.
static_assert(std::endian::native == std::endian::little,
              "lanes are loaded and stored in the machine's byte order");

// One constant per round, shared by the single and the four-way permutation. They make the rounds
// differ from each other; the other steps are the same in every round.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The largest rate that passes is 192, since 199 is not a multiple of 8. At least one 8-byte lane
// of the 200-byte state thus stays capacity, which input and output never touch directly.
void checkRate(std::int64_t rateBytes) {
  if (rateBytes < 1 || rateBytes > 199 || rateBytes % 8 != 0)
    throw ArgumentError("rateBytes", "must be a positive multiple of 8 smaller than 200",
                        rateBytes);
}

// The suffix must leave bit 7 free because the final padding bit 0x80 can land in the same byte:
// with one free byte in the block, suffix 0x1F becomes 0x9F. A suffix with bit 7 set would cancel
// it.
void checkDomain(std::int64_t domain) {
  if (domain < 1 || domain > 127)
    throw ArgumentError("domain", "must be a non-zero delimited suffix smaller than 0x80", domain);
}

// Absorbs all of `data` and the padding (FIPS 202 5.1, pad10*1 after the suffix bits).
void absorbAndPad(KeccakState& state, std::size_t rate, std::uint8_t domain,
                  std::span<const std::uint8_t> data) noexcept {
  // Input of exactly one block is consumed here too, which leaves an empty tail and gives the
  // padding a block of its own. At rate 136, 272 bytes take two permutations here and a third
  // after padding.
  while (data.size() >= rate) {
    detail::xorIntoState(state, 0, data.first(rate));
    keccakF1600(state);
    data = data.subspan(rate);
  }
  // The tail is shorter than the rate, so the suffix byte at data.size() falls at rate - 1 at the
  // latest.
  detail::xorIntoState(state, 0, data);
  const std::uint8_t suffix = domain;
  detail::xorIntoState(state, data.size(), std::span<const std::uint8_t>(&suffix, 1));
  const std::uint8_t last = 0x80;
  // XORed in, not stored, because a tail of rate - 1 bytes has already put the suffix in this
  // byte.
  detail::xorIntoState(state, rate - 1, std::span<const std::uint8_t>(&last, 1));
  keccakF1600(state);
}

// Expects a state that was just permuted, as absorbAndPad leaves it, and permutes only between
// blocks. At rate 136, 300 bytes come out as 136, 136 and 28 with two permutations; an empty `out`
// returns without any.
void squeezeAll(KeccakState& state, std::size_t rate, std::span<std::uint8_t> out) noexcept {
  while (true) {
    const std::size_t n = out.size() < rate ? out.size() : rate;
    detail::readState(state, 0, out.first(n));
    out = out.subspan(n);
    if (out.empty()) return;
    keccakF1600(state);
  }
}

// All of `data` is absorbed before the first byte of `out` is written.
void oneShot(std::span<const std::uint8_t> data, std::size_t rate, std::uint8_t domain,
             std::span<std::uint8_t> out) noexcept {
  KeccakState state{};
  absorbAndPad(state, rate, domain, data);
  squeezeAll(state, rate, out);
  // Keccak-f can be run backwards, so a state left on the stack could give away the absorbed data.
  wipeBytes(std::span<std::uint64_t>(state));
}

}  // namespace

// The lanes live in locals for the whole permutation, so the compiler keeps them in registers
// and every rotation count and lane index is a constant.
QELA_PQ_HOT void keccakF1600(KeccakState& a) noexcept {
  // Lane (x, y) has index x + 5y, so a07 is x = 2, y = 1.
  std::uint64_t a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3], a04 = a[4], a05 = a[5], a06 = a[6],
                a07 = a[7], a08 = a[8], a09 = a[9], a10 = a[10], a11 = a[11], a12 = a[12],
                a13 = a[13], a14 = a[14], a15 = a[15], a16 = a[16], a17 = a[17], a18 = a[18],
                a19 = a[19], a20 = a[20], a21 = a[21], a22 = a[22], a23 = a[23], a24 = a[24];
  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    // Each c is the parity of one column, the five lanes that share an x.
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // A column is changed by the parity of its left neighbour and that of its right neighbour
    // rotated by one. All five d values must come from the old lanes, so they are computed before
    // any lane changes.
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    // rho and pi: lane (x, y) moves to (y, 2x + 3y)
    const std::uint64_t b00 = a00 ^ d0;
    // For example a05 is lane (0, 1), which moves to (1, 3), index 1 + 5 * 3 = 16. The d number is
    // the x of the source lane.
    const std::uint64_t b16 = std::rotl(a05 ^ d0, 36);
    const std::uint64_t b07 = std::rotl(a10 ^ d0, 3);
    const std::uint64_t b23 = std::rotl(a15 ^ d0, 41);
    const std::uint64_t b14 = std::rotl(a20 ^ d0, 18);
    const std::uint64_t b10 = std::rotl(a01 ^ d1, 1);
    const std::uint64_t b01 = std::rotl(a06 ^ d1, 44);
    const std::uint64_t b17 = std::rotl(a11 ^ d1, 10);
    const std::uint64_t b08 = std::rotl(a16 ^ d1, 45);
    const std::uint64_t b24 = std::rotl(a21 ^ d1, 2);
    const std::uint64_t b20 = std::rotl(a02 ^ d2, 62);
    const std::uint64_t b11 = std::rotl(a07 ^ d2, 6);
    const std::uint64_t b02 = std::rotl(a12 ^ d2, 43);
    const std::uint64_t b18 = std::rotl(a17 ^ d2, 15);
    const std::uint64_t b09 = std::rotl(a22 ^ d2, 61);
    const std::uint64_t b05 = std::rotl(a03 ^ d3, 28);
    const std::uint64_t b21 = std::rotl(a08 ^ d3, 55);
    const std::uint64_t b12 = std::rotl(a13 ^ d3, 25);
    const std::uint64_t b03 = std::rotl(a18 ^ d3, 21);
    const std::uint64_t b19 = std::rotl(a23 ^ d3, 56);
    const std::uint64_t b15 = std::rotl(a04 ^ d4, 27);
    const std::uint64_t b06 = std::rotl(a09 ^ d4, 20);
    const std::uint64_t b22 = std::rotl(a14 ^ d4, 39);
    const std::uint64_t b13 = std::rotl(a19 ^ d4, 8);
    const std::uint64_t b04 = std::rotl(a24 ^ d4, 14);
    // chi
    a00 = b00 ^ (~b01 & b02);
    // Chi mixes each row of five with itself, the indices wrapping inside the row, as in a03,
    // which reads b04 and b00. It reads only the b copies, so the a lanes can be overwritten in
    // any order.
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    // iota
    a00 ^= kRoundConstants[round];
  }
  a[0] = a00;
  a[1] = a01;
  a[2] = a02;
  a[3] = a03;
  a[4] = a04;
  a[5] = a05;
  a[6] = a06;
  a[7] = a07;
  a[8] = a08;
  a[9] = a09;
  a[10] = a10;
  a[11] = a11;
  a[12] = a12;
  a[13] = a13;
  a[14] = a14;
  a[15] = a15;
  a[16] = a16;
  a[17] = a17;
  a[18] = a18;
  a[19] = a19;
  a[20] = a20;
  a[21] = a21;
  a[22] = a22;
  a[23] = a23;
  a[24] = a24;
}

// The variant with caller-chosen parameters: it reports bad ones by exception, while the fixed
// functions below go straight to oneShot.
std::vector<std::uint8_t> sha3Digest(std::span<const std::uint8_t> data, std::int64_t rateBytes,
                                     std::int64_t domain, std::int64_t outLen) {
  // These checks must come before the casts: a rate of 0 or a negative one would make absorbAndPad
  // write its last padding byte outside the state.
  checkRate(rateBytes);
  checkDomain(domain);
  // Zero is allowed and gives an empty vector.
  if (outLen < 0) throw RangeError("outLen", "Invalid value", outLen);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outLen));
  oneShot(data, static_cast<std::size_t>(rateBytes), static_cast<std::uint8_t>(domain), out);
  return out;
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept {
  // Left uninitialised because squeezeAll writes all 32 bytes, which fit in a single block at this
  // rate.
  std::array<std::uint8_t, 32> out;
  oneShot(data, kSha3_256.rateBytes, kSha3_256.domain, out);
  return out;
}

// SHA3-512 has the rate 72, so its 64 bytes also come from one block and no second permutation is
// needed for output.
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 64> out;
  oneShot(data, kSha3_512.rateBytes, kSha3_512.domain, out);
  return out;
}

// outLen is not mixed into the state, so a shorter output is a prefix of a longer one for the same
// data.
std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t outLen) {
  std::vector<std::uint8_t> out(outLen);
  oneShot(data, kShake128.rateBytes, kShake128.domain, out);
  return out;
}

std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t outLen) {
  std::vector<std::uint8_t> out(outLen);
  oneShot(data, kShake256.rateBytes, kShake256.domain, out);
  return out;
}

// Writes to the caller's buffer without a heap allocation, which is what lets it be noexcept.
void shake256Into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  oneShot(data, kShake256.rateBytes, kShake256.domain, out);
}

// Takes the whole input at once; afterwards the object only produces output. Both checks throw
// before anything is absorbed, so a failed construction leaves no input behind in the state.
ShakeSponge::ShakeSponge(std::span<const std::uint8_t> data, std::int64_t rateBytes,
                         std::int64_t domain) {
  checkRate(rateBytes);
  checkDomain(domain);
  m_rateBytes = static_cast<std::size_t>(rateBytes);
  absorbAndPad(m_state, m_rateBytes, static_cast<std::uint8_t>(domain), data);
  // absorbAndPad ends with a permutation, so the first output block can be buffered right away.
  detail::readState(m_state, 0, std::span<std::uint8_t>(m_block).first(m_rateBytes));
  m_position = 0;
}

// The block is wiped as well, since it holds output bytes both handed out and still unread.
ShakeSponge::~ShakeSponge() {
  wipeBytes(std::span<std::uint64_t>(m_state));
  wipeBytes(std::span<std::uint8_t>(m_block));
}

// Overwrites the whole block, so it may run only once m_position has reached m_rateBytes; unread
// bytes would be lost.
void ShakeSponge::refill() noexcept {
  keccakF1600(m_state);
  detail::readState(m_state, 0, std::span<std::uint8_t>(m_block).first(m_rateBytes));
  m_position = 0;
}

// Draws from the same stream as squeeze, so the two can be mixed and each continues where the
// other stopped.
std::array<std::uint8_t, 8> ShakeSponge::squeeze8() noexcept {
  std::array<std::uint8_t, 8> out;
  squeeze(out);
  return out;
}

void ShakeSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    // Refilling waits until more bytes are wanted, so a read that ends on a block boundary costs
    // no extra permutation. At rate 136, reading 100 and then 50 bytes takes 36 from the first
    // block, refills, and takes 14 from the next.
    if (m_position == m_rateBytes) refill();
    const std::size_t avail = m_rateBytes - m_position;
    const std::size_t n = out.size() < avail ? out.size() : avail;
    std::memcpy(out.data(), m_block.data() + m_position, n);
    m_position += n;
    out = out.subspan(n);
  }
}

// The constructor can throw on bad parameters, and a throw here would end the program; the
// standard SHAKE rates and suffix pass its checks.
ShakeSponge shake128Reader(std::span<const std::uint8_t> data) noexcept {
  return ShakeSponge(data, static_cast<std::int64_t>(kShake128.rateBytes), kShake128.domain);
}

ShakeSponge shake256Reader(std::span<const std::uint8_t> data) noexcept {
  return ShakeSponge(data, static_cast<std::int64_t>(kShake256.rateBytes), kShake256.domain);
}

namespace detail {

// There is no bounds check: offset + data.size() must not exceed the 200 bytes of the state.
// Callers ensure it by staying within the rate.
void xorIntoState(KeccakState& state, std::size_t offset,
                  std::span<const std::uint8_t> data) noexcept {
  std::size_t i = 0;
  // Leading bytes up to a lane boundary, whole lanes, then the tail.
  while (i < data.size() && (offset + i) % 8 != 0) {
    // Byte p of the state is bits 8 * (p % 8) and up of lane p / 8. Byte 135 is the top byte of
    // lane 16, so its shift is 56.
    state[(offset + i) / 8] ^= std::uint64_t{data[i]} << (8 * ((offset + i) % 8));
    ++i;
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t lane;
    // memcpy because `data` may start at any address, while a direct 64-bit load would need
    // alignment.
    std::memcpy(&lane, data.data() + i, 8);
    state[(offset + i) / 8] ^= lane;
  }
  // Fewer than 8 bytes are left here, and they start on a lane boundary.
  for (; i < data.size(); ++i)
    state[(offset + i) / 8] ^= std::uint64_t{data[i]} << (8 * ((offset + i) % 8));
}

// An empty span may carry a null pointer, which memcpy must not be given even for zero bytes,
// hence the early return.
void readState(const KeccakState& state, std::size_t offset, std::span<std::uint8_t> out) noexcept {
  // The lanes are little-endian words, so the state's bytes are its memory image.
  if (out.empty()) return;
  // Addressing bytes instead of lanes lets `offset` fall inside a lane, as happens when
  // Sponge::squeeze is called with odd lengths. The caller keeps offset + out.size() within 200.
  std::memcpy(out.data(), reinterpret_cast<const std::uint8_t*>(state.data()) + offset, out.size());
}

// Sponge reads its output straight from the state and has no block buffer, so the state is all
// there is to wipe.
Sponge::~Sponge() { wipeBytes(std::span<std::uint64_t>(m_state)); }

// The result depends only on the joined bytes, not on how they are split over calls, because
// m_position carries the fill level of the current block from one call to the next.
void Sponge::absorb(std::span<const std::uint8_t> data) noexcept {
  while (!data.empty()) {
    const std::size_t room = m_rateBytes - m_position;
    const std::size_t n = data.size() < room ? data.size() : room;
    xorIntoState(m_state, m_position, data.first(n));
    m_position += n;
    data = data.subspan(n);
    // A full block is permuted at once, so m_position is below the rate after each call and finish
    // has room for the suffix byte.
    if (m_position == m_rateBytes) {
      keccakF1600(m_state);
      m_position = 0;
    }
  }
}

// Applies the same padding as absorbAndPad, so the output equals the one-shot result for the same
// bytes.
void Sponge::finish() noexcept {
  const std::uint8_t suffix = m_domain;
  xorIntoState(m_state, m_position, std::span<const std::uint8_t>(&suffix, 1));
  const std::uint8_t last = 0x80;
  xorIntoState(m_state, m_rateBytes - 1, std::span<const std::uint8_t>(&last, 1));
  keccakF1600(m_state);
  // From here on m_position counts output bytes taken from the block instead of input bytes put
  // in.
  m_position = 0;
}

void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    // Unlike in absorb, m_position may stay equal to the rate between calls; the permutation is
    // put off until another byte is needed.
    if (m_position == m_rateBytes) {
      keccakF1600(m_state);
      m_position = 0;
    }
    const std::size_t avail = m_rateBytes - m_position;
    const std::size_t n = out.size() < avail ? out.size() : avail;
    readState(m_state, m_position, out.first(n));
    m_position += n;
    out = out.subspan(n);
  }
}

// Keccak-f[1600] on four states at once; the same steps as keccakF1600, lane-wise.
QELA_PQ_HOT void keccakF1600x4(KeccakStateX4& s) noexcept {
  // Each variable holds the same lane of four independent states, and the vector operators work on
  // each element separately, so the states never mix.
  Lane4 a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4], a05 = s[5], a06 = s[6],
        a07 = s[7], a08 = s[8], a09 = s[9], a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13],
        a14 = s[14], a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19], a20 = s[20],
        a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int round = 0; round < 24; ++round) {
    const Lane4 c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const Lane4 c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const Lane4 c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const Lane4 c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const Lane4 c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // std::rotl takes no vector types, so each rotation is a pair of shifts adding up to 64. The
    // elements are unsigned, so the right shift brings in zeros.
    const Lane4 d0 = c4 ^ ((c1) << 1 | (c1) >> 63);
    const Lane4 d1 = c0 ^ ((c2) << 1 | (c2) >> 63);
    const Lane4 d2 = c1 ^ ((c3) << 1 | (c3) >> 63);
    const Lane4 d3 = c2 ^ ((c4) << 1 | (c4) >> 63);
    const Lane4 d4 = c3 ^ ((c0) << 1 | (c0) >> 63);
    // Theta is applied in place, then rho and pi store the rotated lane under its new index, with
    // the same moves and counts as keccakF1600. A change to one function must be made in the
    // other.
    a00 ^= d0;
    const Lane4 b00 = a00;
    a05 ^= d0;
    const Lane4 b16 = ((a05) << 36 | (a05) >> 28);
    a10 ^= d0;
    const Lane4 b07 = ((a10) << 3 | (a10) >> 61);
    a15 ^= d0;
    const Lane4 b23 = ((a15) << 41 | (a15) >> 23);
    a20 ^= d0;
    const Lane4 b14 = ((a20) << 18 | (a20) >> 46);
    a01 ^= d1;
    const Lane4 b10 = ((a01) << 1 | (a01) >> 63);
    a06 ^= d1;
    const Lane4 b01 = ((a06) << 44 | (a06) >> 20);
    a11 ^= d1;
    const Lane4 b17 = ((a11) << 10 | (a11) >> 54);
    a16 ^= d1;
    const Lane4 b08 = ((a16) << 45 | (a16) >> 19);
    a21 ^= d1;
    const Lane4 b24 = ((a21) << 2 | (a21) >> 62);
    a02 ^= d2;
    const Lane4 b20 = ((a02) << 62 | (a02) >> 2);
    a07 ^= d2;
    const Lane4 b11 = ((a07) << 6 | (a07) >> 58);
    a12 ^= d2;
    const Lane4 b02 = ((a12) << 43 | (a12) >> 21);
    a17 ^= d2;
    const Lane4 b18 = ((a17) << 15 | (a17) >> 49);
    a22 ^= d2;
    const Lane4 b09 = ((a22) << 61 | (a22) >> 3);
    a03 ^= d3;
    const Lane4 b05 = ((a03) << 28 | (a03) >> 36);
    a08 ^= d3;
    const Lane4 b21 = ((a08) << 55 | (a08) >> 9);
    a13 ^= d3;
    const Lane4 b12 = ((a13) << 25 | (a13) >> 39);
    a18 ^= d3;
    const Lane4 b03 = ((a18) << 21 | (a18) >> 43);
    a23 ^= d3;
    const Lane4 b19 = ((a23) << 56 | (a23) >> 8);
    a04 ^= d4;
    const Lane4 b15 = ((a04) << 27 | (a04) >> 37);
    a09 ^= d4;
    const Lane4 b06 = ((a09) << 20 | (a09) >> 44);
    a14 ^= d4;
    const Lane4 b22 = ((a14) << 39 | (a14) >> 25);
    a19 ^= d4;
    const Lane4 b13 = ((a19) << 8 | (a19) >> 56);
    a24 ^= d4;
    const Lane4 b04 = ((a24) << 14 | (a24) >> 50);
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    // The scalar constant is applied to all four elements, as the instances are in the same round.
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00;
  s[1] = a01;
  s[2] = a02;
  s[3] = a03;
  s[4] = a04;
  s[5] = a05;
  s[6] = a06;
  s[7] = a07;
  s[8] = a08;
  s[9] = a09;
  s[10] = a10;
  s[11] = a11;
  s[12] = a12;
  s[13] = a13;
  s[14] = a14;
  s[15] = a15;
  s[16] = a16;
  s[17] = a17;
  s[18] = a18;
  s[19] = a19;
  s[20] = a20;
  s[21] = a21;
  s[22] = a22;
  s[23] = a23;
  s[24] = a24;
}

// Each input has to fit in one block together with its suffix, so a single permutation absorbs all
// four. The rate must be a multiple of 8 no larger than the 200-byte block.
ShakeX4::ShakeX4(std::size_t rateBytes, std::uint8_t domain,
                 const std::array<std::span<const std::uint8_t>, 4>& inputs) noexcept
    : m_rateBytes(rateBytes) {
  std::array<std::uint8_t, 200> block;
  for (std::size_t k = 0; k < 4; ++k) {
    // Cleared for each instance: a 0x80 left at the end by the previous one would be cancelled by
    // the XOR below.
    block.fill(0);
    std::memcpy(block.data(), inputs[k].data(), inputs[k].size());
    block[inputs[k].size()] = domain;
    block[rateBytes - 1] ^= 0x80;
    for (std::size_t i = 0; i < rateBytes / 8; ++i) {
      std::uint64_t lane;
      std::memcpy(&lane, block.data() + 8 * i, 8);
      // Spreads the four blocks so that word i holds lane i of each instance. The lanes past the
      // rate keep the zeros m_state started with.
      m_state[i][k] = lane;
    }
  }
  // The buffer still holds the last input, which may be secret.
  wipeBytes(std::span<std::uint8_t>(block));
  keccakF1600x4(m_state);
}

ShakeX4::~ShakeX4() {
  wipeBytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(m_state.data()), sizeof(m_state)));
}

void ShakeX4::squeezeBlock(const std::array<std::uint8_t*, 4>& out) noexcept {
  // The constructor's permutation already produced the first block, so only later calls permute
  // first. Without the flag the first block would be skipped and the output would not match SHAKE.
  if (!m_blockReady) keccakF1600x4(m_state);
  m_blockReady = false;
  for (std::size_t i = 0; i < m_rateBytes / 8; ++i)
    for (std::size_t k = 0; k < 4; ++k) {
      // Undoes the interleaving: element k of each word goes to buffer k, which needs room for
      // m_rateBytes bytes.
      const std::uint64_t lane = m_state[i][k];
      std::memcpy(out[k] + 8 * i, &lane, 8);
    }
}

}  // namespace detail
}  // namespace qela::pq
