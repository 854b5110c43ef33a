#pragma once
// The app's life-cycle state as the screens see it: the application's state changes from Qt,
// which tests report themselves.

#include <QObject>

namespace qela::app {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle final : public QObject {
  Q_OBJECT

 public:
  explicit AppLifecycle(QObject* parent = nullptr);
  // Follows QGuiApplication's application state from now on.
  void followApplication();
  void report(LifecycleState state);
  LifecycleState state() const { return m_state; }

 Q_SIGNALS:
  void stateChanged(qela::app::LifecycleState state);

 private:
  LifecycleState m_state = LifecycleState::resumed;
};

// False for paused, hidden and detached.
bool isForeground(LifecycleState state);

}  // namespace qela::app
