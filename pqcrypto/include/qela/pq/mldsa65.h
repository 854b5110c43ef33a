#pragma once
// ML-DSA-65 (FIPS 204), pure form with a context string and hedged signing; the core
// interface: results carry a PqError kind and no text, verification answers true or false and
// never fails. The matrix is expanded anew on every call; nothing is cached.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qela/pq/errors.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::pq {

inline constexpr std::size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SecretKeyBytes = 4032;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;
inline constexpr std::size_t kMlDsa65SeedBytes = 32;
inline constexpr std::size_t kMlDsaMaxContextBytes = 255;

// Contexts of the system's signatures: approvals and device decisions, and update packages.
inline constexpr std::string_view kMlDsaApprovalContext = "XLUH-KT-CAIGAGJK-m3";
inline constexpr std::string_view kMlDsaUpdateContext = "QELA-PQ-UPDATE-v1";

struct MlDsaKeyPair {
  std::vector<std::uint8_t> publicKey;  // 1952 bytes
  SecretBytes secretKey;                // 4032 bytes
};

// Key generation from the 32-byte seed xi; another length: kSeedLength.
Result<MlDsaKeyPair, PqError> mlDsa65KeyGen(std::span<const std::uint8_t> seed);

// Hedged signing with a fresh rnd. kContextTooLong, kSecretKeyLength (any length but 4032),
// kSecretKeyEncoding, kRandomUnavailable.
Result<std::vector<std::uint8_t>, PqError> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                                       std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> context);

bool mlDsa65Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> context) noexcept;

// M' = 0 ‖ len(ctx) ‖ ctx ‖ M (FIPS 204 Algorithm 2); kContextTooLong over 255 bytes.
Result<std::vector<std::uint8_t>, PqError> mlDsaMessagePrefix(
    std::span<const std::uint8_t> context, std::span<const std::uint8_t> message);

// 32 fresh bytes from the secure random source.
Result<SecretBytes, PqError> randomSeed32();

}  // namespace qela::pq
