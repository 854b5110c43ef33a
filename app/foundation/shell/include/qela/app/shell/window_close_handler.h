#pragma once
// The orderly close of the main window: the first close request hides the window, lets the
// native host cancel its work (bounded), closes the opened copies (bounded), lets the window
// close and ends the program's event loop. Later requests while that runs are ignored.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

class QMainWindow;

namespace qela::app {

struct CloseBounds {
  std::chrono::milliseconds hostCancel{2000};
  std::chrono::milliseconds openedCopies{15000};
};

class WindowCloseHandler final : public QObject {
  Q_OBJECT

 public:
  using Step = std::function<QCoro::Task<>()>;

  // `endProgram` ends the program's event loop with an exit code once the cleanup is done,
  // whether or not the window agreed to close; the program then leaves through its ordinary
  // teardown. By default it ends the running QCoreApplication::exec (and does nothing when no
  // event loop runs).
  WindowCloseHandler(QMainWindow& window, Step cancelHost, Step closeAllOpenedFiles,
                     CloseBounds bounds = {}, std::function<void(int)> endProgram = {},
                     QObject* parent = nullptr);
  ~WindowCloseHandler() override;

  // Switches interception of the window's close button on: a close then only starts
  // onMainWindowClose.
  void intercept();
  bool isClosingStarted() const { return m_closingStarted; }

  QCoro::Task<> onMainWindowClose();

 Q_SIGNALS:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Held as a QWidget: a window being destroyed still sends its filters child events and may
  // outlive this handler's own end, when it is no longer a QMainWindow to read the pointer as.
  QPointer<QWidget> m_window;
  Step m_cancelHost;
  Step m_closeAllOpenedFiles;
  CloseBounds m_bounds;
  std::function<void(int)> m_endProgram;
  bool m_intercepting = false;
  bool m_closingStarted = false;
};

}  // namespace qela::app
