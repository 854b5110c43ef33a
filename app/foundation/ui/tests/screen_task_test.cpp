#include "qela/app/ui/screen_task.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/testing/run_task.h"

namespace qela::app::ui {
namespace {

// Counts the destruction of a coroutine's locals, so a test sees that a cancelled frame is freed.
struct Tracker {
  explicit Tracker(int& count) : m_count(count) {}
  ~Tracker() { ++m_count; }
  int& m_count;
};

// A screen whose work waits on results the test delivers by hand.
// Its locals count into a counter of the test's, since they are destroyed after the screen.
class Screen : public QWidget {
 public:
  explicit Screen(int* freed = nullptr) : localsFreed(freed != nullptr ? *freed : m_ownCount) {}
  std::vector<std::string> steps;
  int& localsFreed;
  PendingResult first;
  PendingResult second;

  ScreenTask<int> twoWaits() {
    Tracker t(localsFreed);
    steps.push_back("start");
    const int a = (co_await first.wait()).toInt();
    steps.push_back("after first");
    const int b = (co_await second.wait()).toInt();
    steps.push_back("after second");
    co_return a + b;
  }

  ScreenTask<> outer() {
    Tracker t(localsFreed);
    const int sum = co_await twoWaits();
    steps.push_back("outer after " + std::to_string(sum));
  }

  ScreenTask<> failing() {
    co_await first.wait();
    throw std::runtime_error("refused");
  }

  // A call whose synchronous part ends with the screen deleted (a sign-out that tears the page
  // down), followed by an await that is already done: the body must not run on.
  ScreenTask<> deletedByACallThenAwaitsReady(std::function<void()> signOut);


