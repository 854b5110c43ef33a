// Protecting 64 MiB through the file operations beside what it cannot avoid, in the same run:
// the core's seal of the same bytes (writer begin, the PC's signature, finish) and the file
// passes the operation makes, as plain reads and fsynced writes (the source read once, the
// candidate written, read for the apply copy and for its check, the apply copy written, the
// output read for its check), each read into a buffer of its own as protect holds each file
// whole. Prints the medians of five runs and their ratio, which should stay at or below 1.5.
// Not a test: times depend on the machine and its load; on a shared machine the first touch of
// fresh 64 MiB buffers (the kernel zeroing their pages) varies most from run to run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_pass_bench.h"
#include "qela/base64url.h"
#include "qela/bound_host/bound_host.h"
#include "qela/host/files/protocol_context.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/json/json_value.h"

namespace {

using qela::host::testkit::BoundHost;
using namespace qela::host::bench;

}  // namespace

int main() {
  const std::unique_ptr<BoundHost> bound = boundHostOrExit();
  BoundHost& host = *bound;
  const std::filesystem::path work = host.root() / "work";
  std::filesystem::create_directories(work);
  const std::string source = (work / "source.bin").string();
  const std::vector<std::uint8_t> plain = payload();
  if (!writeSynced(source, plain)) return 1;

  TimingFileSystem fileSystem;
  RefusingLauncher launcher;
  qela::host::ScrFileOperations operations(&host.engine(),
                                           fileEnvironment(host, fileSystem, launcher));

  std::vector<double> protectMs, sealMs, passesMs, inspectMs, protectFsyncMs, passesFsyncMs;
  std::size_t containerSize = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string output = (work / ("out" + std::to_string(run) + ".qela")).string();
    fileSystem.fsyncMs = 0;
    protectMs.push_back(timed([&] { return operations.protect(source, output).ok(); }));
    protectFsyncMs.push_back(fileSystem.fsyncMs);
    containerSize = static_cast<std::size_t>(std::filesystem::file_size(output));

    sealMs.push_back(timed([&] { return sealOnce(host, plain); }));

    inspectMs.push_back(timed([&] {
      std::vector<std::uint8_t> container;
      return readWhole(output, container) && host.core().v3Inspect(host.context(), container).ok();
    }));

    g_passesFsyncMs = 0;
    passesMs.push_back(timed([&] {
      std::vector<std::uint8_t> bytes;
      std::vector<std::uint8_t> container(containerSize, 7);
      const std::string base = (work / ("passes" + std::to_string(run))).string();
      return readWhole(source, bytes) && writeSynced(base + ".candidate", container) &&
             readWhole(base + ".candidate", bytes) && writeSynced(base + ".apply", bytes) &&
             readWhole(base + ".candidate", bytes) && readWhole(base + ".apply", bytes);
    }));
    passesFsyncMs.push_back(g_passesFsyncMs);
  }

  const double p = median(protectMs);
  const double s = median(sealMs);
  const double f = median(passesMs);
  std::printf("protect of %zu MiB (container %zu bytes), medians of %d runs:\n", kSize >> 20,
              containerSize, kRuns);
  std::printf("  protect         %9.1f ms\n", p);
  std::printf("  of which fsync  %9.1f ms\n", median(protectFsyncMs));
  std::printf("  core seal       %9.1f ms\n", s);
  std::printf("  file passes     %9.1f ms\n", f);
  std::printf("  of which fsync  %9.1f ms\n", median(passesFsyncMs));
  std::printf("  one inspection  %9.1f ms (read and core inspection; protect makes three)\n",
              median(inspectMs));
  std::printf("  protect / (seal + passes) = %.2f (bound 1.50): %s\n", p / (s + f),
              p <= 1.5 * (s + f) ? "within" : "OVER");
  return 0;
}
