// Timings of the post-quantum operations: ML-KEM-768 key generation, encapsulation and
// decapsulation, ML-DSA-65 key generation, signing and verification.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "qela/pq/mldsa65.h"
#include "qela/pq/mlkem768.h"

namespace {

using namespace qela::pq;

const std::vector<std::uint8_t> kSeed64(64, 0x5A);
const std::vector<std::uint8_t> kSeed32(32, 0x5A);
const std::vector<std::uint8_t> kMessage(256, 0x33);
const std::vector<std::uint8_t> kContext(kMlDsaApprovalContext.begin(),
                                         kMlDsaApprovalContext.end());

void MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = mlKemKeyGen(kSeed64);
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

void MlKem768Encaps(benchmark::State& state) {
  const auto pair = mlKemKeyGen(kSeed64);
  for (auto _ : state) {
    auto out = mlKemEncaps(pair->encapsKey);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(MlKem768Encaps)->Unit(benchmark::kMicrosecond);

void MlKem768Decaps(benchmark::State& state) {
  const auto pair = mlKemKeyGen(kSeed64);
  const auto enc = mlKemEncaps(pair->encapsKey);
  for (auto _ : state) {
    auto shared = mlKemDecaps(pair->decapsKey.span(), enc->ciphertext);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(MlKem768Decaps)->Unit(benchmark::kMicrosecond);

void MlDsa65KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = mlDsa65KeyGen(kSeed32);
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(MlDsa65KeyGen)->Unit(benchmark::kMicrosecond);

// Hedged signing draws a fresh rnd each time, so the number of rejection rounds varies; the
// median over repetitions is the figure to read.
void MlDsa65Sign(benchmark::State& state) {
  const auto pair = mlDsa65KeyGen(kSeed32);
  for (auto _ : state) {
    auto sig = mlDsa65Sign(pair->secretKey.span(), kMessage, kContext);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(MlDsa65Sign)->Unit(benchmark::kMicrosecond);

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// 10,000 signatures on a thread of their own, as the app signs on a worker thread (whose malloc
// arena is not the main one), with the user and system time that thread spent: time in the
// kernel here is memory handed back and faulted in again, not signing.
void MlDsa65Sign10000(benchmark::State& state) {
  const auto pair = mlDsa65KeyGen(kSeed32);
  for (auto _ : state) {
    rusage used{};
    std::thread worker([&] {
      for (int i = 0; i < 10000; ++i) {
        auto sig = mlDsa65Sign(pair->secretKey.span(), kMessage, kContext);
        benchmark::DoNotOptimize(sig);
      }
      getrusage(RUSAGE_THREAD, &used);
    });
    worker.join();
    state.counters["user_s"] = seconds(used.ru_utime);
    state.counters["sys_s"] = seconds(used.ru_stime);
  }
}
BENCHMARK(MlDsa65Sign10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void MlDsa65Verify(benchmark::State& state) {
  const auto pair = mlDsa65KeyGen(kSeed32);
  const auto sig = mlDsa65Sign(pair->secretKey.span(), kMessage, kContext);
  for (auto _ : state) {
    bool ok = mlDsa65Verify(pair->publicKey, kMessage, *sig, kContext);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(MlDsa65Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
