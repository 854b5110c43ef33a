#pragma once
// Bounds-checked reading of binary layouts. The first read past the end (or a length over its
// named maximum) fails the reader, and every later read yields zero or empty, so a decoder reads
// a whole block and checks once; `finish()` also demands that all input was used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qela {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : m_bytes(bytes) {}

  bool ok() const noexcept { return m_ok; }
  bool atEnd() const noexcept { return m_pos == m_bytes.size(); }
  std::size_t position() const noexcept { return m_pos; }
  std::size_t remaining() const noexcept { return m_bytes.size() - m_pos; }
  // True when every read succeeded and nothing is left over.
  bool finish() const noexcept { return m_ok && atEnd(); }
  // Marks the input as bad, e.g. when a value read is out of its range.
  void fail() noexcept { m_ok = false; }

  std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(unsignedOf(1, false)); }
  std::uint16_t u16be() noexcept { return static_cast<std::uint16_t>(unsignedOf(2, true)); }
  std::uint32_t u32be() noexcept { return static_cast<std::uint32_t>(unsignedOf(4, true)); }
  std::uint64_t u64be() noexcept { return unsignedOf(8, true); }
  std::uint16_t u16le() noexcept { return static_cast<std::uint16_t>(unsignedOf(2, false)); }
  std::uint32_t u32le() noexcept { return static_cast<std::uint32_t>(unsignedOf(4, false)); }
  std::uint64_t u64le() noexcept { return unsignedOf(8, false); }

  // The next n bytes as a view into the input; empty once the reader has failed.
  std::span<const std::uint8_t> bytes(std::size_t n) noexcept {
    if (!take(n)) return {};
    return m_bytes.subspan(m_pos - n, n);
  }

  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() noexcept {
    std::array<std::uint8_t, N> out{};
    if (take(N)) std::memcpy(out.data(), m_bytes.data() + m_pos - N, N);
    return out;
  }

  // Everything not read yet.
  std::span<const std::uint8_t> rest() noexcept { return bytes(remaining()); }

 private:
  bool take(std::size_t n) noexcept {
    if (!m_ok || n > remaining()) {
      m_ok = false;
      return false;
    }
    m_pos += n;
    return true;
  }

  std::uint64_t unsignedOf(std::size_t width, bool bigEndian) noexcept {
    if (!take(width)) return 0;
    const std::uint8_t* p = m_bytes.data() + m_pos - width;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v = (v << 8) | p[bigEndian ? i : width - 1 - i];
    }
    return v;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace qela
