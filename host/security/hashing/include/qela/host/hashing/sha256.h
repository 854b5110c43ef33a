#pragma once
// SHA-256 for the host's modules: file and key-name hashes in the state and key stores, key and
// audit hashes in the protocol engine. Nothing here is a secret; callers that hash one wipe the
// digest themselves.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qela::host {

// None only when the provider fails.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> sha256(
    std::span<const std::uint8_t> bytes);
// The digest as 64 lower-case hex characters.
[[nodiscard]] std::optional<std::string> sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace qela::host
