#pragma once
// Runs a function on a worker of a thread pool and awaits its value on the UI loop. QFuture
// would swallow the app's error kinds, so the outcome travels in a shared box and the worker's
// exception is rethrown as it was.

#include <qcoro/qcorotask.h>

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "qela/ossl.h"

namespace qela::app {

template <typename T>
struct WorkerOutcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <typename T>
using WorkerFuture = QFuture<std::shared_ptr<WorkerOutcome<T>>>;

// A plain function, not a coroutine: the work is moved into the pool's task before any
// suspension, so no capture lives in a coroutine frame's temporaries. The task frees the
// thread's OpenSSL state as it ends (ossl::ThreadStateRelease): the pool's threads are
// detached, and one still ending at exit would otherwise leave it behind.
template <typename F, typename T = std::invoke_result_t<F&>>
WorkerFuture<T> startOnWorker(F work, QThreadPool* pool = QThreadPool::globalInstance()) {
  return QtConcurrent::run(pool, [work = std::move(work)]() mutable {
    const ossl::ThreadStateRelease threadState;
    auto outcome = std::make_shared<WorkerOutcome<T>>();
    try {
      if constexpr (std::is_void_v<T>) {
        work();
      } else {
        outcome->value.emplace(work());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    return outcome;
  });
}

template <typename T>
T takeOutcome(const std::shared_ptr<WorkerOutcome<T>>& outcome) {
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace qela::app
