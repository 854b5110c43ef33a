// The gate over the navigator, driven by an injected lifecycle and a fake clock.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>

#include "app_lock_fixture.h"
#include "qela/app/applock/app_lock_gate.h"
#include "qela/app/applock/app_lock_pages.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"

namespace qela::app {
namespace {

using Overlay = AppLockGate::Overlay;
using std::chrono::hours;
using std::chrono::milliseconds;

class GateTest : public AppLockFixture {
 protected:
  // The order matters. The result is delivered first so that a chooser still waiting ends while
  // the context exists, and the window goes before the fixture because the gate in it refers to
  // the fixture's lock, clock and context. Tests that never call makeGate leave window null, which
  // delete accepts.
  void TearDown() override {
    release.deliver(true);
    delete window;
    AppLockFixture::TearDown();
  }

  // The navigator with a first page, in a shown window, under a new gate.
  void makeGate(milliseconds idleInterval = hours(1)) {
    // The default check interval of an hour keeps the gate's own timer out of a test, which then
    // calls checkIdleLock itself at a chosen time.
    window = new QWidget;
    window->resize(900, 700);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new ui::Navigator;
    auto* first = new QWidget;
    auto* column = new QVBoxLayout(first);
    pageField = new QLineEdit(first);
    column->addWidget(pageField);
    nav->setFirstRoute(first);
    gate = new AppLockGate(*context, *lock, clock, nav, {.idleCheckInterval = idleInterval});
    // Read before the event loop runs again, since the loading state is gone once the
    // configuration has been read.
    overlayAtCreation = gate->overlay();
    layout->addWidget(gate);
    window->show();
    window->activateWindow();
    // The focus and keyboard checks need an active window. A failed assertion here leaves this
    // helper but not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  // True as soon as the overlay is anything but loading, so it does not say which one came; each
  // test checks that itself.
  bool settled() {
    return QTest::qWaitFor([&] { return gate->overlay() != Overlay::loading; }, 5000);
  }
  void setGrace(int seconds) { lock->setAppLockGrace(seconds); }
  // The gate sees the leave, then the passing of fake time, then the return. No real time is
  // spent.
  void away(std::uint64_t ms, LifecycleState how = LifecycleState::inactive) {
    lifecycle.report(how);
    clock.advance(ms);
    lifecycle.report(LifecycleState::resumed);
  }
  // Returns before the entry has been checked, so callers wait for the overlay or the message to
  // change.
  void unlockWith(const QString& text) {
    LockSecretField* field = gate->unlockField();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field->textField(), text);
    QTest::keyClick(field->textField(), Qt::Key_Return);
  }
  // A system chooser held open through withAppLockSuppressed until `release`.
  void openChooser() {
    // The context and the result are parameters and not captures: a coroutine copies its
    // parameters into its frame, while the captures of this temporary lambda would be gone after
    // the call. It runs at once up to the wait, so the count is already 1 when the call returns.
    [](AppContext& c, ui::PendingResult r) -> QCoro::Task<> {
      QCoro::Task<> held = withAppLockSuppressed(c.appLockSuppression,
                                                 [r]() -> QCoro::Task<> { return waitFor(r); });
      co_await std::move(held);
    }(*context, release);
    ASSERT_EQ(context->appLockSuppression.count(), 1);
  }
  // Takes the result by value so that the waiting coroutine holds its own copy.
  static QCoro::Task<> waitFor(ui::PendingResult r) { co_await r.wait(); }

