#pragma once
// The orderly close of the main window: the first close request hides the window, lets the
// native host cancel its work (bounded), closes the opened copies (bounded) and only then lets
// the window close. Later requests while that runs are ignored.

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

  // `exitProcess` ends the process when the final close fails.
  WindowCloseHandler(QMainWindow& window, Step cancelHost, Step closeAllOpenedFiles,
                     CloseBounds bounds = {}, std::function<void(int)> exitProcess = {},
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
  std::function<void(int)> m_exitProcess;
  bool m_intercepting = false;
  bool m_closingStarted = false;
};

}  // namespace qela::app
