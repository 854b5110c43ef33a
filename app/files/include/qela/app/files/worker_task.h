#pragma once
// Runs a function on a worker of the global thread pool and awaits its value on the UI loop.
// QFuture would swallow the app's error kinds, so the outcome travels in a shared box and the
// worker's exception is rethrown as it was.

#include <qcoro/qcorotask.h>

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace qela::app {

template <typename T>
struct WorkerOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// A plain function, not a coroutine: the work is moved into the pool's task before any
// suspension, so no capture lives in a coroutine frame's temporaries.
template <typename F, typename T = std::invoke_result_t<F&>>
QFuture<std::shared_ptr<WorkerOutcome<T>>> startOnWorker(F work) {
  return QtConcurrent::run(QThreadPool::globalInstance(), [work = std::move(work)]() mutable {
    auto outcome = std::make_shared<WorkerOutcome<T>>();
    try {
      outcome->value.emplace(work());
    } catch (...) {
      outcome->error = std::current_exception();
    }
    return outcome;
  });
}

template <typename T>
T takeOutcome(const std::shared_ptr<WorkerOutcome<T>>& outcome) {
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->value);
}

}  // namespace qela::app
