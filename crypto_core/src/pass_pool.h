#pragma once
// The pass threads of the library: a few helpers, started by the first pass that asks for them
// and never more than the CPUs this process may run on, that run the stages of one pass over a
// container's bulk side by side. A pass borrows only helpers idle at that moment and the calling
// thread runs whatever no helper took, so a pass never waits for a thread to come free.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace qela::scr {

// One stage of a pass: `run` is called with the steps 0 .. steps-1 in order, and a step that
// returns false ends the stage as failed. `cost` is its time per step relative to the other
// stages of the pass (a copy 1, AES-256-GCM 1, SHA-256 3), to share the stages out evenly.
struct PassStage {
  std::function<bool(std::size_t step)> run;
  unsigned cost = 1;
};

class PassPool {
 public:
  // `helpers` threads at most; none is started before the first pass that borrows one.
  explicit PassPool(std::size_t helpers) noexcept : m_limit(helpers) {}
  // Stops and joins the helpers; no pass may be running.
  ~PassPool();
  PassPool(const PassPool&) = delete;
  PassPool& operator=(const PassPool&) = delete;

  std::size_t limit() const noexcept { return m_limit; }

  // Up to `wanted` helpers that are idle now, each then owed one task through `lend`.
  std::size_t reserve(std::size_t wanted);
  // One reserved helper runs `task`, which must not throw and must call `returned` once, before
  // it lets anyone see that its work ended.
  void lend(std::function<void()> task);
  // The helper running a lent task counts as idle again. Called before the task's end is
  // signalled, so a pass that follows at once finds every helper of the pass before it idle;
  // one still on its way back takes its next task a moment later.
  void returned() noexcept;

 private:
  void serve();

  const std::size_t m_limit;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

// How many helpers beside the calling thread this process can keep busy: one less than the CPUs
// of its affinity mask (what `taskset` leaves it), at most `cap`.
std::size_t passHelpersAvailable(std::size_t cap) noexcept;

// Whether the calling thread, its own run done, runs the runs of helpers that have not begun
// theirs yet (`takeLate`), or leaves every run to the helper it was lent to (`lend`).
enum class PassShare { lend, takeLate };

// Runs the `stages` of a pass of `steps` steps. Step j of a stage starts only after step j of the
// stage before it ended, so a stage may read what the one before it wrote up to its own step. With
// a pool, runs of consecutive stages go to the calling thread and to idle helpers, cut where the
// costliest run costs least; without one, or with none idle, the calling thread runs every
// stage, step by step. A failed stage fails
// every later one, while the earlier ones carry on to their end. Returns the number of stages
// that ran every step; the first exception a stage threw is rethrown once all stages ended.
[[nodiscard]] std::size_t runPasses(PassPool* pool, std::size_t steps,
                                    std::span<const PassStage> stages,
                                    PassShare share = PassShare::lend);

}  // namespace qela::scr
