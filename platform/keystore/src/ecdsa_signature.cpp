/*
 * Turns an ECDSA P-256 signature given as two big-endian integers into one fixed-size r-then-s
 * buffer whose s lies in the lower half of the group order. lowSSignature pads both integers into
 * place and passes the buffer to normaliseLowS, which checks the ranges and rewrites s where
 * needed. Both key stores send their raw signatures through here, so they give the same form.
 */
#include "qela/keystore/ecdsa_signature.h"

#include <algorithm>
#include <array>

namespace qela::platform {
namespace {

using Scalar = std::array<std::uint8_t, 32>;

// Order n of the P-256 group and floor(n/2) (SEC 2, 2.4.2).
constexpr Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// n is odd, so an s above this bound has an n - s at or below it, and one subtraction is enough.
constexpr Scalar kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                               0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// Big-endian comparison of two 32-byte integers: <0, 0, >0.
int compare(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool isZero(std::span<const std::uint8_t, 32> a) noexcept {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// Copies a big-endian integer right-aligned into 32 bytes; false when it does not fit.
bool padInto(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
  while (!in.empty() && in.front() == 0) in = in.subspan(1);
  // Leading zeros are gone by now, so a 33-byte integer that starts with 00 fits. A 31-byte one
  // lands in out[1] to out[31]. An empty one becomes zero, which normaliseLowS refuses.
  if (in.size() > out.size()) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::copy(in.begin(), in.end(), out.end() - static_cast<std::ptrdiff_t>(in.size()));
  return true;
}

}  // namespace

// Works in place because s and n - s both verify with the same r. On false the buffer is
// unchanged.
bool normaliseLowS(std::span<std::uint8_t, kP256SignatureSize> signature) noexcept {
  std::span<std::uint8_t, 32> r = signature.first<32>();
  std::span<std::uint8_t, 32> s = signature.last<32>();
  if (isZero(r) || isZero(s)) return false;
  if (compare(r, kOrder) >= 0 || compare(s, kOrder) >= 0) return false;
  if (compare(s, kHalfOrder) <= 0) return true;
  // s := n - s, byte by byte from the least significant end with borrow.
  int borrow = 0;
  // In the last byte 0x51 - 0x52 gives -1, so 0xFF is stored and 1 is borrowed from the next byte.
  // Since s < n, no borrow is left at the end.
  for (std::size_t i = 32; i-- > 0;) {
    int diff = static_cast<int>(kOrder[i]) - static_cast<int>(s[i]) - borrow;
    borrow = diff < 0 ? 1 : 0;
    s[i] = static_cast<std::uint8_t>(diff + (borrow << 8));
  }
  return true;
}

std::optional<P256Signature> lowSSignature(std::span<const std::uint8_t> r,
                                           std::span<const std::uint8_t> s) {
  P256Signature out{};
  std::span<std::uint8_t, kP256SignatureSize> all(out);
  if (!padInto(r, all.first<32>()) || !padInto(s, all.last<32>())) return std::nullopt;
  if (!normaliseLowS(all)) return std::nullopt;
  return out;
}

}  // namespace qela::platform
