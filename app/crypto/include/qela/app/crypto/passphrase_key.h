#pragma once
// The two Argon2id parameter sets of keys derived from a passphrase or a share code, and which
// one a stored value was made with. Argon2 version 0x13, type Argon2id, 32-byte output, no
// secret value and no associated data in both.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qela/secret_bytes.h"

namespace qela::app {

struct Argon2Params {
  std::uint32_t passes;
  std::uint32_t memoryKiB;
  std::uint32_t parallelism;

  friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// Everything new, and every stored value that does not name the older set.
inline constexpr Argon2Params kCurrentArgon2Params{3, 65536, 1};
// Values that begin "v2:" or "v2s:".
inline constexpr Argon2Params kLegacyArgon2Params{2, 19456, 1};

inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kProtectionKeyBytes = 32;

Argon2Params argon2ParamsFor(std::optional<std::string_view> storedValue);

// Argon2id over the passphrase bytes; the salt must be 16 bytes (std::invalid_argument
// otherwise). Takes a second or so of one core at the current set: never on the event loop.
SecretBytes deriveArgon2idKey(std::span<const std::uint8_t> passphrase,
                              std::span<const std::uint8_t> salt, Argon2Params params);

}  // namespace qela::app
