/*
 * Turns bytes into lower-case hex, high half first, and back. The writers share one digit table,
 * and isLowerHex and the readers all rest on digitValue, so they accept the same characters. toHex
 * and fromHex only supply the storage around appendHex and fromHexInto.
 */
#include "qela/hex.h"

#include <cassert>

namespace qela {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives -1 for everything else, upper-case letters included, which callers test as a negative
// value.
int digitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  // Growing may move the buffer, so the write pointer is taken only afterwards.
  out.resize(at + 2 * bytes.size());
  char* o = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *o++ = kDigits[b >> 4];
    *o++ = kDigits[b & 0x0F];
  }
}

void hexInto(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept {
  assert(out.size() == 2 * bytes.size());
  std::uint8_t* o = out.data();
  for (const std::uint8_t b : bytes) {
    *o++ = static_cast<std::uint8_t>(kDigits[b >> 4]);
    *o++ = static_cast<std::uint8_t>(kDigits[b & 0x0F]);
  }
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

bool isLowerHex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (digitValue(c) < 0) return false;
  }
  return true;
}

bool fromHexInto(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digitValue(text[2 * i]);
    const int lo = digitValue(text[2 * i + 1]);
    // Bytes decoded before the bad digit stay in `out`: "4dxx" stores 0x4D and then fails, so the
    // contents count only when the result is true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!fromHexInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace qela