 private:
  int m_ownCount = 0;
};

QCoro::Task<int> readyTask() { co_return 7; }

ScreenTask<> Screen::deletedByACallThenAwaitsReady(std::function<void()> signOut) {
  Tracker t(localsFreed);
  signOut();
  co_await readyTask();
  steps.push_back("after ready");
}

QCoro::Task<> awaitFrom(ScreenTask<int> task, std::string& outcome) {
  try {
    outcome = std::to_string(co_await std::move(task));
  } catch (const ObjectGone&) {
    outcome = "gone";
  } catch (const std::exception& e) {
    outcome = e.what();
  }
}

TEST(ScreenTaskTest, RunsOnWhileTheOwnerStandsAndHandsOverItsResult) {
  Screen screen;
  std::string outcome;
  auto waiting = awaitFrom(screen.twoWaits(), outcome);
  screen.first.deliver(2);
  screen.second.deliver(3);
  EXPECT_EQ(outcome, "5");
  EXPECT_EQ(screen.steps, (std::vector<std::string>{"start", "after first", "after second"}));
  EXPECT_EQ(screen.localsFreed, 1);
}

TEST(ScreenTaskTest, EndsWhereItWaitsOnceTheOwnerIsDeleted) {
  // The work outlives the screen in each way it can be held: awaited by other code, dropped
  // (running by itself) and nested in another task of the same screen.
  enum class Held { awaited, detached, nested };
  for (const Held held : {Held::awaited, Held::detached, Held::nested}) {
    SCOPED_TRACE(static_cast<int>(held));
    int freed = 0;
    auto* screen = new Screen(&freed);
    const PendingResult first = screen->first;
    std::string outcome;
    std::optional<QCoro::Task<>> waiting;
    switch (held) {
      case Held::awaited:
        waiting.emplace(awaitFrom(screen->twoWaits(), outcome));
        break;
      case Held::detached:
        detach(screen->twoWaits(), "two waits");
        break;
      case Held::nested:
        detach(screen->outer(), "outer");
        break;
    }
    const std::vector<std::string> steps = screen->steps;
    delete screen;
    // The awaited result arrives after the screen is gone: nothing of the body runs.
    first.deliver(1);
    EXPECT_EQ(steps, (std::vector<std::string>{"start"}));
    if (held == Held::awaited) {
      EXPECT_EQ(outcome, "gone");
    }
    // Held or not, the frames are freed (the awaited one with the task that awaits it).
    waiting.reset();
    EXPECT_EQ(freed, held == Held::nested ? 2 : 1);
  }
}

TEST(ScreenTaskTest, FreesTheFrameOfCancelledWork) {
  // The frame outlives the screen until the wait ends; its locals go then, not with the screen.
  struct Holder : QWidget {
    PendingResult result;
    ScreenTask<> work(int& count) {
      Tracker t(count);
      co_await result.wait();
      ADD_FAILURE() << "ran on after its owner was deleted";
    }
  };
  int freed = 0;
  auto* holder = new Holder;
  const PendingResult result = holder->result;
  detach(holder->work(freed), "holder");
  delete holder;
  EXPECT_EQ(freed, 0);
  result.deliver(1);
  EXPECT_EQ(freed, 1);
}

TEST(ScreenTaskTest, APageTakenOutOfItsNavigatorIsGoneBeforeItIsDeleted) {
  Navigator nav;
  nav.setFirstRoute(new QLabel(QStringLiteral("home")));
  auto* page = new Screen;
  nav.push(page);
  QPointer<Screen> alive(page);
  const PendingResult first = page->first;
  detach(page->twoWaits(), "popped page");
  nav.pop(page);
  first.deliver(1);
  // Popped pages are deleted later; until then, the page is untouched by its own work.
  if (alive) {
    EXPECT_EQ(alive->steps, (std::vector<std::string>{"start"}));
  }
  QTest::qWait(0);
}

TEST(ScreenTaskTest, WorkBegunBeforeThePageWasPushedStopsOnceItIsClosed) {
  Navigator nav;
  nav.setFirstRoute(new QLabel(QStringLiteral("home")));
  auto* page = new Screen;
  QPointer<Screen> alive(page);
  const PendingResult first = page->first;
  detach(page->twoWaits(), "constructor's load");  // as a page's constructor starts its load
  nav.push(page);
  nav.pop(page);
  first.deliver(1);
  if (alive) {
    EXPECT_EQ(alive->steps, (std::vector<std::string>{"start"}));
  }
  // A page never shown by a navigator runs on while it exists.
  Screen standalone;
  detach(standalone.twoWaits(), "standalone");
  standalone.first.deliver(1);
  standalone.second.deliver(2);
  EXPECT_EQ(standalone.steps,
            (std::vector<std::string>{"start", "after first", "after second"}));
  QTest::qWait(0);
}

TEST(ScreenTaskTest, AnAwaitThatIsAlreadyDoneStopsWhenTheOwnerWentAwayMeanwhile) {
  int freed = 0;
  auto* screen = new Screen(&freed);
  // Must neither run on nor touch the freed screen (AddressSanitizer).
  detach(screen->deletedByACallThenAwaitsReady([screen] { delete screen; }), "sign-out");
  EXPECT_EQ(freed, 1);
}

TEST(ScreenTaskTest, ALambdaBelongsToTheObjectItTakesFirst) {
  auto* owner = new QWidget;
  PendingResult result;
  bool ranOn = false;
  auto work = [&result, &ranOn](QWidget*) -> ScreenTask<> {
    co_await result.wait();
    ranOn = true;
  };
  detach(work(owner), "lambda");
  delete owner;
  result.deliver(1);
  EXPECT_FALSE(ranOn);

  QWidget kept;
  PendingResult second;
  auto again = [&second, &ranOn](QWidget&) -> ScreenTask<> {
    co_await second.wait();
    ranOn = true;
  };
  detach(again(kept), "lambda");
  second.deliver(1);
  EXPECT_TRUE(ranOn);
}

TEST(ScreenTaskTest, AFailureReachesItsAwaiterOrTheLogWhenNobodyAwaits) {
  Screen screen;
  std::string outcome;
  auto waiting = [](ScreenTask<> task, std::string& out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      out = e.what();
    }
  }(screen.failing(), outcome);
  screen.first.deliver(1);
  EXPECT_EQ(outcome, "refused");

  Screen other;
  detach(other.failing(), "failing work");
  QTest::ignoreMessage(QtWarningMsg, "failing work failed: refused");
  other.first.deliver(1);
}

TEST(ScreenTaskTest, AwaitsQCoroTasksThatRunOnTheEventLoop) {
  Screen screen;
  bool done = false;
  auto work = [&done](Screen&) -> ScreenTask<> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    done = true;
  };
  detach(work(screen), "sleep");
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 2000));
}

}  // namespace
}  // namespace qela::app::ui
