#pragma once
// TimingFileSystem (benchmarks only): the real file system, with the time spent in fsync added
// up and the moment each named point of an operation was reached, so a benchmark can say where
// an operation's time went.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qela/fs/file_system.h"

namespace qela::platform {

class TimingFileSystem final : public FileSystem {
 public:
  using Steady = std::chrono::steady_clock;

  double fsyncMs = 0;
  std::vector<std::pair<std::string, Steady::time_point>> points;

  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    return m_real.write(fd, data, size);
  }
  int fsync(int fd) override {
    const auto start = Steady::now();
    const int r = m_real.fsync(fd);
    fsyncMs += std::chrono::duration<double, std::milli>(Steady::now() - start).count();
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
  bool proceed(std::string_view point) override {
    std::lock_guard lock(m_mutex);
    points.emplace_back(std::string(point), Steady::now());
    return true;
  }

 private:
  SystemFileSystem m_real;
  std::mutex m_mutex;
};

}  // namespace qela::platform
