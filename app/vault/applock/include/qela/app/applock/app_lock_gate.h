#pragma once
// AppLockGate: stands between the main window and the navigator (every page, dialog and the
// snack bar). While a user is signed in it covers them with, in this order of precedence: the
// configuration-error card, the title card while the configuration is read, the mandatory
// setup, the unlock prompt, and the privacy cover while the window is hidden. A sign-out it
// starts itself (the tenth wrong entry, its sign-out buttons) keeps the title card up until the
// router beneath has shown the sign-in, so nothing of the session shows while it ends. The
// content stays alive beneath, takes no pointer input, is left out of the accessibility tree
// and holds no keyboard focus (except under the bare privacy cover of an open lock).
//
// It closes on return after the grace period away and after a time without pointer input;
// times are taken from the tick clock (CLOCK_BOOTTIME), so a suspend counts as time away.
// Pointer input anywhere in the app is seen through an app-wide event filter; keyboard input
// does not count.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>

#include "qela/app/applock/lock_method.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/ui/screen_task.h"
#include "qela/clock/clock.h"

class QPushButton;

namespace qela::app {

struct AppContext;
class AppLock;
class HomeRouter;
class LockSecretField;
class LockSetupPage;

struct AppLockGateOptions {
  // The grace period used when none was read at the moment the app was left.
  std::chrono::seconds defaultGrace{kDefaultGraceSeconds};
  // How often the idle and background locks are checked; the decision itself is the clock's.
  std::chrono::milliseconds idleCheckInterval{5000};
};

class AppLockGate final : public QWidget {
  Q_OBJECT

 public:
  enum class Overlay { none, signingOut, configError, loading, setup, locked, covered };

  AppLockGate(AppContext& context, AppLock& lock, const platform::Clock& clock, QWidget* content,
              AppLockGateOptions options = {}, QWidget* parent = nullptr);
  ~AppLockGate() override;

  Overlay overlay() const;
  bool isLocked() const { return m_locked; }
  bool isCovered() const { return m_covered; }
  int lockCount() const { return m_lockCount; }
  QWidget* content() const { return m_content; }
  // The widget shown over the content, or none.
  QWidget* overlayWidget() const { return m_overlay; }
  LockSecretField* unlockField() const { return m_unlockField; }
  LockSetupPage* setupPage() const { return m_setupPage; }

  // The unlock prompt's action: the message to show under the field, or none.
  ui::ScreenTask<std::optional<QString>> submitUnlock(QString text);
  // The setup overlay's save.
  ui::ScreenTask<> setUpLockFromGate(AppLockMethod method, QString secret);
  // "…잊었어요" → "로그아웃하고 다시 로그인", and the sign-out buttons of the other cards.
  ui::ScreenTask<> resetLockAndSignOut();
  // The 5-second check.
  void checkIdleLock();
  // What a screen reader reaches of the gate: the card while one is shown, else the content.
  QWidget* accessibleChild() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ui::ScreenTask<> refreshAppLockState();
  void onSessionTick();
  void onLifecycle(LifecycleState state);
  void markBackgrounded();
  void onResumed();
  void unlockGate();
  ui::ScreenTask<> signOutAfterFailures();
  void holdCoverUntilSignIn();
  void signOutEnded();
  void releaseSignOutCover();
  bool signedIn() const;
  bool needsLockCheck() const;
  std::uint64_t now() const { return m_clock.ticksMs(); }
  void present();
  QWidget* buildOverlay(Overlay overlay);
  void updateButtons();

  AppContext& m_context;
  AppLock& m_lock;
  const platform::Clock& m_clock;
  AppLockGateOptions m_options;
  QWidget* m_content;

  bool m_locked = false;
  bool m_covered = false;
  bool m_busy = false;
  // A sign-out of the gate's own is under way: covered until the router shows the sign-in.
  bool m_signOutCover = false;
  QPointer<HomeRouter> m_router;
  QMetaObject::Connection m_routerWatch;
  std::optional<AppLockConfig> m_config;
  bool m_configLoaded = false;
  bool m_configError = false;
  int m_refreshGeneration = 0;
  std::optional<std::uint64_t> m_backgroundAt;
  bool m_suppressedAtBackground = false;
  std::optional<std::chrono::seconds> m_graceAtBackground;
  std::uint64_t m_lastActivityAt;
  int m_lockCount = 0;
  bool m_forgotConfirmShown = false;
  bool m_seenAccessToken;
  QTimer m_idleTimer;

  // What is shown: the overlay, the key it was built for, and its parts that change in place.
  QWidget* m_overlay = nullptr;
  QString m_shownKey;
  LockSecretField* m_unlockField = nullptr;
  LockSetupPage* m_setupPage = nullptr;
  QList<QPointer<QPushButton>> m_busyButtons;
  QWidget* m_forgotButton = nullptr;
  QWidget* m_forgotConfirm = nullptr;
  QPointer<QWidget> m_contentFocus;
};

}  // namespace qela::app
