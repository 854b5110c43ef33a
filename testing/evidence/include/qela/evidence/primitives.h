#pragma once
// Independent byte-level primitives of the evidence kit: canonical JSON, domain framing,
// base64url, SHA-256, P-256 signing keys and the phone's hybrid agreement key. Written from the
// wire formats with OpenSSL, nlohmann-json and pqcrypto only, never with the crypto core's own
// record code, so a misreading of a format cannot hide on both sides of a test.
//
// Test-only: keys are generated fresh and held in the clear; failures throw std::runtime_error.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qela::evidence {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// The canonical text: no whitespace, object keys in UTF-16 code-unit order, minimal escapes,
// non-ASCII unescaped, unsigned integers below 2^53 only (anything else throws).
std::string canonicalJson(const Json& value);
Bytes canonicalBytes(const Json& value);

// "QELA/SCR/1/" tag 0x00 length(4, big-endian) canonical text.
Bytes frame(std::string_view tag, const Json& value);
Bytes frameText(std::string_view tag, std::span<const std::uint8_t> canonicalText);
// Lower-case hex SHA-256 of the framed value: the value's domain hash under `tag`.
std::string domainHash(std::string_view tag, const Json& value);

Bytes sha256(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view text);
std::string hex(std::span<const std::uint8_t> bytes);

// Unpadded base64url (RFC 4648, section 5).
std::string b64(std::span<const std::uint8_t> bytes);
std::string b64(std::string_view text);
Bytes unb64(std::string_view text);  // throws on anything but unpadded base64url

Bytes randomBytes(std::size_t n);
std::string randomNonce();     // 32 random bytes, unpadded base64url (43 characters)
std::string randomHashText();  // 64 random lower-case hex characters
inline const std::string kZeroHash(64, '0');

// A P-256 ECDSA key. Signatures are r ‖ s, 64 bytes, with low S.
class SigningKey {
 public:
  SigningKey();  // a fresh random key
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  const Bytes& spki() const { return m_spki; }  // 91-byte DER SubjectPublicKeyInfo
  std::string spkiText() const { return b64(m_spki); }
  std::string keyHash() const { return sha256Hex(m_spki); }
  const Bytes& point() const { return m_point; }  // 65 bytes, uncompressed

  // ECDSA over SHA-256 of the whole message.
  Bytes sign(std::span<const std::uint8_t> message) const;
  // The same signature with s replaced by n - s: valid for a lax verifier, refused by a strict one.
  Bytes signHighS(std::span<const std::uint8_t> message) const;
  Bytes signFramed(std::string_view tag, const Json& value) const {
    return sign(frame(tag, value));
  }
  // The x-coordinate of the P-256 Diffie-Hellman secret with `peerPoint` (65 bytes, uncompressed).
  Bytes agree(std::span<const std::uint8_t> peerPoint) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  Bytes m_spki;
  Bytes m_point;
};

// The phone's agreement key: ML-KEM-768 (from a 64-byte seed) and a P-256 key, published as the
// 1251-byte blob 0x00 0x50 ‖ ek(1184) ‖ point(65).
class HybridKey {
 public:
  HybridKey();
  const Bytes& blob() const { return m_blob; }
  std::string blobText() const { return b64(m_blob); }
  std::string keyHash() const { return sha256Hex(m_blob); }
  const Bytes& seed() const { return m_seed; }
  // The exchange of the P-256 half, as the phone's key store does it when it releases a file key.
  Bytes agree(std::span<const std::uint8_t> peerPoint) const { return m_ec.agree(peerPoint); }

 private:
  Bytes m_seed;
  SigningKey m_ec;
  Bytes m_blob;
};

// True when OpenSSL accepts `signature` (r ‖ s) over `message` for the DER SPKI `spki`.
bool opensslVerify(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

}  // namespace qela::evidence
