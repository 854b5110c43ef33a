#pragma once
// Clock: the two times that deadlines are checked against. Wall time is Unix milliseconds
// (CLOCK_REALTIME); ticks are milliseconds of CLOCK_BOOTTIME, which keeps counting while the
// machine sleeps, so a deadline passed during suspend is seen as passed on wake.

#include <cstdint>
#include <ctime>

namespace qela::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 when the system time lies before 1970.
  virtual std::uint64_t nowUnixMs() const = 0;
  // Milliseconds since boot, suspend included; never goes back.
  virtual std::uint64_t ticksMs() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t nowUnixMs() const override;
  std::uint64_t ticksMs() const override;
};

// Unix milliseconds of a CLOCK_REALTIME reading, rounded down; 0 before 1970.
std::uint64_t unixMsFromTimespec(const timespec& t) noexcept;

}  // namespace qela::platform
