#pragma once
// ML-KEM-768 (FIPS 203), the core interface: results carry a PqError kind and no text. Secret
// keys and shared secrets are SecretBytes; every temporary is wiped before a call returns.
// The calls keep no state and may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qela/pq/errors.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::pq {

inline constexpr std::size_t kMlKem768EncapsKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKemSharedSecretBytes = 32;
inline constexpr std::size_t kMlKemSeedBytes = 64;  // d ‖ z

struct MlKemKeyPair {
  std::vector<std::uint8_t> encapsKey;  // ek, 1184 bytes
  SecretBytes decapsKey;                // dk, 2400 bytes
};

struct MlKemEncapsulation {
  std::vector<std::uint8_t> ciphertext;  // 1088 bytes
  SecretBytes sharedSecret;              // 32 bytes
};

// A 64-byte seed is d ‖ z and gives the same pair every time; a 32-byte seed is d, and z is
// drawn fresh. Another length: kSeedLength.
Result<MlKemKeyPair, PqError> mlKemKeyGen(std::span<const std::uint8_t> seed);

// Encapsulates to `ek` with a fresh m. kPublicKeyLength or kPublicKeyEncoding for a bad ek.
Result<MlKemEncapsulation, PqError> mlKemEncaps(std::span<const std::uint8_t> ek);

// Decapsulates; a ciphertext of the right length that was not made for this key gives the
// implicit-rejection secret J(z ‖ c), not an error. Errors: those of checkMlKemDecapsKey, then
// kCiphertextLength.
Result<SecretBytes, PqError> mlKemDecaps(std::span<const std::uint8_t> dk,
                                         std::span<const std::uint8_t> ciphertext);

// The length and modulus checks of FIPS 203 7.2.
Status<PqError> checkMlKemEncapsKey(std::span<const std::uint8_t> ek) noexcept;
// The length, embedded-ek and hash checks of FIPS 203 7.3 (s is not checked).
Status<PqError> checkMlKemDecapsKey(std::span<const std::uint8_t> dk) noexcept;
bool isValidMlKemEncapsKey(std::span<const std::uint8_t> ek) noexcept;

}  // namespace qela::pq
