#pragma once
// Drives a QCoro task from a test: started now, looked at later, or run to its end.

#include <QCoro/QCoroTask>
#include <QTest>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace qela::testing {

// A task's result or exception. Shared with the coroutine that drives the task, so a task a
// test stopped waiting for can still end later without writing into the test's freed frame.
template <typename T>
struct Pending {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

namespace detail {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Pending<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
}  // namespace detail

template <typename T>
std::shared_ptr<Pending<T>> start(QCoro::Task<T>&& task) {
  auto out = std::make_shared<Pending<T>>();
  detail::drive<T>(std::move(task), out);
  return out;
}

// Spins the event loop until the task ended or `ms` passed; true when it ended. The bound
// keeps a fault from hanging the suite; a test that expects a task to wait passes a short one.
template <typename T>
[[nodiscard]] bool finish(const std::shared_ptr<Pending<T>>& p, int ms = 20000) {
  return QTest::qWaitFor([&] { return p->done; }, ms);
}

// Runs a task to its end and rethrows what it threw.
template <typename T>
T run(QCoro::Task<T>&& task, int ms = 20000) {
  auto p = start(std::move(task));
  if (!finish(p, ms)) throw std::runtime_error("task did not end");
  if (p->error) std::rethrow_exception(p->error);
  if constexpr (!std::is_void_v<T>) return std::move(*p->value);
}

}  // namespace qela::testing
