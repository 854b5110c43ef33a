#include "pass_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace qela::scr {

PassPool::~PassPool() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
}

std::size_t PassPool::reserve(std::size_t wanted) {
  const std::lock_guard lock(m_mutex);
  while (m_threads.size() < m_limit && m_idle < wanted) {
    try {
      m_threads.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // A machine out of threads runs its passes on fewer helpers, or on the caller alone.
      break;
    }
    ++m_idle;
  }
  const std::size_t n = std::min(wanted, m_idle);
  m_idle -= n;
  return n;
}

void PassPool::lend(std::function<void()> task) {
  {
    const std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void PassPool::serve() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
    if (m_tasks.empty()) return;
    std::function<void()> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void PassPool::returned() noexcept {
  const std::lock_guard lock(m_mutex);
  ++m_idle;
}

std::size_t passHelpersAvailable(std::size_t cap) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    cpus = std::thread::hardware_concurrency();
  }
  return cpus > 1 ? std::min(cap, cpus - 1) : 0;
}

namespace {

void cpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How far one stage got: the steps it ended, or that it failed after them. The stage after it
// waits for at most a chunk of the stage before, and looks for it rather than sleeping: on a
// busy machine a thread that sleeps for a moment can wake half a millisecond late, longer than
// a whole opening of 1 MiB spends on its passes' critical path.
class StageProgress {
 public:
  void ended(std::size_t steps) { publish(steps, false); }
  void failed() { publish(m_ended.load(std::memory_order_relaxed), true); }
  // Waits until step `step` ended (true) or the stage failed before it (false); looking first
  // when `look`.
  bool reached(std::size_t step, bool look) {
    const auto until = std::chrono::steady_clock::now() + kLookTime;
    while (look) {
      if (m_ended.load(std::memory_order_acquire) > step) return true;
      if (m_failed.load(std::memory_order_acquire)) return false;
      for (int i = 0; i < 32; ++i) cpuPause();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lock(m_mutex);
    ++m_sleepers;
    m_changed.wait(lock, [&] {
      return m_ended.load(std::memory_order_acquire) > step ||
             m_failed.load(std::memory_order_acquire);
    });
    --m_sleepers;
    return m_ended.load(std::memory_order_acquire) > step;
  }

 private:
  // Several times the longest step (SHA-256 of a 256 KiB chunk, about 160 microseconds here),
  // so a stage that keeps pace with the one before it never sleeps; one stalled longer (a stage
  // preempted, an exception on its way) is waited for asleep.
  static constexpr std::chrono::microseconds kLookTime{1000};

  void publish(std::size_t steps, bool failed) {
    bool wake = false;
    {
      // Under the lock, so that a waiter between its last look and its sleep cannot miss it.
      const std::lock_guard lock(m_mutex);
      m_ended.store(steps, std::memory_order_release);
      if (failed) m_failed.store(true, std::memory_order_release);
      wake = m_sleepers > 0;
    }
    if (wake) m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::atomic<std::size_t> m_ended{0};
  std::atomic<bool> m_failed{false};
  std::size_t m_sleepers = 0;
};

// What the threads of one pass share. A helper that comes late may find its run taken and the
// pass over, so each holds a share of it; the stages themselves are reached only by a thread
// that took a run, before the pass ends.
class Pass {
 public:
  // With a single helper (two cores) the two threads of a pass share whatever cores the
  // machine's other work leaves them, and one that looks may hold the core the other waits for:
  // there a stage sleeps at once, as every stage did before.
  Pass(std::size_t steps, std::span<const PassStage> stages, std::size_t runs)
      : m_steps(steps),
        m_stages(stages),
        m_look(runs > 2),
        m_progress(stages.size()),
        m_taken(runs) {}

  // Whether the calling thread is the first to ask for run `run`, and so runs it.
  bool take(std::size_t run) noexcept {
    return !m_taken[run].exchange(true, std::memory_order_acq_rel);
  }

  // The stages [first, last), step by step, so that each step's bytes are still in this core's
  // cache when the next stage of the run reads them. A helper of `pool` gives itself back
  // before the run's end is signalled.
  void run(std::size_t first, std::size_t last, PassPool* pool = nullptr) noexcept {
    std::vector<bool> alive(last - first, true);
    std::size_t living = last - first;
    for (std::size_t step = 0; step < m_steps && living > 0; ++step) {
      for (std::size_t s = first; s < last; ++s) {
        if (!alive[s - first]) continue;
        bool ok = s == 0 || m_progress[s - 1].reached(step, m_look);
        if (ok) ok = attempt(s, step);
        if (ok) {
          m_progress[s].ended(step + 1);
        } else {
          m_progress[s].failed();
          alive[s - first] = false;
          --living;
        }
      }
    }
    if (pool != nullptr) pool->returned();
    const std::lock_guard lock(m_mutex);
    for (std::size_t s = first; s < last; ++s) {
      if (alive[s - first]) ++m_completed;
    }
    ++m_runsEnded;
    m_runEnded.notify_all();
  }

  // Waits for `runs` runs and gives the pass's outcome.
  std::size_t finish(std::size_t runs) {
    std::unique_lock lock(m_mutex);
    m_runEnded.wait(lock, [&] { return m_runsEnded == runs; });
    if (m_thrown) std::rethrow_exception(m_thrown);
    return m_completed;
  }

 private:
  bool attempt(std::size_t stage, std::size_t step) noexcept {
    try {
      return m_stages[stage].run(step);
    } catch (...) {
      const std::lock_guard lock(m_mutex);
      if (!m_thrown) m_thrown = std::current_exception();
      return false;
    }
  }

  const std::size_t m_steps;
  const std::span<const PassStage> m_stages;
  const bool m_look;
  std::vector<StageProgress> m_progress;
  std::vector<std::atomic<bool>> m_taken;
  std::mutex m_mutex;
  std::condition_variable m_runEnded;
  std::size_t m_runsEnded = 0;
  std::size_t m_completed = 0;
  std::exception_ptr m_thrown;
};

// Where runs of consecutive stages begin, the first at 0, for `runs` runs: of all the ways to
// cut, the one whose costliest run costs least. A pass has a handful of stages, so every way is
// tried.
std::vector<std::size_t> cuts(std::span<const PassStage> stages, std::size_t runs) {
  const std::size_t n = stages.size();
  std::vector<std::size_t> best;
  unsigned bestCost = 0;
  std::vector<std::size_t> at(runs);
  // `at[r]` is where run r begins; each later run begins after the one before it.
  const auto tryFrom = [&](auto& self, std::size_t r) -> void {
    if (r == runs) {
      unsigned worst = 0;
      for (std::size_t k = 0; k < runs; ++k) {
        const std::size_t end = k + 1 < runs ? at[k + 1] : n;
        unsigned cost = 0;
        for (std::size_t s = at[k]; s < end; ++s) cost += stages[s].cost;
        worst = std::max(worst, cost);
      }
      if (best.empty() || worst < bestCost) {
        best = at;
        bestCost = worst;
      }
      return;
    }
    for (std::size_t s = at[r - 1] + 1; s + (runs - r) <= n; ++s) {
      at[r] = s;
      self(self, r + 1);
    }
  };
  at[0] = 0;
  tryFrom(tryFrom, 1);
  return best;
}

}  // namespace

std::size_t runPasses(PassPool* pool, std::size_t steps, std::span<const PassStage> stages,
                      PassShare share) {
  if (stages.empty()) return 0;
  const std::size_t helpers =
      pool != nullptr && stages.size() > 1 ? pool->reserve(stages.size() - 1) : 0;
  const std::vector<std::size_t> begins = cuts(stages, helpers + 1);
  const auto end = [&](std::size_t run) {
    return run + 1 < begins.size() ? begins[run + 1] : stages.size();
  };
  const auto pass = std::make_shared<Pass>(steps, stages, helpers + 1);
  for (std::size_t h = 1; h <= helpers; ++h) {
    pool->lend([pass, pool, h, first = begins[h], last = end(h)] {
      if (pass->take(h)) {
        pass->run(first, last, pool);
      } else {
        pool->returned();
      }
    });
  }
  (void)pass->take(0);
  pass->run(0, end(0));
  if (share == PassShare::takeLate) {
    // A helper that has not begun its run by now is late (its core busy with other work, or
    // asleep): the caller, idle otherwise, runs it instead, in order, so no run it takes waits
    // on one not yet begun.
    for (std::size_t h = 1; h <= helpers; ++h) {
      if (pass->take(h)) pass->run(begins[h], end(h));
    }
  }
  return pass->finish(helpers + 1);
}

}  // namespace qela::scr
