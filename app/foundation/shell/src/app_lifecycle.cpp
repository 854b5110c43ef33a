/*
 * Merges two sources, Qt's application state and the followed window's events, into one
 * LifecycleState. Both lead to refresh(), which works the state out afresh and calls report() only
 * on a difference. Tests can call report() directly.
 */
#include "qela/app/shell/app_lifecycle.h"

#include <QEvent>
#include <QGuiApplication>

namespace qela::app {
namespace {

LifecycleState fromApplication(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return LifecycleState::resumed;
    case Qt::ApplicationInactive:
      return LifecycleState::inactive;
    case Qt::ApplicationHidden:
      return LifecycleState::hidden;
    case Qt::ApplicationSuspended:
      return LifecycleState::paused;
  }
  return LifecycleState::inactive;
}

}  // namespace

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent) {}

void AppLifecycle::followApplication() {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { refresh(); });
}

// The filter is taken off the previous window first, so one window at a time drives the state. The
// current state is not read here; it changes with the next event.
void AppLifecycle::followWindow(QWidget& window) {
  if (m_window) m_window->removeEventFilter(this);
  m_window = &window;
  window.installEventFilter(this);
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window) {
    switch (event->type()) {
      case QEvent::WindowStateChange:
      case QEvent::Show:
      case QEvent::Hide:
        refresh();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

// The window overrides the application: with Qt reporting inactive and the window minimised, the
// result is hidden. Without a window, or once it is destroyed and the QPointer is null, the
// application state alone decides.
void AppLifecycle::refresh() {
  LifecycleState next = fromApplication(QGuiApplication::applicationState());
  if (m_window && (m_window->isMinimized() || !m_window->isVisible())) {
    next = LifecycleState::hidden;
  }
  if (next != m_state) report(next);
}

// Does not compare with the old state, so reporting the same state twice emits twice. The state is
// set before the signal, so receivers calling state() see the new value.
void AppLifecycle::report(LifecycleState state) {
  m_state = state;
  Q_EMIT stateChanged(state);
}

bool isForeground(LifecycleState state) {
  switch (state) {
    case LifecycleState::resumed:
    case LifecycleState::inactive:
      return true;
    case LifecycleState::hidden:
    case LifecycleState::paused:
    case LifecycleState::detached:
      return false;
  }
  return true;
}

}  // namespace qela::app
