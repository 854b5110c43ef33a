/*
 * Shows the state of this PC's registration and moves on once it is approved. The constructor
 * builds a spinner view and a content view, then queues the first check, which either registers
 * the PC or refreshes a pending status. ACTIVE hands control to the home router, PENDING starts a
 * poll timer, and REJECTED or REVOKED offers a retry. The tasks write their outcome to m_checking,
 * m_blocked, m_revoked and m_errorText, and refresh() turns these into what is visible, so a
 * change to one of them needs a refresh() after it.
 */
#include "qela/app/devices/device_registration_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "qela/app/devices/device_registration.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"

Q_DECLARE_LOGGING_CATEGORY(lcDevices)

namespace qela::app {
namespace {

const QString kPending = QStringLiteral("PENDING");

QLabel* wrappedLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  // Plain text keeps Qt from reading markup into a computer name that happens to contain tags.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QProgressBar* spinner(int width, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(width);
  bar->setMaximumHeight(6);
  return bar;
}

QWidget* stepRow(int number, const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* badge = new QLabel(QString::number(number), row);
  badge->setAlignment(Qt::AlignCenter);
  // The fixed 22 by 22 size goes with the 11px radius below: half the side gives a full circle, so
  // both must change together.
  badge->setFixedSize(22, 22);
  badge->setStyleSheet(
      QStringLiteral("background: #1F5FBF; color: white; border-radius: 11px; font-weight: bold;"));
  layout->addWidget(badge, 0, Qt::AlignTop);
  layout->addWidget(wrappedLabel(text, "stepText", row), 1);
  return row;
}

}  // namespace

RegistrationSteps::RegistrationSteps(QWidget* parent) : QWidget(parent) {
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  m_name = wrappedLabel({}, "nameLine", inner);
  m_name->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(m_name);
  m_phoneName = wrappedLabel({}, "phoneNameLine", inner);
  m_phoneName->setStyleSheet(QStringLiteral("font-size: 12px; color: #5A6270;"));
  column->addWidget(m_phoneName);
  column->addWidget(
      stepRow(1,
              QStringLiteral("휴대폰에 QELA 앱을 설치하고 같은 이메일로 로그인합니다. "
                             "(처음이면 휴대폰이 바로 인증기기가 됩니다)"),
              inner));
  column->addWidget(
      stepRow(2, QStringLiteral("휴대폰 앱 아래쪽의 [계정] 탭에서 [내 기기]를 엽니다."), inner));
  column->addWidget(stepRow(
      3, QStringLiteral("\"새 기기 등록 요청\"에서 이 PC 이름을 확인하고 [등록 승인]을 누릅니다."),
      inner));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::Panel(inner, QMargins(16, 14, 16, 14), this));
  // Puts the placeholder text in place until loadComputerName() delivers the name, and hides the
  // phone line.
  setComputerName(std::nullopt);
}

// Fills one or two lines from the name. The first holds the display form, or a placeholder while
// the name is unknown. The second appears only if cleaning would alter the raw name, since then
// the phone shows something other than the first line.
void RegistrationSteps::setComputerName(const std::optional<QString>& name) {
  const QString shown = name ? computerDisplayName(*name) : QStringLiteral("확인 중");
  m_name->setText(QStringLiteral("등록할 PC · ") + shown);
  // The phone shows the name exactly as sent; the user must recognise it there.
  const bool differs = name && *name != cleanedComputerName(*name);
  m_phoneName->setText(differs ? QStringLiteral("휴대폰에 표시되는 이름 · ") + *name : QString());
  m_phoneName->setVisible(differs);
}

QString RegistrationSteps::nameLine() const { return m_name->text(); }
// Asks isHidden() and not isVisible(), because isVisible() is also false while a parent is not
// shown yet, which would lose a line that is set to appear.
QString RegistrationSteps::phoneNameLine() const {
  return m_phoneName->isHidden() ? QString() : m_phoneName->text();
}

