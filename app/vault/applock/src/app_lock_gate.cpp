#include "qela/app/applock/app_lock_gate.h"

#include <qcoro/qcorotimer.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/applock/app_lock.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"

Q_LOGGING_CATEGORY(lcLockGate, "qela.app.applock.gate", QtWarningMsg)

namespace qela::app {
namespace {

using Ms = std::chrono::milliseconds;

QPushButton* filledButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QStringLiteral("filledButton"));
  button->setMinimumHeight(40);
  return button;
}

QPushButton* textButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setFlat(true);
  return button;
}

bool isPointerEvent(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
      return true;
    default:
      return false;
  }
}

const char* overlayName(AppLockGate::Overlay overlay) {
  switch (overlay) {
    case AppLockGate::Overlay::none:
      return "none";
    case AppLockGate::Overlay::signingOut:
      return "signingOut";
    case AppLockGate::Overlay::configError:
      return "configError";
    case AppLockGate::Overlay::loading:
      return "loading";
    case AppLockGate::Overlay::setup:
      return "setup";
    case AppLockGate::Overlay::locked:
      return "locked";
    case AppLockGate::Overlay::covered:
      return "covered";
  }
  return "";
}

// What a screen reader reaches of the gate: only the card over the content while one is shown,
// so the content beneath is as far out of its reach as out of the pointer's and the keyboard's.
class GateAccessible final : public QAccessibleWidget {
 public:
  explicit GateAccessible(AppLockGate* gate) : QAccessibleWidget(gate), m_gate(gate) {}

  int childCount() const override { return reachable() != nullptr ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    QWidget* only = reachable();
    return index == 0 && only != nullptr ? QAccessible::queryAccessibleInterface(only) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    QWidget* only = reachable();
    return child != nullptr && only != nullptr && child->object() == only ? 0 : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* only = child(0);
    return only != nullptr && only->rect().contains(x, y) ? only : nullptr;
  }

 private:
  QWidget* reachable() const { return m_gate ? m_gate->accessibleChild() : nullptr; }

  QPointer<AppLockGate> m_gate;
};

QAccessibleInterface* gateAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(AppLockGate::staticMetaObject.className())) return nullptr;
  auto* gate = qobject_cast<AppLockGate*>(object);
  return gate != nullptr ? new GateAccessible(gate) : nullptr;
}

}  // namespace

AppLockGate::AppLockGate(AppContext& context, AppLock& lock, const platform::Clock& clock,
                         QWidget* content, AppLockGateOptions options, QWidget* parent)
    : QWidget(parent),
      m_context(context),
      m_lock(lock),
      m_clock(clock),
      m_options(options),
      m_content(content),
      m_lastActivityAt(clock.ticksMs()) {
  setObjectName(QStringLiteral("appLockGate"));
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(gateAccessible);
    return true;
  }();
  Q_UNUSED(accessibleInstalled);
  m_content->setParent(this);
  m_content->show();
  // A restored session starts locked; a sign-in later in this run does not.
  m_locked = signedIn();
  m_seenAccessToken = signedIn();
  connect(&m_context.api, &ApiClient::sessionTickChanged, this, [this] { onSessionTick(); });
  connect(&m_context.lifecycle, &AppLifecycle::stateChanged, this,
          [this](LifecycleState state) { onLifecycle(state); });
  connect(&m_lock, &AppLock::revisionChanged, this,
          [this] { detach(refreshAppLockState(), "reading the app lock"); });
  QCoreApplication::instance()->installEventFilter(this);
  m_idleTimer.setInterval(m_options.idleCheckInterval);
  connect(&m_idleTimer, &QTimer::timeout, this, [this] { checkIdleLock(); });
  m_idleTimer.start();
  present();
  detach(refreshAppLockState(), "reading the app lock");
}

AppLockGate::~AppLockGate() { m_idleTimer.stop(); }

bool AppLockGate::signedIn() const { return m_context.api.accessToken().has_value(); }

bool AppLockGate::needsLockCheck() const {
  return signedIn() && m_configLoaded && m_config && isConfiguredMethod(m_config->method) &&
         !m_locked;
}

