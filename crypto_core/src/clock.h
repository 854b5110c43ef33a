#pragma once
// The core's clocks, injected wherever a deadline is kept: a monotonic clock that counts suspend
// (deadlines are decided on it) and Unix milliseconds (only to report an instant to the caller).
// Tests hand in a clock of their own and move it instead of sleeping.

#include <chrono>
#include <cstdint>

namespace qela::scr {

using Ticks = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Ticks monotonic() const noexcept = 0;
  virtual std::int64_t unixMs() const noexcept = 0;
};

// CLOCK_BOOTTIME and CLOCK_REALTIME: a machine woken from suspend after an hour sees the hour.
class SystemClock final : public Clock {
 public:
  Ticks monotonic() const noexcept override;
  std::int64_t unixMs() const noexcept override;
};

}  // namespace qela::scr
