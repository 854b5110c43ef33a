// Saving a 64 MiB edit through the file operations beside what it cannot avoid, in the same
// run: the core's seal of the same bytes (writer begin, the PC's signature, finish) and the
// file passes a save makes, as plain reads and fsynced writes (the protected file read three
// times, the opened copy once, the candidate written, read back and read for the apply copy,
// the apply copy written, the backup read once), each read into a buffer of its own as a save
// holds each file whole. Each run first opens a new edit with the phone's approval, untimed.
// Prints the medians of five runs and their ratio, which should stay at or below 1.5.
// Not a test: times depend on the machine and its load.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_pass_bench.h"
#include "qela/base64url.h"
#include "qela/bound_host/bound_host.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/hashing/sha256.h"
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
  AcceptingLauncher launcher;
  qela::host::ScrFileOperations operations(&host.engine(),
                                           fileEnvironment(host, fileSystem, launcher));
  const std::string path = (work / "source.bin.qela").string();
  if (!operations.protect(source, path).ok()) {
    std::fprintf(stderr, "protect failed\n");
    return 1;
  }

  // A new edit of the protected file's current revision, approved by the kit's phone.
  const auto openEdit = [&]() -> std::string {
    auto begun = operations.beginOpen(path, "");
    if (!begun) return {};
    auto request = qela::host::parseJson(*begun);
    if (!request) return {};
    auto action = qela::decodeBase64Url(request->stringMember("signedActionBase64"), 1 << 16);
    std::vector<std::uint8_t> container;
    if (!action || !readWhole(path, container)) return {};
    auto answer = host.answerOpening(*action, container, request->stringMember("checkpointNonce"));
    if (!answer) return {};
    const auto bytes = [](const std::string& t) {
      return std::vector<std::uint8_t>(t.begin(), t.end());
    };
    auto finished =
        operations.finishOpen(request->stringMember("requestId"), bytes(answer->approval.dump()),
                              bytes(answer->release.dump()), bytes(answer->integrity.dump()),
                              bytes(answer->checkpoint.dump()));
    host.adoptCheckpoint(*answer);
    if (!finished) return {};
    auto opened = qela::host::parseJson(*finished);
    return opened ? opened->stringMember("editId") : std::string();
  };

  std::vector<double> saveMs, sealMs, passesMs, inspectMs, hashMs, saveFsyncMs, passesFsyncMs;
  std::size_t containerSize = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string editId = openEdit();
    if (editId.empty()) {
      std::fprintf(stderr, "the opening failed\n");
      return 1;
    }
    fileSystem.fsyncMs = 0;
    std::string answer;
    saveMs.push_back(timed([&] {
      auto saved = operations.saveEdit(editId);
      if (saved) answer = *saved;
      return saved.ok();
    }));
    saveFsyncMs.push_back(fileSystem.fsyncMs);
    auto document = qela::host::parseJson(answer);
    if (!document) return 1;
    const std::string target = qela::host::serializeJson(*document->member("target"));
    if (!operations.confirmSave(editId, target).ok()) return 1;
    containerSize = static_cast<std::size_t>(std::filesystem::file_size(path));

    sealMs.push_back(timed([&] { return sealOnce(host, plain); }));

    inspectMs.push_back(timed([&] {
      std::vector<std::uint8_t> container;
      return readWhole(path, container) && host.core().v3Inspect(host.context(), container).ok();
    }));
    hashMs.push_back(timed([&] { return qela::host::sha256Hex(plain).has_value(); }));

    g_passesFsyncMs = 0;
    passesMs.push_back(timed([&] {
      std::vector<std::uint8_t> bytes;
      std::vector<std::uint8_t> container(containerSize, 7);
      const std::string base = (work / ("passes" + std::to_string(run))).string();
      return readWhole(path, bytes) && readWhole(source, bytes) &&
             writeSynced(base + ".candidate", container) && readWhole(base + ".candidate", bytes) &&
             readWhole(path, bytes) && readWhole(base + ".candidate", bytes) &&
             writeSynced(base + ".apply", bytes) && readWhole(path, bytes) &&
             readWhole(base + ".apply", bytes);
    }));
    passesFsyncMs.push_back(g_passesFsyncMs);
  }

  const double v = median(saveMs);
  const double s = median(sealMs);
  const double f = median(passesMs);
  std::printf("save of %zu MiB (container %zu bytes), medians of %d runs:\n", kSize >> 20,
              containerSize, kRuns);
  std::printf("  save            %9.1f ms\n", v);
  std::printf("  of which fsync  %9.1f ms\n", median(saveFsyncMs));
  std::printf("  core seal       %9.1f ms\n", s);
  std::printf("  file passes     %9.1f ms\n", f);
  std::printf("  of which fsync  %9.1f ms\n", median(passesFsyncMs));
  std::printf(
      "  one inspection  %9.1f ms (read and core inspection; a save makes two, and compares\n"
      "                              four re-reads with the bytes it holds)\n",
      median(inspectMs));
  std::printf("  plaintext hash  %9.1f ms (the copy's SHA-256, which a save records)\n",
              median(hashMs));
  std::printf("  save / (seal + passes) = %.2f (bound 1.50): %s\n", v / (s + f),
              v <= 1.5 * (s + f) ? "within" : "OVER");
  return 0;
}
