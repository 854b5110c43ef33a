/*
 * Follows copied secrets until they leave the clipboard, using a fake clipboard, a fake tick clock
 * and timers that fire on request, so that a minute costs no waiting. The fixture's pass() moves
 * clock and timers together; the tests copy through guards, change the clipboard by hand where
 * another program would, let time pass and look at what is left. The final test works on the real
 * QClipboard instead and needs a QGuiApplication.
 */
#include "qela/app/clipboard/clipboard_guard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "qela/clock/fake_clock.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

using namespace std::chrono_literals;

class FakeClipboard final : public SecretClipboard {
 public:
  void writeSecret(const QString& secret) override {
    // Throws before touching text, so a failed write leaves the earlier secret in place.
    if (failWrite) throw std::runtime_error("clipboard busy");
    text = secret;
    ++secretWrites;
  }
  std::optional<QString> readText() const override {
    if (failRead) throw std::runtime_error("clipboard gone");
    return text;
  }
  // A wiped clipboard holds an empty string, not nullopt, so the tests can tell it from one that
  // was never written.
  void writeEmpty() override { text = QString(); }
  std::optional<QString> readSelection() const override { return selection; }
  void clearSelection() override { selection.reset(); }

  std::optional<QString> text;
  std::optional<QString> selection;
  bool failWrite = false;
  bool failRead = false;
  int secretWrites = 0;
};

// Repeating timers that fire only when the test moves time on.
class SteppedTimers final : public ui::TimerSource {
 public:
  class Timer final : public ui::RepeatingTimer {
   public:
    void start(std::chrono::milliseconds every, std::function<void()> tick) override {
      interval = every;
      onTick = std::move(tick);
      active = true;
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    std::chrono::milliseconds interval{};
    std::function<void()> onTick;
    bool active = false;
  };
  std::unique_ptr<ui::RepeatingTimer> makeTimer() override {
    auto timer = std::make_unique<Timer>();
    // The caller owns the timer; the pointer kept here is good only as long as the ClipboardWipes
    // that asked for it.
    timers.push_back(timer.get());
    return timer;
  }
  std::vector<Timer*> timers;
};

class ClipboardGuardTest : public ::testing::Test {
 protected:
  // Moves the tick clock on one check interval at a time, firing the check on each step.
  void pass(std::chrono::milliseconds span) {
    // Whole steps only: pass(1500ms) takes two steps and moves the clock by 2000 ms. The clock
    // goes first, so each check already sees the new time.
    for (auto done = 0ms; done < span; done += ClipboardWipes::kCheckInterval) {
      clock.advance(static_cast<std::uint64_t>(ClipboardWipes::kCheckInterval.count()));
      for (auto* t : timers.timers) {
        if (t->active) t->onTick();
      }
    }
  }
  void copy(ClipboardGuard& guard, const QString& text) { testing::run(guard.copyWithWipe(text)); }

  FakeClipboard clipboard;
  SteppedTimers timers;
  platform::FakeClock clock;
  // Declared last, so it is destroyed first: its destructor still reads the clipboard and stops
  // its timer.
  ClipboardWipes wipes{clipboard, timers, clock};
};

TEST_F(ClipboardGuardTest, CopyIsWipedSixtySecondsLater) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  EXPECT_EQ(clipboard.text, QStringLiteral("K7#pQ2!x"));
  pass(59s);
  EXPECT_EQ(clipboard.text, QStringLiteral("K7#pQ2!x"));
  // The sixtieth check finds the deadline equal to the present tick, which counts as due.
  pass(1s);
  EXPECT_EQ(clipboard.text, QString());
  EXPECT_EQ(wipes.pendingCount(), 0u);
  EXPECT_FALSE(timers.timers.front()->active);  // no wake-ups once nothing is pending
}

TEST_F(ClipboardGuardTest, TextCopiedElsewhereSurvivesTheWipe) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  clipboard.text = QStringLiteral("meeting notes");
  pass(60s);
  EXPECT_EQ(clipboard.text, QStringLiteral("meeting notes"));
}

TEST_F(ClipboardGuardTest, SecondCopyMovesTheWipeToSixtySecondsAfterIt) {
  ClipboardGuard guard(wipes);
  // The same text twice: only the timing can tell the first copy's wipe from the second's.
  copy(guard, QStringLiteral("K7#pQ2!x"));
  pass(30s);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  // Now 89 s after the first copy and 59 s after the second: a wipe still bound to the first copy
  // would have come at 60 s.
  pass(59s);
  EXPECT_EQ(clipboard.text, QStringLiteral("K7#pQ2!x"));
  pass(1s);
  EXPECT_EQ(clipboard.text, QString());
}

TEST_F(ClipboardGuardTest, CopyJustBeforeTheScreenWentAwayIsStillWiped) {
  {
    ClipboardGuard guard(wipes);
    copy(guard, QStringLiteral("K7#pQ2!x"));
    guard.markDisposed();
  }  // the screen and its guard are gone
  // The pending entry keeps the shared state alive, which the wipe reads after the guard's
  // destruction.
  pass(60s);
  EXPECT_EQ(clipboard.text, QString());
}