DeviceRegistrationPage::DeviceRegistrationPage(AppContext& context, DeviceIdentity& identity,
                                               ui::TimerSource& timers, QWidget* parent)
    : QWidget(parent), m_context(context), m_identity(identity), m_timers(timers) {
  m_stack = new QStackedLayout(this);

  auto* checking = new QWidget(this);
  checking->setObjectName(QStringLiteral("checking"));
  auto* checkingColumn = new QVBoxLayout(checking);
  checkingColumn->addStretch(1);
  checkingColumn->addWidget(spinner(160, checking), 0, Qt::AlignHCenter);
  checkingColumn->addStretch(1);
  m_stack->addWidget(checking);

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // Dismissing the banner clears the error and redraws, so the steps and the wait row come back
  // and the retry button goes, unless the page is blocked.
  m_banner = new ui::ErrorBanner(
      {},
      [this] {
        m_errorText.reset();
        refresh();
      },
      content);
  column->addWidget(m_banner);
  m_pendingIcon = new ui::ToneBadge(ui::Icon::lock, ui::QelaTone::brand, 56, 28, content);
  m_pendingIcon->setObjectName(QStringLiteral("pendingIcon"));
  column->addWidget(m_pendingIcon, 0, Qt::AlignHCenter);
  m_blockedIcon = new ui::ToneBadge(ui::Icon::error, ui::QelaTone::danger, 56, 28, content);
  m_blockedIcon->setObjectName(QStringLiteral("blockedIcon"));
  column->addWidget(m_blockedIcon, 0, Qt::AlignHCenter);
  m_title = wrappedLabel({}, "title", content);
  m_title->setAlignment(Qt::AlignHCenter);
  m_title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  column->addWidget(m_title);
  m_message = wrappedLabel({}, "message", content);
  m_message->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_message);
  m_steps = new RegistrationSteps(content);
  column->addWidget(m_steps);
  m_waitRow = new QWidget(content);
  m_waitRow->setObjectName(QStringLiteral("waitRow"));
  auto* waitLayout = new QHBoxLayout(m_waitRow);
  waitLayout->setContentsMargins(0, 0, 0, 0);
  waitLayout->addStretch(1);
  waitLayout->addWidget(spinner(40, m_waitRow));
  auto* waitText =
      wrappedLabel(QStringLiteral("승인되면 자동으로 넘어갑니다"), "waitText", m_waitRow);
  waitText->setWordWrap(false);
  waitLayout->addWidget(waitText);
  waitLayout->addStretch(1);
  column->addWidget(m_waitRow);
  m_retry = ui::cardButton(QStringLiteral("다시 시도"), true, content);
  m_retry->setObjectName(QStringLiteral("retryButton"));
  column->addWidget(m_retry);
  m_signOut = ui::cardButton(QStringLiteral("로그아웃"), false, content);
  m_signOut->setObjectName(QStringLiteral("signOutButton"));
  column->addWidget(m_signOut, 0, Qt::AlignHCenter);

  auto* frame = new ui::AuthPageFrame(
      {.child = content, .compact = false, .openAccount = openSettingsAction(context, this)}, this);
  m_stack->addWidget(frame);

  connect(m_retry, &QPushButton::clicked, this, [this] { retry(); });
  connect(m_signOut, &QPushButton::clicked, this,
          [this] { detach(signOutFromRegistration(), "sign out from registration"); });
  // Sets texts and visibility from the initial field values, as the labels above were created
  // empty.
  refresh();
  // Started once the page is placed, so the check finds it shown.
  QTimer::singleShot(0, this, [this] {
    // The two tasks run side by side: the name appears when it is known, without holding up the
    // registration check. As the page is the timer's context object, neither starts if it is
    // destroyed first.
    detach(loadComputerName(), "computer name");
    detach(checkDeviceRegistration(), "device registration check");
  });
}

DeviceRegistrationPage::~DeviceRegistrationPage() = default;

// Redraws the page from its four state fields. While m_checking is set the spinner at index 0
// covers the rest, but the content at index 1 is still brought up to date. It changes no state, so
// it can be called again at any point.
void DeviceRegistrationPage::refresh() {
  m_stack->setCurrentIndex(m_checking ? 0 : 1);
  m_banner->setMessage(m_errorText.value_or(QString()));
  m_pendingIcon->setVisible(!m_blocked);
  m_blockedIcon->setVisible(m_blocked);
  // Tested before m_blocked because a revoked PC has both flags set; in the other order it would
  // get the text for a rejection.
  if (m_revoked) {
    m_title->setText(QStringLiteral("기기 등록이 해제되었습니다"));
    m_message->setText(
        QStringLiteral("이 PC의 등록이 해제되었습니다. 계속 사용하려면 다시 등록해 주세요."));
  } else if (m_blocked) {
    m_title->setText(QStringLiteral("등록이 거절되었습니다"));
    m_message->setText(QStringLiteral(
        "기존 휴대폰에서 이 PC의 등록을 거절했습니다. 본인이 맞다면 다시 시도해 주세요."));
  } else {
    m_title->setText(QStringLiteral("기기 등록 승인이 필요합니다"));
    m_message->setText(
        QStringLiteral("이 PC는 아직 등록되지 않았습니다. 기존 PC는 계속 사용할 수 있습니다."));
  }
  // A pending PC without an error sees the steps and the wait row and no retry button. A rejection
  // or an error reverses all three.
  const bool showSteps = !m_blocked && !m_errorText;
  m_steps->setVisible(showSteps);
  m_waitRow->setVisible(showSteps);
  m_retry->setVisible(m_blocked || m_errorText);
}

ui::ScreenTask<> DeviceRegistrationPage::loadComputerName() {
  const QString name = co_await m_identity.computerName();
  m_steps->setComputerName(name);
}

