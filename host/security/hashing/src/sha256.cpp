/*
 * Hashes a byte span with a single OpenSSL EVP call; the hex form is built on the binary one, so a
 * provider failure reaches either caller as an empty optional.
 */
#include "qela/host/hashing/sha256.h"

#include <openssl/evp.h>

#include "qela/hex.h"
#include "qela/secret_bytes.h"

namespace qela::host {

std::optional<std::array<std::uint8_t, 32>> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<std::string> sha256Hex(std::span<const std::uint8_t> bytes) {
  auto digest = sha256(bytes);
  if (!digest) return std::nullopt;
  std::string hex = toHex(*digest);
  // Wiped after the conversion, because toHex still reads these bytes.
  secureWipe(digest->data(), digest->size());
  return hex;
}

}  // namespace qela::host
