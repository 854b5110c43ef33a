// Listing the open edits through "qela/scr_file", as many as the host admits (at most 128; its
// answer is held to 64 KiB, which with the shortest paths stops the edits earlier), beside the
// work it cannot avoid, in the same run: for every edit the SHA-256 of its opened copy and the
// core's inspection of its protected file, read from disk, with nothing else around them. The host
// answers every channel call on the UI thread, as specified, so the time of one listing is
// also the longest the UI stands still for it; the maximum of the runs is printed as the stall.
// Not a test: times depend on the machine and its load.

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "file_pass_bench.h"
#include "qela/bound_host/bound_host.h"
#include "qela/fs/file_system.h"
#include "qela/host/files/edit_metadata.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/json/json_value.h"

namespace {

using qela::channels::ChannelBytes;
using qela::channels::ChannelMap;
using qela::channels::ChannelValue;
using qela::host::testkit::BoundHost;
using namespace qela::host::bench;

constexpr int kListRuns = 9;
constexpr std::size_t kEdits = qela::host::kEditSessionsMax;
constexpr std::size_t kFileSize = 64 * 1024;

ChannelBytes text(const std::string& s) { return ChannelBytes(s.begin(), s.end()); }

const std::string* member(const ChannelValue& map, const char* key) {
  const ChannelValue* v = map.find(key);
  return v != nullptr ? v->asString() : nullptr;
}

bool sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1;
}

}  // namespace

int main() {
  const std::unique_ptr<BoundHost> bound = boundHostOrExit();
  BoundHost& host = *bound;
  // Short paths: the answer of listEdits is held to 64 KiB, and the host refuses an opening
  // whose edit would not fit in it, so long paths would cap the edits below 128.
  const std::filesystem::path work = "/tmp/qela-le-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  qela::platform::SystemFileSystem fileSystem;
  AcceptingLauncher launcher;
  qela::host::ScrFileOperations operations(&host.engine(),
                                           fileEnvironment(host, fileSystem, launcher));
  const auto call = [&](const char* method, ChannelMap args) {
    return qela::host::handleFileCall(operations, method, ChannelValue(std::move(args)));
  };

  // 128 files protected and opened, each through the phone's answer.
  std::vector<std::string> protectedPaths;
  std::vector<std::filesystem::path> copies;
  for (std::size_t i = 0; i < kEdits; ++i) {
    std::vector<std::uint8_t> plain(kFileSize);
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(k * 31 + i);
    const std::string source = (work / std::to_string(i)).string();
    const std::string output = source + ".qela";
    if (!writeSynced(source, plain) ||
        !call("protect", {{"sourcePath", source}, {"outputPath", output}}).isSuccess()) {
      std::fprintf(stderr, "protect %zu failed\n", i);
      return 1;
    }
    const auto begun = call("beginOpen", {{"protectedPath", output}});
    // The host refuses an edit whose worst-case entry would push the list past 64 KiB, which
    // comes before the 128th edit: the bench lists as many as the host admits.
    if (!begun.isSuccess() && i > 0) break;
    std::vector<std::uint8_t> container;
    if (!begun.isSuccess() || !readWhole(output, container)) {
      std::fprintf(stderr, "begin %zu failed: %s\n", i, begun.errorCode().c_str());
      return 1;
    }
    const ChannelBytes& signedAction = *begun.value().find("signedAction")->asBytes();
    const auto answer =
        host.answerOpening(signedAction, container, *member(begun.value(), "checkpointNonce"));
    if (!answer) return 1;
    const auto finished =
        call("finishOpen", {{"requestId", *member(begun.value(), "requestId")},
                            {"approval", text(answer->approval.dump())},
                            {"release", text(answer->release.dump())},
                            {"integrity", text(answer->integrity.dump())},
                            {"checkpointReceipt", text(answer->checkpoint.dump())}});
    if (!finished.isSuccess()) {
      std::fprintf(stderr, "finish %zu failed: %s\n", i, finished.errorCode().c_str());
      return 1;
    }
    host.adoptCheckpoint(*answer);
    protectedPaths.push_back(output);
    const std::string* editId = member(finished.value(), "editId");
    if (editId == nullptr) return 1;
    copies.push_back(host.dataHome() / "QELA/SCR/opened" / *editId /
                     std::filesystem::path(source).filename());
  }

  std::vector<double> listMs, floorMs;
  std::size_t listed = 0;
  for (int run = 0; run < kListRuns; ++run) {
    listMs.push_back(timed([&] {
      const auto r = call("listEdits", {});
      if (!r.isSuccess() || r.value().asList() == nullptr) return false;
      listed = r.value().asList()->size();
      return true;
    }));
    floorMs.push_back(timed([&] {
      for (std::size_t i = 0; i < copies.size(); ++i) {
        std::vector<std::uint8_t> copy;
        std::vector<std::uint8_t> container;
        if (!readWhole(copies[i].string(), copy) || !sha256(copy) ||
            !readWhole(protectedPaths[i], container) ||
            !host.core().v3Inspect(host.context(), container).ok()) {
          return false;
        }
      }
      return true;
    }));
  }
  const double l = median(listMs);
  const double f = median(floorMs);
  std::printf(
      "listEdits of %zu open edits (%zu KiB files; the host admitted %zu of %zu), "
      "medians of %d runs:\n",
      listed, kFileSize / 1024, copies.size(), kEdits, kListRuns);
  std::printf("  listEdits                 %8.1f ms\n", l);
  std::printf("  floor: hash + inspection  %8.1f ms (each copy hashed, each file inspected)\n", f);
  std::printf("  listEdits / floor = %.2f\n", l / f);
  std::printf("  UI stall (the call on the UI thread), maximum of %d runs: %.1f ms (bound 100)\n",
              kListRuns, *std::max_element(listMs.begin(), listMs.end()));
  std::filesystem::remove_all(work);
  return listed == copies.size() ? 0 : 1;
}