AppLockGate::Overlay AppLockGate::overlay() const {
  // The session is already gone here: the cover stays until the sign-in is shown beneath.
  if (m_signOutCover) return Overlay::signingOut;
  if (!signedIn()) return Overlay::none;
  if (m_configError) return Overlay::configError;
  if (!m_configLoaded) return Overlay::loading;
  // The system's own authentication is not offered here: a stored one is no lock at all.
  if (!m_config || !isConfiguredMethod(m_config->method)) return Overlay::setup;
  if (m_locked) return Overlay::locked;
  if (m_covered) return Overlay::covered;
  return Overlay::none;
}

ui::ScreenTask<> AppLockGate::refreshAppLockState() {
  const int generation = ++m_refreshGeneration;
  // The read completes on a later turn of the event loop, as a read of the store would; until
  // then the title card stands alone.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  // A later refresh reads for itself.
  if (generation != m_refreshGeneration) co_return;
  try {
    m_config = m_lock.readAppLockConfig();
    m_configLoaded = true;
    m_configError = false;
  } catch (const StorageError&) {
    qCWarning(lcLockGate) << "the app lock configuration could not be read";
    m_config.reset();
    m_configError = true;
  }
  present();
}

void AppLockGate::onSessionTick() {
  const bool holds = signedIn();
  if (holds != m_seenAccessToken) {
    // A sign-in or a sign-out: a password sign-in never starts locked.
    m_lastActivityAt = now();
    m_locked = false;
    m_configLoaded = false;
    m_configError = false;
    m_forgotConfirmShown = false;
  }
  m_seenAccessToken = holds;
  present();
  detach(refreshAppLockState(), "reading the app lock");
}

void AppLockGate::onLifecycle(LifecycleState state) {
  switch (state) {
    case LifecycleState::inactive:
      markBackgrounded();
      break;
    case LifecycleState::hidden:
    case LifecycleState::paused:
      markBackgrounded();
      if (signedIn()) m_covered = true;
      break;
    case LifecycleState::resumed:
      onResumed();
      break;
    case LifecycleState::detached:
      break;
  }
  present();
}

void AppLockGate::markBackgrounded() {
  if (m_busy || m_backgroundAt) return;
  m_backgroundAt = now();
  m_suppressedAtBackground = m_context.appLockSuppression.count() > 0;
  m_graceAtBackground = m_lock.appLockGraceDuration();
}

void AppLockGate::onResumed() {
  const std::optional<std::uint64_t> backgroundAt = std::exchange(m_backgroundAt, std::nullopt);
  const bool suppressed = std::exchange(m_suppressedAtBackground, false);
  m_lastActivityAt = now();
  const std::chrono::seconds grace = m_graceAtBackground.value_or(m_options.defaultGrace);
  if (m_context.lifecycle.state() != LifecycleState::resumed) return;
  const bool shouldLock = backgroundAt && !suppressed &&
                          now() - *backgroundAt >= static_cast<std::uint64_t>(Ms(grace).count());
  m_covered = false;
  if (shouldLock && signedIn() && !m_locked) {
    m_locked = true;
    ++m_lockCount;
  }
}

void AppLockGate::checkIdleLock() {
  if (!needsLockCheck()) return;
  const std::chrono::seconds grace = m_lock.appLockGraceDuration();
  if (!needsLockCheck()) return;
  // A system chooser may stay open as long as the user likes.
  if (m_context.appLockSuppression.count() > 0) return;
  const std::uint64_t t = now();
  bool lockNow = false;
  if (m_backgroundAt) {
    lockNow = !m_suppressedAtBackground &&
              t - *m_backgroundAt >= static_cast<std::uint64_t>(Ms(grace).count());
  } else {
    const auto idle = std::max(grace, std::chrono::seconds(300));
    lockNow = t - m_lastActivityAt >= static_cast<std::uint64_t>(Ms(idle).count());
  }
  if (lockNow) {
    m_locked = true;
    present();
  }
}

