#include "qela/app/ui/screen_task.h"

#include <QLoggingCategory>
#include <QWidget>

#include "qela/app/ui/navigator.h"

Q_LOGGING_CATEGORY(lcScreenTask, "qela.app.ui.tasks", QtWarningMsg)

namespace qela::app::ui::screen_task_detail {
namespace {

bool inNavigator(QObject* owner) {
  const auto* widget = qobject_cast<const QWidget*>(owner);
  return widget != nullptr && Navigator::of(widget) != nullptr;
}

}  // namespace

OwnerGuard::OwnerGuard(QObject* owner) : m_owner(owner), m_seenInNavigator(inNavigator(owner)) {}

bool OwnerGuard::holds() {
  if (m_owner.isNull()) return false;
  if (inNavigator(m_owner)) {
    m_seenInNavigator = true;
    return true;
  }
  // A page whose work began before it was pushed (in its constructor) and that was closed
  // since, before any wait of it ended, is known by the mark its navigator left on it.
  const auto* widget = qobject_cast<const QWidget*>(m_owner.data());
  return !m_seenInNavigator && (widget == nullptr || !Navigator::wasRouted(widget));
}

void logDetachedFailure(const char* what, const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const ObjectGone&) {
    // The work of a screen that went away while a task of another object awaited it.
  } catch (const std::exception& e) {
    qCWarning(lcScreenTask) << (what != nullptr ? what : "screen task") << "failed:" << e.what();
  } catch (...) {
    qCWarning(lcScreenTask) << (what != nullptr ? what : "screen task") << "failed";
  }
}

Resumer resumeThroughGuard(PromiseBase* promise, std::coroutine_handle<> screen) {
  // Decided before anything runs on: a cancelled task may free the frame `promise` lives in.
  const std::coroutine_handle<> next = promise->afterWait(screen);
  next.resume();
  co_return;
}

}  // namespace qela::app::ui::screen_task_detail
