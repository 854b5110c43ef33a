#pragma once
// The app's throwing form of the post-quantum module (ML-KEM-768 and ML-DSA-65 of qela_pqcrypto,
// whose own interface returns error kinds). Bad input throws ArgumentError whose what() is the
// fixed English text below (callers show their own messages instead); a failure of the secure
// random source throws std::runtime_error. Verification answers false for every defect and never
// throws.
//
// Texts: "Seed must be 32 or 64 bytes"; "Invalid ML-KEM public key length: expected 1184, got N";
// "Invalid polynomial encoding: coefficient >= q"; "Invalid ML-KEM secret key length: expected
// 2400, got N"; "Invalid ML-KEM secret key hash"; "Invalid ML-KEM ciphertext length: expected
// 1088, got N"; "ML-DSA-65 seed must be 32 bytes"; "Context string must be at most 255 bytes";
// "Invalid ML-DSA-65 secret key length: expected 4032, got N"; "Invalid ML-DSA-65 secret key
// encoding".

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qela/pq/mldsa65.h"
#include "qela/pq/mlkem768.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// A key, seed, ciphertext or context the operation does not take: a caller's broken contract.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
};

pq::MlKemKeyPair mlKemKeyGen(std::span<const std::uint8_t> seed);
pq::MlKemEncapsulation mlKemEncaps(std::span<const std::uint8_t> ek);
SecretBytes mlKemDecaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ciphertext);
void checkMlKemEncapsKey(std::span<const std::uint8_t> ek);
void checkMlKemDecapsKey(std::span<const std::uint8_t> dk);
using pq::isValidMlKemEncapsKey;

pq::MlDsaKeyPair mlDsa65KeyGen(std::span<const std::uint8_t> seed);
std::vector<std::uint8_t> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                      std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> context);
using pq::mlDsa65Verify;
std::vector<std::uint8_t> mlDsaMessagePrefix(std::span<const std::uint8_t> context,
                                             std::span<const std::uint8_t> message);
SecretBytes randomSeed32();

}  // namespace qela::app
