/*
 * Picks the one screen that fits the session held by the ApiClient and swaps it in when that
 * choice changes. Timer ticks, lifecycle changes and session signals start coroutines that refresh
 * account or device state. These leave their outcome in a few flags and error texts, and rebuild()
 * turns that state into a screen through chooseScreen(). The loading, leaving and checking flags
 * keep the coroutines from working over one another across their awaits, so a flag left set would
 * block later checks.
 */
#include "qela/app/shell/home_router.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/main_shell.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

Q_LOGGING_CATEGORY(lcRouter, "qela.app.shell.router", QtWarningMsg)

namespace qela::app {
namespace {

const QString kActive = QStringLiteral("ACTIVE");

QString accountLoadFailed() {
  return QStringLiteral("계정 상태를 확인하지 못했습니다. 다시 시도해 주세요.");
}
QString deviceCheckFailed() {
  return QStringLiteral("기기 상태를 확인하지 못했습니다. 연결되면 자동으로 다시 확인합니다.");
}

QWidget* progressPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* bar = new QProgressBar(page);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  column->addStretch(1);
  column->addWidget(bar, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return page;
}

QWidget* pageOr(const PageBuilder& builder, AppContext& context, const char* what) {
  if (builder) return builder(context);
  return new NotAvailablePage(QString::fromUtf8(what));
}

}  // namespace

HomeRouter::HomeRouter(AppContext& context, QWidget* parent) : QWidget(parent), m_context(context) {
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->setSpacing(0);
  connect(&m_context.api, &ApiClient::sessionTickChanged, this,
          [this] { detach(recheckSession(), "session recheck"); });
  connect(&m_context.lifecycle, &AppLifecycle::stateChanged, this,
          [this](LifecycleState state) { onLifecycle(state); });
  // Read once by hand, because stateChanged reports only changes that come after the connection.
  m_foreground = isForeground(m_context.lifecycle.state());
  m_checkTimer.setInterval(m_context.timing.checkInterval);
  connect(&m_checkTimer, &QTimer::timeout, this,
          [this] { detach(checkDeviceAndSession(), "device check"); });
  m_checkTimer.start();
  rebuild();
  // Started once the router has been placed, so the load finds it shown.
  QTimer::singleShot(0, this, [this] { detach(loadAccount(), "account load"); });
}

HomeRouter::~HomeRouter() = default;

void HomeRouter::onLifecycle(LifecycleState state) {
  m_foreground = isForeground(state);
  // Coming back checks at once instead of waiting for the next tick. In the background the timer
  // keeps ticking, but checkDeviceAndSession() returns early.
  if (state == LifecycleState::resumed) detach(checkDeviceAndSession(), "device check");
}

// The first match wins, so the order of the tests matters: a session with a token and an account
// error shows the error even if its email is not verified yet. The main shell needs both a device
// id and the ACTIVE status; with only one of them the result is device registration.
RouterScreen HomeRouter::chooseScreen() const {
  const ApiClient& api = m_context.api;
  if (m_loading || m_leaving) return RouterScreen::loading;
  if (!api.accessToken()) return RouterScreen::login;
  if (m_accountError) return RouterScreen::accountError;
  if (!api.isEmailVerified()) return RouterScreen::emailVerification;
  if (api.isDeviceAuthSession()) return RouterScreen::secureLink;
  if (api.currentDeviceId() && api.deviceStatus() == kActive) return RouterScreen::mainShell;
  return RouterScreen::deviceRegistration;
}

// Called after a change of state. While the choice stays the same the existing widget is kept, and
// with it the selected tab and whatever the user has entered; only the banner text is renewed.
void HomeRouter::rebuild() {
  const RouterScreen next = chooseScreen();
  // The error label is filled when its view is built, so a different text needs a new view
  // although the screen is the same.
  const bool errorChanged =
      next == RouterScreen::accountError && m_shownAccountError != m_accountError;
  if (!m_built || next != m_screen || errorChanged) {
    // The screen that goes away is detached at once, so its own coroutines stop touching it.
    if (m_content != nullptr) {
      m_content->hide();
      m_content->setParent(nullptr);
      m_content->deleteLater();
    }
    // The banner is a child of the content that goes away. buildScreen() sets the pointer again
    // for the main shell only, so the message below does not reach a widget waiting for deletion.
    m_deviceBanner = nullptr;
    m_screen = next;
    m_shownAccountError = m_accountError;
    m_built = true;
    m_content = buildScreen(next);
    m_layout->addWidget(m_content);
    Q_EMIT screenShown(next);
  }
  // Also runs when nothing was rebuilt, so a device error comes and goes above the main shell
  // without disturbing it. No error gives an empty message.
  if (m_deviceBanner != nullptr) m_deviceBanner->setMessage(m_deviceError.value_or(QString()));
}

QWidget* HomeRouter::buildScreen(RouterScreen screen) {
  AppPages& pages = m_context.pages;
  switch (screen) {
    case RouterScreen::loading:
      return progressPage();
    case RouterScreen::login:
      return pageOr(pages.loginPage, m_context, "로그인");
    case RouterScreen::accountError:
      return buildAccountErrorView();
    case RouterScreen::emailVerification:
      return pageOr(pages.emailVerificationPage, m_context, "이메일 인증");
    case RouterScreen::secureLink:
      return pageOr(pages.secureLinkScreen, m_context, "강화 보안 연결");
    case RouterScreen::mainShell: {
      auto* column = new QWidget;
      auto* layout = new QVBoxLayout(column);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      m_deviceBanner = new ui::ErrorBanner(QString(), {}, column);
      layout->addWidget(m_deviceBanner);
      layout->addWidget(new MainShell(m_context, column), 1);
      return column;
    }
    case RouterScreen::deviceRegistration:
      return pageOr(pages.deviceRegistrationPage, m_context, "기기 등록");
  }
  return progressPage();
}

QWidget* HomeRouter::buildAccountErrorView() {
  auto* view = new QWidget;
  auto* column = new QVBoxLayout(view);
  column->addStretch(1);
  auto* text = new QLabel(m_accountError.value_or(QString()), view);
  text->setObjectName(QStringLiteral("accountErrorText"));
  text->setWordWrap(true);
  // The message may come from an ApiError, so any markup in it is shown literally.
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  auto* retry = new QPushButton(QStringLiteral("다시 확인"), view);
  retry->setObjectName(QStringLiteral("filledButton"));
  retry->setDefault(true);
  connect(retry, &QPushButton::clicked, this, [this] { detach(loadAccount(), "account load"); });
  column->addWidget(retry, 0, Qt::AlignHCenter);
  auto* other = new QPushButton(QStringLiteral("다른 계정으로 로그인"), view);
  other->setObjectName(QStringLiteral("textButton"));
  other->setFlat(true);
  connect(other, &QPushButton::clicked, this,
          [this] { detach(signInWithAnotherAccount(), "sign-out for another account"); });
  column->addWidget(other, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return view;
}

// A sign-out that ends in an ApiError is only logged. The account error is dropped all the same,
// so the next screen depends on the token: login if it is gone, otherwise whatever fits the
// session that remains.
ui::ScreenTask<> HomeRouter::signInWithAnotherAccount() {
  try {
    co_await m_context.api.signOut();
  } catch (const ApiError& e) {
    qCWarning(lcRouter) << "sign-out failed:" << e.code();
  }
  m_accountError.reset();
  rebuild();
}

// The loading flag goes up before the first rebuild(), so the progress page stands while the
// refresh is awaited. It comes down only after the outcome is stored, so the last rebuild()
// chooses from complete state.
ui::ScreenTask<> HomeRouter::loadAccount() {
  m_loading = true;
  m_accountError.reset();
  rebuild();
  try {
    co_await m_context.api.refreshAccount();
  } catch (const ApiError& e) {
    // Without a token the login screen is due, and an error kept here would have no session to
    // belong to.
    if (m_context.api.accessToken()) m_accountError = e.message();
  } catch (const std::exception&) {
    m_accountError = accountLoadFailed();
  }
  m_loading = false;
  rebuild();
}

// Runs only for a shown router in the foreground with an ACTIVE device, and not during a load, a
// leave or another check. A tick that comes too early is dropped, not queued; the next one tries
// again.
ui::ScreenTask<> HomeRouter::checkDeviceAndSession() {
  ApiClient& api = m_context.api;
  if (!ui::StillShown(this)() || !m_foreground || m_loading || m_leaving || m_checking) co_return;
  if (!api.accessToken() || api.deviceStatus() != kActive) co_return;
  m_checking = true;
  bool statusLost = false;
  try {
    if (api.isDeviceAuthSession()) {
      // Expiry is settled first, so the profile is requested only while the access is still valid.
      // The rebuild() below picks up either result.
      co_await api.expireAccessIfDue();
      if (api.isAccessValid()) co_await api.refreshProfile();
      rebuild();
    } else {
      const QString status = co_await api.refreshDeviceStatus();
      if (status != kActive) {
        statusLost = true;
      } else {
        co_await api.fetchDevices();
        // A successful check withdraws the error of an earlier failed one, which empties the
        // banner.
        if (m_deviceError) {
          m_deviceError.reset();
          rebuild();
        }
      }
    }
  } catch (const ApiError& e) {
    // The banner speaks for a session that is still signed in, so a check overtaken by a session
    // change, or one that ended without a token, leaves no message.
    if (e.code() != QStringLiteral("SESSION_CHANGED") && api.accessToken()) {
      m_deviceError = e.message();
      rebuild();
    }
  } catch (const std::exception&) {
    if (api.accessToken()) {
      m_deviceError = deviceCheckFailed();
      rebuild();
    }
  }
  m_checking = false;
  // Runs after m_checking is cleared and outside the try block, so a failure in the recheck is not
  // shown as a device error.
  if (statusLost) co_await recheckSession();
}

// Decides from the token and device status the client already holds. If either no longer fits, the
// key is forgotten, pushed pages are closed and opened files are dealt with before the next screen
// appears; otherwise a scan of the open folders is enough.
ui::ScreenTask<> HomeRouter::recheckSession() {
  if (!ui::StillShown(this)() || m_leaving) co_return;
  ApiClient& api = m_context.api;
  if (!api.accessToken() || api.deviceStatus() != kActive) {
    m_deviceError.reset();
    m_context.protectionKeys.forgetKey();
    // Pushed pages lie over the router and would hide the screen it is about to show.
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->popToFirst();
    // With no opened file there is nothing to wait for, so the scan runs detached and the next
    // screen comes at once.
    if (!m_context.openedFiles.hasOpenedFiles()) {
      detach(m_context.openedFiles.scanOpenFolders(), "scan of opened copies");
    } else {
      // Set before the await, because another session signal can arrive while the files are
      // closing; that call then returns at the top. The loading page stays up until the closing
      // has ended, even if it failed.
      m_leaving = true;
      rebuild();
      try {
        co_await m_context.openedFiles.closeAllOpenedFiles();
      } catch (const std::exception&) {
        qCWarning(lcRouter) << "closing the opened copies failed";
      }
      m_leaving = false;
    }
  } else {
    detach(m_context.openedFiles.scanOpenFolders(), "scan of opened copies");
  }
  rebuild();
}

// Climbs the parents first, which finds the router for a widget inside it, such as the main shell.
// If neither this nor the search below finds a router, nothing happens.
void recheckHomeRouter(QWidget* screen) {
  for (QWidget* w = screen; w != nullptr; w = w->parentWidget()) {
    if (auto* router = qobject_cast<HomeRouter*>(w)) {
      detach(router->recheckSession(), "session recheck");
      return;
    }
  }
  // A pushed page lies beside the router, over the navigator's first route.
  if (ui::Navigator* nav = ui::Navigator::of(screen)) {
    if (QWidget* first = nav->firstRoute()) {
      if (auto* router = first->findChild<HomeRouter*>()) {
        detach(router->recheckSession(), "session recheck");
      }
    }
  }
}

}  // namespace qela::app
