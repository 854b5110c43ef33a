/*
 * Seals byte strings into prefixed base64 texts with AES-256-GCM and opens them again. Each sealed
 * text decodes to nonce, ciphertext and tag, and the label goes into the tag as associated data,
 * so a text opens only under the label it was sealed with. A share-key wrap puts a salt in front
 * of that box. Its reader calls parseShareKeyWrap first, derives the wrapping key from the
 * returned salt and parameters, and then calls openShareKey.
 */
#include "qela/app/crypto/sealed_string.h"

#include <algorithm>
#include <stdexcept>

#include "primitives.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"

namespace qela::app {
namespace {

using detail::kGcmNonceLength;
using detail::kGcmTagLength;

// nonce ‖ ciphertext ‖ tag of a fresh box.
std::vector<std::uint8_t> sealBox(std::span<const std::uint8_t> plaintext,
                                  std::span<const std::uint8_t> key, std::string_view label) {
  std::vector<std::uint8_t> body(kGcmNonceLength + plaintext.size() + kGcmTagLength);
  const auto nonce = std::span(body).first(kGcmNonceLength);
  // The nonce must be fresh for each box, because GCM loses both secrecy and authenticity when a
  // nonce repeats under one key.
  detail::randomBytes(nonce);
  detail::aesGcmSeal(key, nonce, detail::asBytes(label), plaintext,
                     std::span(body).subspan(kGcmNonceLength));
  return body;
}

SecretBytes openBox(std::span<const std::uint8_t> body, std::span<const std::uint8_t> key,
                    std::string_view label) {
  // This check has to precede the subtraction below, which is unsigned and would wrap to a huge
  // size for a short body.
  if (body.size() < kSealedMinBytes) throw DecryptError();
  SecretBytes plain(body.size() - kSealedMinBytes);
  try {
    detail::aesGcmOpen(key, body.first(kGcmNonceLength), detail::asBytes(label),
                       body.subspan(kGcmNonceLength), plain.span());
  } catch (const AuthenticationError&) {
    // A failed tag becomes the same error as a malformed text, so callers handle one type for a
    // text that does not open.
    throw DecryptError();
  }
  return plain;
}

// The bytes after a prefix, or DecryptError; the caller has checked the prefix.
std::vector<std::uint8_t> decodeBody(std::string_view text, std::size_t prefixLength) {
  if (text.size() > kMaxSealedTextChars) throw DecryptError();
  auto body = decodeBase64(text.substr(prefixLength), kMaxSealedTextChars);
  if (!body) throw DecryptError();
  return std::move(*body);
}

void checkKey(std::span<const std::uint8_t> key) {
  // A wrong key length is a programming error, never a text that does not open.
  if (key.size() != detail::kAesKeyLength) throw std::invalid_argument("AES-256-GCM key length");
}

}  // namespace

std::string sealString(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                       std::string_view label) {
  checkKey(key);
  return "v3:" + encodeBase64(sealBox(plaintext, key, label));
}

SecretBytes openSealed(std::string_view text, std::span<const std::uint8_t> key,
                       std::string_view label) {
  // The key is checked before the text, so a wrong key length is reported as such even when the
  // text is malformed too.
  checkKey(key);
  // Both accepted prefixes are three characters long, which is the length handed to decodeBody. A
  // "v3s:" wrap fails here because its third character is not a colon.
  if (!text.starts_with("v3:") && !text.starts_with("v2:")) throw DecryptError();
  return openBox(decodeBody(text, 3), key, label);
}

SecretBytes openSealedToBase64(std::string_view text, std::span<const std::uint8_t> key,
                               std::string_view label) {
  const SecretBytes plain = openSealed(text, key, label);
  SecretBytes out(base64EncodedLength(plain.size()));
  // Encoding straight into the SecretBytes buffer keeps the secret out of an ordinary std::string.
  encodeBase64Into(plain.span(), std::span(reinterpret_cast<char*>(out.data()), out.size()));
  return out;
}

SecretBytes secureRandomBytes(std::size_t n) {
  SecretBytes out(n);
  detail::randomBytes(out.span());
  return out;
}

std::string newSalt() {
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  detail::randomBytes(salt);
  return encodeBase64(salt);
}

ShareKeyWrapParts parseShareKeyWrap(std::string_view text) {
  if (!text.starts_with("v3s:") && !text.starts_with("v2s:")) throw DecryptError();
  std::vector<std::uint8_t> body = decodeBody(text, 4);
  // A short body is refused before the salt copy, since copy_n does no bounds check of its own.
  if (body.size() < kShareWrapMinBytes) throw DecryptError();
  ShareKeyWrapParts parts;
  std::copy_n(body.begin(), kArgon2SaltBytes, parts.salt.begin());
  // The whole wrapped text is the stored value that picks the set: "v2s:" the older one.
  parts.params = argon2ParamsFor(text);
  parts.box.assign(body.begin() + kArgon2SaltBytes, body.end());
  return parts;
}

// The salt is stored readable in front of the box. The wrapping key must already be derived from
// this same salt, because a reader has only the stored one to derive it from.
std::string sealShareKey(std::span<const std::uint8_t> fileKey,
                         std::span<const std::uint8_t> wrappingKey,
                         std::span<const std::uint8_t, kArgon2SaltBytes> salt) {
  checkKey(wrappingKey);
  const std::vector<std::uint8_t> box = sealBox(fileKey, wrappingKey, kShareLabel);
  std::vector<std::uint8_t> body(salt.begin(), salt.end());
  body.insert(body.end(), box.begin(), box.end());
  return "v3s:" + encodeBase64(body);
}

SecretBytes openShareKey(const ShareKeyWrapParts& parts,
                         std::span<const std::uint8_t> wrappingKey) {
  checkKey(wrappingKey);
  // The inner box opens as a "v3:" text whatever the outer prefix was.
  return openBox(parts.box, wrappingKey, kShareLabel);
}

}  // namespace qela::app
