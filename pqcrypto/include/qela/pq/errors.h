#pragma once
// Error model of the post-quantum module. The core entry points return qela::Result with a
// PqError kind and carry no text; the sponge's parameter checks throw ArgumentError or
// RangeError whose what() is the fixed English text alone.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qela::pq {

enum class PqError {
  kSeedLength,         // a seed of a length the operation does not take
  kPublicKeyLength,    // encapsulation or verification key of the wrong length
  kPublicKeyEncoding,  // a 12-bit field of an encapsulation key is q or more
  kSecretKeyLength,    // decapsulation or signing key of the wrong length
  kSecretKeyHash,      // the hash stored in a decapsulation key does not match its ek
  kSecretKeyEncoding,  // a signing key's s1 or s2 coefficient lies outside [-eta, eta]
  kCiphertextLength,   // ML-KEM ciphertext of the wrong length
  kContextTooLong,     // an ML-DSA context over 255 bytes
  kRandomUnavailable,  // the system's secure random source failed
};

// A bad argument. name() and value() are set when the check names a parameter (the sponge's
// rate and domain); what() is always the fixed message on its own.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
  ArgumentError(std::string name, const std::string& message, std::int64_t value)
      : std::invalid_argument(message), m_name(std::move(name)), m_value(value) {}

  const std::string& name() const noexcept { return m_name; }
  std::optional<std::int64_t> value() const noexcept { return m_value; }

 private:
  std::string m_name;
  std::optional<std::int64_t> m_value;
};

// A numeric argument outside its range (a negative output length).
class RangeError : public ArgumentError {
 public:
  RangeError(std::string name, const std::string& message, std::int64_t value)
      : ArgumentError(std::move(name), message, value) {}
};

}  // namespace qela::pq
