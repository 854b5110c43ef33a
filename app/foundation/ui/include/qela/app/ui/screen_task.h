#pragma once
// ScreenTask: the one way a screen (page, dialog, tab, panel) runs asynchronous work. A
// ScreenTask coroutine belongs to the QObject it is a member of, or, for a free function or a
// lambda, to the QObject (pointer or reference) it takes first. Every co_await inside it goes
// through its owner's guard: when the awaited work ends and the owner is gone (deleted, or
// taken out of the navigator it lay in when the task started), the task ends where it waits.
// No further line of its body runs; its locals are destroyed; whoever awaits it gets
// ObjectGone. So screen code never needs a check of its own after a co_await.
//
// Like QCoro::Task it starts at once; a task whose object is dropped runs on by itself and
// frees itself when it ends (`detach` names it, so that a failure nobody awaits is logged).

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "qela/app/services/await_guard.h"

namespace qela::app::ui {

template <typename T = void>
class ScreenTask;

namespace screen_task_detail {

template <typename T>
using Bare = std::remove_cvref_t<T>;

// A lambda's closure is still incomplete inside its own body, where its promise is made.
template <typename T>
concept Complete = requires { sizeof(T); };

template <typename T>
concept QObjectType = Complete<T> && std::is_base_of_v<QObject, std::remove_cv_t<T>>;

template <typename T>
concept OwnerArgument =
    QObjectType<Bare<T>> ||
    (std::is_pointer_v<Bare<T>> && QObjectType<std::remove_pointer_t<Bare<T>>>);

template <typename T>
QObject* ownerOf(T& argument) {
  if constexpr (std::is_pointer_v<Bare<T>>) {
    return const_cast<QObject*>(static_cast<const QObject*>(argument));
  } else {
    return const_cast<QObject*>(static_cast<const QObject*>(&argument));
  }
}

// Whether the owner's screen still stands: it exists and, if it lay in a navigator when the
// task began, it still does (a popped page or closed dialog is detached at once and deleted
// only later).
class OwnerGuard {
 public:
  explicit OwnerGuard(QObject* owner);
  bool holds();

