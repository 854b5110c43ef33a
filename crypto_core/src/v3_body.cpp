#include "v3_body.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <qela/hex.h>
#include <qela/ossl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "canonical.h"

namespace qela::scr {

namespace {

// Large enough that one EVP call costs little per byte, small enough that a chunk is still in
// the cache when it is hashed or moved right after.
constexpr std::size_t kChunkLen = std::size_t{256} << 10;

// Every fresh page costs a fault; a buffer of several MiB asks for transparent huge pages,
// which take 512 times fewer. Only the whole 2 MiB pages inside the block are advised.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void adviseHugePages(std::uint8_t* p, std::size_t n) noexcept {
  if (n < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::uintptr_t last = (start + n) & ~(std::uintptr_t{kHugePage} - 1);
  // Advice only: where the kernel refuses it, the buffer works the same with small pages.
  if (last > first) {
    static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
  }
}

int intLen(std::size_t n) { return static_cast<int>(n); }

// Key, nonce and AAD into a fresh AES-256-GCM context for `encrypt` or decrypt.
ossl::CipherCtx gcmContext(bool encrypt, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad) {
  if (aad.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  const bool ok =
      c &&
      EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, intLen(nonce.size()), nullptr) == 1 &&
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) ==
          1 &&
      EVP_CipherUpdate(c.get(), nullptr, &n, aad.data(), intLen(aad.size())) == 1;
  return ok ? std::move(c) : nullptr;
}

// GCM is a stream mode: each update turns exactly its input into output, in place here.
bool cipherChunk(EVP_CIPHER_CTX* c, std::uint8_t* p, std::size_t n) {
  int out = 0;
  return EVP_CipherUpdate(c, p, &out, p, intLen(n)) == 1 && static_cast<std::size_t>(out) == n;
}

}  // namespace

V3Buffer::V3Buffer(std::size_t capacity) {
  // One byte at least, so even an empty result is a block the caller can free.
  m_data = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(capacity, 1)));
  if (m_data == nullptr) throw std::bad_alloc();
  m_capacity = capacity;
  adviseHugePages(m_data, capacity);
}

V3Buffer::~V3Buffer() { destroy(); }

V3Buffer::V3Buffer(V3Buffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

V3Buffer& V3Buffer::operator=(V3Buffer&& other) noexcept {
  if (this != &other) {
    destroy();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
  }
  return *this;
}

void V3Buffer::destroy() noexcept {
  if (m_data == nullptr) return;
  OPENSSL_cleanse(m_data, m_size);
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
  m_capacity = 0;
}

void V3Buffer::resize(std::size_t n) {
  if (n <= m_capacity && m_data != nullptr) {
    if (n < m_size) OPENSSL_cleanse(m_data + n, m_size - n);
    m_size = n;
    return;
  }
  V3Buffer bigger(n);
  if (m_size > 0) std::memcpy(bigger.m_data, m_data, m_size);
  bigger.m_size = n;
  *this = std::move(bigger);
}

void V3Buffer::append(std::span<const std::uint8_t> bytes) {
  const std::size_t at = m_size;
  resize(m_size + bytes.size());
  if (!bytes.empty()) std::memcpy(m_data + at, bytes.data(), bytes.size());
}

std::uint8_t* V3Buffer::release() noexcept {
  m_size = 0;
  m_capacity = 0;
  return std::exchange(m_data, nullptr);
}

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// SHA-256 fails only when OpenSSL cannot allocate; that is reported as the out-of-memory it is.
Sha256Stream::Sha256Stream() : m_ctx(EVP_MD_CTX_new()) {
  if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), sha256Digest(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Stream Sha256Stream::copy() const {
  std::unique_ptr<evp_md_ctx_st, Free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), m_ctx.get()) != 1) throw std::bad_alloc();
  return Sha256Stream(std::move(ctx));
}

std::string Sha256Stream::finalHex() const {
  const Sha256Stream last = copy();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(last.m_ctx.get(), digest, &n) != 1 || n != 32) throw std::bad_alloc();
  return toHex(std::span<const std::uint8_t>(digest, n));
}

void copyHashed(std::span<std::uint8_t> to, std::span<const std::uint8_t> from,
                Sha256Stream& digest) {
  for (std::size_t at = 0; at < from.size(); at += kChunkLen) {
    const std::size_t n = std::min(kChunkLen, from.size() - at);
    std::memcpy(to.data() + at, from.data() + at, n);
    digest.update(to.subspan(at, n));
  }
}

ScrStatus sealInPlace(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> text,
                      std::span<std::uint8_t, kV3TagLen> tag, Sha256Stream& digest) {
  const ossl::CipherCtx c = gcmContext(true, key, nonce, aad);
  if (!c) return Err{errCrypto};
  for (std::size_t at = 0; at < text.size(); at += kChunkLen) {
    const std::size_t n = std::min(kChunkLen, text.size() - at);
    if (!cipherChunk(c.get(), text.data() + at, n)) return Err{errCrypto};
    digest.update(text.subspan(at, n));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.get(), tag.data(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, intLen(kV3TagLen), tag.data()) != 1) {
    return Err{errCrypto};
  }
  return {};
}

ScrStatus openToFront(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer,
                      std::size_t at, std::size_t length,
                      std::span<const std::uint8_t, kV3TagLen> tag, Sha256Stream& digest) {
  if (at > buffer.size() || length > buffer.size() - at) return Err{errCrypto};
  const ossl::CipherCtx c = gcmContext(false, key, nonce, aad);
  if (!c) return Err{errCrypto};
  std::uint8_t* const text = buffer.data() + at;
  for (std::size_t done = 0; done < length; done += kChunkLen) {
    const std::size_t n = std::min(kChunkLen, length - done);
    if (!cipherChunk(c.get(), text + done, n)) return Err{errCrypto};
    digest.update(std::span<const std::uint8_t>(text + done, n));
    // Downwards and in order, so no byte is overwritten before it was decrypted.
    std::memmove(buffer.data() + done, text + done, n);
  }
  std::array<std::uint8_t, kV3TagLen> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int tail = 0;
  std::uint8_t none[1];
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, intLen(kV3TagLen), expected.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), none, &tail) != 1 || tail != 0) {
    return Err{errCrypto};
  }
  return {};
}

}  // namespace qela::scr
