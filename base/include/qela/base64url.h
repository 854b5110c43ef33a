#pragma once
// Unpadded base64url (RFC 4648, section 5, without "="), read strictly so that each byte string
// has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qela {

std::string encodeBase64Url(std::span<const std::uint8_t> bytes);

// At most `maxBytes` decoded bytes (a longer text is refused before decoding); only the URL
// alphabet, no "=", no length of 1 mod 4, and zero bits where the last character holds no
// data. An empty text is zero bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64Url(std::string_view text,
                                                         std::size_t maxBytes);
// decodeBase64Url of a text that may also carry its "=" padding: one or two "=" only where
// they make the length a multiple of 4, the rest read as strictly.
std::optional<std::vector<std::uint8_t>> decodeBase64UrlPaddingOptional(std::string_view text,
                                                                        std::size_t maxBytes);

}  // namespace qela
