#pragma once
// containerCipher: the one AES-256-GCM of the app (32-byte keys, 12-byte nonces, 16-byte tags),
// shared by sealed strings and protected-file containers. It holds no key and no state between
// calls, so any number of callers may use it at once. A key or nonce of another length is the
// caller's broken contract (std::invalid_argument); a box that does not open is one
// AuthenticationError, whatever was wrong.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::size_t kCipherKeyBytes = 32;
inline constexpr std::size_t kCipherNonceBytes = 12;
inline constexpr std::size_t kCipherTagBytes = 16;

class ContainerCipher {
 public:
  using Bytes = std::span<const std::uint8_t>;

  // Writes the ciphertext (plain.size() bytes) into `ciphertext` and the tag into `tag`.
  void seal(Bytes key, Bytes nonce, Bytes aad, Bytes plain, std::span<std::uint8_t> ciphertext,
            std::span<std::uint8_t, kCipherTagBytes> tag) const;
  // The plaintext of `ciphertext` under `tag`; throws AuthenticationError.
  SecretBytes open(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext,
                   std::span<const std::uint8_t, kCipherTagBytes> tag) const;
};

const ContainerCipher& containerCipher();

// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> sha256Of(std::span<const std::uint8_t> bytes);

}  // namespace qela::app
