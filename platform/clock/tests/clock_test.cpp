/*
 * Tests the timespec conversion with fixed inputs, the system clock against direct clock_gettime
 * readings, and the fake clock by moving it by hand. Only the system clock test depends on real
 * time, so it compares within a tolerance.
 */
#include "qela/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "qela/clock/fake_clock.h"

namespace qela::platform {
namespace {

struct TimespecCase {
  // Printed when a case fails, to tell which row it was.
  const char* name;
  timespec t;
  std::uint64_t expected;
};

// The row {1, 999'999'999} gives 1000 + 999 = 1999, as the last partial millisecond is dropped.
TEST(UnixMsFromTimespec, RoundsDownAndClampsTimesBeforeTheEpoch) {
  const TimespecCase cases[] = {
      {"epoch", {0, 0}, 0},
      {"below one ms", {0, 999'999}, 0},
      {"one ms", {0, 1'000'000}, 1},
      {"rounds down", {1, 999'999'999}, 1999},
      {"recent", {1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {"one second before 1970", {-1, 0}, 0},
      {"just before 1970", {-1, 999'999'999}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unixMsFromTimespec(c.t), c.expected) << c.name;
  }
}

TEST(SystemClock, WallTimeIsUnixMillisecondsAndTicksNeverGoBack) {
  SystemClock clock;
  timespec real{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real), 0);
  // Read just after the reference; the 5000 ms tolerance covers its dropped nanoseconds and the
  // time between both calls.
  const std::uint64_t wall = clock.nowUnixMs();
  // A seconds value would be a thousand times smaller; microseconds a thousand times larger.
  EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(real.tv_sec) * 1000.0, 5000.0);

  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const std::uint64_t first = clock.ticksMs();
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(boot.tv_sec) * 1000.0, 5000.0);
  // Equality is allowed, since both reads can fall in the same millisecond.
  EXPECT_GE(clock.ticksMs(), first);
}

TEST(FakeClock, WallTimeAndTicksMoveSeparately) {
  FakeClock clock(5000, 70);
  clock.advance(30);
  EXPECT_EQ(clock.nowUnixMs(), 5030u);
  EXPECT_EQ(clock.ticksMs(), 100u);
  clock.setUnixMs(0);  // the user set the system time back
  EXPECT_EQ(clock.nowUnixMs(), 0u);
  EXPECT_EQ(clock.ticksMs(), 100u);
}

}  // namespace
}  // namespace qela::platform
