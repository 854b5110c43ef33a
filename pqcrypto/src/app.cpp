// Turns the core's error kinds into the fixed texts of the app-facing form. The texts name the
// lengths the caller passed, which the core's kinds deliberately do not carry.

#include "qela/pq/app.h"

#include <stdexcept>
#include <string>

namespace qela::pq::app {
namespace {

// Forwards calls to the core functions of the same names and turns a failed result into an
// exception. The wrappers pass the input sizes to one error switch, which picks the exception and
// its text, while successful values are moved out to the caller. ML-DSA key generation and signing
// replace a text themselves before the switch, because its seed and secret key texts speak of
// ML-KEM. No state is kept between calls.
std::string lengthMessage(const char* what, std::size_t expected, std::size_t got) {
  return std::string("Invalid ") + what + " length: expected " + std::to_string(expected) +
         ", got " + std::to_string(got);
}

// Sizes of the inputs of the failed call, for the length messages.
struct Inputs {
  // A wrapper fills just the sizes its call can complain about. The rest stay 0 and reach no text,
  // since raise reads a size only for the matching length error.
  std::size_t publicKey = 0;
  std::size_t secretKey = 0;
  std::size_t ciphertext = 0;
};

[[noreturn]] void raise(PqError error, const Inputs& in) {
  switch (error) {
    case PqError::kSeedLength:
      throw ArgumentError("Seed must be 32 or 64 bytes");
    case PqError::kPublicKeyLength:
      throw ArgumentError(
          lengthMessage("ML-KEM public key", kMlKem768EncapsKeyBytes, in.publicKey));
    case PqError::kPublicKeyEncoding:
      throw ArgumentError("Invalid polynomial encoding: coefficient >= q");
    // This text and its 2400 belong to ML-KEM, so mlDsa65Sign handles the same kind before it can
    // get here.
    case PqError::kSecretKeyLength:
      throw ArgumentError(
          lengthMessage("ML-KEM secret key", kMlKem768DecapsKeyBytes, in.secretKey));
    case PqError::kSecretKeyHash:
      throw ArgumentError("Invalid ML-KEM secret key hash");
    case PqError::kSecretKeyEncoding:
      throw ArgumentError("Invalid ML-DSA-65 secret key encoding");
    case PqError::kCiphertextLength:
      throw ArgumentError(
          lengthMessage("ML-KEM ciphertext", kMlKem768CiphertextBytes, in.ciphertext));
    case PqError::kContextTooLong:
      throw ArgumentError("Context string must be at most 255 bytes");
    case PqError::kRandomUnavailable:
      // Not an ArgumentError, since the caller's input had no part in the failure.
      throw std::runtime_error("Secure random source failed");
  }
  // Reached only by a value that is no PqError enumerator, as every case above throws.
  throw std::logic_error("unknown post-quantum error");
}

template <typename T>
T valueOrThrow(Result<T, PqError> result, const Inputs& in) {
  if (!result.ok()) raise(result.error(), in);
  return std::move(result).value();
}

}  // namespace

MlKemKeyPair mlKemKeyGen(std::span<const std::uint8_t> seed) {
  return valueOrThrow(qela::pq::mlKemKeyGen(seed), {});
}

MlKemEncapsulation mlKemEncaps(std::span<const std::uint8_t> ek) {
  return valueOrThrow(qela::pq::mlKemEncaps(ek), {.publicKey = ek.size()});
}

SecretBytes mlKemDecaps(std::span<const std::uint8_t> dk,
                        std::span<const std::uint8_t> ciphertext) {
  return valueOrThrow(qela::pq::mlKemDecaps(dk, ciphertext),
                      {.secretKey = dk.size(), .ciphertext = ciphertext.size()});
}

void checkMlKemEncapsKey(std::span<const std::uint8_t> ek) {
  const auto status = qela::pq::checkMlKemEncapsKey(ek);
  if (!status.ok()) raise(status.error(), {.publicKey = ek.size()});
}

void checkMlKemDecapsKey(std::span<const std::uint8_t> dk) {
  const auto status = qela::pq::checkMlKemDecapsKey(dk);
  if (!status.ok()) raise(status.error(), {.secretKey = dk.size()});
}

MlDsaKeyPair mlDsa65KeyGen(std::span<const std::uint8_t> seed) {
  auto result = qela::pq::mlDsa65KeyGen(seed);
  // The core refuses a seed only for its length, so every error here gets this text. raise would
  // say 32 or 64 bytes, which holds for ML-KEM alone.
  if (!result.ok()) throw ArgumentError("ML-DSA-65 seed must be 32 bytes");
  return std::move(result).value();
}

std::vector<std::uint8_t> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                      std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> context) {
  auto result = qela::pq::mlDsa65Sign(sk, message, context);
  if (!result.ok() && result.error() == PqError::kSecretKeyLength)
    throw ArgumentError(lengthMessage("ML-DSA-65 secret key", kMlDsa65SecretKeyBytes, sk.size()));
  // What is left is a long context, a bad s1 or s2 coefficient or a random source failure. None of
  // their texts quotes a size, so empty Inputs will do.
  return valueOrThrow(std::move(result), {});
}

std::vector<std::uint8_t> mlDsaMessagePrefix(std::span<const std::uint8_t> context,
                                             std::span<const std::uint8_t> message) {
  return valueOrThrow(qela::pq::mlDsaMessagePrefix(context, message), {});
}

SecretBytes randomSeed32() { return valueOrThrow(qela::pq::randomSeed32(), {}); }

}  // namespace qela::pq::app
