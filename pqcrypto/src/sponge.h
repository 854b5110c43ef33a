#pragma once
// Sponge: the module's internal incremental Keccak sponge. The algorithms absorb several pieces
// (tr, the context prefix and the message; m and H(ek)) without first copying them together,
// then squeeze. The state is wiped on destruction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qela/pq/sha3.h"

namespace qela::pq::detail {

// XORs `data` into the state from byte `offset` on (little-endian lane order, FIPS 202 B.1).
void xorIntoState(KeccakState& state, std::size_t offset,
                  std::span<const std::uint8_t> data) noexcept;
// Copies out.size() bytes of the state, from byte `offset` on.
void readState(const KeccakState& state, std::size_t offset, std::span<std::uint8_t> out) noexcept;

class Sponge {
 public:
  Sponge(std::size_t rateBytes, std::uint8_t domain) noexcept
      : m_rateBytes(rateBytes), m_domain(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  static Sponge shake128() noexcept { return Sponge(kShake128.rateBytes, kShake128.domain); }
  static Sponge shake256() noexcept { return Sponge(kShake256.rateBytes, kShake256.domain); }
  static Sponge sha3_256() noexcept { return Sponge(kSha3_256.rateBytes, kSha3_256.domain); }
  static Sponge sha3_512() noexcept { return Sponge(kSha3_512.rateBytes, kSha3_512.domain); }

  void absorb(std::span<const std::uint8_t> data) noexcept;
  void absorbByte(std::uint8_t b) noexcept { absorb(std::span<const std::uint8_t>(&b, 1)); }
  // Pads; from here on only squeeze() may be called.
  void finish() noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;

 private:
  KeccakState m_state{};
  std::size_t m_rateBytes;
  std::size_t m_position = 0;
  std::uint8_t m_domain;
};

// Four Keccak states in step: lane i of instance k is element k of word i.
using Lane4 = std::uint64_t __attribute__((vector_size(32)));
using KeccakStateX4 = std::array<Lane4, 25>;

void keccakF1600x4(KeccakStateX4& state) noexcept;

// Four XOF instances over four inputs of one length, squeezed a block at a time. The samplers
// of the matrix and of the signing mask expand four polynomials for little more than the cost
// of one. The state is wiped on destruction.
class ShakeX4 {
 public:
  // Absorbs the inputs, each shorter than the rate, and pads them; the first block is ready.
  ShakeX4(std::size_t rateBytes, std::uint8_t domain,
          const std::array<std::span<const std::uint8_t>, 4>& inputs) noexcept;
  ~ShakeX4();
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  // Writes the next rateBytes bytes of instance k to out[k].
  void squeezeBlock(const std::array<std::uint8_t*, 4>& out) noexcept;

 private:
  KeccakStateX4 m_state{};
  std::size_t m_rateBytes;
  bool m_blockReady = true;
};

}  // namespace qela::pq::detail
