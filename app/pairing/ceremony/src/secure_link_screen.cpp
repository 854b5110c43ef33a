/*
 * Builds the device-link page and runs its actions one at a time, with the outcome shown in a
 * banner or a note. A button starts a member coroutine, which wraps its work in an Action and
 * hands it to runAction; that sets the busy flag, awaits the work and records the failure text or
 * runs the success callback. refresh then redraws everything from the busy flag, the two texts and
 * the session's access state. The same redraw follows each session tick, so changes made elsewhere
 * also show.
 */
#include "qela/app/ceremony/secure_link_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "qela/app/ceremony/binding_restore.h"
#include "qela/app/ceremony/ceremony_resumption.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"

Q_DECLARE_LOGGING_CATEGORY(lcCeremony)

namespace qela::app {
namespace {

constexpr int kColumnWidth = 560;

// What the user reads for a failure that carries no message of its own.
QString unexpectedFailure() {
  return QStringLiteral("기기 연결을 확인하지 못했습니다. 다시 시도해 주세요.");
}

QLabel* wrappedLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The text the screen shows for an action's failure; none when it succeeded or when the client
// it ran on is gone (and the screen with it).
std::optional<QString> failureText(const std::exception_ptr& failure) {
  // A null pointer means success. Otherwise the exception is rethrown only to sort it by type: an
  // ApiError shows its own message, while other failures are logged and shown as the general text.
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const ObjectGone&) {
    // No text does not mean success here: runAction tests the failure pointer itself before it
    // runs the success callback.
    return std::nullopt;
  } catch (const ApiError& e) {
    return e.message();
  } catch (const std::exception& e) {
    qCWarning(lcCeremony).noquote()
        << QStringLiteral("link screen action failed: ") + QString::fromUtf8(e.what());
  } catch (...) {
    qCWarning(lcCeremony) << "link screen action failed";
  }
  return unexpectedFailure();
}

}  // namespace

SecureLinkScreen::SecureLinkScreen(AppContext& context, WitnessClient& witness, QWidget* parent)
    : QWidget(parent), m_context(context), m_witness(witness) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("qelaAppBar"));
  bar->setMinimumHeight(52);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(16, 4, 16, 4);
  auto* title = new QLabel(QStringLiteral("강화 보안 기기 연결"), bar);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  barRow->addWidget(title, 1);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // One column of a readable width, centred in the window.
  auto* area = new QWidget;
  auto* row = new QHBoxLayout(area);
  row->setContentsMargins(24, 24, 24, 24);
  auto* content = new QWidget(area);
  // With stretches of 1, 100 and 1, a narrow window gives nearly all its width to the content.
  // Past the maximum, the outer stretches share the rest equally: 960 pixels inside the margins
  // leave 400, about 200 on each side.
  content->setMaximumWidth(kColumnWidth);
  row->addStretch(1);
  row->addWidget(content, 100);
  row->addStretch(1);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  m_email = wrappedLabel("email", content);
  m_email->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(m_email);
  m_status = wrappedLabel("statusText", content);
  column->addWidget(m_status);
  m_banner = new ui::ErrorBanner({}, {}, content);
  column->addWidget(m_banner);
  m_info = wrappedLabel("infoText", content);
  m_info->setStyleSheet(QStringLiteral("color: #1F5FBF;"));
  column->addWidget(m_info);
  // Created without a text because refresh chooses one of three labels from the busy flag and the
  // access state.
  m_authenticate = ui::cardButton({}, true, content);
  m_authenticate->setObjectName(QStringLiteral("authenticateButton"));
  column->addWidget(m_authenticate);
  m_resume = ui::outlinedButton(QStringLiteral("보존한 연결 작업 확인"), content);
  m_resume->setObjectName(QStringLiteral("resumeButton"));
  column->addWidget(m_resume);
  m_files = ui::outlinedButton(QStringLiteral("파일 보호·열기"), content);
  m_files->setObjectName(QStringLiteral("filesButton"));
  column->addWidget(m_files);
  m_signOut = ui::cardButton(QStringLiteral("로그아웃"), false, content);
  m_signOut->setObjectName(QStringLiteral("signOutButton"));
  column->addWidget(m_signOut, 0, Qt::AlignHCenter);
  column->addStretch(1);
  // The scroll area takes ownership of area, which was created without a parent.
  scroll->setWidget(area);
  outer->addWidget(scroll, 1);

  // A click handler cannot await, so the task is handed to detach together with a label for it.
  connect(m_authenticate, &QPushButton::clicked, this,
          [this] { detach(authenticateWithDeviceKey(), "device-key sign-in"); });
  connect(m_resume, &QPushButton::clicked, this,
          [this] { detach(resumePreservedOperation(), "preserved ceremony"); });
  connect(m_files, &QPushButton::clicked, this, [this] { openFilePage(); });
  connect(m_signOut, &QPushButton::clicked, this,
          [this] { detach(signOutFromLinkScreen(), "sign-out from the link screen"); });
  // Renewal, expiry and sign-out elsewhere change what the screen offers.
  connect(&m_context.api, &ApiClient::sessionTickChanged, this, [this] { refresh(); });
  // Has to come after all widgets exist, since refresh writes to them without checking their
  // pointers.
  refresh();
}

