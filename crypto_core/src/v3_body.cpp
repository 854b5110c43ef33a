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
#include "pass_pool.h"

namespace qela::scr {

namespace {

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

// A chunk that another core just wrote, or that comes from memory, is hashed in slices, each
// slice asking for the next one's cache lines first: SHA-256 takes its input a block at a time
// and stalls on every line the hardware prefetcher did not bring in (it stops at each 4 KiB
// page), which costs a stream from memory a fifth of the hash's speed.
constexpr std::size_t kSliceLen = 4096;
constexpr std::size_t kLineLen = 64;

void hashAhead(Sha256Stream& digest, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kSliceLen) {
    const std::size_t n = std::min(kSliceLen, bytes.size() - at);
    const std::size_t next = at + n;
    const std::size_t ahead = std::min(kSliceLen, bytes.size() - next);
    for (std::size_t line = 0; line < ahead; line += kLineLen) {
      __builtin_prefetch(bytes.data() + next + line);
    }
    digest.update(bytes.subspan(at, n));
  }
}

// What a step of each kind of stage costs, relative to the others, where the pool shares a
// pass out: SHA-256 runs at about a third of the speed of AES-256-GCM or of a copy.
constexpr unsigned kCopyCost = 1;
constexpr unsigned kCipherCost = 1;
constexpr unsigned kHashCost = 3;

// The steps of a pass over `length` bytes: one per chunk.
std::size_t chunkCount(std::size_t length) noexcept {
  const std::size_t n = v3ChunkLen(length);
  return (length + n - 1) / n;
}

// A pass shorter than a few milliseconds (an opening below the sealing's threaded size) cannot
// afford to wait for a helper its core let run late, which can cost as much as the pass; its
// caller takes the runs no helper has begun once its own is done. A longer pass waits for its
// helpers: taking a run its helper was about to begin would leave that helper idle for the
// rest of the pass.
PassShare shareFor(std::size_t length) noexcept {
  return length < kV3ParallelMin ? PassShare::takeLate : PassShare::lend;
}

struct Chunk {
  std::size_t at;
  std::size_t n;
};
Chunk chunkAt(std::size_t step, std::size_t length) noexcept {
  const std::size_t n = v3ChunkLen(length);
  const std::size_t at = step * n;
  return {at, std::min(n, length - at)};
}

}  // namespace

std::size_t v3ChunkLen(std::size_t length) noexcept {
  std::size_t n = kV3ChunkMax;
  while (n > kV3ChunkMin && length / n < kV3ChunksWanted) n /= 2;
  return n;
}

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

std::size_t v3OpenParallelMin(std::size_t helpers) noexcept {
  return helpers > 1 ? kV3OpenParallelMin : kV3OpenParallelMinOneHelper;
}

PassPool* passPoolFor(PassPool& pool, std::size_t bytes, std::size_t from) noexcept {
  return bytes >= from ? &pool : nullptr;
}

void copyHashed(PassPool* pool, std::span<std::uint8_t> to, std::span<const std::uint8_t> from,
                Sha256Stream& digest) {
  const std::size_t length = from.size();
  const PassStage stages[] = {{[&](std::size_t step) {
                                 const Chunk c = chunkAt(step, length);
                                 std::memcpy(to.data() + c.at, from.data() + c.at, c.n);
                                 return true;
                               },
                               kCopyCost},
                              {[&](std::size_t step) {
                                 const Chunk c = chunkAt(step, length);
                                 hashAhead(digest, to.subspan(c.at, c.n));
                                 return true;
                               },
                               kHashCost}};
  // Neither stage fails but by throwing, and that comes through.
  static_cast<void>(runPasses(pool, chunkCount(length), stages));
}

