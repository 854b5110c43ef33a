#pragma once
// Byte encodings and signature primitives shared by the records of the core. Pure functions.

#include <cstdint>
#include <span>
#include <string>

namespace qela::scr {

// Unpadded base64url (RFC 4648, section 5, without "=").
std::string encode64(std::span<const std::uint8_t> bytes);

}  // namespace qela::scr
