#include "pass_pool.h"

#include <sched.h>

#include <algorithm>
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

// How far one stage got: the steps it ended, or that it failed after them.
class StageProgress {
 public:
  void ended(std::size_t steps) {
    {
      const std::lock_guard lock(m_mutex);
      m_ended = steps;
    }
    m_changed.notify_all();
  }
  void failed() {
    {
      const std::lock_guard lock(m_mutex);
      m_failed = true;
    }
    m_changed.notify_all();
  }
  // Waits until step `step` ended (true) or the stage failed before it (false).
  bool reached(std::size_t step) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ended > step || m_failed; });
    return m_ended > step;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_ended = 0;
  bool m_failed = false;
};

// What the threads of one pass share; it outlives every one of them.
class Pass {
 public:
  Pass(std::size_t steps, std::span<const PassStage> stages)
      : m_steps(steps), m_stages(stages), m_progress(stages.size()) {}

  // The stages [first, last), step by step, so that each step's bytes are still in this core's
  // cache when the next stage of the run reads them. A helper of `pool` gives itself back
  // before the run's end is signalled.
  void run(std::size_t first, std::size_t last, PassPool* pool = nullptr) noexcept {
    std::vector<bool> alive(last - first, true);
    std::size_t living = last - first;
    for (std::size_t step = 0; step < m_steps && living > 0; ++step) {
      for (std::size_t s = first; s < last; ++s) {
        if (!alive[s - first]) continue;
        bool ok = s == 0 || m_progress[s - 1].reached(step);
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
  std::vector<StageProgress> m_progress;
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

std::size_t runPasses(PassPool* pool, std::size_t steps, std::span<const PassStage> stages) {
  if (stages.empty()) return 0;
  Pass pass(steps, stages);
  const std::size_t helpers =
      pool != nullptr && stages.size() > 1 ? pool->reserve(stages.size() - 1) : 0;
  const std::vector<std::size_t> begins = cuts(stages, helpers + 1);
  const auto end = [&](std::size_t run) {
    return run + 1 < begins.size() ? begins[run + 1] : stages.size();
  };
  for (std::size_t h = 1; h <= helpers; ++h) {
    pool->lend([&pass, pool, first = begins[h], last = end(h)] { pass.run(first, last, pool); });
  }
  pass.run(0, end(0));
  return pass.finish(helpers + 1);
}

}  // namespace qela::scr