ScrStatus sealInPlace(PassPool* pool, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                      std::span<std::uint8_t> text, std::span<std::uint8_t, kV3TagLen> tag,
                      Sha256Stream& digest) {
  const ossl::CipherCtx c = gcmContext(true, key, nonce, aad);
  if (!c) return Err{errCrypto};
  const std::size_t length = text.size();
  const std::size_t chunks = chunkCount(length);
  // The last step of the cipher writes the tag; the hash takes the ciphertext a chunk behind.
  const PassStage stages[] = {{[&](std::size_t step) {
                                 if (step < chunks) {
                                   const Chunk k = chunkAt(step, length);
                                   return cipherChunk(c.get(), text.data() + k.at, k.n);
                                 }
                                 int tail = 0;
                                 return EVP_EncryptFinal_ex(c.get(), tag.data(), &tail) == 1 &&
                                        tail == 0 &&
                                        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG,
                                                            intLen(kV3TagLen), tag.data()) == 1;
                               },
                               kCipherCost},
                              {[&](std::size_t step) {
                                 if (step < chunks) {
                                   const Chunk k = chunkAt(step, length);
                                   hashAhead(digest, text.subspan(k.at, k.n));
                                 }
                                 return true;
                               },
                               kHashCost}};
  if (runPasses(pool, chunks + 1, stages) == 0) return Err{errCrypto};
  return {};
}

V3BodyReading readBody(PassPool* pool, std::span<const std::uint8_t> source,
                       std::span<std::uint8_t> copy, std::size_t at, std::size_t length,
                       std::size_t bodyEnd, const V3BodyKey* key) {
  const std::size_t chunks = chunkCount(length);
  V3BodyReading out;
  Sha256Stream digest;
  // The bytes before the ciphertext are the library's already; hashed before the pass, their
  // place is free for the ciphertext of an opening (below).
  digest.update(copy.first(at));
  // Without a key the copy stays the container. With one, the ciphertext is copied `at` bytes
  // below its place, over the header just hashed, and decrypted where it lies: the plaintext
  // starts the copy with no move, and a chunk overwrites nothing but its own hashed bytes.
  std::uint8_t* const text = copy.data() + (key == nullptr ? at : 0);
  // The copy is hashed once it is made, so the bytes hashed are the bytes decrypted whatever the
  // caller does to its own buffer meanwhile.
  const PassStage copyText{[&](std::size_t step) {
                             if (step < chunks) {
                               const Chunk k = chunkAt(step, length);
                               std::memcpy(text + k.at, source.data() + at + k.at, k.n);
                             }
                             return true;
                           },
                           kCopyCost};
  const PassStage hashCopy{[&](std::size_t step) {
                             if (step < chunks) {
                               const Chunk k = chunkAt(step, length);
                               hashAhead(digest, {text + k.at, k.n});
                               return true;
                             }
                             digest.update(copy.subspan(at + length, bodyEnd - at - length));
                             out.bodyHash = digest.finalHex();
                             digest.update(copy.subspan(bodyEnd));
                             out.fileHash = digest.finalHex();
                             return true;
                           },
                           kHashCost};
  if (key == nullptr) {
    const PassStage stages[] = {copyText, hashCopy};
    static_cast<void>(runPasses(pool, chunks + 1, stages, shareFor(length)));
    return out;
  }

  const ossl::CipherCtx c = gcmContext(false, key->key, key->nonce, key->aad);
  Sha256Stream plainDigest;
  const PassStage stages[] = {
      copyText,
      hashCopy,
      // A chunk is decrypted only once it was hashed.
      {[&](std::size_t step) {
         if (!c) return false;
         if (step < chunks) {
           const Chunk k = chunkAt(step, length);
           return cipherChunk(c.get(), text + k.at, k.n);
         }
         std::array<std::uint8_t, kV3TagLen> expected{};
         std::copy_n(copy.data() + at + length, kV3TagLen, expected.begin());
         int tail = 0;
         std::uint8_t none[1];
         return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, intLen(kV3TagLen),
                                    expected.data()) == 1 &&
                EVP_DecryptFinal_ex(c.get(), none, &tail) == 1 && tail == 0;
       },
       kCipherCost},
      {[&](std::size_t step) {
         if (step < chunks) {
           const Chunk k = chunkAt(step, length);
           hashAhead(plainDigest, {text + k.at, k.n});
           return true;
         }
         out.plainHash = plainDigest.finalHex();
         return true;
       },
       kHashCost}};
  // The copy and its hash always end; the cipher is the third stage.
  if (runPasses(pool, chunks + 1, stages, shareFor(length)) < 3) out.cipher = Err{errCrypto};
  return out;
}

}  // namespace qela::scr
