#pragma once
// Byte encodings and the P-256 primitives every signed record and key agreement rests on. Each
// accepts exactly one encoding of a value, so two parties that hash or compare the same key or
// signature see the same bytes. Pure functions; refusals are errInput, a well-formed signature
// that does not verify is errCrypto.

#include <qela/secret_bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical.h"
#include "error.h"

namespace qela::scr {

inline constexpr std::size_t kPointLen = 65;  // 0x04 ‖ x ‖ y
inline constexpr std::size_t kScalarLen = 32;
inline constexpr std::size_t kSpkiLen = 91;  // the only SubjectPublicKeyInfo form accepted
inline constexpr std::size_t kSpkiMax = 256;
inline constexpr std::size_t kSignatureLen = 64;  // r ‖ s
inline constexpr std::size_t kDerSignatureMin = 8;
inline constexpr std::size_t kDerSignatureMax = 72;
inline constexpr std::size_t kSignedMessageMax = kFramedMax;
inline constexpr std::size_t kEcdhSecretLen = 32;
static_assert(kPointLen == SCR_P256_POINT_LEN && kSignatureLen == SCR_SIGNATURE_LEN);

using Point = std::array<std::uint8_t, kPointLen>;

// Unpadded base64url (RFC 4648, section 5, without "=").
std::string encode64(std::span<const std::uint8_t> bytes);

// Strict unpadded base64url of at most `limit` decoded bytes: the text must be no longer than
// the longest encoding of `limit` bytes, use only the URL alphabet without "=", carry zero bits
// where the last character holds no data, and re-encode to itself. An empty text is zero bytes.
ScrResult<std::vector<std::uint8_t>> decode64(std::string_view text, std::size_t limit);

// An uncompressed P-256 point on the curve (65 bytes, 0x04 first). Compressed points, the point
// at infinity and points off the curve are refused.
ScrStatus publicPoint(std::span<const std::uint8_t> bytes);

// The DER SubjectPublicKeyInfo of a P-256 ECDSA key: named curve, uncompressed point, 91 bytes,
// and nothing else (no compressed point, no explicit curve parameters, no trailing byte). Yields
// the point.
ScrResult<Point> parseSPKI(std::span<const std::uint8_t> spki);

// The SubjectPublicKeyInfo DER of a valid point: the one form parseSPKI accepts.
std::vector<std::uint8_t> spkiOfPoint(const Point& point);

// A 64-byte r ‖ s signature with 0 < r < n and 0 < s <= floor(n/2) (low S; high S is refused,
// not normalised).
ScrStatus signatureValues(std::span<const std::uint8_t> signature);

// ECDSA P-256 over SHA-256 of the whole message (1 to 65616 bytes, usually a framed message).
ScrStatus verify(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature);

// A canonical DER ECDSA signature (8 to 72 bytes) as r ‖ s with s made low.
ScrResult<std::array<std::uint8_t, kSignatureLen>> derToP1363(std::span<const std::uint8_t> der);

// True for a 32-byte big-endian scalar in [1, n-1].
bool validScalar(std::span<const std::uint8_t> scalar) noexcept;

// A fresh scalar in [1, n-1] from the cryptographic random source; errCrypto when it fails.
ScrResult<SecretBytes> randomScalar();

// The uncompressed public point of a valid scalar.
ScrResult<Point> pointOfScalar(std::span<const std::uint8_t> scalar);

// P-256 Diffie-Hellman: the 32-byte x-coordinate of scalar · peer. errInput for a peer that
// publicPoint refuses, errCrypto for an unusable scalar or an all-zero secret.
ScrResult<SecretBytes> ecdh(std::span<const std::uint8_t> scalar,
                            std::span<const std::uint8_t> peer);

}  // namespace qela::scr
