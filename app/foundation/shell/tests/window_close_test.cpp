#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "qela/app/shell/window_close_handler.h"
#include "qela/app/ui/pending_result.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using namespace std::chrono_literals;

// A step that ends only when the test releases it, standing in for a host or a copy that hangs.
struct HeldStep {
  ui::PendingResult release;
  int calls = 0;
  WindowCloseHandler::Step step() {
    return [this]() -> QCoro::Task<> {
      ++calls;
      co_await release.wait();
    };
  }
};

class WindowCloseTest : public ShellFixture {};

TEST_F(WindowCloseTest, DoubleCloseSendsOneCancelAndClosesTheWindow) {
  WindowCloseHandler handler(
      window,
      [this]() -> QCoro::Task<> { co_await channel->invoke(kScrLifecycleChannel, "cancel"); },
      [this]() -> QCoro::Task<> { co_await openedFiles.closeAllOpenedFiles(); });
  handler.intercept();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  bool closed = false;
  QObject::connect(&handler, &WindowCloseHandler::closed, &handler, [&] { closed = true; });

  window.close();
  window.close();
  EXPECT_TRUE(window.isHidden());  // hidden at once, before any wait
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }));
  EXPECT_EQ(host.callsOf(kScrLifecycleChannel, "cancel").size(), 1u);
  EXPECT_EQ(openedFiles.closeAlls, 1);
  window.close();  // a later request still runs nothing again
  EXPECT_EQ(host.callsOf(kScrLifecycleChannel, "cancel").size(), 1u);
}

// The program's window is destroyed with its handler still filtering its events and owned
// by one of its children, as the app's services are: the child events sent meanwhile and the
// handler's own end come while the window is no longer a QMainWindow (UBSan's vptr check).
TEST_F(WindowCloseTest, WindowDestroyedWhileInterceptedIsNotReadAsAMainWindow) {
  auto* doomed = new QMainWindow;
  auto* services = new QObject(doomed);
  auto* handler = new WindowCloseHandler(
      *doomed, []() -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; }, {}, {},
      services);
  handler->intercept();
  new QObject(doomed);
  delete doomed;
  SUCCEED();
}

struct HangCase {
  const char* name;
  bool hostHangs;
  bool copiesHang;
};

TEST_F(WindowCloseTest, HangingStepsStillCloseWithinTheirBounds) {
  const HangCase cases[] = {
      {"host never answers cancel", true, false},
      {"copies never close", false, true},
      {"both hang", true, true},
  };
  for (const auto& c : cases) {
    QMainWindow win;
    HeldStep hostStep;
    HeldStep copiesStep;
    bool copiesStarted = false;
    WindowCloseHandler handler(
        win, c.hostHangs ? hostStep.step() : WindowCloseHandler::Step([]() -> QCoro::Task<> {
          co_return;
        }),
        c.copiesHang ? copiesStep.step()
                     : WindowCloseHandler::Step([&copiesStarted]() -> QCoro::Task<> {
                         copiesStarted = true;
                         co_return;
                       }),
        CloseBounds{150ms, 300ms});
    handler.intercept();
    win.show();
    bool closed = false;
    QObject::connect(&handler, &WindowCloseHandler::closed, &handler, [&] { closed = true; });
    win.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 10000)) << c.name;
    EXPECT_TRUE(copiesStarted || copiesStep.calls == 1) << c.name;
    // A late answer after the close is dropped without harm.
    hostStep.release.deliver(true);
    copiesStep.release.deliver(true);
  }
}

TEST_F(WindowCloseTest, FailedFinalCloseExitsWithZero) {
  // Something else refuses the close event, so the window cannot close.
  struct Refuser : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Close) {
        e->ignore();
        return true;
      }
      return false;
    }
  } refuser;
  std::optional<int> exitCode;
  WindowCloseHandler handler(
      window, []() -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; }, {},
      [&](int code) { exitCode = code; });
  // Installed first, so the handler's own filter still sees the close request before it.
  window.installEventFilter(&refuser);
  handler.intercept();
  window.show();
  window.close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  window.removeEventFilter(&refuser);
}

struct CloseEndCase {
  const char* name;
  bool windowRefuses;
};

// The program's own loop: the window is hidden before its close, so nothing but the handler
// ends QApplication::exec. A window that refuses its close ends the loop the same way, so the
// program's teardown runs on that path too.
TEST_F(WindowCloseTest, TheCloseEndsTheProgramsEventLoopWithZero) {
  struct CloseEndRefuser : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Close) return false;
      e->ignore();
      return true;
    }
  };
  const CloseEndCase cases[] = {
      {"the window closes", false},
      {"the window refuses its close", true},
  };
  for (const auto& c : cases) {
    QMainWindow win;
    CloseEndRefuser refuser;
    if (c.windowRefuses) win.installEventFilter(&refuser);
    WindowCloseHandler handler(
        win, []() -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; },
        CloseBounds{150ms, 300ms});
    handler.intercept();
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win)) << c.name;
    bool closed = false;
    QObject::connect(&handler, &WindowCloseHandler::closed, &handler, [&] { closed = true; });
    // As the window manager's close button does: the request reaches the window's QWindow.
    QTimer::singleShot(0, &win, [&win] { win.windowHandle()->close(); });
    // Only a loop left running would meet this; it stands for the process that never ends.
    QTimer neverEnded;
    neverEnded.setSingleShot(true);
    QObject::connect(&neverEnded, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    neverEnded.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << c.name;
    EXPECT_TRUE(handler.isClosingStarted()) << c.name;
    EXPECT_TRUE(win.isHidden()) << c.name;
    EXPECT_EQ(closed, !c.windowRefuses) << c.name;
    win.removeEventFilter(&refuser);
  }
}

}  // namespace
}  // namespace qela::app
