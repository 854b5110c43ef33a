#pragma once
// The one P-256 signature form that leaves this machine: r || s, each a 32-byte big-endian
// integer, 0 < r < n and 0 < s <= floor(n/2) (SEC 1, 4.1.3; the low-S rule keeps signatures
// non-malleable for verifiers that insist on it).

#include <cstdint>
#include <optional>
#include <span>

#include "qela/keystore/key_storage_provider.h"

namespace qela::platform {

// Checks r and s against the group order and replaces a high s by n - s, in place. False for
// r or s equal to 0 or not below n; the signature is then left as it was.
bool normaliseLowS(std::span<std::uint8_t, kP256SignatureSize> signature) noexcept;

// Assembles r || s from big-endian integers of at most 32 significant bytes (a TPM or a DER
// decoder may give them shorter, or with leading zeros), then applies normaliseLowS.
std::optional<P256Signature> lowSSignature(std::span<const std::uint8_t> r,
                                           std::span<const std::uint8_t> s);

}  // namespace qela::platform
