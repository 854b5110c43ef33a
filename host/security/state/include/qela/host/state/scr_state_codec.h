#pragma once
// The plaintext of the state file. Little-endian integers, byte fields as a u32 length and the
// bytes, flags as a u32 0 or 1; no magic, no padding, no checksum (the anchor and the sealing
// guard integrity). Versions 1 to 3 are read; version 3 is written. Version 1 entries have no
// pin, versions 1 and 2 have no frozen-ceremony block.

#include <cstddef>
#include <optional>
#include <span>

#include "qela/host/state/scr_state.h"
#include "qela/secret_bytes.h"

namespace qela::host {

inline constexpr std::size_t kStatePlaintextMax = 8'000'000;
inline constexpr std::uint32_t kStateVersionWritten = 3;

// Version 3; the caller checks the size against kStatePlaintextMax.
SecretBytes encodeState(const ScrState& state);
// Every rule of the format, and the whole input used; nothing for any break.
std::optional<ScrState> decodeState(std::span<const std::uint8_t> plaintext);

}  // namespace qela::host
