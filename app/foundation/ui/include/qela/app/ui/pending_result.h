#pragma once
// A result that one coroutine awaits and its producer delivers once. Unlike a signal awaiter it
// resumes the waiter at once and also when the producer goes away (with no value), so a page or
// dialog that is torn down never leaves a coroutine suspended for ever.

#include <QObject>
#include <QVariant>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace qela::app::ui {

class PendingResult {
  struct State {
    std::optional<QVariant> value;
    std::coroutine_handle<> waiter;
  };

 public:
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    QVariant await_resume() const { return *state->value; }
  };

  PendingResult() : m_state(std::make_shared<State>()) {}

  bool isDelivered() const { return m_state->value.has_value(); }

  // The first delivery wins; later ones are ignored.
  void deliver(QVariant value) const {
    if (m_state->value) return;
    m_state->value = std::move(value);
    if (auto waiter = std::exchange(m_state->waiter, {})) waiter.resume();
  }

  // co_await result.wait() yields the delivered value; an invalid QVariant means none.
  Awaiter wait() const { return Awaiter{m_state}; }

 private:
  std::shared_ptr<State> m_state;
};

// Owner of a QObject whose signal delivers a PendingResult. The waiter resumes inside that
// signal and may finish there, while the object still has work to do after emitting it; so the
// object is deleted on the event loop's next turn, never in its own signal.
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};
template <typename T>
using DeletedLater = std::unique_ptr<T, DeleteLater>;

}  // namespace qela::app::ui
