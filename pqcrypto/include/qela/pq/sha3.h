#pragma once
// The SHA-3 family of FIPS 202: the Keccak-f[1600] permutation, one-shot SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, and ShakeSponge, an incremental reader of an XOF's output stream.
// Nothing here fails for the fixed parameter sets; the generic entry points that take a rate
// and a domain byte throw ArgumentError or RangeError for parameters no sponge has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qela::pq {

using KeccakState = std::array<std::uint64_t, 25>;  // lanes A[x + 5y], FIPS 202 3.1.2

// Sponge parameters of one instance (FIPS 202 6.1, 6.2).
struct Sha3Params {
  std::string_view name;
  std::size_t rateBytes;
  std::size_t capacityBits;
  std::uint8_t domain;      // delimited suffix: the domain bits followed by the first pad bit
  std::size_t outputBytes;  // 0 for the XOFs, whose length the caller picks
};

inline constexpr Sha3Params kSha3_256{"SHA3-256", 136, 512, 0x06, 32};
inline constexpr Sha3Params kSha3_512{"SHA3-512", 72, 1024, 0x06, 64};
inline constexpr Sha3Params kShake128{"SHAKE128", 168, 256, 0x1F, 0};
inline constexpr Sha3Params kShake256{"SHAKE256", 136, 512, 0x1F, 0};

// The 24 rounds of Keccak-f[1600], in place.
void keccakF1600(KeccakState& state) noexcept;

// The sponge with any rate and delimited suffix. Throws ArgumentError naming "rateBytes" or
// "domain" for a rate that is not a positive multiple of 8 below 200 or a domain outside 1..127,
// and RangeError naming "outLen" for a negative length.
std::vector<std::uint8_t> sha3Digest(std::span<const std::uint8_t> data, std::int64_t rateBytes,
                                     std::int64_t domain, std::int64_t outLen);

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept;
std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t outLen);
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t outLen = 64);

// Fills `out` with the first out.size() bytes of SHAKE256(data), allocating nothing.
void shake256Into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;

// An XOF whose output is read as it is needed. Its bytes are the same stream as the one-shot
// functions give for the same input. The state is wiped when the reader is destroyed.
class ShakeSponge {
 public:
  // Absorbs `data` and pads; the first output block is ready. Throws ArgumentError as
  // sha3Digest does for the rate and domain.
  ShakeSponge(std::span<const std::uint8_t> data, std::int64_t rateBytes, std::int64_t domain);
  ~ShakeSponge();
  ShakeSponge(const ShakeSponge&) = delete;
  ShakeSponge& operator=(const ShakeSponge&) = delete;

  std::uint8_t nextByte() noexcept {
    if (m_position == m_rateBytes) refill();
    return m_block[m_position++];
  }
  // The next 8 bytes, taken across a block boundary when needed.
  std::array<std::uint8_t, 8> squeeze8() noexcept;
  // The next out.size() bytes.
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Permutes and makes the next whole block current, dropping what was left of this one.
  void refill() noexcept;

 private:
  KeccakState m_state{};
  std::array<std::uint8_t, 200> m_block{};
  std::size_t m_rateBytes = 0;
  std::size_t m_position = 0;
};

ShakeSponge shake128Reader(std::span<const std::uint8_t> data) noexcept;
ShakeSponge shake256Reader(std::span<const std::uint8_t> data) noexcept;

}  // namespace qela::pq
