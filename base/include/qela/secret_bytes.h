#pragma once
// SecretBytes: a move-only byte buffer that overwrites itself with zeros on every way out.
// It has no printing operator and never converts to text, so a secret cannot reach a log.

#include <string.h>  // explicit_bzero (glibc)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qela {

// Overwrites memory in a way the optimiser may not remove.
inline void secureWipe(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  // glibc's explicit_bzero is memset at full speed that the compiler must keep even when the
  // memory is freed next; a volatile loop would store one byte at a time.
  ::explicit_bzero(p, n);
}

inline void secureWipe(std::span<std::uint8_t> s) noexcept { secureWipe(s.data(), s.size()); }

inline void secureWipe(std::vector<std::uint8_t>& v) noexcept { secureWipe(v.data(), v.size()); }

// Equality of two byte strings in time that depends only on their lengths.
inline bool constantTimeEqual(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : m_bytes(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> src) : m_bytes(src.begin(), src.end()) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    other.m_bytes.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      m_bytes = std::move(other.m_bytes);
      other.m_bytes.clear();
    }
    return *this;
  }

  // An explicit copy, so duplicating a secret is always visible at the call site.
  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return m_bytes.data(); }
  const std::uint8_t* data() const noexcept { return m_bytes.data(); }
  std::size_t size() const noexcept { return m_bytes.size(); }
  bool empty() const noexcept { return m_bytes.empty(); }
  std::span<std::uint8_t> span() noexcept { return m_bytes; }
  std::span<const std::uint8_t> span() const noexcept { return m_bytes; }
  std::uint8_t& operator[](std::size_t i) noexcept { return m_bytes[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return m_bytes[i]; }

  // Grows or shrinks without leaving a stale copy behind in a freed block.
  void resize(std::size_t n) {
    if (n <= m_bytes.capacity()) {
      if (n < m_bytes.size()) secureWipe(m_bytes.data() + n, m_bytes.size() - n);
      m_bytes.resize(n, 0);
      return;
    }
    std::vector<std::uint8_t> bigger(n, 0);
    if (!m_bytes.empty()) std::memcpy(bigger.data(), m_bytes.data(), m_bytes.size());
    wipe();
    m_bytes = std::move(bigger);
  }

  void wipe() noexcept {
    secureWipe(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constantTimeEqual(a.span(), b.span());
  }

 private:
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace qela
