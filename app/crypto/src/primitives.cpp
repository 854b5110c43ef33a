/*
 * Implements the internal crypto interface as functions over byte spans, turning failed library
 * calls into exceptions. Sealing and opening with AES-GCM share one path: the joined forms split
 * their buffer and call the detached forms, which run gcmContext, gcmAad, gcmUpdate and the final
 * step in that order. The only state kept between calls here is the result of the one-time
 * libsodium start-up.
 */
#include "primitives.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/ossl.h"

namespace qela::app::detail {
namespace {

// OpenSSL takes these lengths as int, so a size above INT32_MAX is refused rather than narrowed to
// a wrong or negative number.
int intLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("buffer too large");
  return static_cast<int>(n);
}

// AES-GCM in one call would need the whole input as one int; the loop keeps every chunk small.
constexpr std::size_t kCipherChunk = 1 << 20;

// Checks both lengths first because OpenSSL receives bare pointers and would read 32 key bytes and
// 12 nonce bytes whatever the spans hold.
ossl::CipherCtx gcmContext(Bytes key, Bytes nonce, bool encrypt) {
  if (key.size() != kAesKeyLength || nonce.size() != kGcmNonceLength) {
    throw std::invalid_argument("AES-256-GCM key or nonce length");
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                                encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-GCM init failed");
  }
  return ctx;
}

// Feeds the input in order, so 2.5 MiB goes in as chunks of 1 MiB, 1 MiB and 0.5 MiB. Empty input
// makes no call at all. `out` must have room for in.size() bytes, which the detached forms check
// beforehand.
void gcmUpdate(EVP_CIPHER_CTX* ctx, Bytes in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kCipherChunk, in.size() - done);
    int written = 0;
    // GCM works as a stream and holds no bytes back, so each call must write exactly as many bytes
    // as it was given.
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, intLength(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      throw std::runtime_error("AES-GCM update failed");
    }
    done += n;
  }
}

// A null output pointer tells OpenSSL that the bytes are associated data: authenticated but not
// encrypted. They must go in before any text, and an empty span is skipped.
void gcmAad(EVP_CIPHER_CTX* ctx, Bytes aad) {
  int ignored = 0;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), intLength(aad.size())) != 1) {
    throw std::runtime_error("AES-GCM aad failed");
  }
}

}  // namespace

void randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), intLength(out.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

SecretBytes argon2id(Bytes password, Bytes salt, std::uint32_t passes, std::uint32_t memoryKiB) {
  // The static runs sodium_init once, even with several threads. It returns 0 or 1 on success and
  // a negative value on failure; a failure is remembered, so later calls throw as well.
  static const int initialised = sodium_init();
  if (initialised < 0) throw std::runtime_error("libsodium init failed");
  if (salt.size() != crypto_pwhash_SALTBYTES) throw std::invalid_argument("Argon2id salt length");
  SecretBytes key(32);
  // libsodium takes the memory limit in bytes. The KiB count is widened before the multiplication,
  // so on a 64-bit platform 4,194,304 KiB gives 4 GiB, where a 32-bit product would wrap to 0.
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(password.data()),
                    password.size(), salt.data(), passes,
                    static_cast<std::size_t>(memoryKiB) * 1024U,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("Argon2id failed");
  }
  return key;
}

void aesGcmSealDetached(Bytes key, Bytes nonce, Bytes aad, Bytes plain,
                        std::span<std::uint8_t> ciphertext,
                        std::span<std::uint8_t, kGcmTagLength> tag) {
  if (ciphertext.size() != plain.size()) throw std::invalid_argument("AES-GCM output");
  auto ctx = gcmContext(key, nonce, true);
  gcmAad(ctx.get(), aad);
  gcmUpdate(ctx.get(), plain, ciphertext.data());
  int tail = 0;
  // GCM has no padding, so the final step writes nothing; the array only supplies a valid pointer,
  // and tail must stay 0.
  std::uint8_t none[1];
  // The order matters: the tag exists only after the final step has completed.
  if (EVP_CipherFinal_ex(ctx.get(), none, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength, tag.data()) != 1) {
    throw std::runtime_error("AES-GCM final failed");
  }
}

