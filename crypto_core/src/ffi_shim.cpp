// The argument rules and result hand-over that every export shares.

#include "ffi_shim.h"

#include <cstdlib>
#include <cstring>

namespace qela::scr::ffi {

// Does no checking itself: p must point to n readable bytes, which exports establish with inRange
// or a null test first.
std::vector<std::uint8_t> input(const unsigned char* p, Len n) {
  return std::vector<std::uint8_t>(p, p + n);
}

void clearResult(unsigned char** out, Len* outLen) noexcept {
  if (out != nullptr) *out = nullptr;
  if (outLen != nullptr) *outLen = 0;
}

bool giveResult(std::span<const std::uint8_t> bytes, unsigned char** out, Len* outLen) noexcept {
  // malloc(0) may return NULL, which would look like a failed allocation, so an empty result still
  // asks for one byte.
  auto* buffer = static_cast<unsigned char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (buffer == nullptr) return false;
  if (bytes.empty()) {
    buffer[0] = 0;
  } else {
    std::memcpy(buffer, bytes.data(), bytes.size());
  }
  *out = buffer;
  *outLen = bytes.size();
  return true;
}

}  // namespace qela::scr::ffi
