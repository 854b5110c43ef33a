#include "qela/app/shell/app_lifecycle.h"

#include <QGuiApplication>

namespace qela::app {

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent) {}

void AppLifecycle::followApplication() {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            switch (state) {
              case Qt::ApplicationActive:
                report(LifecycleState::resumed);
                return;
              case Qt::ApplicationInactive:
                report(LifecycleState::inactive);
                return;
              case Qt::ApplicationHidden:
                report(LifecycleState::hidden);
                return;
              case Qt::ApplicationSuspended:
                report(LifecycleState::paused);
                return;
            }
          });
}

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