bool AppLockGate::eventFilter(QObject* watched, QEvent* event) {
  if (isPointerEvent(event->type())) m_lastActivityAt = now();
  return QWidget::eventFilter(watched, event);
}

void AppLockGate::unlockGate() {
  m_locked = false;
  m_forgotConfirmShown = false;
  m_backgroundAt.reset();
  m_lastActivityAt = now();
  present();
}

ui::ScreenTask<std::optional<QString>> AppLockGate::submitUnlock(QString text) {
  if (!m_config) co_return QStringLiteral("잠금 정보를 찾지 못했습니다. 다시 로그인해 주세요.");
  LockAttemptResult result;
  try {
    QCoro::Task<LockAttemptResult> checking = m_lock.checkAppLockAttempt(*m_config, text);
    result = co_await std::move(checking);
  } catch (const StorageError&) {
    co_return QStringLiteral("잠시 후 다시 시도하거나 계정 비밀번호로 다시 로그인해 주세요.");
  }
  if (result.ok) {
    unlockGate();
  } else if (result.mustSignOut) {
    detach(signOutAfterFailures(), "the sign-out after ten wrong entries");
  }
  co_return result.message;
}

ui::ScreenTask<> AppLockGate::signOutAfterFailures() {
  holdCoverUntilSignIn();
  AppLock& lock = m_lock;
  std::exception_ptr failure;
  try {
    QCoro::Task<> signingOut = lock.signOutAfterLockFailures();
    co_await std::move(signingOut);
  } catch (...) {
    failure = std::current_exception();
  }
  signOutEnded();
  if (failure) std::rethrow_exception(failure);
}

void AppLockGate::holdCoverUntilSignIn() {
  m_signOutCover = true;
  // The router beneath follows the end of the session; it tells when the sign-in is in place.
  QObject::disconnect(m_routerWatch);
  m_router = m_content->findChild<HomeRouter*>();
  if (m_router) {
    m_routerWatch = connect(m_router, &HomeRouter::screenShown, this, [this](RouterScreen screen) {
      if (screen == RouterScreen::login) releaseSignOutCover();
    });
  }
  present();
}

void AppLockGate::signOutEnded() {
  if (!m_signOutCover) return;
  // Without a router beneath nothing else lifts the cover. A router that has not moved to the
  // sign-in (the session change never reached it, or it is still closing opened copies) is
  // asked to check the session; it shows the sign-in when it is done.
  if (!m_router || (m_router->screen() == RouterScreen::login && !m_router->isLeaving())) {
    releaseSignOutCover();
  } else {
    recheckHomeRouter(m_router);
  }
}

void AppLockGate::releaseSignOutCover() {
  QObject::disconnect(m_routerWatch);
  m_router = nullptr;
  if (!m_signOutCover) return;
  m_signOutCover = false;
  present();
}

ui::ScreenTask<> AppLockGate::setUpLockFromGate(AppLockMethod method, QString secret) {
  QCoro::Task<> saving = m_lock.saveAppLock(method, std::move(secret));
  co_await std::move(saving);
  unlockGate();
}

ui::ScreenTask<> AppLockGate::resetLockAndSignOut() {
  m_busy = true;
  holdCoverUntilSignIn();
  AppLock& lock = m_lock;
  ApiClient& api = m_context.api;
  std::exception_ptr failure;
  // The sign-out goes ahead even when the stored lock could not be removed, so the user always
  // gets back to the sign-in; the failure is passed on afterwards.
  try {
    lock.clearAppLockData();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await api.signOut();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  m_busy = false;
  // Only a session that has gone opens the lock; the sign-out drops the token before it waits.
  if (!signedIn()) m_locked = false;
  present();
  signOutEnded();
  if (failure) std::rethrow_exception(failure);
}

void AppLockGate::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_content->setGeometry(rect());
  if (m_overlay != nullptr) m_overlay->setGeometry(rect());
}

