#pragma once
// ML-KEM-768 as the recovery code uses it, over the project's post-quantum module.

#include <cstdint>
#include <span>
#include <vector>

#include "qela/secret_bytes.h"

namespace qela::app::detail {

inline constexpr std::size_t kMlKemEncapsKeyLength = 1184;
inline constexpr std::size_t kMlKemDecapsKeyLength = 2400;
inline constexpr std::size_t kMlKemCiphertextLength = 1088;

struct MlKemKeyPair {
  std::vector<std::uint8_t> encapsulationKey;
  SecretBytes decapsulationKey;
};

struct MlKemEncapsulation {
  std::vector<std::uint8_t> ciphertext;
  SecretBytes sharedSecret;
};

// Key generation from the 64-byte seed d ‖ z (FIPS 203, ML-KEM.KeyGen_internal).
MlKemKeyPair mlKemKeyPairFromSeed(std::span<const std::uint8_t> seed64);
bool mlKemEncapsKeyIsValid(std::span<const std::uint8_t> encapsulationKey);
MlKemEncapsulation mlKemEncapsulate(std::span<const std::uint8_t> encapsulationKey);
SecretBytes mlKemDecapsulate(std::span<const std::uint8_t> decapsulationKey,
                             std::span<const std::uint8_t> ciphertext);

}  // namespace qela::app::detail
