#pragma once
// The passes over a container's bulk, up to 512 MiB: a buffer from the C allocator that is sized
// once, never zero-filled and handed to the caller as it stands, and SHA-256 and AES-256-GCM run
// over it in place, chunk by chunk. Each pass is a few stages (copy, cipher, hashes) that the
// pass threads run side by side on a large body, each stage a chunk behind the one it reads;
// on a small one the calling thread runs them, chunk by chunk, while each chunk is in cache.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"

struct evp_md_ctx_st;

namespace qela::scr {

class PassPool;

inline constexpr std::size_t kV3TagLen = 16;

// From this many bytes of plaintext on, the pass threads earn more than their hand-off costs, as
// scr_pass_bench measures it: a sealing's two passes of two stages each break even between 2 and
// 4 MiB; an opening's one pass of four stages, in chunks of 64 KiB and with its caller taking
// the stages of a helper that comes late, gains a quarter at 1 MiB and breaks even at 256 KiB.
// With a single helper (two cores) an opening's pass is shared by two threads and gains only
// from 2 MiB on.
inline constexpr std::size_t kV3ParallelMin = std::size_t{4} << 20;
inline constexpr std::size_t kV3OpenParallelMin = std::size_t{1} << 20;
inline constexpr std::size_t kV3OpenParallelMinOneHelper = std::size_t{2} << 20;
// The size from which an opening's pass goes to the threads of a pool of `helpers` at most.
std::size_t v3OpenParallelMin(std::size_t helpers) noexcept;

// A pass goes over its bytes in chunks: 256 KiB, large enough that one EVP call costs little
// per byte and small enough that a chunk is still in the cache when the next stage reads it;
// halved down to 64 KiB while the bytes would make fewer than 16 chunks, since the last stage
// of a threaded pass begins only once the first chunk went through every stage before it.
inline constexpr std::size_t kV3ChunkMax = std::size_t{256} << 10;
inline constexpr std::size_t kV3ChunkMin = std::size_t{64} << 10;
inline constexpr std::size_t kV3ChunksWanted = 16;
std::size_t v3ChunkLen(std::size_t length) noexcept;

// The pool for a pass over `bytes` bytes: none (the calling thread alone) below `from`.
PassPool* passPoolFor(PassPool& pool, std::size_t bytes,
                      std::size_t from = kV3ParallelMin) noexcept;

// Bytes in one malloc'd block: allocated for a capacity up front, left uninitialised (every byte
// is written before it is read), wiped when destroyed or cut off. Bytes past size() never hold
// anything secret. `release` gives the block to a caller of the exports, who frees it with
// scr_v3_bytes_free.
class V3Buffer {
 public:
  V3Buffer() = default;
  // Size 0; throws std::bad_alloc.
  explicit V3Buffer(std::size_t capacity);
  ~V3Buffer();
  V3Buffer(V3Buffer&& other) noexcept;
  V3Buffer& operator=(V3Buffer&& other) noexcept;
  V3Buffer(const V3Buffer&) = delete;
  V3Buffer& operator=(const V3Buffer&) = delete;

  std::uint8_t* data() noexcept { return m_data; }
  const std::uint8_t* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  std::span<std::uint8_t> span() noexcept { return {m_data, m_size}; }
  std::span<const std::uint8_t> span() const noexcept { return {m_data, m_size}; }

  // Within the capacity nothing moves and new bytes are left for the caller to write; a cut-off
  // tail is wiped. Beyond the capacity the bytes move to a new block and the old one is wiped.
  void resize(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);
  // The block, for the caller to free; the buffer is empty afterwards.
  std::uint8_t* release() noexcept;

 private:
  void destroy() noexcept;

  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// SHA-256 over bytes given piece by piece. A copy carries on from the same state, so the hash of
// a prefix and the hash of the whole come from one pass.
class Sha256Stream {
 public:
  // Throws std::bad_alloc when OpenSSL cannot set up the digest.
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  Sha256Stream copy() const;
  // The hash text (64 lower-case hex characters) of everything given so far.
  std::string finalHex() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  explicit Sha256Stream(std::unique_ptr<evp_md_ctx_st, Free> ctx) : m_ctx(std::move(ctx)) {}
  std::unique_ptr<evp_md_ctx_st, Free> m_ctx;
};

// Every pass below takes the pool whose helpers may run its stages, or null for the calling
// thread alone; both give the same bytes.

// Copies `from` into `to` (of the same length), hashing each chunk from the copy.
void copyHashed(PassPool* pool, std::span<std::uint8_t> to, std::span<const std::uint8_t> from,
                Sha256Stream& digest);

// AES-256-GCM encryption of `text` in place with `aad`; each chunk of ciphertext is hashed into
// `digest`, and the tag goes to `tag`. errCrypto when the cipher cannot be set up.
ScrStatus sealInPlace(PassPool* pool, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                      std::span<std::uint8_t> text, std::span<std::uint8_t, kV3TagLen> tag,
                      Sha256Stream& digest);

// The file key of a body and what the cipher needs beside it.
struct V3BodyKey {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> aad;
};

// What one reading of a container's body found.
struct V3BodyReading {
  std::string bodyHash;  // bytes 0 to bodyEnd - 1 of the copy
  std::string fileHash;  // the whole copy
  // With a key: errCrypto when the cipher could not be set up or the tag did not authenticate.
  ScrStatus cipher;
  std::string plainHash;  // with a key whose tag authenticated: of the plaintext
};

// The bulk of the library's copy of a container. `copy` already holds every byte of `source` but
// the ciphertext, the `length` bytes at `at`, followed by the tag up to `bodyEnd`; this pass
// copies the ciphertext and hashes the copy. With a key the ciphertext is copied to the front
// of `copy` instead, over the bytes before it (hashed first), and each chunk is decrypted there
// behind the hash and the plaintext hashed; `copy` then starts with the plaintext, whatever the
// tag says, for its owner to cut or wipe.
V3BodyReading readBody(PassPool* pool, std::span<const std::uint8_t> source,
                       std::span<std::uint8_t> copy, std::size_t at, std::size_t length,
                       std::size_t bodyEnd, const V3BodyKey* key);

}  // namespace qela::scr
