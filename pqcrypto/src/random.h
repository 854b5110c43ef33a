#pragma once
// The system's secure random source (getrandom), the module's only source of randomness.

#include <cstdint>
#include <span>

namespace qela::pq::detail {

// Fills `out`; false when the source failed.
[[nodiscard]] bool secureRandom(std::span<std::uint8_t> out) noexcept;

}  // namespace qela::pq::detail
