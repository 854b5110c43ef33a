/*
 * Wraps AES-GCM with a detached tag behind a stateless cipher object, and offers SHA-256 over one
 * buffer. What seal writes as ciphertext and tag, open takes back with the same key, nonce and
 * additional data.
 */
#include "qela/app/crypto/container_cipher.h"

#include "primitives.h"

namespace qela::app {

static_assert(kCipherKeyBytes == detail::kAesKeyLength);
static_assert(kCipherNonceBytes == detail::kGcmNonceLength);
static_assert(kCipherTagBytes == detail::kGcmTagLength);

void ContainerCipher::seal(Bytes key, Bytes nonce, Bytes aad, Bytes plain,
                           std::span<std::uint8_t> ciphertext,
                           std::span<std::uint8_t, kCipherTagBytes> tag) const {
  detail::aesGcmSealDetached(key, nonce, aad, plain, ciphertext, tag);
}

SecretBytes ContainerCipher::open(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext,
                                  std::span<const std::uint8_t, kCipherTagBytes> tag) const {
  // GCM keeps the length and the tag travels separately, so the plaintext needs exactly as many
  // bytes as the ciphertext.
  SecretBytes plain(ciphertext.size());
  detail::aesGcmOpenDetached(key, nonce, aad, ciphertext, tag, plain.span());
  return plain;
}

const ContainerCipher& containerCipher() {
  static const ContainerCipher cipher;
  return cipher;
}

std::array<std::uint8_t, 32> sha256Of(std::span<const std::uint8_t> bytes) {
  return detail::sha256({bytes});
}

}  // namespace qela::app