void AppLockGate::present() {
  const Overlay next = overlay();
  QString key = QString::fromUtf8(overlayName(next));
  if (next == Overlay::locked && m_config) {
    key += QLatin1Char('-') + QString::fromUtf8(lockMethodName(m_config->method).data()) +
           QLatin1Char('-') + QString::number(m_lockCount);
  }
  // Taken before a new card is shown: its entry field takes the focus when it appears.
  if (m_content->isEnabled()) {
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && m_content->isAncestorOf(focus)) m_contentFocus = focus;
  }
  // Beneath the bare privacy cover of an open lock the content keeps its keyboard focus;
  // beneath every other card it can hold none, and it takes no input at all. It is disabled
  // before a card replaces another and enabled only once the last card is gone, and a new card
  // is shown before the one it replaces goes: at no moment is the content open and uncovered.
  const bool keepsFocus = next == Overlay::covered;
  const bool contentActive = next == Overlay::none || keepsFocus;
  if (!contentActive && m_content->isEnabled()) {
    m_content->setEnabled(false);
    if (QWidget* still = QApplication::focusWidget();
        still != nullptr && m_content->isAncestorOf(still)) {
      still->clearFocus();
    }
  }
  if (key != m_shownKey) {
    QWidget* previous = m_overlay;
    m_unlockField = nullptr;
    m_setupPage = nullptr;
    m_forgotButton = nullptr;
    m_forgotConfirm = nullptr;
    m_busyButtons.clear();
    QWidget* shown = nullptr;
    if (next != Overlay::none) {
      shown = buildOverlay(next);
      shown->setGeometry(rect());
      shown->show();
      shown->raise();
    }
    m_overlay = shown;
    if (previous != nullptr) {
      // Detached at once; the fields' running actions find themselves no longer shown.
      previous->hide();
      previous->setParent(nullptr);
      previous->deleteLater();
    }
    m_shownKey = key;
    // A screen reader learns that what it can reach of the gate changed.
    QAccessibleEvent reordered(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reordered);
  }
  if (contentActive && !m_content->isEnabled()) {
    m_content->setEnabled(true);
    if (next == Overlay::none && m_contentFocus && m_contentFocus->isVisible() &&
        m_contentFocus->isEnabled()) {
      m_contentFocus->setFocus();
    }
  }
  if (!contentActive && m_overlay != nullptr && m_unlockField != nullptr &&
      !m_unlockField->hasFocus()) {
    m_unlockField->setFocus();
  }
  updateButtons();
}

QWidget* AppLockGate::accessibleChild() const {
  return m_overlay != nullptr ? m_overlay : m_content;
}

void AppLockGate::updateButtons() {
  for (const auto& button : m_busyButtons) {
    if (button) button->setEnabled(!m_busy);
  }
  if (m_forgotButton != nullptr) m_forgotButton->setVisible(!m_forgotConfirmShown);
  if (m_forgotConfirm != nullptr) m_forgotConfirm->setVisible(m_forgotConfirmShown);
}

