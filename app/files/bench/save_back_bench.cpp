// Saving back an edit of a 256 MiB copy through the opened-copy manager, as the watch does:
// the stable read and its hash, the sealing of the next revision, the exclusive write with its
// read-back, the candidate opened again, the conflict check, the replacement with its fsyncs
// and the commit's check of the new file. Beside it, the floor of the passes the save needs at
// the AES-256-GCM and SHA-256 rates given on the command line (bytes per second, as
// `openssl speed` measured them in the same run): two AES-256-GCM passes (seal, open) and six
// SHA-256 passes (the copy, the opened candidate, its read-back, the old and the new protected
// file, the commit's check). Also the peak memory above what the process held before the save,
// and how late a 16 ms timer of the UI loop ran meanwhile.
// Usage: save_back_bench <aes bytes/s> <sha bytes/s> [MiB] [folder]. Not a test: times depend
// on the machine and its load.

#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/clock/fake_clock.h"
#include "qela/fs/timing_file_system.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/run_task.h"

namespace {

using namespace qela;
using namespace qela::app;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr int kRuns = 3;

class Clock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
};

bool writeSynced(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                  std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
  return std::fclose(f) == 0 && ok;
}

// Kibibytes of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long statusKiB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <aes bytes/s> <sha bytes/s> [MiB] [folder]\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  const double aes = std::atof(argv[1]);
  const double sha = std::atof(argv[2]);
  const std::size_t size = static_cast<std::size_t>(argc > 3 ? std::atol(argv[3]) : 256) << 20;
  std::string pattern = (fs::path(argc > 4 ? argv[4] : "/var/tmp") / "qela-save-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const std::string protectedPath = (work / "doc.bin.qela").string();
  const fs::path cache = work / "cache";
  const fs::path folder = cache / "QELA/tmp/qela_open/opened_bench";
  fs::create_directories(folder);
  for (fs::path p = folder; p != work; p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all);
  const std::string copyPath = (folder / "doc.bin").string();
  {
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
    HeaderFields fields{"F1", "doc.bin", "u1", sha256Hex(plain), size, std::nullopt, 1};
    const auto container = encryptContainerV2(plain, buildContainerHeader(fields), kKey);
    if (!writeSynced(protectedPath, container) || !writeSynced(copyPath, plain)) return 1;
  }

  platform::MemoryPreferences prefs;
  (void)prefs.set("user_id", std::string("u1"));
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  HostChannel channel(host);
  Clock wall;
  ApiClientConfig config;
  config.baseUrl = QStringLiteral("https://127.0.0.1:9");
  ApiClient api(config, prefs, store, channel, wall);
  LocalPathRegistry paths(api);
  RevisionCommits commits(api, paths);
  platform::TimingFileSystem fileSystem;
  platform::FakeClock ticks;
  OpenedFileSettings settings;
  settings.cacheHome = cache;
  settings.watchPeriod = std::chrono::hours(1);
  OpenedFileManager manager(api, channel, paths, commits, fileSystem, ticks, settings);
  OpenedFileStart start;
  start.fileKey =
      SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()));
  start.fileId = "F1";
  start.displayName = "doc.bin";
  start.protectedPath = protectedPath;
  start.copyPath = copyPath;
  start.sessionId = "s";
  testing::run(manager.startOpenedFile(std::move(start)), 600000);

  std::vector<double> saveMs, lateMs, aboveMiB;
  for (int run = 0; run < kRuns; ++run) {
    {
      std::vector<std::uint8_t> edit(size);
      for (std::size_t i = 0; i < size; ++i) edit[i] = static_cast<std::uint8_t>(i * 131 + run);
      if (!writeSynced(copyPath, edit)) return 1;
    }
    testing::run(manager.autoSaveOnce("F1"));
    ticks.advance(2000);
    // The peak is counted from here: the kernel resets it to the present size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKiB("VmRSS:");

    using Steady = std::chrono::steady_clock;
    double late = 0;
    Steady::time_point last = Steady::now();
    QTimer ui;
    QObject::connect(&ui, &QTimer::timeout, &app, [&] {
      const Steady::time_point now = Steady::now();
      late = std::max(late, std::chrono::duration<double, std::milli>(now - last).count() - 16);
      last = now;
    });
    ui.start(16);
    fileSystem.points.clear();
    fileSystem.fsyncMs = 0;
    const auto t0 = Steady::now();
    testing::run(manager.autoSaveOnce("F1"), 600000);
    const auto t1 = Steady::now();
    ui.stop();
    const auto file = manager.openedFile("F1");
    if (!file || file->status != OpenedFileStatus::editing ||
        headerRevision(readContainerHeaderFile(protectedPath)) != run + 2) {
      std::fprintf(stderr, "the save did not land\n");
      return 1;
    }
    saveMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("run %d: %.0f ms, of it fsync %.0f ms; points:", run + 1, saveMs.back(),
                fileSystem.fsyncMs);
    for (const auto& [name, at] : fileSystem.points) {
      std::printf(" %s %.0f", name.c_str(),
                  std::chrono::duration<double, std::milli>(at - t0).count());
    }
    std::printf("\n");
    lateMs.push_back(late);
    aboveMiB.push_back(static_cast<double>(statusKiB("VmHWM:") - before) / 1024);
  }
  std::sort(saveMs.begin(), saveMs.end());
  const double floor = 1000 * (2 * double(size) / aes + 6 * double(size) / sha);
  std::printf(
      "save back of %zu MiB (median of %d): %.0f ms; floor of its passes %.0f ms; "
      "x floor %.2f (aim 2)\n",
      size >> 20, kRuns, saveMs[kRuns / 2], floor, saveMs[kRuns / 2] / floor);
  std::printf("16 ms UI timer, latest per run: ");
  for (double l : lateMs) std::printf("%.1f ms ", l);
  std::printf("(bound 100)\npeak memory above the start of the save, per run: ");
  for (double m : aboveMiB) std::printf("%.0f MiB (x%.2f) ", m, m * 1048576 / double(size));
  std::printf("(bound x3)\n");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
