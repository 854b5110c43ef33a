#pragma once
// The platform primitives of the standalone code, behind one small internal interface:
// OpenSSL for AES-256-GCM, HKDF, SHA-256, X25519 and randomness, libsodium for Argon2id.
// Failures of the libraries themselves throw std::runtime_error; a box that does not open
// throws AuthenticationError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "qela/secret_bytes.h"

namespace qela::app::detail {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kGcmTagLength = 16;
inline constexpr std::size_t kAesKeyLength = 32;

void randomBytes(std::span<std::uint8_t> out);

// Argon2id version 0x13, parallelism 1, 32-byte output.
SecretBytes argon2id(Bytes password, Bytes salt, std::uint32_t passes, std::uint32_t memoryKiB);

// AES-256-GCM: writes ciphertext ‖ tag (plain.size() + 16 bytes) into `out`.
void aesGcmSeal(Bytes key, Bytes nonce, Bytes aad, Bytes plain, std::span<std::uint8_t> out);
// Opens ciphertext ‖ tag into `out` (sealed.size() - 16 bytes); throws AuthenticationError.
void aesGcmOpen(Bytes key, Bytes nonce, Bytes aad, Bytes sealed, std::span<std::uint8_t> out);

// The same with the tag apart from the ciphertext (plain.size() bytes each way); the two forms
// above are these with the tag after the ciphertext.
void aesGcmSealDetached(Bytes key, Bytes nonce, Bytes aad, Bytes plain,
                        std::span<std::uint8_t> ciphertext,
                        std::span<std::uint8_t, kGcmTagLength> tag);
void aesGcmOpenDetached(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext,
                        std::span<const std::uint8_t, kGcmTagLength> tag,
                        std::span<std::uint8_t> out);

// HKDF-SHA256 (RFC 5869) with an empty salt.
SecretBytes hkdfSha256(Bytes ikm, std::string_view info, std::size_t length);

// SHA-256 over the concatenation of the parts.
std::array<std::uint8_t, 32> sha256(std::initializer_list<Bytes> parts);

// X25519 (RFC 7748). x25519Shared refuses an all-zero result with AuthenticationError.
std::array<std::uint8_t, 32> x25519PublicKey(Bytes privateKey);
SecretBytes x25519Shared(Bytes privateKey, Bytes peerPublicKey);

inline Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qela::app::detail
