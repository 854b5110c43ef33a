// FIPS 202: Keccak-f[1600] on 64-bit lanes and the sponge construction around it.

#include <bit>
#include <cstring>

#include "qela/pq/errors.h"
#include "qela/pq/sha3.h"
#include "qela/pq/wipe.h"
#include "sponge.h"

namespace qela::pq {
namespace {

static_assert(std::endian::native == std::endian::little,
              "lanes are loaded and stored in the machine's byte order");

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// rho offsets by lane index x + 5y (FIPS 202 3.2.2, Table 2).
constexpr std::array<int, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// pi moves lane (x, y) to (y, 2x + 3y) (FIPS 202 3.2.3).
constexpr std::array<int, 25> kPiTarget = [] {
  std::array<int, 25> t{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) t[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return t;
}();

void checkRate(std::int64_t rateBytes) {
  if (rateBytes < 1 || rateBytes > 199 || rateBytes % 8 != 0)
    throw ArgumentError("rateBytes", "must be a positive multiple of 8 smaller than 200",
                        rateBytes);
}

void checkDomain(std::int64_t domain) {
  if (domain < 1 || domain > 127)
    throw ArgumentError("domain", "must be a non-zero delimited suffix smaller than 0x80", domain);
}

// Absorbs all of `data` and the padding (FIPS 202 5.1, pad10*1 after the suffix bits).
void absorbAndPad(KeccakState& state, std::size_t rate, std::uint8_t domain,
                  std::span<const std::uint8_t> data) noexcept {
  while (data.size() >= rate) {
    detail::xorIntoState(state, 0, data.first(rate));
    keccakF1600(state);
    data = data.subspan(rate);
  }
  detail::xorIntoState(state, 0, data);
  const std::uint8_t suffix = domain;
  detail::xorIntoState(state, data.size(), std::span<const std::uint8_t>(&suffix, 1));
  const std::uint8_t last = 0x80;
  detail::xorIntoState(state, rate - 1, std::span<const std::uint8_t>(&last, 1));
  keccakF1600(state);
}

void squeezeAll(KeccakState& state, std::size_t rate, std::span<std::uint8_t> out) noexcept {
  while (true) {
    const std::size_t n = out.size() < rate ? out.size() : rate;
    detail::readState(state, 0, out.first(n));
    out = out.subspan(n);
    if (out.empty()) return;
    keccakF1600(state);
  }
}

void oneShot(std::span<const std::uint8_t> data, std::size_t rate, std::uint8_t domain,
             std::span<std::uint8_t> out) noexcept {
  KeccakState state{};
  absorbAndPad(state, rate, domain, data);
  squeezeAll(state, rate, out);
  wipeBytes(std::span<std::uint64_t>(state));
}

}  // namespace

void keccakF1600(KeccakState& a) noexcept {
  std::array<std::uint64_t, 25> b;
  std::array<std::uint64_t, 5> c;
  for (int round = 0; round < 24; ++round) {
    // theta
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi
    for (int i = 0; i < 25; ++i) b[kPiTarget[i]] = std::rotl(a[i], kRho[i]);
    // chi
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x)
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

std::vector<std::uint8_t> sha3Digest(std::span<const std::uint8_t> data, std::int64_t rateBytes,
                                     std::int64_t domain, std::int64_t outLen) {
  checkRate(rateBytes);
  checkDomain(domain);
  if (outLen < 0) throw RangeError("outLen", "Invalid value", outLen);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outLen));
  oneShot(data, static_cast<std::size_t>(rateBytes), static_cast<std::uint8_t>(domain), out);
  return out;
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out;
  oneShot(data, kSha3_256.rateBytes, kSha3_256.domain, out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 64> out;
  oneShot(data, kSha3_512.rateBytes, kSha3_512.domain, out);
  return out;
}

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

void shake256Into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  oneShot(data, kShake256.rateBytes, kShake256.domain, out);
}

ShakeSponge::ShakeSponge(std::span<const std::uint8_t> data, std::int64_t rateBytes,
                         std::int64_t domain) {
  checkRate(rateBytes);
  checkDomain(domain);
  m_rateBytes = static_cast<std::size_t>(rateBytes);
  absorbAndPad(m_state, m_rateBytes, static_cast<std::uint8_t>(domain), data);
  detail::readState(m_state, 0, std::span<std::uint8_t>(m_block).first(m_rateBytes));
  m_position = 0;
}

ShakeSponge::~ShakeSponge() {
  wipeBytes(std::span<std::uint64_t>(m_state));
  wipeBytes(std::span<std::uint8_t>(m_block));
}

void ShakeSponge::refill() noexcept {
  keccakF1600(m_state);
  detail::readState(m_state, 0, std::span<std::uint8_t>(m_block).first(m_rateBytes));
  m_position = 0;
}

std::array<std::uint8_t, 8> ShakeSponge::squeeze8() noexcept {
  std::array<std::uint8_t, 8> out;
  squeeze(out);
  return out;
}

void ShakeSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    if (m_position == m_rateBytes) refill();
    const std::size_t avail = m_rateBytes - m_position;
    const std::size_t n = out.size() < avail ? out.size() : avail;
    std::memcpy(out.data(), m_block.data() + m_position, n);
    m_position += n;
    out = out.subspan(n);
  }
}

