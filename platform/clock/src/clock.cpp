#include "qela/clock/clock.h"

#include <time.h>

namespace qela::platform {

std::uint64_t unixMsFromTimespec(const timespec& t) noexcept {
  // A time before the epoch has a negative second count; the nanoseconds are always 0..1e9-1.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u +
         static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

std::uint64_t SystemClock::nowUnixMs() const {
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return 0;
  return unixMsFromTimespec(t);
}

std::uint64_t SystemClock::ticksMs() const {
  timespec t{};
  // CLOCK_BOOTTIME cannot fail on any kernel this program runs on; a zero tick count would
  // only make deadlines look already passed, never extended.
  if (clock_gettime(CLOCK_BOOTTIME, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u +
         static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

}  // namespace qela::platform
