#pragma once
// While a system chooser (a separate window) is open, the main window losing the focus to it is
// not the user leaving the app. withAppLockSuppressed counts such choosers for the app lock's
// gate: raised for the duration of the action, lowered however it ends; nested ones add up.
// One counter lives in the AppContext; everything runs on the UI thread.

#include <qcoro/qcorotask.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace qela::app {

class AppLockSuppression {
 public:
  AppLockSuppression() = default;
  AppLockSuppression(const AppLockSuppression&) = delete;
  AppLockSuppression& operator=(const AppLockSuppression&) = delete;
  AppLockSuppression(AppLockSuppression&&) = default;
  AppLockSuppression& operator=(AppLockSuppression&&) = delete;

  int count() const { return m_count; }

  // Raised while it lives.
  class Scope {
   public:
    explicit Scope(AppLockSuppression& counter) : m_counter(counter) { ++m_counter.m_count; }
    ~Scope() { --m_counter.m_count; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    AppLockSuppression& m_counter;
  };

 private:
  int m_count = 0;
};

namespace detail {
template <typename T>
QCoro::Task<T> runSuppressed(AppLockSuppression& counter, std::function<QCoro::Task<T>()> action) {
  // Raised before the action starts: a task runs up to its first wait as soon as it is made,
  // and a chooser may be opened there.
  const AppLockSuppression::Scope scope(counter);
  QCoro::Task<T> task = action();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}
}  // namespace detail

// Runs `action` (a callable returning QCoro::Task<T>) with the app lock suppressed and yields
// its result; a failure of the action is passed on.
template <typename F>
auto withAppLockSuppressed(AppLockSuppression& counter, F action) {
  using TaskType = std::invoke_result_t<F&>;
  using T = typename TaskType::value_type;
  return detail::runSuppressed<T>(counter, std::function<TaskType()>(std::move(action)));
}

}  // namespace qela::app
