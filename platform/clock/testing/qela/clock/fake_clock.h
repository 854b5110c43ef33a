#pragma once
// FakeClock: a clock that tests set and move by hand, so deadlines are crossed without sleeping.
// Wall time and ticks move independently, as a changed system time or a suspend would move them.

#include <atomic>
#include <cstdint>

#include "qela/clock/clock.h"

namespace qela::platform {

class FakeClock final : public Clock {
 public:
  FakeClock(std::uint64_t unixMs = 1'700'000'000'000, std::uint64_t ticks = 1'000'000)
      : m_unixMs(unixMs), m_ticks(ticks) {}

  std::uint64_t nowUnixMs() const override { return m_unixMs.load(); }
  std::uint64_t ticksMs() const override { return m_ticks.load(); }

  void setUnixMs(std::uint64_t v) { m_unixMs.store(v); }
  void setTicks(std::uint64_t v) { m_ticks.store(v); }
  // Both clocks move together, as ordinary time passing moves them.
  void advance(std::uint64_t ms) {
    m_unixMs.fetch_add(ms);
    m_ticks.fetch_add(ms);
  }

 private:
  std::atomic<std::uint64_t> m_unixMs;
  std::atomic<std::uint64_t> m_ticks;
};

}  // namespace qela::platform