ShakeSponge shake128Reader(std::span<const std::uint8_t> data) noexcept {
  return ShakeSponge(data, static_cast<std::int64_t>(kShake128.rateBytes), kShake128.domain);
}

ShakeSponge shake256Reader(std::span<const std::uint8_t> data) noexcept {
  return ShakeSponge(data, static_cast<std::int64_t>(kShake256.rateBytes), kShake256.domain);
}

namespace detail {

void xorIntoState(KeccakState& state, std::size_t offset,
                  std::span<const std::uint8_t> data) noexcept {
  std::size_t i = 0;
  // Leading bytes up to a lane boundary, whole lanes, then the tail.
  while (i < data.size() && (offset + i) % 8 != 0) {
    state[(offset + i) / 8] ^= std::uint64_t{data[i]} << (8 * ((offset + i) % 8));
    ++i;
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t lane;
    std::memcpy(&lane, data.data() + i, 8);
    state[(offset + i) / 8] ^= lane;
  }
  for (; i < data.size(); ++i)
    state[(offset + i) / 8] ^= std::uint64_t{data[i]} << (8 * ((offset + i) % 8));
}

void readState(const KeccakState& state, std::size_t offset, std::span<std::uint8_t> out) noexcept {
  // The lanes are little-endian words, so the state's bytes are its memory image.
  if (out.empty()) return;
  std::memcpy(out.data(), reinterpret_cast<const std::uint8_t*>(state.data()) + offset,
              out.size());
}

Sponge::~Sponge() { wipeBytes(std::span<std::uint64_t>(m_state)); }

void Sponge::absorb(std::span<const std::uint8_t> data) noexcept {
  while (!data.empty()) {
    const std::size_t room = m_rateBytes - m_position;
    const std::size_t n = data.size() < room ? data.size() : room;
    xorIntoState(m_state, m_position, data.first(n));
    m_position += n;
    data = data.subspan(n);
    if (m_position == m_rateBytes) {
      keccakF1600(m_state);
      m_position = 0;
    }
  }
}

void Sponge::finish() noexcept {
  const std::uint8_t suffix = m_domain;
  xorIntoState(m_state, m_position, std::span<const std::uint8_t>(&suffix, 1));
  const std::uint8_t last = 0x80;
  xorIntoState(m_state, m_rateBytes - 1, std::span<const std::uint8_t>(&last, 1));
  keccakF1600(m_state);
  m_position = 0;
}

void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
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

}  // namespace detail
}  // namespace qela::pq
