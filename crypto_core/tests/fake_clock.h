#pragma once
// A clock the test moves by hand; readable from the scheduler's thread while the test moves it.

#include <atomic>
#include <chrono>

#include "clock.h"

namespace qela::scr::test {

class FakeClock final : public Clock {
 public:
  Ticks monotonic() const noexcept override { return Ticks(m_ticks.load()); }
  std::int64_t unixMs() const noexcept override {
    return kUnixStartMs +
           std::chrono::duration_cast<std::chrono::milliseconds>(monotonic()).count();
  }
  void advance(Ticks by) noexcept { m_ticks.fetch_add(by.count()); }

  static constexpr std::int64_t kUnixStartMs = 1'800'000'000'000;

 private:
  std::atomic<Ticks::rep> m_ticks{Ticks(std::chrono::hours(1)).count()};
};

}  // namespace qela::scr::test