  // A restored session with a PIN, unlocked once.
  void openGate() {
    // The PIN and the session must exist before the gate is made, because the gate looks them up
    // when it starts. A restored session begins locked, so the PIN is entered once.
    setUpPin();
    restoreSession();
    makeGate();
    ASSERT_TRUE(settled());
    unlockWith(QStringLiteral("0420"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  }

  QWidget* window = nullptr;
  Overlay overlayAtCreation = Overlay::none;
  ui::Navigator* nav = nullptr;
  QLineEdit* pageField = nullptr;
  AppLockGate* gate = nullptr;
  // Its copies share one outcome: delivering here ends the wait on the copy held by the open
  // chooser.
  ui::PendingResult release;
};

TEST_F(GateTest, RestoredSessionShowsTheTitleCardThenThePinPrompt) {
  setUpPin();
  restoreSession();
  makeGate();
  // The title card alone while the configuration is read.
  EXPECT_EQ(overlayAtCreation, Overlay::loading);
  // Already locked while loading, because it is not yet known whether a lock is set up.
  EXPECT_TRUE(gate->isLocked());
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->overlay(), Overlay::locked);
  ASSERT_NE(gate->unlockField(), nullptr);
  EXPECT_EQ(gate->unlockField()->method(), AppLockMethod::pin);
  // The number in the identity follows lockCount: 0 for the prompt at the start, 1 after the first
  // return that locks. A new identity stands for a new, empty field.
  EXPECT_EQ(gate->unlockField()->identity(), QStringLiteral("unlock-0"));
  EXPECT_FALSE(nav->isEnabled());
  unlockWith(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  EXPECT_TRUE(nav->isEnabled());
}

TEST_F(GateTest, PasswordSignInDoesNotStartLocked) {
  setUpPin();
  makeGate();
  EXPECT_EQ(gate->overlay(), Overlay::none);  // nobody signed in: nothing shown
  EXPECT_FALSE(gate->isLocked());
  // A PIN is stored, yet a password sign-in made while the gate is up goes straight to the
  // content. The same PIN after restoreSession asks for an entry first.
  signInWithPassword();
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->overlay(), Overlay::none);
  EXPECT_FALSE(gate->isLocked());
}

TEST_F(GateTest, StoredDeviceMethodGetsTheSetupAndNoPrompt) {
  ASSERT_TRUE(store.write("app_lock:u1", R"({"method":"device"})").ok());
  restoreSession();
  makeGate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->overlay(), Overlay::setup);
  ASSERT_NE(gate->setupPage(), nullptr);
  // The device method is stored but has no tile, so the user has to choose another one.
  EXPECT_EQ(gate->setupPage()->methodTile(AppLockMethod::device), nullptr);
  EXPECT_TRUE(host.callsOf("qela/app_lock", "authenticate").empty());

  // Set up from the gate: the PIN is stored and the gate opens.
  gate->setupPage()->choose(AppLockMethod::pin);
  // The PIN is entered twice, once to choose and once to confirm. The field is fetched anew in
  // each pass, and the wait keeps the second entry from landing in the first step.
  for (int step = 0; step < 2; ++step) {
    QLineEdit* edit = gate->setupPage()->secretField()->textField();
    QTest::keyClicks(edit, QStringLiteral("0420"));
    QTest::keyClick(edit, Qt::Key_Return);
    if (step == 0) {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return gate->setupPage()->step() == LockSetupPage::Step::confirm; }));
    }
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  EXPECT_EQ(lock->readAppLockConfig()->method, AppLockMethod::pin);
}

// The grace is in seconds and the time away in milliseconds, as the lock and the clock take them.
struct AwayCase {
  int grace;
  std::uint64_t awayMs;
  bool chooserOpen;
  bool locks;
};

class GateAwayTest : public GateTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(GateAwayTest, ReturnLocksOnlyAfterTheGracePeriod) {
  const AwayCase& c = GetParam();
  setGrace(c.grace);
  openGate();
  if (c.chooserOpen) openChooser();
  away(c.awayMs);
  EXPECT_EQ(gate->isLocked(), c.locks);
  EXPECT_EQ(gate->overlay(), c.locks ? Overlay::locked : Overlay::none);
  // lockCount counts the locks made by a return. The prompt at the start and the idle lock leave
  // it at 0.
  EXPECT_EQ(gate->lockCount(), c.locks ? 1 : 0);  // the first PIN prompt was the start's
  if (c.locks) {
    EXPECT_EQ(gate->unlockField()->identity(), QStringLiteral("unlock-1"));
    EXPECT_TRUE(gate->unlockField()->textField()->text().isEmpty());
  }
}

