#pragma once
// The two text forms in which the app keeps secret bytes under a symmetric key, stored on the
// service and in local records, so their bytes are a shared format:
//   SealedString  "v3:" + base64(nonce 12 ‖ ciphertext ‖ GCM tag 16), AES-256-GCM with the
//                 UTF-8 of a caller's label as associated data ("v2:" opens the same box);
//   ShareKeyWrap  "v3s:" + base64(Argon2id salt 16 ‖ the body of a SealedString labelled
//                 "QELA-SHARE" under the key derived from the share code) ("v2s:" derives with
//                 the older Argon2id set).
// Base64 is the standard alphabet with padding, read strictly. Every failure that comes from the
// text (prefix, encoding, length, tag) is one DecryptError, so a wrong key, a wrong label and a
// damaged text look alike. A key of another length than 32 bytes is the caller's broken contract
// (std::invalid_argument).
//
// The share forms' Argon2id run is the caller's (qela/app/protection/share_key_wrap.h runs it on
// a worker): parseShareKeyWrap checks the text before anything is derived.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/app/crypto/passphrase_key.h"
#include "qela/app/errors/app_error.h"
#include "qela/secret_bytes.h"

namespace qela::app {

class DecryptError : public AppError {
 public:
  DecryptError() : AppError("DECRYPT_FAILED", "보호 암호가 올바르지 않습니다.") {}
};

inline constexpr std::size_t kSealedMinBytes = 28;     // nonce and tag around nothing
inline constexpr std::size_t kShareWrapMinBytes = 44;  // salt, nonce and tag
inline constexpr std::size_t kMaxSealedTextChars = 64u << 20;
inline constexpr std::string_view kShareLabel = "QELA-SHARE";

std::string sealString(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                       std::string_view label);
SecretBytes openSealed(std::string_view text, std::span<const std::uint8_t> key,
                       std::string_view label);
// The plaintext's standard base64 text, as ASCII in a buffer that wipes itself.
SecretBytes openSealedToBase64(std::string_view text, std::span<const std::uint8_t> key,
                               std::string_view label);

// n bytes of the process's secure random source (OpenSSL's generator).
SecretBytes secureRandomBytes(std::size_t n);
// Standard base64 of 16 fresh random bytes: the salt of passphrases, share codes and backups.
std::string newSalt();

// A ShareKeyWrap taken apart once its text has the form; nothing is derived yet.
struct ShareKeyWrapParts {
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  Argon2Params params{};
  std::vector<std::uint8_t> box;  // nonce ‖ ciphertext ‖ tag
};

// DecryptError for a prefix other than "v3s:" or "v2s:", a body that is not base64 or one
// shorter than 44 bytes.
ShareKeyWrapParts parseShareKeyWrap(std::string_view text);
// "v3s:" + base64(salt ‖ the "QELA-SHARE" box of the file key under the wrapping key).
std::string sealShareKey(std::span<const std::uint8_t> fileKey,
                         std::span<const std::uint8_t> wrappingKey,
                         std::span<const std::uint8_t, kArgon2SaltBytes> salt);
// The file key; DecryptError when the box does not open under the wrapping key.
SecretBytes openShareKey(const ShareKeyWrapParts& parts, std::span<const std::uint8_t> wrappingKey);

}  // namespace qela::app