 private:
  QPointer<QObject> m_owner;
  bool m_seenInNavigator = false;
};

void logDetachedFailure(const char* what, const std::exception_ptr& error) noexcept;

class PromiseBase;

// A one-shot coroutine handed to the awaited operation in place of the screen's own handle, so
// that the screen resumes only through its guard.
struct Resumer {
  struct promise_type {
    Resumer get_return_object() noexcept {
      return Resumer{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

Resumer resumeThroughGuard(PromiseBase* promise, std::coroutine_handle<> screen);

class PromiseBase {
 public:
  template <typename First, typename... Rest>
    requires OwnerArgument<First>
  explicit PromiseBase(First& first, Rest&...) : m_guard(ownerOf(first)) {}

  // A lambda's or helper's first argument is its own object; the screen comes second.
  template <typename First, typename Second, typename... Rest>
    requires(!OwnerArgument<First> && OwnerArgument<Second>)
  PromiseBase(First&, Second& second, Rest&...) : m_guard(ownerOf(second)) {}

  std::suspend_never initial_suspend() const noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      return self.promise().finished(self);
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }

  void unhandled_exception() noexcept { m_error = std::current_exception(); }

  // Every co_await of the body is guarded; QCoro's own transforms (QFuture, QNetworkReply,
  // signals) are applied first so that anything a QCoro::Task can await can be awaited here.
  template <typename Awaitable>
  auto await_transform(Awaitable&& awaitable);

  // Where the body goes once an awaited operation ended: on, while the owner stands; else the
  // task is cancelled (see `cancel`).
  std::coroutine_handle<> afterWait(std::coroutine_handle<> self) {
    if (m_guard.holds()) return self;
    return cancel(self);
  }
  bool ownerStands() { return m_guard.holds(); }

  bool isCancelled() const { return m_cancelled; }
  void setContinuation(std::coroutine_handle<> continuation) { m_continuation = continuation; }
  void setDetached(const char* what) {
    m_detached = true;
    m_what = what;
  }
  void rethrowIfFailed() const {
    if (m_cancelled) throw ObjectGone();
    if (m_error) std::rethrow_exception(m_error);
  }

 private:
  // The owner is gone: the body stays where it waits. Whoever awaits the task is resumed (and
  // gets ObjectGone); a detached task frees its frame; a task still held is freed by its holder.
  std::coroutine_handle<> cancel(std::coroutine_handle<> self) {
    m_cancelled = true;
    if (m_continuation) return std::exchange(m_continuation, {});
    if (m_detached) self.destroy();
    return std::noop_coroutine();
  }

  std::coroutine_handle<> finished(std::coroutine_handle<> self) noexcept {
    if (m_continuation) return std::exchange(m_continuation, {});
    if (m_detached) {
      if (m_error) logDetachedFailure(m_what, m_error);
      self.destroy();
    }
    return std::noop_coroutine();
  }

  OwnerGuard m_guard;
  std::coroutine_handle<> m_continuation;
  std::exception_ptr m_error;
  const char* m_what = nullptr;
  bool m_cancelled = false;
  bool m_detached = false;
};

template <typename T>
decltype(auto) awaiterOf(T&& awaitable) {
  if constexpr (requires { typename QCoro::detail::awaiter_type_t<Bare<T>>; }) {
    return QCoro::detail::awaiter_type_t<Bare<T>>{awaitable};
  } else if constexpr (QCoro::detail::has_member_operator_coawait<T>) {
    return std::forward<T>(awaitable).operator co_await();
  } else if constexpr (QCoro::detail::has_nonmember_operator_coawait<T>) {
    return operator co_await(std::forward<T>(awaitable));
  } else {
    return std::forward<T>(awaitable);
  }
}

template <typename Inner>
class GuardedAwaiter {
 public:
  GuardedAwaiter(PromiseBase* promise, Inner&& inner)
      : m_promise(promise), m_inner(std::forward<Inner>(inner)) {}

  // An operation that is already done costs no suspension, unless the owner went away while
  // it ran (a synchronous call that led to the screen's deletion).
  bool await_ready() {
    m_innerReady = m_inner.await_ready();
    return m_innerReady && m_promise->ownerStands();
  }

  std::coroutine_handle<> await_suspend(std::coroutine_handle<> self) {
    if (m_innerReady) return m_promise->afterWait(self);
    Resumer resumer = resumeThroughGuard(m_promise, self);
    using Result = decltype(m_inner.await_suspend(resumer.handle));
    try {
      if constexpr (std::is_void_v<Result>) {
        m_inner.await_suspend(resumer.handle);
        return std::noop_coroutine();
      } else if constexpr (std::is_same_v<Result, bool>) {
        if (m_inner.await_suspend(resumer.handle)) return std::noop_coroutine();
        resumer.handle.destroy();
        return m_promise->afterWait(self);
      } else {
        return m_inner.await_suspend(resumer.handle);
      }
    } catch (...) {
      resumer.handle.destroy();
      throw;
    }
  }

  decltype(auto) await_resume() { return m_inner.await_resume(); }

 private:
  PromiseBase* m_promise;
  Inner m_inner;
  bool m_innerReady = false;
};

template <typename Awaitable>
auto PromiseBase::await_transform(Awaitable&& awaitable) {
  using Inner = decltype(awaiterOf(std::forward<Awaitable>(awaitable)));
  return GuardedAwaiter<Inner>(this, awaiterOf(std::forward<Awaitable>(awaitable)));
}

template <typename T>
class Promise final : public PromiseBase {
 public:
  using PromiseBase::PromiseBase;
  ScreenTask<T> get_return_object() noexcept;
  void return_value(T value) { m_value.emplace(std::move(value)); }
  T takeResult() {
    rethrowIfFailed();
    return std::move(*m_value);
  }

 private:
  std::optional<T> m_value;
};

template <>
class Promise<void> final : public PromiseBase {
 public:
  using PromiseBase::PromiseBase;
  ScreenTask<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void takeResult() const { rethrowIfFailed(); }
};

}  // namespace screen_task_detail

template <typename T>
class ScreenTask {
 public:
  using promise_type = screen_task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit ScreenTask(Handle handle) noexcept : m_handle(handle) {}
  ScreenTask(ScreenTask&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  ScreenTask& operator=(ScreenTask&& other) noexcept {
    if (this != &other) {
      release(nullptr);
      m_handle = std::exchange(other.m_handle, {});
    }
    return *this;
  }
  ScreenTask(const ScreenTask&) = delete;
  ScreenTask& operator=(const ScreenTask&) = delete;
  ~ScreenTask() { release(nullptr); }

  // Lets the task run on by itself; a failure it ends with is logged under `what`.
  void detach(const char* what) && { release(what); }

  auto operator co_await() && noexcept { return Awaiter{m_handle}; }
  auto operator co_await() & noexcept { return Awaiter{m_handle}; }

 private:
  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return handle.done() || handle.promise().isCancelled(); }
    void await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      handle.promise().setContinuation(awaiting);
    }
    T await_resume() const { return handle.promise().takeResult(); }
  };

  // A finished or cancelled body is freed now; a running one frees itself when it ends.
  void release(const char* what) {
    if (!m_handle) return;
    Handle h = std::exchange(m_handle, {});
    if (h.done() || h.promise().isCancelled()) {
      if (h.done() && what != nullptr) {
        try {
          h.promise().rethrowIfFailed();
        } catch (...) {
          screen_task_detail::logDetachedFailure(what, std::current_exception());
        }
      }
      h.destroy();
    } else {
      h.promise().setDetached(what);
    }
  }

  Handle m_handle;
};

namespace screen_task_detail {
template <typename T>
ScreenTask<T> Promise<T>::get_return_object() noexcept {
  return ScreenTask<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline ScreenTask<void> Promise<void>::get_return_object() noexcept {
  return ScreenTask<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace screen_task_detail

// Starts screen work that nobody awaits; a failure is logged with what the work was.
template <typename T>
void detach(ScreenTask<T> task, const char* what) {
  std::move(task).detach(what);
}

}  // namespace qela::app::ui