// Decrypts into `out` first and learns only at the end whether the tag matches, so `out` must not
// be used before this returns normally.
void aesGcmOpenDetached(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext,
                        std::span<const std::uint8_t, kGcmTagLength> tag,
                        std::span<std::uint8_t> out) {
  if (out.size() != ciphertext.size()) throw std::invalid_argument("AES-GCM output");
  auto ctx = gcmContext(key, nonce, false);
  gcmAad(ctx.get(), aad);
  gcmUpdate(ctx.get(), ciphertext, out.data());
  // OpenSSL's control call takes a non-const pointer, so the tag is handed over in a local copy.
  std::array<std::uint8_t, kGcmTagLength> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int tail = 0;
  std::uint8_t none[1];
  // The tag must be set before the final step, which does the comparison. Either one failing is
  // reported as a box that does not open.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, expected.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), none, &tail) != 1) {
    // The plaintext of a box that failed its tag is never handed out.
    secureWipe(out);
    throw AuthenticationError();
  }
}

void aesGcmSeal(Bytes key, Bytes nonce, Bytes aad, Bytes plain, std::span<std::uint8_t> out) {
  if (out.size() != plain.size() + kGcmTagLength) throw std::invalid_argument("AES-GCM output");
  aesGcmSealDetached(key, nonce, aad, plain, out.first(plain.size()),
                     out.subspan(plain.size()).first<kGcmTagLength>());
}

void aesGcmOpen(Bytes key, Bytes nonce, Bytes aad, Bytes sealed, std::span<std::uint8_t> out) {
  // Must come before the subtraction, which would wrap around for fewer than 16 bytes. Exactly 16
  // bytes is a valid box of empty plaintext, with an empty `out`.
  if (sealed.size() < kGcmTagLength) throw AuthenticationError();
  const std::size_t n = sealed.size() - kGcmTagLength;
  aesGcmOpenDetached(key, nonce, aad, sealed.first(n), sealed.subspan(n).first<kGcmTagLength>(),
                     out);
}

// No mode is set, so OpenSSL runs its default, extract followed by expand. The info text separates
// keys drawn from the same input, and SHA-256 limits the length to 255 * 32 = 8160 bytes.
SecretBytes hkdfSha256(Bytes ikm, std::string_view info, std::size_t length) {
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("HKDF context");
  // A writable array because the parameter constructor takes a plain char*; the size 0 passed with
  // it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw std::runtime_error("HKDF failed");
  }
  return out;
}

// The parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the same
// digest.
std::array<std::uint8_t, 32> sha256(std::initializer_list<Bytes> parts) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 init failed");
  }
  for (Bytes part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1 || n != digest.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return digest;
}

std::array<std::uint8_t, 32> x25519PublicKey(Bytes privateKey) {
  ossl::PKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  std::array<std::uint8_t, 32> pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t n = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != pub.size()) {
    throw std::runtime_error("X25519 public key failed");
  }
  return pub;
}

SecretBytes x25519Shared(Bytes privateKey, Bytes peerPublicKey) {
  ossl::PKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  ossl::PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                              peerPublicKey.size()));
  // A key that cannot be imported, for instance because of its length, counts as a library
  // failure; a refusal during the derive step below is an AuthenticationError.
  if (!key || !peer) throw std::runtime_error("X25519 key failed");
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  SecretBytes shared(32);
  std::size_t n = shared.size();
  // OpenSSL itself refuses a low-order peer (an all-zero result) in the derive step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != shared.size()) {
    throw AuthenticationError();
  }
  // Checks the result here as well, so the interface's promise does not rest on the library alone;
  // the comparison takes constant time because the value is secret.
  const std::array<std::uint8_t, 32> zero{};
  if (constantTimeEqual(shared.span(), zero)) throw AuthenticationError();
  return shared;
}

}  // namespace qela::app::detail
