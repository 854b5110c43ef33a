#pragma once
// The app-facing form of the post-quantum module. Bad input throws ArgumentError whose what()
// is the fixed English text below (callers show their own messages instead); a failure of the
// secure random source throws std::runtime_error. Verification answers false for every defect
// and never throws. SHA-3 and SHAKE are used directly from sha3.h.
//
// Texts: "Seed must be 32 or 64 bytes"; "Invalid ML-KEM public key length: expected 1184, got N";
// "Invalid polynomial encoding: coefficient >= q"; "Invalid ML-KEM secret key length: expected
// 2400, got N"; "Invalid ML-KEM secret key hash"; "Invalid ML-KEM ciphertext length: expected
// 1088, got N"; "ML-DSA-65 seed must be 32 bytes"; "Context string must be at most 255 bytes";
// "Invalid ML-DSA-65 secret key length: expected 4032, got N"; "Invalid ML-DSA-65 secret key
// encoding".

#include <cstdint>
#include <span>
#include <vector>

#include "qela/pq/errors.h"
#include "qela/pq/mldsa65.h"
#include "qela/pq/mlkem768.h"
#include "qela/secret_bytes.h"

namespace qela::pq::app {

MlKemKeyPair mlKemKeyGen(std::span<const std::uint8_t> seed);
MlKemEncapsulation mlKemEncaps(std::span<const std::uint8_t> ek);
SecretBytes mlKemDecaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ciphertext);
void checkMlKemEncapsKey(std::span<const std::uint8_t> ek);
void checkMlKemDecapsKey(std::span<const std::uint8_t> dk);
using qela::pq::isValidMlKemEncapsKey;

MlDsaKeyPair mlDsa65KeyGen(std::span<const std::uint8_t> seed);
std::vector<std::uint8_t> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                      std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> context);
using qela::pq::mlDsa65Verify;
std::vector<std::uint8_t> mlDsaMessagePrefix(std::span<const std::uint8_t> context,
                                             std::span<const std::uint8_t> message);
SecretBytes randomSeed32();

}  // namespace qela::pq::app
