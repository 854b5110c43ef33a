#include "qela/app/crypto/passphrase_key.h"

#include <stdexcept>

#include "primitives.h"

namespace qela::app {

Argon2Params argon2ParamsFor(std::optional<std::string_view> storedValue) {
  if (storedValue && (storedValue->starts_with("v2:") || storedValue->starts_with("v2s:"))) {
    return kLegacyArgon2Params;
  }
  return kCurrentArgon2Params;
}

SecretBytes deriveArgon2idKey(std::span<const std::uint8_t> passphrase,
                              std::span<const std::uint8_t> salt, Argon2Params params) {
  // libsodium runs Argon2id with one lane only; both sets ask for exactly that.
  if (params.parallelism != 1) throw std::invalid_argument("Argon2id parallelism");
  return detail::argon2id(passphrase, salt, params.passes, params.memoryKiB);
}

}  // namespace qela::app
