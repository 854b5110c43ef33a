#pragma once
// wipeBytes: overwrites the module's secret temporaries. A compiler barrier follows the writes
// and the last element is read back into a shared sink, so the optimiser cannot treat the
// writes as dead stores.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qela::pq {

namespace detail {
inline std::atomic<std::uint32_t> g_wipeSink{0};
}

template <typename T>
requires(std::same_as<T, std::uint8_t> || std::same_as<T, std::int16_t> ||
         std::same_as<T, std::uint16_t> || std::same_as<T, std::int32_t> ||
         std::same_as<T, std::uint32_t> ||
         std::same_as<T, std::uint64_t>) void wipeBytes(std::span<T> data) noexcept {
  if (data.empty()) return;
  std::memset(data.data(), 0, data.size_bytes());
  __asm__ __volatile__("" : : "r"(data.data()) : "memory");
  const volatile T* last = data.data() + data.size() - 1;
  detail::g_wipeSink.fetch_or(static_cast<std::uint32_t>(*last), std::memory_order_relaxed);
}

// Wipes any trivially copyable object (a polynomial, a vector of them, a work area).
template <typename T>
void wipeObject(T& object) noexcept {
  wipeBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&object), sizeof(T)));
}

}  // namespace qela::pq
