#include "qela/base64url.h"

#include <array>

namespace qela {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character, -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> kAlphabetIndex = [] {
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < 64; ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}();

}  // namespace

std::string encodeBase64Url(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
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
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64Url(std::string_view text,
                                                         std::size_t maxBytes) {
  if (text.size() > (4 * maxBytes + 2) / 3) return std::nullopt;
  // A single trailing character carries 6 bits, less than one byte: no encoding ends that way.
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t whole = text.size() - rest;
  std::vector<std::uint8_t> out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  if (out.size() > maxBytes) return std::nullopt;
  // A character outside the alphabet is -1, which sets the sign bit of the group it is in.
  const auto value = [&text](std::size_t i) {
    return static_cast<std::int32_t>(kAlphabetIndex[static_cast<unsigned char>(text[i])]);
  };
  const auto group = [](std::int32_t a, std::int32_t b, std::int32_t c,
                        std::int32_t d) -> std::optional<std::uint32_t> {
    if ((a | b | c | d) < 0) return std::nullopt;
    return (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
           (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
  };
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < whole; i += 4) {
    const auto v = group(value(i), value(i + 1), value(i + 2), value(i + 3));
    if (!v) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(*v >> 16);
    *o++ = static_cast<std::uint8_t>(*v >> 8);
    *o++ = static_cast<std::uint8_t>(*v);
  }
  if (rest > 0) {
    const auto v = group(value(whole), value(whole + 1), rest == 3 ? value(whole + 2) : 0, 0);
    // The bits after the last whole byte must be zero, so each byte string has one encoding.
    const std::uint32_t unused = rest == 2 ? 0xFFFF : 0xFF;
    if (!v || (*v & unused) != 0) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(*v >> 16);
    if (rest == 3) *o = static_cast<std::uint8_t>(*v >> 8);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64UrlPaddingOptional(std::string_view text,
                                                                        std::size_t maxBytes) {
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pads = 2;
    const std::string_view data = text.substr(0, text.size() - pads);
    // Padding stands only for the one or two characters a last group lacks.
    if (data.size() % 4 != 4 - pads) return std::nullopt;
    return decodeBase64Url(data, maxBytes);
  }
  return decodeBase64Url(text, maxBytes);
}

}  // namespace qela
