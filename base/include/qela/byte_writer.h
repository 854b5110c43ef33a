#pragma once
// Appends binary layouts to a byte buffer the caller owns, so a caller that writes secrets can
// reserve the whole size first and wipe the one buffer afterwards.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qela {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : m_out(out) {}

  void u8(std::uint8_t v) { m_out.push_back(v); }
  void u16be(std::uint16_t v) { put(v, 2, true); }
  void u32be(std::uint32_t v) { put(v, 4, true); }
  void u64be(std::uint64_t v) { put(v, 8, true); }
  void u16le(std::uint16_t v) { put(v, 2, false); }
  void u32le(std::uint32_t v) { put(v, 4, false); }
  void u64le(std::uint64_t v) { put(v, 8, false); }
  void bytes(std::span<const std::uint8_t> b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
  void text(std::string_view s) { m_out.insert(m_out.end(), s.begin(), s.end()); }

  std::size_t size() const noexcept { return m_out.size(); }

 private:
  void put(std::uint64_t v, std::size_t width, bool bigEndian) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
      m_out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  std::vector<std::uint8_t>& m_out;
};

}  // namespace qela
