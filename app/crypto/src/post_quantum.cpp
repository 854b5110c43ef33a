// Turns the post-quantum module's error kinds into the fixed texts of the app's throwing form.
// The texts name the lengths the caller passed, which the module's kinds deliberately do not
// carry.

#include "qela/app/crypto/post_quantum.h"

#include <stdexcept>
#include <string>

namespace qela::app {
namespace {

using pq::PqError;

// Gives texts such as "Invalid ML-KEM ciphertext length: expected 1088, got 1000"; `what` names
// the input and must not contain the word "length" itself.
std::string lengthMessage(const char* what, std::size_t expected, std::size_t got) {
  return std::string("Invalid ") + what + " length: expected " + std::to_string(expected) +
         ", got " + std::to_string(got);
}

// Sizes of the inputs of the failed call, for the length messages.
struct Inputs {
  // A size left at 0 would be reported as "got 0", so a wrapper has to fill in the field of each
  // length its call can be refused for.
  std::size_t publicKey = 0;
  std::size_t secretKey = 0;
  std::size_t ciphertext = 0;
};

// Throws on each path, as [[noreturn]] promises, so callers need no return after it. Bad input
// becomes ArgumentError, while a failed random source becomes std::runtime_error because no
// argument is at fault.
[[noreturn]] void raise(PqError error, const Inputs& in) {
  switch (error) {
    case PqError::kSeedLength:
      throw ArgumentError("Seed must be 32 or 64 bytes");
    case PqError::kPublicKeyLength:
      throw ArgumentError(
          lengthMessage("ML-KEM public key", pq::kMlKem768EncapsKeyBytes, in.publicKey));
    case PqError::kPublicKeyEncoding:
      throw ArgumentError("Invalid polynomial encoding: coefficient >= q");
    case PqError::kSecretKeyLength:
      throw ArgumentError(
          lengthMessage("ML-KEM secret key", pq::kMlKem768DecapsKeyBytes, in.secretKey));
    case PqError::kSecretKeyHash:
      throw ArgumentError("Invalid ML-KEM secret key hash");
    case PqError::kSecretKeyEncoding:
      throw ArgumentError("Invalid ML-DSA-65 secret key encoding");
    case PqError::kCiphertextLength:
      throw ArgumentError(
          lengthMessage("ML-KEM ciphertext", pq::kMlKem768CiphertextBytes, in.ciphertext));
    case PqError::kContextTooLong:
      throw ArgumentError("Context string must be at most 255 bytes");
    case PqError::kRandomUnavailable:
      throw std::runtime_error("Secure random source failed");
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new error kind is left unhandled.
  throw std::logic_error("unknown post-quantum error");
}

// Takes the result by value so that the success value, which may be key material, can be moved out
// to the caller instead of copied.
template <typename T>
T valueOrThrow(Result<T, PqError> result, const Inputs& in) {
  if (!result.ok()) raise(result.error(), in);
  return std::move(result).value();
}

}  // namespace

pq::MlKemKeyPair mlKemKeyGen(std::span<const std::uint8_t> seed) {
  return valueOrThrow(pq::mlKemKeyGen(seed), {});
}

pq::MlKemEncapsulation mlKemEncaps(std::span<const std::uint8_t> ek) {
  return valueOrThrow(pq::mlKemEncaps(ek), {.publicKey = ek.size()});
}

SecretBytes mlKemDecaps(std::span<const std::uint8_t> dk,
                        std::span<const std::uint8_t> ciphertext) {
  // Either length can be the one refused, so both sizes go along and raise() picks the one that
  // fits the error.
  return valueOrThrow(pq::mlKemDecaps(dk, ciphertext),
                      {.secretKey = dk.size(), .ciphertext = ciphertext.size()});
}

void checkMlKemEncapsKey(std::span<const std::uint8_t> ek) {
  // This status carries no value to hand back, so the error goes straight to raise() without
  // valueOrThrow.
  const auto status = pq::checkMlKemEncapsKey(ek);
  if (!status.ok()) raise(status.error(), {.publicKey = ek.size()});
}

void checkMlKemDecapsKey(std::span<const std::uint8_t> dk) {
  const auto status = pq::checkMlKemDecapsKey(dk);
  if (!status.ok()) raise(status.error(), {.secretKey = dk.size()});
}

pq::MlDsaKeyPair mlDsa65KeyGen(std::span<const std::uint8_t> seed) {
  auto result = pq::mlDsa65KeyGen(seed);
  // Does not go through raise(), whose seed text allows 64 bytes as well; an ML-DSA-65 seed is 32
  // bytes.
  if (!result.ok()) throw ArgumentError("ML-DSA-65 seed must be 32 bytes");
  return std::move(result).value();
}

std::vector<std::uint8_t> mlDsa65Sign(std::span<const std::uint8_t> sk,
                                      std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> context) {
  auto result = pq::mlDsa65Sign(sk, message, context);
  // The secret key length kind is shared with ML-KEM, and raise() would name the ML-KEM key and
  // its length. It is therefore caught here first, with the ML-DSA-65 figures.
  if (!result.ok() && result.error() == PqError::kSecretKeyLength)
    throw ArgumentError(
        lengthMessage("ML-DSA-65 secret key", pq::kMlDsa65SecretKeyBytes, sk.size()));
  // Empty sizes are enough here: the context and key encoding texts contain no measured length.
  return valueOrThrow(std::move(result), {});
}

std::vector<std::uint8_t> mlDsaMessagePrefix(std::span<const std::uint8_t> context,
                                             std::span<const std::uint8_t> message) {
  return valueOrThrow(pq::mlDsaMessagePrefix(context, message), {});
}

SecretBytes randomSeed32() { return valueOrThrow(pq::randomSeed32(), {}); }

}  // namespace qela::app
