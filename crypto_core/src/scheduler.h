#pragma once
// One-shot timers on one background thread of their own, shared by the core's registries. A
// timer only wakes a check: whether its deadline passed is decided on the injected clock, so a
// fake clock drives it in tests and a resume from suspend is seen at the next check. cancel()
// never waits for an action that is already running, so a registry may cancel under its own lock
// while an action waits for that lock; actions must therefore tolerate running after a cancel.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "clock.h"

namespace qela::scr {

class Scheduler {
 public:
  using TimerId = std::uint64_t;

  explicit Scheduler(const Clock& clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `action` on the scheduler's thread once the clock's monotonic time reaches `deadline`.
  TimerId schedule(Ticks deadline, std::function<void()> action);
  // Drops a timer that has not started; returns at once in every case.
  void cancel(TimerId id) noexcept;
  // Re-checks the clock now, for a clock that moved by other means than passing time.
  void wake() noexcept;
  // Runs no further action and waits for the thread to end. The owner calls it before it
  // destroys anything the actions reach.
  void stop();

  std::size_t pending() const;

 private:
  void run();

  const Clock& m_clock;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  // Ordered by deadline, then by id, so timers of one deadline run in the order they were set.
  std::map<std::pair<Ticks, TimerId>, std::function<void()>> m_timers;
  std::map<TimerId, Ticks> m_deadlines;
  TimerId m_nextID = 1;
  // When the sleeping thread looks at the timers again on the injected clock: max while it waits
  // for a first timer, min while it is awake (it looks at them before it sleeps again).
  Ticks m_wakeAt = Ticks::min();
  bool m_stopping = false;
  std::thread m_thread;  // started by the first schedule()
};

}  // namespace qela::scr
