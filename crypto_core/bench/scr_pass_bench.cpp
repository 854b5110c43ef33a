// The bulk passes alone, on the calling thread and on the pass threads, at sizes either side of
// the size from which a container's passes go to the pass threads (kV3ParallelMin): where the
// threaded pass stops winning is where that threshold belongs. The sealing's two passes (copy
// and plaintext hash; AES-256-GCM and body hash) and the opening's one (copy and container hash,
// decryption and plaintext hash) over a fresh buffer each time, as the library allocates one per
// call; the tag does not authenticate (the key is random), which ends the pass no sooner.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pass_pool.h"
#include "v3_body.h"

namespace {

using qela::scr::PassPool;
using qela::scr::V3Buffer;

// A header-sized prefix before the text and a manifest-sized tail after the tag, as a container
// has them.
constexpr std::size_t kPrefix = 600;
constexpr std::size_t kTail = 900;

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("rand");
  return b;
}

PassPool& pool() {
  static PassPool p(qela::scr::passHelpersAvailable(3));
  return p;
}

// Argument 0: 0 for the calling thread alone, 1 for the pass threads; argument 1: KiB.
PassPool* pathOf(const benchmark::State& state) { return state.range(0) == 0 ? nullptr : &pool(); }
std::size_t sizeOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(1)) << 10;
}

void BM_SealPasses(benchmark::State& state) {
  const std::size_t size = sizeOf(state);
  const auto plaintext = randomBytes(size);
  const auto key = randomBytes(32);
  const auto nonce = randomBytes(12);
  const auto aad = randomBytes(kPrefix);
  for (auto _ : state) {
    V3Buffer body(size + qela::scr::kV3TagLen);
    body.resize(size + qela::scr::kV3TagLen);
    qela::scr::Sha256Stream plainDigest;
    qela::scr::copyHashed(pathOf(state), body.span().first(size), plaintext, plainDigest);
    benchmark::DoNotOptimize(plainDigest.finalHex());
    qela::scr::Sha256Stream bodyDigest;
    const auto tag = body.span().last<qela::scr::kV3TagLen>();
    if (!qela::scr::sealInPlace(pathOf(state), key, nonce, aad, body.span().first(size), tag,
                                bodyDigest)) {
      state.SkipWithError("seal");
    }
    benchmark::DoNotOptimize(bodyDigest.finalHex());
    // The caller frees the result (and wipes it, outside what is timed here).
    std::free(body.release());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void BM_OpenPass(benchmark::State& state) {
  const std::size_t size = sizeOf(state);
  const auto source = randomBytes(kPrefix + size + qela::scr::kV3TagLen + kTail);
  const auto key = randomBytes(32);
  const auto nonce = randomBytes(12);
  const auto aad = randomBytes(kPrefix);
  const qela::scr::V3BodyKey bodyKey{key, nonce, aad};
  const std::size_t bodyEnd = kPrefix + size + qela::scr::kV3TagLen;
  for (auto _ : state) {
    // The library's copy holds everything but the ciphertext before the pass.
    V3Buffer copy(source.size());
    copy.resize(source.size());
    std::copy_n(source.begin(), kPrefix, copy.data());
    std::copy(source.begin() + static_cast<std::ptrdiff_t>(kPrefix + size), source.end(),
              copy.data() + kPrefix + size);
    const auto read =
        qela::scr::readBody(pathOf(state), source, copy.span(), kPrefix, size, bodyEnd, &bodyKey);
    benchmark::DoNotOptimize(read.fileHash);
    std::free(copy.release());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t path : {0, 1}) {
    for (const std::int64_t kib : {256, 512, 1024, 2048, 4096, 8192}) b->Args({path, kib});
  }
  b->ArgNames({"threads", "KiB"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_SealPasses)->Apply(sizes);
BENCHMARK(BM_OpenPass)->Apply(sizes);

}  // namespace
