#include "qela/app/shell/window_close_handler.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QThread>
#include <QTimer>

#include "qela/app/shell/bounded_wait.h"
#include "qela/app/ui/pending_result.h"

Q_LOGGING_CATEGORY(lcClose, "qela.app.shell.close", QtWarningMsg)

namespace qela::app {
namespace {

QCoro::Task<> nextTurn() {
  ui::PendingResult turn;
  QTimer::singleShot(0, [turn] { turn.deliver(true); });
  co_await turn.wait();
}

// A window hidden before its close never counts as the last window closing, so the loop is
// ended here. Outside a running loop (a test pumping events) QCoreApplication::exit would only
// make the next loop return at once.
void endEventLoop(int code) {
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(code);
}

}  // namespace

WindowCloseHandler::WindowCloseHandler(QMainWindow& window, Step cancelHost,
                                       Step closeAllOpenedFiles, CloseBounds bounds,
                                       std::function<void(int)> endProgram, QObject* parent)
    : QObject(parent),
      m_window(&window),
      m_cancelHost(std::move(cancelHost)),
      m_closeAllOpenedFiles(std::move(closeAllOpenedFiles)),
      m_bounds(bounds),
      m_endProgram(endProgram ? std::move(endProgram) : std::function<void(int)>(endEventLoop)) {}

WindowCloseHandler::~WindowCloseHandler() {
  if (m_window && m_intercepting) m_window->removeEventFilter(this);
}

void WindowCloseHandler::intercept() {
  if (m_intercepting || !m_window) return;
  m_window->installEventFilter(this);
  m_intercepting = true;
}

bool WindowCloseHandler::eventFilter(QObject* watched, QEvent* event) {
  if (m_intercepting && watched == m_window && event->type() == QEvent::Close) {
    event->ignore();
    onMainWindowClose();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

QCoro::Task<> WindowCloseHandler::onMainWindowClose() {
  // Set before the first wait, so a second request during the cleanup finds it.
  if (m_closingStarted) co_return;
  m_closingStarted = true;
  const QPointer<WindowCloseHandler> self(this);
  if (m_window) m_window->hide();

  if (!co_await awaitWithin(m_cancelHost(), m_bounds.hostCancel)) {
    qCWarning(lcClose) << "the native host did not confirm cancel in time";
  }
  if (!self) co_return;
  if (!co_await awaitWithin(m_closeAllOpenedFiles(), m_bounds.openedCopies)) {
    qCWarning(lcClose) << "opened copies were not all closed in time";
  }
  if (!self) co_return;

  // The close is sent from a later turn of the event loop: inside the request that started all
  // this, the window still counts as closing and would report a close that never happened.
  co_await nextTurn();
  if (!self) co_return;
  if (m_window) m_window->removeEventFilter(this);
  m_intercepting = false;
  // A window that refuses to close (something else ignores the event) still ends the program,
  // the same way, so the quit wipes and the teardown run on this path too.
  // Kept aside: whoever hears `closed` may end this handler, and the program must end anyway.
  const std::function<void(int)> endProgram = m_endProgram;
  const bool closedNow = m_window && m_window->close();
  if (!closedNow) qCWarning(lcClose) << "the window refused its final close";
  if (self && closedNow) Q_EMIT closed();
  endProgram(0);
}

}  // namespace qela::app
