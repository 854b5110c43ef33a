#pragma once
// Checks of what the phone signs and shows: the device confirmation code over its keys, its
// ML-DSA-65 signature over an approval text, and its classical signature (Ed25519, or ECDSA
// P-256 with a DER key and signature). Keys arrive as standard base64 text and signatures as
// base64url text, but the phone may write either alphabet, with or without padding, and each
// is read in both; texts are signed as their UTF-8 bytes. Stateless.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qela::app {

inline constexpr std::size_t kMaxPhoneKeyBytes = 8192;
inline constexpr std::size_t kMaxPhoneSignatureBytes = 4096;

// "0123-4567-89AB-CDEF": the first 8 bytes of SHA-256 over the classical key, or over
// "QELA-HYBRID-KEY|1|" ‖ classical key ‖ post-quantum key when the phone has both. The phone
// shows the same code, so label, order and grouping are fixed. A key that is not base64 throws
// FormatError.
std::string hybridKeyFingerprint(std::string_view classicalKeyBase64,
                                 std::optional<std::string_view> pqKeyBase64);

// True only for a 1952-byte key and a 3309-byte signature that ML-DSA-65 accepts over the
// message under the approval context "XLUH-KT-CAIGAGJK-m3"; false for everything else.
bool verifyPhonePqSignature(std::string_view pqKeyBase64, std::span<const std::uint8_t> message,
                            std::string_view signatureBase64Url) noexcept;
bool verifyPqApprovalText(std::string_view pqKeyBase64, std::string_view approvalTextUtf8,
                          std::string_view signatureBase64Url) noexcept;

// ECDSA P-256 with SHA-256 over the message. The key is a DER SubjectPublicKeyInfo whose
// algorithm is id-ecPublicKey and whose curve is P-256, else false; a point that does not decode
// (or the point at infinity) is false, as is a signature that does not verify. DER that is not
// well formed (indefinite or non-minimal lengths, trailing bytes, other element types, a BIT
// STRING with unused bits, non-minimal INTEGERs) throws FormatError.
bool verifyEcdsaP256(std::span<const std::uint8_t> publicKeyDer,
                     std::span<const std::uint8_t> signatureDer,
                     std::span<const std::uint8_t> message);

// The phone's classical proof over a text: a key of 32 bytes is Ed25519, any other one the DER
// key of verifyEcdsaP256. Every failure, a thrown one included, is false.
bool verifyPhoneSignature(std::string_view publicKeyBase64, std::string_view signedTextUtf8,
                          std::string_view proofBase64Url) noexcept;

}  // namespace qela::app
