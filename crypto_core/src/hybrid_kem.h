#pragma once
// The pieces of the hybrid suite with their randomness as arguments: the MLKEM768-P256 KEM, the
// RFC 9180 key schedule and the AEAD. hybrid.cpp draws the randomness and calls these; the
// known-answer tests call them with the published values. Internal to the core: nothing here is
// exported from the shared library.

#include <qela/secret_bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hybrid.h"

namespace qela::scr::hpke {

inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr std::uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kMlKemRandomLen = 32;

struct Encapsulation {
  std::vector<std::uint8_t> enc;  // ML-KEM ciphertext ‖ ephemeral point
  SecretBytes sharedSecret;
};

// Encaps with ML-KEM randomness `m` and the ephemeral P-256 scalar `ephemeral` (in [1, n-1]).
ScrResult<Encapsulation> encapsulate(const KemPublic& recipient, std::span<const std::uint8_t> m,
                                     std::span<const std::uint8_t> ephemeral);

// Decaps of a 1153-byte encapsulation that validKEMEnc accepted.
ScrResult<SecretBytes> decapsulate(const KemPrivate& key, std::span<const std::uint8_t> enc);

struct Context {
  SecretBytes key;
  std::array<std::uint8_t, kNonceLen> baseNonce{};
};

// RFC 9180, 5.1, base mode (no PSK), for KEM 0x0050, HKDF-SHA256 and the given AEAD.
ScrResult<Context> keySchedule(std::uint16_t aeadID, std::span<const std::uint8_t> sharedSecret,
                               std::span<const std::uint8_t> info);

// AES-GCM (128 or 256 by the key's length) of the context's first message (sequence 0).
ScrResult<std::vector<std::uint8_t>> aeadSeal(const Context& ctx, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext);
ScrResult<SecretBytes> aeadOpen(const Context& ctx, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> ciphertext);

// seal() with the KEM's randomness given.
ScrResult<SealedBox> sealWith(const KemPublic& recipient, std::span<const std::uint8_t> info,
                              std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext,
                              std::span<const std::uint8_t> m,
                              std::span<const std::uint8_t> ephemeral);

// The ML-KEM half of a key pair from a 64-byte seed d ‖ z.
ScrResult<std::vector<std::uint8_t>> encapsKeyOfSeed(std::span<const std::uint8_t> seed);

}  // namespace qela::scr::hpke
