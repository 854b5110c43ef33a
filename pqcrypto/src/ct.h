#pragma once
// Constant-time helpers: values pass through an empty asm statement so the compiler cannot
// turn a mask computation back into a branch on secret data.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qela::pq::detail {

template <typename T>
inline T valueBarrier(T x) noexcept {
  __asm__("" : "+r"(x));
  return x;
}

// 0xFF when a and b are equal over their whole length, 0 otherwise; no early exit.
inline std::uint8_t equalMask(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return 0;
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  diff = valueBarrier(diff);
  return static_cast<std::uint8_t>(((diff - 1) >> 8) & 0xFF);
}

// out[i] = mask ? a[i] : b[i] for a mask of 0xFF or 0.
inline void select(std::span<std::uint8_t> out, std::uint8_t mask, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b) noexcept {
  mask = valueBarrier(mask);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
}

}  // namespace qela::pq::detail
