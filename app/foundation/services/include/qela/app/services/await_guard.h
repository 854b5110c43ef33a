#pragma once
// AwaitGuard: taken before a co_await, asked after it. It holds while the object still exists
// and, when a condition was given (a page still shown, a session still current), while that
// condition still holds. The condition runs only while the object exists.

#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <utility>

namespace qela::app {

class AwaitGuard {
 public:
  explicit AwaitGuard(QObject* object, std::function<bool()> stillCurrent = {})
      : m_object(object), m_stillCurrent(std::move(stillCurrent)) {}

  bool holds() const { return !m_object.isNull() && (!m_stillCurrent || m_stillCurrent()); }
  explicit operator bool() const { return holds(); }

 private:
  QPointer<QObject> m_object;
  std::function<bool()> m_stillCurrent;
};

// Thrown by a coroutine that finds, after a wait, that the object it works for is gone; nobody
// is left to show it, so callers only stop.
class ObjectGone : public std::exception {
 public:
  const char* what() const noexcept override { return "object gone during a wait"; }
};

}  // namespace qela::app