// With a grace of 30 seconds, 29 seconds away stay open and 31 lock. With a grace of 0 even 100 ms
// lock, unless the window was left while a chooser held the suppression.
INSTANTIATE_TEST_SUITE_P(Cases, GateAwayTest,
                         ::testing::Values(AwayCase{30, 29'000, false, false},
                                           AwayCase{30, 31'000, false, true},
                                           AwayCase{0, 100, false, true},
                                           AwayCase{0, 100, true, false}));

TEST_F(GateTest, SecondReturnWithoutALeaveDoesNotLock) {
  openGate();
  away(10'000);
  EXPECT_FALSE(gate->isLocked());
  // The first return must use up the leaving time. If it were kept, this second resumed would see
  // 10 + 40 = 50 seconds away, more than the 30 allowed.
  clock.advance(40'000);
  lifecycle.report(LifecycleState::resumed);
  EXPECT_FALSE(gate->isLocked());
}

TEST_F(GateTest, SuspendOnTheTickClockCountsAsTimeAway) {
  openGate();
  lifecycle.report(LifecycleState::inactive);
  clock.setTicks(clock.ticksMs() + 3'600'000);  // an hour asleep; the wall clock says nothing
  lifecycle.report(LifecycleState::resumed);
  EXPECT_TRUE(gate->isLocked());
}

// Both times count from the tick at which the gate was opened. The limit is five minutes or the
// grace, whichever is longer, so a grace of 900 is still open at 300'000 ms and locks at 900'000.
struct IdleCase {
  int grace;
  std::uint64_t stillAfterMs;  // no lock yet
  std::uint64_t lockedAfterMs;
};

class GateIdleTest : public GateTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(GateIdleTest, NoPointerInputLocksAfterTheLongerOfGraceAndFiveMinutes) {
  const IdleCase& c = GetParam();
  setGrace(c.grace);
  openGate();
  // The fake clock stands still during openGate, so this is also the tick of the unlock. The
  // shorter cases check one millisecond before the limit and then exactly on it.
  const std::uint64_t start = clock.ticksMs();
  clock.setTicks(start + c.stillAfterMs);
  gate->checkIdleLock();
  EXPECT_FALSE(gate->isLocked());
  clock.setTicks(start + c.lockedAfterMs);
  gate->checkIdleLock();
  EXPECT_TRUE(gate->isLocked());
  EXPECT_EQ(gate->overlay(), Overlay::locked);
  EXPECT_EQ(gate->lockCount(), 0);  // the idle lock does not count as a return
}

INSTANTIATE_TEST_SUITE_P(Graces, GateIdleTest,
                         ::testing::Values(IdleCase{30, 299'999, 300'000},
                                           IdleCase{60, 299'999, 300'000},
                                           IdleCase{300, 299'999, 300'000},
                                           IdleCase{900, 300'000, 900'000}));

TEST_F(GateTest, TypingAloneDoesNotKeepTheAppOpenButPointerInputDoes) {
  setUpPin();
  restoreSession();
  makeGate(milliseconds(10));  // the real timer, deciding by the fake clock
  ASSERT_TRUE(settled());
  unlockWith(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  // Gives the pointer a known place first, so that the later move to another point is a real
  // movement.
  QTest::mouseMove(window->windowHandle(), QPoint(10, 10));
  const std::uint64_t start = clock.ticksMs();

  // The clock is set before the pointer moves, so the move is recorded at 200 s. At 499 s that is
  // 299 s ago, one second short of the limit; without the move the gate would have locked at 300
  // s.
  clock.setTicks(start + 200'000);
  QTest::mouseMove(window->windowHandle(), QPoint(40, 60));
  clock.setTicks(start + 499'000);
  gate->checkIdleLock();
  EXPECT_FALSE(gate->isLocked());

  pageField->setFocus();
  // The five words take the clock to 504 s, past the 500 s at which the limit runs out. Had the
  // keys counted as activity, the wait below would fail.
  for (int i = 0; i < 5; ++i) {
    QTest::keyClicks(pageField, QStringLiteral("typing"));
    clock.advance(1'000);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->isLocked(); }));
  EXPECT_GE(clock.ticksMs(), start + 500'000);
}

TEST_F(GateTest, IdleCheckDoesNothingWhileASuppressedChooserIsOpen) {
  openGate();
  openChooser();
  lifecycle.report(LifecycleState::inactive);  // the chooser took the focus
  // Two hours exceed both the 30 second grace and the five idle minutes, so the suppression alone
  // keeps the gate open.
  clock.advance(2 * 3'600'000);
  gate->checkIdleLock();
  EXPECT_FALSE(gate->isLocked());
  release.deliver(true);
  // The count drops within deliver itself: the waiting coroutine resumes there and ends, without
  // the event loop.
  EXPECT_EQ(context->appLockSuppression.count(), 0);
  lifecycle.report(LifecycleState::resumed);
  EXPECT_FALSE(gate->isLocked());  // left while suppressed: the return does not lock
  clock.advance(300'000);
  gate->checkIdleLock();
  EXPECT_TRUE(gate->isLocked());  // but five minutes without pointer input after it do
}

TEST_F(GateTest, BackgroundLockClosesWhileTheWindowStaysAway) {
  openGate();
  lifecycle.report(LifecycleState::hidden);
  // Hiding the window covers the content at once, before there is a lock; the grace period has
  // only begun.
  EXPECT_EQ(gate->overlay(), Overlay::covered);
  clock.advance(29'000);
  gate->checkIdleLock();
  EXPECT_FALSE(gate->isLocked());
  clock.advance(2'000);
  // 29 + 2 = 31 seconds are past the grace of 30. The check locks here while the window is still
  // hidden, so the return finds the prompt waiting and is not counted in lockCount.
  gate->checkIdleLock();
  EXPECT_TRUE(gate->isLocked());
  lifecycle.report(LifecycleState::resumed);
  EXPECT_EQ(gate->overlay(), Overlay::locked);
  EXPECT_EQ(gate->lockCount(), 0);
}

TEST_F(GateTest, PrivacyCoverOverAnOpenLockKeepsTheKeyboardFocus) {
  openGate();
  pageField->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), pageField);
  lifecycle.report(LifecycleState::hidden);
  EXPECT_EQ(gate->overlay(), Overlay::covered);
  EXPECT_TRUE(gate->overlayWidget()->isVisible());
  // Qt moves the focus away from a widget that gets disabled, so this also shows that the content
  // stays enabled beneath the cover. Text being typed is not interrupted by a short absence.
  EXPECT_EQ(QApplication::focusWidget(), pageField);
  clock.advance(5'000);
  lifecycle.report(LifecycleState::resumed);
  EXPECT_EQ(gate->overlay(), Overlay::none);
  // Five seconds are within the grace, so the cover is removed altogether and not just hidden.
  EXPECT_EQ(gate->overlayWidget(), nullptr);
}

TEST_F(GateTest, LockCoversPushedPageAndDialogUntilTheRightEntry) {
  openGate();

  // A pushed page with a button, and over it a dialog with a field and a button.
  int pageClicks = 0;
  int dialogClicks = 0;
  int dialogEnters = 0;
  auto* page = new QWidget;
  auto* pageColumn = new QVBoxLayout(page);
  auto* pageButton = new QPushButton(QStringLiteral("page"), page);
  pageColumn->addWidget(pageButton, 0, Qt::AlignLeft | Qt::AlignTop);
  QObject::connect(pageButton, &QPushButton::clicked, page, [&] { ++pageClicks; });
  nav->push(page);
  auto* card = new QFrame;
  card->setFixedSize(300, 160);
  auto* cardColumn = new QVBoxLayout(card);
  auto* dialogField = new QLineEdit(card);
  auto* dialogButton = new QPushButton(QStringLiteral("dialog"), card);
  cardColumn->addWidget(dialogField);
  cardColumn->addWidget(dialogButton);
  QObject::connect(dialogButton, &QPushButton::clicked, card, [&] { ++dialogClicks; });
  QObject::connect(dialogField, &QLineEdit::returnPressed, card, [&] { ++dialogEnters; });
  nav->showDialog(card, false);
  // Sixty real seconds, so the notice is still up when the lock comes and the overlay has to lie
  // over it as well.
  nav->showSnackBar(QStringLiteral("notice"), std::chrono::seconds(60));
  dialogField->setFocus();
  // The click goes to the native window at the widget's position, so Qt decides who receives it as
  // for a real pointer. A click sent to the widget itself would pass by the overlay and prove
  // nothing.
  const auto clickAt = [&](QWidget* w) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      w->mapTo(window, w->rect().center()));
  };
  // Shows that the click reaches the button while the gate is open; without this the missing
  // clicks under the lock would mean little. It also takes the focus, which is why the field gets
  // it back below.
  clickAt(dialogButton);
  ASSERT_EQ(dialogClicks, 1);  // it works while open
  dialogField->setFocus();

  away(31'000);
  ASSERT_EQ(gate->overlay(), Overlay::locked);
  // The overlay and the navigator are both placed within the gate, so their geometries can be
  // compared directly.
  EXPECT_TRUE(gate->overlayWidget()->geometry().contains(nav->geometry()));
  EXPECT_FALSE(nav->isEnabled());
  QWidget* focus = QApplication::focusWidget();
  EXPECT_FALSE(focus != nullptr && nav->isAncestorOf(focus));

  clickAt(dialogButton);
  clickAt(pageButton);
  // Goes to the widget that has the focus now. If that were still the dialog's field, dialogEnters
  // would rise.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // Tab and Backtab walk the focus chain of the whole window, which also holds the page and the
  // dialog. The disabled navigator has to be skipped in both directions.
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    focus = QApplication::focusWidget();
    EXPECT_FALSE(focus != nullptr && nav->isAncestorOf(focus)) << i;
  }
  for (int i = 0; i < 8; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  // Still the one click from before the lock.
  EXPECT_EQ(dialogClicks, 1);
  EXPECT_EQ(pageClicks, 0);
  EXPECT_EQ(dialogEnters, 0);
  EXPECT_TRUE(dialogField->text().isEmpty());

  unlockWith(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  // The field that had the focus before the lock gets it back, and the same key and click now
  // arrive.
  EXPECT_EQ(QApplication::focusWidget(), dialogField);
  QTest::keyClick(dialogField, Qt::Key_Return);
  clickAt(dialogButton);
  EXPECT_EQ(dialogEnters, 1);
  EXPECT_EQ(dialogClicks, 2);
}

TEST_F(GateTest, WrongEntryShowsItsMessageAndEmptiesTheField) {
  setUpPin();
  restoreSession();
  makeGate();
  ASSERT_TRUE(settled());
  unlockWith(QStringLiteral("1111"));
  LockSecretField* field = gate->unlockField();
  // The overlay stays locked after a wrong entry, so the message is the sign that the check has
  // finished.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !field->message().isEmpty(); }));
  EXPECT_EQ(field->message(), QStringLiteral("PIN이 맞지 않습니다."));
  EXPECT_TRUE(field->textField()->text().isEmpty());
  EXPECT_TRUE(gate->isLocked());
  EXPECT_EQ(failures(), 1);
}

TEST_F(GateTest, TenthWrongEntrySignsOutWithTheReason) {
  setUpPin();
  restoreSession();
  // Nine failures are written directly, since real entries would run into the waits that begin
  // with the fifth one. The next wrong entry is then the tenth.
  ASSERT_TRUE(prefs.set("app_lock_failures:u1", std::int64_t{9}).ok());
  makeGate();
  ASSERT_TRUE(settled());
  unlockWith(QStringLiteral("1111"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !api->accessToken().has_value(); }));
  // Waited for separately, as the reason may be set after the token is gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return api->signOutReason() == lockSignOutReason(); }));
  // Configuration and counter both go, so the next sign-in meets neither the old PIN nor its
  // failures.
  EXPECT_EQ(store.values().count("app_lock:u1"), 0u);
  EXPECT_FALSE(failures().has_value());
  EXPECT_EQ(gate->overlay(), Overlay::none);
  EXPECT_FALSE(gate->isLocked());
}

TEST_F(GateTest, ForgottenSecretSignsOutAndTheNextSignInAsksForANewLock) {
  setUpPin();
  restoreSession();
  // Leaves a counter behind, so that there is something to clear at the sign-out.
  attempt(QStringLiteral("1111"));
  makeGate();
  ASSERT_TRUE(settled());
  auto* forgot = gate->overlayWidget()->findChild<QPushButton*>(QStringLiteral("forgotSecret"));
  ASSERT_NE(forgot, nullptr);
  EXPECT_EQ(forgot->text(), QStringLiteral("PIN을 잊었어요"));
  // The first click only replaces this button with the offer to sign out; the session ends with
  // the second button.
  forgot->click();
  EXPECT_FALSE(forgot->isVisible());
  QPushButton* relogin = nullptr;
  for (auto* b : gate->overlayWidget()->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("로그아웃하고 다시 로그인")) relogin = b;
  }
  ASSERT_NE(relogin, nullptr);
  ASSERT_TRUE(relogin->isVisible());
  relogin->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !api->accessToken().has_value(); }));
  EXPECT_EQ(store.values().count("app_lock:u1"), 0u);
  EXPECT_FALSE(failures().has_value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));

  // The logout request must have reached the service before the next sign-in starts, so that the
  // two do not mix.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.requestCount("/v1/auth/logout") == 1; }));
  signInWithPassword();
  ASSERT_TRUE(settled());
  // The configuration was erased, so the gate asks for a new lock. In
  // PasswordSignInDoesNotStartLocked the PIN was still stored and the same sign-in showed nothing.
  EXPECT_EQ(gate->overlay(), Overlay::setup);
}

TEST_F(GateTest, UnreadableStoreShowsTheErrorCardUntilARetryReads) {
  setUpPin();
  restoreSession();
  // Set before the gate is made, because the first read starts with it.
  store.failReads();
  makeGate();
  ASSERT_TRUE(settled());
  ASSERT_EQ(gate->overlay(), Overlay::configError);
  // A read that failed does not open the content: it is disabled just as under a lock until a
  // retry succeeds.
  EXPECT_FALSE(nav->isEnabled());
  store.stopFailing();
  QPushButton* retry = nullptr;
  for (auto* b : gate->overlayWidget()->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("다시 시도")) retry = b;
  }
  ASSERT_NE(retry, nullptr);
  retry->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::locked; }));
}

TEST(AppLifecycleOnLinux, MinimisedWindowIsHidden) {
  AppLifecycle lifecycle;
  QWidget window;
  // Follows the window before it is shown, so no change of its state is missed.
  lifecycle.followWindow(window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.setWindowState(Qt::WindowMinimized);
  EXPECT_EQ(lifecycle.state(), LifecycleState::hidden);
  window.setWindowState(Qt::WindowNoState);
  // Whether the restored window is also active depends on the window system, so the test asks just
  // for a state other than hidden.
  EXPECT_NE(lifecycle.state(), LifecycleState::hidden);
}

}  // namespace
}  // namespace qela::app

namespace qela::app {
namespace {

// Samples, at every event the application delivers and at the session change ahead of the
// router's own slot, whether the gate covers and disables the content; it stops once the router
// shows the sign-in.
class CoverProbe final : public QObject {
 public:
  // Qt calls slots in the order they were connected, so the probe must be made before the root
  // whose router listens to the same signal. It then sees the moment before the router reacts. The
  // filter on the application adds a look at each event delivered.
  explicit CoverProbe(ApiClient& api) {
    connect(&api, &ApiClient::sessionTickChanged, this, [this] { sample(); });
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~CoverProbe() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent*) override {
    sample();
    // False passes the event on; the probe watches without changing what happens.
    return false;
  }
  void sample() {
    // Nothing is counted until the test sets root, or after the sign-in has appeared.
    if (!root || reachedSignIn) return;
    // Looked up anew each time, because events also arrive while the root is still building its
    // children.
    auto* router = root->findChild<HomeRouter*>();
    auto* gate = root->findChild<AppLockGate*>();
    if (router == nullptr || gate == nullptr) return;
    if (router->screen() == RouterScreen::login) {
      reachedSignIn = true;
      return;
    }
    ++samples;
    QWidget* cover = gate->overlayWidget();
    // Each of the three is a gap: no cover, a cover that is hidden, or content that still takes
    // input. isHidden is about the cover itself, so a root that is not shown yet does not count as
    // one.
    if (cover == nullptr || cover->isHidden() || gate->content()->isEnabled()) ++uncovered;
  }

  // A QPointer turns null when the widget is destroyed, so a late event does not reach a dead
  // root.
  QPointer<QWidget> root;
  bool reachedSignIn = false;
  int samples = 0;
  int uncovered = 0;
};

class ForcedSignOutTest : public GateTest {
 protected:
  // The real root over a restored session with its PIN, locked; `signOut` ends the session
  // from the lock card while the probe watches.
  void expectCoveredUntilTheSignIn(int failuresBefore,
                                   const std::function<void(AppLockGate&)>& signOut) {
    installAppLockPages(context->pages, *lock, clock);
    context->timing.checkInterval = hours(1);
    setUpPin();
    restoreSession();
    ASSERT_TRUE(prefs.set("app_lock_failures:u1", std::int64_t{failuresBefore}).ok());
    // The root puts the gate around its navigator in server mode, so the mode has to be set before
    // the root is made.
    ASSERT_TRUE(modeStore.setAppMode(AppMode::server).ok());
    CoverProbe probe(*api);
    auto root = std::make_unique<AppRoot>(*context);
    probe.root = root.get();
    root->resize(900, 700);
    root->show();
    auto* wrapping = root->findChild<AppLockGate*>();
    ASSERT_NE(wrapping, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wrapping->overlay() == Overlay::locked; }));
    signOut(*wrapping);
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.reachedSignIn; }, 10000));
    // Without this a probe that never found router and gate would pass with zero gaps.
    EXPECT_GT(probe.samples, 0);
    EXPECT_EQ(probe.uncovered, 0);
    EXPECT_FALSE(api->accessToken().has_value());
    // Once the sign-in is shown it is open to the user.
    ASSERT_TRUE(QTest::qWaitFor([&] { return wrapping->overlay() == Overlay::none; }));
    EXPECT_TRUE(wrapping->content()->isEnabled());
    // Ends the sampling before the root is taken apart, where a gate already losing its children
    // would look like a gap.
    probe.root = nullptr;
    root.reset();
    // Deletes what was handed to deleteLater now, while the fixture's lock, clock and context
    // still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

