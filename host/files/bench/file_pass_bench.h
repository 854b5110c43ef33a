#pragma once
// What the file-operation benchmarks share: the payload size and run count, a file system that
// adds up the fsync time of the operation, and the plain file passes the operations are set
// beside (each read into a buffer of its own, each write fsynced).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qela/fs/file_system.h"

namespace qela::host::bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 64u << 20;
constexpr int kRuns = 5;
inline double g_passesFsyncMs = 0;  // the fsyncs of the file passes, added up

// The real file system, with the time the operation spends in fsync added up.
class TimingFileSystem final : public qela::platform::FileSystem {
 public:
  double fsyncMs = 0;

  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    return m_real.write(fd, data, size);
  }
  int fsync(int fd) override {
    const auto start = Clock::now();
    const int r = m_real.fsync(fd);
    fsyncMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r;
  }
  int linkat(int a, const char* b, int c, const char* d, int e) override {
    return m_real.linkat(a, b, c, d, e);
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned e) override {
    return m_real.renameat2(a, b, c, d, e);
  }
  int unlinkat(int a, const char* b, int c) override { return m_real.unlinkat(a, b, c); }
  int mkdirat(int a, const char* b, mode_t c) override { return m_real.mkdirat(a, b, c); }
  int fchmod(int a, mode_t b) override { return m_real.fchmod(a, b); }
  int fremovexattr(int a, const char* b) override { return m_real.fremovexattr(a, b); }
  ssize_t copyFileRange(int a, int b, std::size_t c) override {
    return m_real.copyFileRange(a, b, c);
  }
  bool onNetworkFileSystem(int fd) override { return m_real.onNetworkFileSystem(fd); }

 private:
  qela::platform::SystemFileSystem m_real;
};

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

}  // namespace qela::host::bench
