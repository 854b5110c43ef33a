// Protecting 256 MiB with delete-source on, as the protected-files tab does it: read and hash
// on a worker, register with the (fake) service, seal, write exclusively with its fsyncs and
// read-back, read the container back and decrypt it, and have the native host's file channel
// hash and remove the source. Set beside the floor of the cryptographic passes protecting needs
// (two AES-256-GCM passes: sealing and the read-back; four SHA-256 passes: the source, the
// read-back's check, the exclusive write's check and the host's), made on OpenSSL over the same
// 256 MiB on one thread, and beside the plain file passes it makes (the source read, the container
// written and fsynced, read twice, the source read by the host). Also the peak memory above the
// process before any payload, and how late a 16 ms timer on the event loop fired at worst: apart
// for the host's call, which runs on the UI thread by design and holds it while it hashes the
// source. Each round times the protect, then its file and crypto passes, so that all three see the
// same disk and the same CPU: on a shared machine either can change speed by half within
// minutes. Not a test: times depend on the machine and its load.
//   protect_files_bench

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "protect_bench_kit.h"
#include "qela/app/files/container_v2.h"
#include "qela/channels/channel_registry.h"
#include "qela/clock/fake_clock.h"
#include "qela/fs/file_system.h"
#include "qela/hex.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/shell/answering_launchers.h"
#include "qela/testing/run_task.h"

namespace {

using namespace qela;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 256u << 20;
constexpr int kRuns = 5;

long peakRssBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// Starts the peak over from the memory the process holds now, so that the passes' buffers of
// one round do not count as the next protect's.
void resetPeakRss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// The channel layer with the time spent inside the host's calls added up.
class TimedInvoker final : public channels::MethodInvoker {
 public:
  explicit TimedInvoker(channels::MethodInvoker& inner) : m_inner(inner) {}
  channels::MethodResult invoke(std::string_view channel, std::string_view method,
                                const channels::ChannelValue& arguments) override {
    QElapsedTimer t;
    t.start();
    channels::MethodResult r = m_inner.invoke(channel, method, arguments);
    hostMs += t.nsecsElapsed() / 1e6;
    calledSinceTick = true;
    return r;
  }
  double hostMs = 0;
  bool calledSinceTick = false;

