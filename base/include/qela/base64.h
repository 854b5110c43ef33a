#pragma once
// Standard base64 (RFC 4648, section 4) with "=" padding, read strictly so that each byte string
// has exactly one accepted text: only the standard alphabet, a length that is a multiple of
// four, padding exactly where the data ends and zero bits where the last character holds no data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qela {

constexpr std::size_t base64EncodedLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string encodeBase64(std::span<const std::uint8_t> bytes);
// Writes exactly base64EncodedLength(bytes.size()) characters, for text that is itself a secret
// and must stay in a buffer the caller wipes.
void encodeBase64Into(std::span<const std::uint8_t> bytes, std::span<char> out);

// At most `maxBytes` decoded bytes (a longer text is refused before decoding). An empty text is
// zero bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, std::size_t maxBytes);

}  // namespace qela
