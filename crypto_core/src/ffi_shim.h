#pragma once
// What the exported shims share: the argument rules of the C interface, library-owned copies of
// inputs, results in malloc'd buffers, and the guard that keeps every C++ exception inside the
// library. Only the shims of the shared library include this; it depends on no export's file.

#include <qela/secret_bytes.h>

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "qela_scr.h"

namespace qela::scr::ffi {

using Len = unsigned long long;

// A variable-length input is usable only with a non-null pointer and 1..limit bytes.
constexpr bool inRange(const unsigned char* p, Len n, Len limit) noexcept {
  return p != nullptr && n >= 1 && n <= limit;
}

// `input`: the library's own copy of a checked input, so no caller pointer is kept.
std::vector<std::uint8_t> input(const unsigned char* p, Len n);

// Stores NULL and 0 through whichever of the two pointers is non-null.
void clearResult(unsigned char** out, Len* outLen) noexcept;

// Hands `bytes` to the caller in a malloc'd buffer of exactly their length (one byte for an
// empty result, reported as length 0). False when the allocation fails; nothing is stored then.
bool giveResult(std::span<const std::uint8_t> bytes, unsigned char** out, Len* outLen) noexcept;

// Runs an export's body; an exception that escapes it (std::bad_alloc included) is reported as
// SCR_ERR_CRYPTO and never crosses the C boundary.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return SCR_ERR_CRYPTO;
  }
}

}  // namespace qela::scr::ffi