// Finds out where the registration stands and ends in one of three ways: the home router takes
// over, the content view shows the status, or it shows an error. Runs after construction and again
// from retry().
ui::ScreenTask<> DeviceRegistrationPage::checkDeviceRegistration() {
  ApiClient& api = m_context.api;
  try {
    QString status;
    // A PC that has an id and waits for approval only asks for its status. In other cases it
    // registers, so a retry after a rejection sends a new registration once the known status is no
    // longer PENDING.
    if (api.currentDeviceId() && api.deviceStatus() == kPending) {
      status = co_await api.refreshDeviceStatus();
    } else {
      status = co_await registerDevice(api, m_identity);
    }
    // Neither m_checking nor the view is changed here, so the page keeps its look until the router
    // replaces it.
    if (status == QLatin1String("ACTIVE")) {
      recheckHomeRouter(this);
      co_return;
    }
    m_checking = false;
    // REVOKED sets both flags and REJECTED only the first, which refresh() relies on to choose the
    // text.
    m_blocked = status == QLatin1String("REJECTED") || status == QLatin1String("REVOKED");
    m_revoked = status == QLatin1String("REVOKED");
    refresh();
    if (status == kPending) startStatusPolling();
  } catch (const ApiError& e) {
    // An ended session is for the router to handle; a retry on this page would meet the same
    // answer.
    if (e.code() == QLatin1String("UNAUTHORIZED")) {
      recheckHomeRouter(this);
      co_return;
    }
    m_checking = false;
    m_errorText = e.message();
    refresh();
  } catch (const ObjectGone&) {
  } catch (const std::exception& e) {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("register device failed: ") + QString::fromUtf8(e.what());
    m_checking = false;
    m_errorText = QStringLiteral("서버에 연결할 수 없습니다.");
    refresh();
  }
}

// Stops the previous timer before making a new one, since a retry can get here while an earlier
// poll timer is still running.
void DeviceRegistrationPage::startStatusPolling() {
  stopStatusPolling();
  m_pollTimer = m_timers.makeTimer();
  m_pollTimer->start(kPollInterval,
                     [this] { detach(pollRegistrationStatus(), "registration status poll"); });
}

void DeviceRegistrationPage::stopStatusPolling() {
  // No timer exists until the first PENDING answer, hence the null test.
  if (m_pollTimer) m_pollTimer->stop();
}

ui::ScreenTask<> DeviceRegistrationPage::pollRegistrationStatus() {
  // Drops a tick that arrives while the previous request is still open, so slow answers do not
  // pile up requests or overtake each other.
  if (m_pollInFlight) co_return;
  m_pollInFlight = true;
  try {
    const QString status = co_await m_context.api.refreshDeviceStatus();
    // A successful answer removes the message of an earlier failed poll, which brings the steps
    // back.
    m_errorText.reset();
    if (status == QLatin1String("ACTIVE")) {
      stopStatusPolling();
      // Cleared by hand because the co_return below skips the reset at the end of the method.
      m_pollInFlight = false;
      refresh();
      recheckHomeRouter(this);
      co_return;
    }
    if (status == QLatin1String("REJECTED") || status == QLatin1String("REVOKED")) {
      stopStatusPolling();
      m_blocked = true;
      m_revoked = status == QLatin1String("REVOKED");
    }
    refresh();
  } catch (const ApiError& e) {
    // The timer is left running after a failure, so the next tick tries again even if the user
    // does nothing.
    m_errorText = e.message();
    refresh();
  } catch (const ObjectGone&) {
  } catch (const std::exception&) {
    m_errorText = QStringLiteral("연결을 확인하고 있습니다. 잠시 후 자동으로 다시 확인합니다.");
    refresh();
  }
  m_pollInFlight = false;
}

// Puts the page back into its checking state and runs the same check as at the start. The flags
// are cleared first, so no old rejection text or error survives into the new result.
void DeviceRegistrationPage::retry() {
  m_checking = true;
  m_blocked = false;
  m_revoked = false;
  m_errorText.reset();
  refresh();
  detach(checkDeviceRegistration(), "device registration check");
}

namespace {

// The sign-out goes through once asked for, whether or not the page still stands: nothing of
// the page is touched here.
QCoro::Task<> closeFilesAndSignOut(AppContext& context) {
  // Files are closed before the session ends. A failure is logged and not passed on, so the caller
  // resumes normally either way.
  try {
    co_await context.openedFiles.closeAllOpenedFiles();
    co_await context.api.signOut();
  } catch (const std::exception& e) {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("sign out failed: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace

ui::ScreenTask<> DeviceRegistrationPage::signOutFromRegistration() {
  // A second click while the first sign-out is still running does nothing.
  if (m_signingOut) co_return;
  m_signingOut = true;
  co_await closeFilesAndSignOut(m_context);
  m_signingOut = false;
  // Runs after a failed sign-out too, leaving it to the router to decide which page fits the
  // session.
  recheckHomeRouter(this);
}

}  // namespace qela::app
