#pragma once
// Lower-case hexadecimal text of bytes, and its strict reading (no upper case, no separators).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qela {

std::string toHex(std::span<const std::uint8_t> bytes);

// Appends the hex of `bytes` to `out` without a temporary.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

// Writes the 2 * bytes.size() hex characters into `out`, which must hold exactly that many; for
// text that is itself secret and so must stay in a buffer that is wiped.
void hexInto(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept;

// Exactly `length` characters of 0-9 and a-f.
bool isLowerHex(std::string_view text, std::size_t length) noexcept;

// The bytes of an even-length lower-case hex text; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

// Reads exactly out.size() bytes from 2 * out.size() lower-case hex characters into `out`.
bool fromHexInto(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace qela
