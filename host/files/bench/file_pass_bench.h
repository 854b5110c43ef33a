#pragma once
// What the file-operation benchmarks share: the bound host they run on and the file operations
// over it, the launchers they hand in, the payload and its size and the run count, the core's
// seal the operations are set beside, and the plain file passes (each read into a buffer of its
// own, each write fsynced).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qela/base64url.h"
#include "qela/bound_host/bound_host.h"
#include "qela/fs/timing_file_system.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/json/json_value.h"
#include "qela/shell/answering_launchers.h"

namespace qela::host::bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 64u << 20;
constexpr int kRuns = 5;
inline double g_passesFsyncMs = 0;  // the fsyncs of the file passes, added up

using platform::TimingFileSystem;

using platform::AcceptingLauncher;
using platform::RefusingLauncher;

// The kit's host, paired and bound; exits with 2 when the build has no software keys and with 1
// when it does not bind.
inline std::unique_ptr<testkit::BoundHost> boundHostOrExit() {
  if (!testkit::BoundHost::available()) {
    std::fprintf(stderr, "configure with -DQELA_ALLOW_SOFTWARE_KEYS=ON\n");
    std::exit(2);
  }
  auto host = std::make_unique<testkit::BoundHost>();
  if (!host->pairAndBind()) {
    std::fprintf(stderr, "the bound host did not bind\n");
    host.reset();  // its folders go
    std::exit(1);
  }
  return host;
}

// What the program hands the file operations, on the host's folders and clock.
inline ScrFileEnvironment fileEnvironment(testkit::BoundHost& host, platform::FileSystem& files,
                                          platform::Launcher& launcher) {
  return ScrFileEnvironment{
      host.clock, files, launcher,
      ScrFileFolders{host.dataHome(), host.root() / "cache", host.protectKeyFile()},
      testkit::BoundHost::actionPolicy()};
}

// The kSize bytes every benchmark protects, the same in every run.
inline std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> plain(kSize);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131);
  return plain;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double timed(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A plain read of a whole file into a buffer of its own, as every pass of the operations holds
// one.
inline bool readWhole(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t>().swap(out);
  out.resize(static_cast<std::size_t>(std::filesystem::file_size(path)));
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::read(fd, out.data() + at, std::min<std::size_t>(out.size() - at, 1 << 20));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return at == out.size();
}

inline bool writeSynced(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const auto start = Clock::now();
  const bool ok = at == bytes.size() && ::fsync(fd) == 0;
  g_passesFsyncMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return ok;
}

// The core's seal of the bytes as protect and save make it: writer begin, the PC's signature of
// the access manifest, writer finish.
inline bool sealOnce(testkit::BoundHost& host, const std::vector<std::uint8_t>& plain) {
  auto plan = host.core().v3WriterBegin(host.context(),
                                        R"({"file_id":"bench","name":"source.bin"})", "", plain);
  if (!plan.ok()) return false;
  auto parsed = parseJson(*plan);
  if (!parsed) return false;
  auto signing = decodeBase64Url(parsed->stringMember("signing_bytes"), 65616);
  if (!signing) return false;
  auto signature = host.keys().signAccessManifest(host.account.accountRef, *signing);
  if (!signature) return false;
  return host.core()
      .v3WriterFinish(host.context(), parsed->stringMember("candidate_handle"), *signature)
      .ok();
}

}  // namespace qela::host::bench