 private:
  channels::MethodInvoker& m_inner;
};

// The payload, made a MiB at a time so that making it does not count as protecting's memory.
std::string writePayload(const fs::path& path) {
  std::vector<std::uint8_t> chunk(1u << 20);
  std::ofstream out(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t at = 0; at < kSize; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<std::uint8_t>((at + i) * 131);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
    EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  }
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return toHex(digest);
}

bool readWhole(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  out.assign(fs::file_size(path), 0);
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
}

bool writeSynced(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The cryptographic passes of a protect over `plain` on one thread, in ms: two AES-256-GCM
// passes (the seal and the read-back's opening cost the same) and four SHA-256 passes.
double timeCryptoPasses(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> sealed(plain.size());
  const std::uint8_t key[32] = {1};
  const std::uint8_t nonce[12] = {2};
  std::uint8_t tag[16];
  std::uint8_t digest[32];
  QElapsedTimer t;
  t.start();
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  for (int pass = 0; pass < 2; ++pass) {
    int n = 0;
    EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(cipher, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(cipher, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
  }
  EVP_CIPHER_CTX_free(cipher);
  for (int pass = 0; pass < 4; ++pass) {
    unsigned int length = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr);
  }
  return t.nsecsElapsed() / 1e6;
}

// A protect's passes without the app, in ms.
struct PassTimes {
  double files = 0;   // the plain file passes
  double write = 0;   // of which the container's fsynced write
  double crypto = 0;  // the cryptographic passes, on one thread
};

// The passes of a protect of `source` into a container of `containerSize` bytes: the source
// read, the container written and fsynced, read twice, the source read again by the host; then
// the cryptographic passes over the source as read.
std::optional<PassTimes> timePasses(const fs::path& source, const fs::path& copy,
                                    std::size_t containerSize) {
  ::sync();
  PassTimes times;
  QElapsedTimer passes;
  passes.start();
  std::vector<std::uint8_t> plain, back;
  std::vector<std::uint8_t> sealed(containerSize, 7);
  QElapsedTimer write;
  if (!readWhole(source, plain)) return std::nullopt;
  write.start();
  if (!writeSynced(copy, sealed)) return std::nullopt;
  times.write = write.nsecsElapsed() / 1e6;
  if (!readWhole(copy, back) || !readWhole(copy, back) || !readWhole(source, plain)) {
    return std::nullopt;
  }
  times.files = passes.nsecsElapsed() / 1e6;
  fs::remove(copy);
  times.crypto = timeCryptoPasses(plain);
  return times;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  char pattern[] = "/var/tmp/qela-protect-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;

  // The native host's file channel as the program registers it; removing an original needs no
  // binding.
  platform::FakeClock hostClock;
  platform::SystemFileSystem fileSystem;
  platform::RefusingLauncher launcher;
  host::ScrFileOperations operations(
      nullptr, host::ScrFileEnvironment{hostClock, fileSystem, launcher,
                                        host::ScrFileFolders{root / "data", root / "cache", {}},
                                        std::string()});
  channels::ChannelRegistry registry;
  registry.setHandler(app::kScrFileChannel,
                      [&](std::string_view method, const channels::ChannelValue& args) {
                        return host::handleFileCall(operations, method, args);
                      });
  TimedInvoker timedHost(registry);
  app::HostChannel fileChannel(timedHost);
  app::bench::ProtectBench bench(fileChannel);
  testing::FakeService& service = bench.service;
  app::FileProtector& protector = bench.protector;
  const SecretBytes& key = bench.key;

  // The 16 ms timer of the UI, and how late it fired at worst while a file was protected: with
  // the host's call in the interval, and without.
  QElapsedTimer sinceTick;
  double worstAppLateMs = 0;
  double worstHostLateMs = 0;
  bool measuring = false;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(16);
  QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
    const double late = sinceTick.nsecsElapsed() / 1e6 - 16.0;
    if (measuring) {
      double& worst = timedHost.calledSinceTick ? worstHostLateMs : worstAppLateMs;
      worst = std::max(worst, late);
    }
    timedHost.calledSinceTick = false;
    sinceTick.restart();
  });

  // Each round protects a file and then makes the passes of that protect, so that both see the
  // disk and the CPU in the same state (see the top).
  const fs::path passesSource = root / "passes-source.bin";
  (void)writePayload(passesSource);
  const long idle = peakRssBytes();
  long peak = idle;
  std::vector<double> times, hostTimes, passTimes, fsyncTimes, cryptoTimes;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path source = root / ("source" + std::to_string(run) + ".bin");
    const std::string plainSha = writePayload(source);
    const std::string reply =
        app::Json({{"file_id", "f1"}, {"name", "source.bin"}, {"sha256", plainSha}}).dump();
    service.script("POST", "/v1/files", testing::ScriptedReply::json(200, reply));
    ::sync();  // the source on disk, so no run pays for an earlier one's writeback

    resetPeakRss();
    timedHost.hostMs = 0;
    ticker.start();
    sinceTick.start();
    measuring = true;
    QElapsedTimer elapsed;
    elapsed.start();
    const app::ProtectResult result = testing::run(
        protector.protectOneFile(QString::fromStdString(source.string()), key, true, std::nullopt),
        600000);
    times.push_back(elapsed.nsecsElapsed() / 1e6);
    hostTimes.push_back(timedHost.hostMs);
    measuring = false;
    ticker.stop();
    if (result.originalState != app::OriginalState::deleted || !result.protectedPath) {
      std::fprintf(stderr, "run %d did not protect and remove the source\n", run);
      return 1;
    }
    // The high-water mark of protecting alone: the passes hold buffers of their own.
    peak = std::max(peak, peakRssBytes());
    const std::size_t containerSize = fs::file_size(result.protectedPath->toStdString());
    fs::remove(result.protectedPath->toStdString());

    const std::optional<PassTimes> passes =
        timePasses(passesSource, root / "passes.bin", containerSize);
    if (!passes) return 1;
    passTimes.push_back(passes->files);
    fsyncTimes.push_back(passes->write);
    cryptoTimes.push_back(passes->crypto);
  }
  fs::remove_all(root);

  const double floorMs = median(cryptoTimes);
  const double t = median(times);
  const double io = median(passTimes);
  const double above = static_cast<double>(std::max(peak - idle, 0L));
  std::printf(
      "protecting %zu MiB with delete-source (app, fake service, host's removal), "
      "medians of %d runs:\n",
      kSize >> 20, kRuns);
  std::printf("  protect          %9.1f ms\n", t);
  std::printf("  of which host    %9.1f ms (its hash and removal of the source)\n",
              median(hostTimes));
  std::printf("  crypto floor     %9.1f ms (2 AES-256-GCM + 4 SHA-256 passes, one thread)\n",
              floorMs);
  std::printf("  file passes      %9.1f ms (plain reads, one fsynced write)\n", io);
  std::printf("  of which write   %9.1f ms (the container's size, fsynced)\n", median(fsyncTimes));
  std::printf("  protect / crypto floor = %.2f (aim 2.00): %s\n", t / floorMs,
              t <= 2.0 * floorMs ? "within" : "OVER");
  std::printf("  protect / (crypto floor + file passes) = %.2f\n", t / (floorMs + io));
  std::printf("  peak memory above the start %.0f MiB = %.2f x the file (bound 3.00): %s\n",
              above / (1 << 20), above / kSize, above <= 3.0 * kSize ? "within" : "OVER");
  std::printf("  16 ms UI timer at worst %.1f ms late outside the host's call (bound 100): %s\n",
              worstAppLateMs, worstAppLateMs < 100.0 ? "within" : "OVER");
  std::printf("  16 ms UI timer at worst %.1f ms late across the host's synchronous call\n",
              worstHostLateMs);
  return 0;
}
