#include "scheduler.h"

#include <time.h>

namespace qela::scr {

namespace {

// The longest the thread sleeps on the system's steady clock before it looks at the injected
// clock again; the steady clock stops during suspend, the injected one does not.
constexpr auto kLongestSleep = std::chrono::seconds(1);

Ticks readClock(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Ticks SystemClock::monotonic() const noexcept { return readClock(CLOCK_BOOTTIME); }

std::int64_t SystemClock::unixMs() const noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(readClock(CLOCK_REALTIME)).count();
}

Scheduler::Scheduler(const Clock& clock) : m_clock(clock) {}

Scheduler::~Scheduler() { stop(); }

Scheduler::TimerId Scheduler::schedule(Ticks deadline, std::function<void()> action) {
  std::lock_guard lock(m_mutex);
  // The thread comes first: a timer that could not get one is never stored.
  if (!m_thread.joinable() && !m_stopping) m_thread = std::thread([this] { run(); });
  const TimerId id = m_nextID++;
  m_timers.emplace(std::make_pair(deadline, id), std::move(action));
  try {
    m_deadlines.emplace(id, deadline);
  } catch (...) {
    m_timers.erase(std::make_pair(deadline, id));
    throw;
  }
  // The thread looks at the timers again by itself when it wakes; only a deadline before then
  // needs it woken now. A wake costs a system call, which is most of what setting a timer costs.
  if (deadline < m_wakeAt) m_changed.notify_one();
  return id;
}

void Scheduler::cancel(TimerId id) noexcept {
  std::lock_guard lock(m_mutex);
  const auto it = m_deadlines.find(id);
  if (it == m_deadlines.end()) return;
  m_timers.erase(std::make_pair(it->second, id));
  m_deadlines.erase(it);
}

void Scheduler::wake() noexcept {
  std::lock_guard lock(m_mutex);
  m_changed.notify_one();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_timers.clear();
    m_deadlines.clear();
    m_changed.notify_one();
  }
  if (m_thread.joinable()) m_thread.join();
}

std::size_t Scheduler::pending() const {
  std::lock_guard lock(m_mutex);
  return m_timers.size();
}

void Scheduler::run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (m_timers.empty()) {
      m_wakeAt = Ticks::max();
      m_changed.wait(lock);
      m_wakeAt = Ticks::min();
      continue;
    }
    const auto first = m_timers.begin();
    const Ticks now = m_clock.monotonic();
    if (first->first.first > now) {
      const auto wait = std::min<Ticks>(first->first.first - now, kLongestSleep);
      m_wakeAt = now + wait;
      m_changed.wait_for(lock, wait);
      m_wakeAt = Ticks::min();
      continue;
    }
    std::function<void()> action = std::move(first->second);
    m_deadlines.erase(first->first.second);
    m_timers.erase(first);
    // The action runs without the scheduler's lock, so it may take a registry's lock while
    // another thread holds that lock and cancels a timer.
    lock.unlock();
    try {
      action();
    } catch (...) {
      // An expiry that could not run (an allocation) leaves the entry to the deadline checks
      // every registry operation makes itself.
    }
    action = nullptr;
    lock.lock();
  }
}

}  // namespace qela::scr