SecureLinkScreen::~SecureLinkScreen() = default;

// Derives the whole display from current state and keeps none of its own, so it can be called at
// any time and repeatedly. Changes to m_busy, m_errorText or m_infoText show only after the next
// call.
void SecureLinkScreen::refresh() {
  const ApiClient& api = m_context.api;
  const bool accessValid = api.isAccessValid();
  m_email->setText(QString::fromStdString(m_context.prefs.getString("email").value_or("")));
  m_status->setText(accessValid
                        ? QStringLiteral("기기 키 인증을 완료했어요.")
                        : QStringLiteral("Windows PC와 Android 휴대폰의 연결을 독립 보안 검증으로 "
                                         "확인한 뒤 기기 키로 인증해 주세요."));
  m_banner->setMessage(m_errorText.value_or(QString()));
  m_info->setText(m_infoText.value_or(QString()));
  // Hidden without a note, so that an empty label takes no space in the column.
  m_info->setVisible(m_infoText.has_value());
  m_authenticate->setText(m_busy        ? QStringLiteral("기기 인증 중…")
                          : accessValid ? QStringLiteral("기기 키로 로그인 갱신")
                                        : QStringLiteral("연결 확인 후 기기 키로 인증"));
  // Without valid access the file button disappears; while an action runs it is only disabled,
  // like the others.
  m_files->setVisible(accessValid);
  for (QPushButton* button : {m_authenticate, m_resume, m_files, m_signOut}) {
    button->setEnabled(!m_busy);
  }
}

// The return value says whether the action ran, not whether it succeeded: a failed action also
// yields true. action and succeeded are held by value in the coroutine frame and so outlive the
// wait.
ui::ScreenTask<bool> SecureLinkScreen::runAction(bool clearInfo, Action action,
                                                 std::function<void()> succeeded) {
  if (m_busy) co_return false;
  // Set before the first await, so a second click that arrives during the action finds the screen
  // busy and returns false.
  m_busy = true;
  m_errorText.reset();
  if (clearInfo) m_infoText.reset();
  refresh();
  std::exception_ptr failure;
  try {
    // The running lambda coroutine reads its captures from the closure inside action, not from a
    // copy of its own, so action must stay alive until the await ends.
    QCoro::Task<> running = action();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // The error, the success note and the end of the busy state are all set before the one refresh,
  // so they appear together.
  m_errorText = failureText(failure);
  if (!failure && succeeded) succeeded();
  m_busy = false;
  refresh();
  co_return true;
}

ui::ScreenTask<> SecureLinkScreen::authenticateWithDeviceKey() {
  // Captures the services by reference and not the screen, as runAction requires. Renewal follows
  // the restore in sequence, so a failed restore throws before any renewal is requested.
  Action action = [&api = m_context.api, &host = m_context.host,
                   &witness = m_witness]() -> QCoro::Task<> {
    co_await restoreDeviceBinding(api, host, witness);
    co_await api.renewDeviceSession();
  };
  (void)co_await runAction(true, std::move(action), {});
}

ui::ScreenTask<> SecureLinkScreen::resumePreservedOperation() {
  // Shared between the two callbacks: the action may not touch the screen, so it leaves the lock
  // state here for the success callback, which runs afterwards and chooses the note.
  auto locked = std::make_shared<bool>(false);
  Action action = [&api = m_context.api, &host = m_context.host, &witness = m_witness,
                   locked]() -> QCoro::Task<> {
    const channels::ChannelMap result = co_await resumeFrozenCeremony(api, host, witness);
    const auto it = result.find("locked");
    *locked = it != result.end() && it->second.asBool() != nullptr && *it->second.asBool();
  };
  // Runs after runAction has cleared the previous note and before its final refresh, which
  // displays the text set here.
  std::function<void()> succeeded = [this, locked] {
    m_infoText =
        *locked ? QStringLiteral("보안 잠금을 확인했어요. 잠금을 해제한 뒤 기기를 사용해 주세요.")
                : QStringLiteral("보존한 연결 작업을 확인했어요. 기기 키로 인증해 주세요.");
  };
  (void)co_await runAction(true, std::move(action), std::move(succeeded));
}

ui::ScreenTask<> SecureLinkScreen::signOutFromLinkScreen() {
  Action action = [&api = m_context.api]() -> QCoro::Task<> { co_await api.signOut(); };
  // Passing false keeps the current note. The router is asked to check again whenever the sign-out
  // was attempted, even if it failed, but not when the screen was busy.
  if (co_await runAction(false, std::move(action), {})) recheckHomeRouter(this);
}

void SecureLinkScreen::openFilePage() {
  // The conditions are tested again here because the method is public and can be called without
  // the button.
  if (m_busy || !m_context.api.isAccessValid()) return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) return;
  // The page factory is optional; without one, a placeholder page with the same kind of title bar
  // is pushed instead.
  if (m_context.pages.scrFilePage) {
    navigator->push(m_context.pages.scrFilePage(m_context));
    return;
  }
  auto* page = new ui::AppBarPage(QStringLiteral("SCR 파일"));
  page->setBody(new NotAvailablePage(QStringLiteral("SCR 파일")));
  navigator->push(page);
}

}  // namespace qela::app