TEST_F(ForcedSignOutTest, TheTenthWrongEntryKeepsTheContentCoveredUntilTheSignInShows) {
  expectCoveredUntilTheSignIn(9, [](AppLockGate& locked) {
    // unlockWith cannot be used here: it types into the fixture's own gate, which is null because
    // makeGate was not called. The gate is the one found in the root.
    LockSecretField* field = locked.unlockField();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field->textField(), QStringLiteral("1111"));
    QTest::keyClick(field->textField(), Qt::Key_Return);
  });
}

TEST_F(ForcedSignOutTest, SigningOutFromTheForgottenSecretKeepsTheContentCoveredToo) {
  expectCoveredUntilTheSignIn(0, [](AppLockGate& locked) {
    locked.overlayWidget()->findChild<QPushButton*>(QStringLiteral("forgotSecret"))->click();
    QPushButton* relogin = nullptr;
    for (auto* b : locked.overlayWidget()->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("로그아웃하고 다시 로그인")) relogin = b;
    }
    ASSERT_NE(relogin, nullptr);
    relogin->click();
  });
}

TEST_F(GateTest, BeneathACardTheContentIsOutOfTheAccessibilityTree) {
  openGate();
  // Lists the objects behind the gate's direct accessible children, asked for anew at each call
  // because the set changes with the overlay.
  const auto children = [&] {
    QList<QObject*> objects;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(gate);
    if (face == nullptr) return objects;
    for (int i = 0; i < face->childCount(); ++i) objects << face->child(i)->object();
    return objects;
  };
  EXPECT_EQ(children(), QList<QObject*>{nav});
  away(31000, LifecycleState::hidden);
  ASSERT_EQ(gate->overlay(), Overlay::locked);
  // The card takes the navigator's place and is not added beside it, so a screen reader cannot
  // reach the content behind the lock.
  EXPECT_EQ(children(), QList<QObject*>{gate->overlayWidget()});
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(gate);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->indexOfChild(QAccessible::queryAccessibleInterface(nav)), -1);
  // The privacy cover over an open lock hides the content from it too.
  unlockWith(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->overlay() == Overlay::none; }));
  lifecycle.report(LifecycleState::hidden);
  ASSERT_EQ(gate->overlay(), Overlay::covered);
  // This cover leaves the content enabled and focused, so being disabled cannot be what keeps it
  // out of the tree.
  EXPECT_EQ(children(), QList<QObject*>{gate->overlayWidget()});
}

TEST_F(GateTest, RootWrapsTheNavigatorInServerModeOnly) {
  installAppLockPages(context->pages, *lock, clock);
  context->timing.checkInterval = hours(1);
  setUpPin();
  restoreSession();
  ASSERT_TRUE(modeStore.setAppMode(AppMode::server).ok());
  auto root = std::make_unique<AppRoot>(*context);
  auto* wrapping = root->findChild<AppLockGate*>();
  ASSERT_NE(wrapping, nullptr);
  EXPECT_EQ(wrapping->content(), &root->navigator());
  EXPECT_TRUE(QTest::qWaitFor([&] { return wrapping->overlay() == Overlay::locked; }));

  // Changing the mode takes the gate away while the root lives on. The navigator must be moved to
  // the root first, since a widget deletes its children with it.
  ASSERT_TRUE(modeStore.setAppMode(AppMode::standalone).ok());
  EXPECT_TRUE(QTest::qWaitFor([&] { return root->findChild<AppLockGate*>() == nullptr; }));
  EXPECT_EQ(root->navigator().parentWidget(), root.get());
}

}  // namespace
}  // namespace qela::app