TEST_F(ClipboardGuardTest, CopyAfterDisposalLeavesTheClipboardAlone) {
  ClipboardGuard guard(wipes);
  clipboard.text = QStringLiteral("meeting notes");
  guard.markDisposed();
  copy(guard, QStringLiteral("K7#pQ2!x"));
  EXPECT_EQ(clipboard.text, QStringLiteral("meeting notes"));
  EXPECT_EQ(clipboard.secretWrites, 0);
  EXPECT_EQ(wipes.pendingCount(), 0u);
}

TEST_F(ClipboardGuardTest, QuitAndSignOutWipeAtOnceButSpareOtherText) {
  ClipboardGuard share(wipes);
  ClipboardGuard vault(wipes);
  copy(share, QStringLiteral("K7#pQ2!x"));
  copy(vault, QStringLiteral("hunter2-vault"));
  wipes.wipePendingNow();
  EXPECT_EQ(clipboard.text, QString());  // the latest copy, the vault's, was on it
  EXPECT_EQ(wipes.pendingCount(), 0u);

  copy(share, QStringLiteral("K7#pQ2!x"));
  clipboard.text = QStringLiteral("meeting notes");
  wipes.wipePendingNow();
  EXPECT_EQ(clipboard.text, QStringLiteral("meeting notes"));
}

TEST(ClipboardWipesLifetime, DestructionWipesWhatIsPending) {
  FakeClipboard clipboard;
  SteppedTimers timers;
  platform::FakeClock clock;
  {
    ClipboardWipes wipes(clipboard, timers, clock);
    // Destroyed before wipes, in reverse order of declaration; no time passes, so the wipe can
    // come only from the destructor of ClipboardWipes.
    ClipboardGuard guard(wipes);
    testing::run(guard.copyWithWipe(QStringLiteral("K7#pQ2!x")));
  }
  EXPECT_EQ(clipboard.text, QString());
}

TEST_F(ClipboardGuardTest, TwoGuardsNeverWipeEachOthersText) {
  ClipboardGuard share(wipes);
  ClipboardGuard vault(wipes);
  copy(share, QStringLiteral("K7#pQ2!x"));
  pass(10s);
  copy(vault, QStringLiteral("hunter2-vault"));
  pass(50s);  // the share code's minute is up, but the clipboard holds the vault's copy
  EXPECT_EQ(clipboard.text, QStringLiteral("hunter2-vault"));
  // The vault copy came at 10 s, so its own minute ends at 70 s.
  pass(10s);
  EXPECT_EQ(clipboard.text, QString());
}

TEST_F(ClipboardGuardTest, SelectionHoldingTheCodeIsClearedWithIt) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  clipboard.selection = QStringLiteral("K7#pQ2!x");  // the code was also selected on screen
  pass(60s);
  EXPECT_EQ(clipboard.text, QString());
  EXPECT_FALSE(clipboard.selection.has_value());

  // The first wipe left nothing pending and stopped the timer, so this copy has to start it again.
  // Clipboard and selection are compared apart: only the one holding the code is emptied.
  copy(guard, QStringLiteral("K7#pQ2!x"));
  clipboard.selection = QStringLiteral("a selected word");
  pass(60s);
  EXPECT_EQ(clipboard.selection, QStringLiteral("a selected word"));
}

TEST_F(ClipboardGuardTest, FailedWriteReachesTheCallerAndTheEarlierCopyIsStillWiped) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("first-code"));
  pass(20s);
  clipboard.failWrite = true;
  EXPECT_THROW(copy(guard, QStringLiteral("second-code")), std::runtime_error);
  clipboard.failWrite = false;
  EXPECT_EQ(clipboard.text, QStringLiteral("first-code"));
  // The failed copy raised the generation to 2 but left scheduled at 1, so the first entry still
  // counts as the guard's current one.
  pass(40s);  // the first copy's minute
  EXPECT_EQ(clipboard.text, QString());
}

TEST_F(ClipboardGuardTest, UnreadableClipboardAtWipeTimeIsOnlyLogged) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  clipboard.failRead = true;
  EXPECT_NO_THROW(pass(60s));
  clipboard.failRead = false;
  // The due entry was removed before the failed read and is not tried again, so the text stays.
  EXPECT_EQ(clipboard.text, QStringLiteral("K7#pQ2!x"));
  EXPECT_EQ(wipes.pendingCount(), 0u);
}

TEST_F(ClipboardGuardTest, WakingFromSuspendWipesAtTheFirstCheck) {
  ClipboardGuard guard(wipes);
  copy(guard, QStringLiteral("K7#pQ2!x"));
  clock.advance(3'600'000);  // an hour asleep; the check timer stood still meanwhile
  // One step is enough: the check sees tick 3601000 against a deadline of 60000, both counted from
  // the copy.
  pass(1s);
  EXPECT_EQ(clipboard.text, QString());
}

TEST(QtSecretClipboardTest, CopyIsPlainTextMarkedSecretForClipboardHistories) {
  QtSecretClipboard clipboard;
  clipboard.writeSecret(QStringLiteral("K7#pQ2!x"));
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), QStringLiteral("K7#pQ2!x"));
  EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
  EXPECT_EQ(clipboard.readText(), QStringLiteral("K7#pQ2!x"));
  clipboard.writeEmpty();
  // The fallback fails the test if no text is reported at all: after writeEmpty an empty string is
  // expected.
  EXPECT_EQ(clipboard.readText().value_or(QStringLiteral("?")), QString());
}

}  // namespace
}  // namespace qela::app
