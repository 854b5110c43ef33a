/*
 * Converts bytes to padded base64 text and back. Both directions work group by group, three bytes
 * against four characters, through a 24-bit value, and the decoder's lookup table is built from
 * the encoder's alphabet at compile time. encodeBase64 allocates the text and leaves the writing
 * to encodeBase64Into, while decodeBase64 fixes its output size from the length and padding before
 * it looks up a character.
 */
#include "qela/base64.h"

#include <array>
#include <stdexcept>

namespace qela {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character, -1 outside the alphabet ("=" included).
constexpr std::array<std::int8_t, 256> kAlphabetIndex = [] {
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < 64; ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}();

}  // namespace

void encodeBase64Into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  // The writes below go through a raw pointer with no bounds check, so the size must match
  // exactly: 4 bytes need 8 characters.
  if (out.size() != base64EncodedLength(bytes.size())) {
    throw std::invalid_argument("base64 output length");
  }
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  // One or two bytes may remain. The single byte 0x4D gives v = 0x4D0000 and the text "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o = '=';
  }
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out(base64EncodedLength(bytes.size()), '\0');
  encodeBase64Into(bytes, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, std::size_t maxBytes) {
  // This limit counts whole groups, so it can let one or two bytes too many through: with maxBytes
  // 4, eight characters pass although they may hold 6 bytes. The exact size is checked once the
  // padding is known.
  if (text.size() % 4 != 0 || text.size() / 4 > (maxBytes + 2) / 3) return std::nullopt;
  std::size_t padding = 0;
  // Text that is not empty has at least four characters here, so the second last one exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t size = text.size() / 4 * 3 - padding;
  if (size > maxBytes) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  // A character outside the alphabet is -1, which sets the sign bit of the group it is in; the
  // padding is cut off before, so an "=" anywhere else is refused the same way.
  const auto value = [&text](std::size_t i) {
    return static_cast<std::int32_t>(kAlphabetIndex[static_cast<unsigned char>(text[i])]);
  };
  const std::size_t groups = text.size() / 4;
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = g * 4;
    const bool last = g + 1 == groups;
    const std::int32_t a = value(i);
    const std::int32_t b = value(i + 1);
    const std::int32_t c = last && padding == 2 ? 0 : value(i + 2);
    const std::int32_t d = last && padding >= 1 ? 0 : value(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    if (!last || padding == 0) {
      *o++ = static_cast<std::uint8_t>(v >> 16);
      *o++ = static_cast<std::uint8_t>(v >> 8);
      *o++ = static_cast<std::uint8_t>(v);
      continue;
    }
    // The bits after the last whole byte must be zero, so each byte string has one encoding.
    const std::uint32_t unused = padding == 2 ? 0xFFFF : 0xFF;
    // "TR==" gives v = 0x4D1000, whose low 16 bits are not zero, so it is refused; "TQ==" is the
    // one text for 0x4D.
    if ((v & unused) != 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (padding == 1) *o = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace qela
