#pragma once
// The app's life-cycle state as the screens see it: the application's state changes from Qt,
// which tests report themselves. On Linux, Qt reports a window that lost the focus as inactive
// and nothing more (X11 has no "hidden" application state), so a minimised main window is
// reported as hidden here.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qela::app {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle final : public QObject {
  Q_OBJECT

 public:
  explicit AppLifecycle(QObject* parent = nullptr);
  // Follows QGuiApplication's application state from now on.
  void followApplication();
  // Also follows the main window: minimised (or not shown) counts as hidden.
  void followWindow(QWidget& window);
  void report(LifecycleState state);
  LifecycleState state() const { return m_state; }

 Q_SIGNALS:
  void stateChanged(qela::app::LifecycleState state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  LifecycleState m_state = LifecycleState::resumed;
  QPointer<QWidget> m_window;
};

// False for paused, hidden and detached.
bool isForeground(LifecycleState state);

}  // namespace qela::app