QWidget* AppLockGate::buildOverlay(Overlay kind) {
  auto* overlay = new QWidget(this);
  overlay->setObjectName(QStringLiteral("appLockOverlay"));
  overlay->setAttribute(Qt::WA_StyledBackground);
  overlay->setStyleSheet(QStringLiteral("#appLockOverlay { background: #F7F6F2; }"));
  auto* row = new QHBoxLayout(overlay);
  row->setContentsMargins(0, 0, 0, 0);
  const auto signOutNow = [this] { detach(resetLockAndSignOut(), "the sign-out from the lock"); };
  ui::StatusView* view = nullptr;
  switch (kind) {
    case Overlay::none:
      break;
    case Overlay::configError: {
      auto* retry = filledButton(QStringLiteral("다시 시도"), overlay);
      connect(retry, &QPushButton::clicked, this,
              [this] { detach(refreshAppLockState(), "reading the app lock"); });
      auto* relogin = textButton(QStringLiteral("계정 비밀번호로 다시 로그인"), overlay);
      connect(relogin, &QPushButton::clicked, this, signOutNow);
      m_busyButtons.append(relogin);
      view = new ui::StatusView(
          {.title = QStringLiteral("잠금 정보를 읽지 못했습니다"),
           .message =
               QStringLiteral("잠시 후 다시 시도하거나 계정 비밀번호로 다시 로그인해 주세요."),
           .children = {retry, relogin}},
          overlay);
      break;
    }
    case Overlay::signingOut:
    case Overlay::loading:
    case Overlay::covered:
      view = new ui::StatusView({.title = QStringLiteral("QELA가 잠겨 있습니다")}, overlay);
      break;
    case Overlay::setup: {
      m_setupPage = new LockSetupPage(
          [this](AppLockMethod method, QString secret) {
            return LockSetupPage::saveOf(setUpLockFromGate(method, std::move(secret)));
          },
          overlay);
      auto* signOut = textButton(QStringLiteral("로그아웃"), overlay);
      connect(signOut, &QPushButton::clicked, this, signOutNow);
      m_busyButtons.append(signOut);
      view = new ui::StatusView(
          {.title = QStringLiteral("PC 잠금 설정"),
           .secretKind = ui::SecretKind::appLock,
           .message = QStringLiteral("QELA를 열 때마다 확인할 잠금을 정해 주세요."),
           .footer = signOut,
           .children = {m_setupPage}},
          overlay);
      break;
    }
    case Overlay::locked: {
      const AppLockMethod method = m_config ? m_config->method : AppLockMethod::pin;
      const AppLockMethodTexts texts = lockMethodTexts(method);
      m_unlockField = new LockSecretField(
          method, [this](QString text) { return LockSecretField::answerOf(submitUnlock(std::move(text))); },
          QStringLiteral("잠금 해제"), QStringLiteral("unlock-") + QString::number(m_lockCount),
          overlay);
      auto* forgot = textButton(texts.object + QStringLiteral(" 잊었어요"), overlay);
      forgot->setObjectName(QStringLiteral("forgotSecret"));
      connect(forgot, &QPushButton::clicked, this, [this] {
        m_forgotConfirmShown = true;
        updateButtons();
      });
      m_busyButtons.append(forgot);
      m_forgotButton = forgot;
      auto* confirm = new QWidget(overlay);
      auto* confirmColumn = new QVBoxLayout(confirm);
      confirmColumn->setContentsMargins(0, 0, 0, 0);
      auto* note = new QLabel(
          QStringLiteral("계정 비밀번호로 다시 로그인하면 이 기기의 잠금 설정이 지워지고 새로 "
                         "정할 수 있습니다. 보호 파일은 그대로 남습니다."),
          confirm);
      note->setWordWrap(true);
      note->setAlignment(Qt::AlignCenter);
      confirmColumn->addWidget(note);
      auto* relogin = ui::outlinedButton(QStringLiteral("로그아웃하고 다시 로그인"), confirm);
      relogin->setMinimumHeight(40);
      connect(relogin, &QPushButton::clicked, this, signOutNow);
      confirmColumn->addWidget(relogin);
      auto* cancel = textButton(QStringLiteral("취소"), confirm);
      connect(cancel, &QPushButton::clicked, this, [this] {
        m_forgotConfirmShown = false;
        updateButtons();
        // The button that had the focus is gone: the entry takes it back.
        if (m_unlockField != nullptr) m_unlockField->setFocus();
      });
      confirmColumn->addWidget(cancel, 0, Qt::AlignHCenter);
      m_busyButtons.append(relogin);
      m_busyButtons.append(cancel);
      m_forgotConfirm = confirm;
      view = new ui::StatusView(
          {.title = QStringLiteral("QELA가 잠겨 있습니다"),
           .secretKind = ui::SecretKind::appLock,
           .message = method == AppLockMethod::pattern
                          ? QStringLiteral("패턴을 그려 잠금을 해제해 주세요.")
                          : texts.object + QStringLiteral(" 입력해 잠금을 해제해 주세요."),
           .children = {m_unlockField, forgot, confirm}},
          overlay);
      break;
    }
  }
  if (view == nullptr) return overlay;
  view->setMaximumWidth(420);
  row->addStretch(1);
  row->addWidget(view, 1);
  row->addStretch(1);
  return overlay;
}

}  // namespace qela::app
