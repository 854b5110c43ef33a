#pragma once
// A result that one coroutine awaits and its producer delivers once. Unlike a signal awaiter it
// resumes the waiter at once and also when the producer goes away (with no value), so a page or
// dialog that is torn down never leaves a coroutine suspended for ever.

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

}  // namespace qela::app::ui
