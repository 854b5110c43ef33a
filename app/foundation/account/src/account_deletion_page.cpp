/*
 * Builds the deletion page and runs its one action, submit(), as a row of checks that each end it
 * early: a fresh scan of the open folders, no open or recoverable files, consent and password,
 * then the dialog. Only after these does m_busy lock the page and deleteAndTell() call the
 * service. The same flag drives the controls through applyBusy() and the navigator's back guard.
 * Success pops the page, while a failure shows a message and unlocks it for another try.
 */
#include "qela/app/account/account_deletion_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

// Shared by the page and the dialog, so the user confirms the same warning that was shown before.
QString warningText() {
  return QStringLiteral(
      "계정과 모든 파일 키가 영구 삭제되어 기존 .qela 파일을 열거나 복구할 수 없습니다. 구형 파일 "
      "이전도 불가능해집니다.\n\n필요한 파일은 먼저 열고 보호파일 목록에서 복사본으로 저장해 "
      "주세요. 기기에 남은 파일은 자동으로 삭제되지 않습니다.");
}

// A confirmation whose long text scrolls inside the card.
class DeletionDialog final : public QFrame {
 public:
  // Made without a parent and handed to Navigator::showDialog; the buttons answer through
  // closeDialog with true or false.
  DeletionDialog() {
    setObjectName(QStringLiteral("deletionDialog"));
    // The selector names this frame, so its background and rounded corners do not spread to the
    // labels and buttons inside.
    setStyleSheet(QStringLiteral("#deletionDialog { background: #FFFFFF; border-radius: 18px; }"));
    setMaximumWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    auto* title = plainLabel(QStringLiteral("계정과 파일 키를 영구 삭제할까요?"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(title);
    // Only the warning lies in the scroll area. The title and buttons stay outside it, so they
    // remain in view when the window is too low for the whole text.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(plainLabel(warningText(), scroll));
    scroll->setMinimumHeight(140);
    column->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = textButton(QStringLiteral("취소"), "cancelButton", this);
    auto* confirm = new ProgressButton(QStringLiteral("영구 삭제"), "filledButton", this);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { close(false); });
    connect(confirm, &QPushButton::clicked, this, [this] { close(true); });
  }

 private:
  void close(bool value) {
    // The navigator is looked up at the click, since the dialog has none when it is constructed;
    // without one the click does nothing.
    if (auto* nav = ui::Navigator::of(this)) nav->closeDialog(this, value);
  }
};

// The deletion and its notice belong to the navigator, not to the page: the session ends inside
// the deletion, and the router may take the page down before the call returns.
ui::ScreenTask<> deleteAndTell(ui::Navigator& navigator, ApiClient& api, QString password) {
  // The password is a by-value parameter, so it lives in this coroutine and not in the page's
  // field. An exception skips the notice and passes to submit().
  co_await deleteAccount(api, std::move(password));
  navigator.showSnackBar(QStringLiteral("계정과 파일 키를 삭제했어요."), std::chrono::seconds(4));
}

}  // namespace

AccountDeletionPage::AccountDeletionPage(AppContext& context, QWidget* parent)
    : ui::AppBarPage(QStringLiteral("계정 삭제"), parent), m_context(context) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(10);
  column->addWidget(plainLabel(warningText(), content));
  auto* scope = plainLabel(
      QStringLiteral("계정·기기·로그인·파일 키·승인·공유 기록을 삭제하며 취소할 수 없습니다."),
      content);
  scope->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(scope);
  m_banner = new ui::ErrorBanner({}, {}, content);
  column->addWidget(m_banner);
  m_password = addField(column, QStringLiteral("로그인 비밀번호"), "passwordField", true, content);
  // Needs the password field to exist already, so it follows addField().
  column->addWidget(new ui::HangulInputNotice({m_password}, content));
  m_consent = new QCheckBox(
      QStringLiteral("필요한 파일을 별도 보관했으며 복구할 수 없음을 이해했습니다."), content);
  column->addWidget(m_consent);
  // Stored as a plain QPushButton, as the page uses only its enabled state, text and click.
  m_delete = new ProgressButton(QStringLiteral("계정 영구 삭제"), "deleteButton", content);
  m_delete->setStyleSheet(
      QStringLiteral("QPushButton { background: #C62828; color: #FFFFFF; border-radius: 10px; "
                     "padding: 8px 18px; font-weight: bold; }"
                     "QPushButton:disabled { background: #E6E4DE; color: #9A9CA3; }"));
  column->addWidget(m_delete);
  column->addWidget(
      plainLabel(QStringLiteral("앱 없이 삭제하려면 아래 웹 주소를 이용하세요."), content));
  // Derived from the client's base address, so the page names the same service that the deletion
  // request goes to.
  auto* address = plainLabel(context.api.baseUrl() + QStringLiteral("/account/delete"), content);
  address->setObjectName(QStringLiteral("webDeletionAddress"));
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(address);
  column->addStretch(1);
  setBody(centredColumn(content, 520, this));

  // submit() is a coroutine and a click handler cannot await it, so detach() lets it run by itself
  // under the given name.
  connect(m_delete, &QPushButton::clicked, this, [this] { detach(submit(), "account deletion"); });
  // Brings the controls into line with m_busy, which is still false here.
  applyBusy();
}

void AccountDeletionPage::showEvent(QShowEvent* event) {
  // A show event can come more than once, and the first may arrive before the page has a
  // navigator. The flag is therefore set only after the guard is in place, and a later show tries
  // again.
  ui::AppBarPage::showEvent(event);
  // The guard is set once the page lies in its navigator; the back action asks it.
  if (m_guardSet) return;
  if (auto* nav = ui::Navigator::of(this)) {
    // The navigator keeps this function, so it holds a QPointer and not a bare this. It answers
    // true when the page is idle or already destroyed, and false while a deletion runs.
    nav->setBackGuard(
        this, [guard = QPointer<AccountDeletionPage>(this)] { return !guard || !guard->m_busy; });
    m_guardSet = true;
  }
}

// Only reflects m_busy and does not change it, so callers set the flag first. The back button is
// locked too, in line with the back guard.
void AccountDeletionPage::applyBusy() {
  m_password->setEnabled(!m_busy);
  m_consent->setEnabled(!m_busy);
  m_delete->setEnabled(!m_busy);
  m_delete->setText(m_busy ? QStringLiteral("삭제하는 중…") : QStringLiteral("계정 영구 삭제"));
  backButton()->setEnabled(!m_busy);
}

// An empty text clears both the stored error and the banner message, as submit() does before it
// starts the deletion.
void AccountDeletionPage::setError(const QString& text) {
  m_error = text;
  m_banner->setMessage(text);
}

ui::ScreenTask<> AccountDeletionPage::submit() {
  if (m_busy) co_return;
  bool scanned = true;
  try {
    // Must finish before the two lists below are read, as they would otherwise describe an earlier
    // state of the folders.
    co_await m_context.openedFiles.scanOpenFolders();
  } catch (const std::exception&) {
    scanned = false;
  }
  if (!scanned) {
    // Without a fresh list the page cannot tell that no copy is left, so nothing is deleted.
    setError(QStringLiteral("열린 파일을 확인하지 못했습니다. 다시 시도해 주세요."));
    co_return;
  }
  // Open files and recovery copies are gathered into one list before refusing, so the user sees
  // everything to settle at once and not one file per attempt.
  QStringList lines;
  for (const OpenedFileSession& session : m_context.openedFiles.openedSessions()) {
    lines.append(QStringLiteral("• ") + session.displayName + QStringLiteral(" (열려 있음)"));
  }
  for (const OpenedFileRecovery& copy : m_context.openedFiles.recoveryCopies()) {
    lines.append(QStringLiteral("• ") + copy.name + QStringLiteral(" (복구 필요)"));
  }
  if (!lines.isEmpty()) {
    setError(
        QStringLiteral("아래 파일을 먼저 정리해 주세요. 보호파일 목록에서 필요한 수정본은 "
                       "필요한 복사본을 저장한 뒤 파일을 닫으면 계정을 삭제할 수 있습니다.\n") +
        lines.join(QLatin1Char('\n')));
    co_return;
  }
  // The password is not trimmed, so a single space counts as typed and is left for the service to
  // judge.
  if (!m_consent->isChecked() || m_password->text().isEmpty()) {
    setError(QStringLiteral("복구 불가 안내에 동의하고 로그인 비밀번호를 입력해 주세요."));
    co_return;
  }
  ui::Navigator* nav = ui::Navigator::of(this);
  if (nav == nullptr) co_return;
  const QVariant answer = co_await nav->showDialog(new DeletionDialog);
  // Only a valid answer that converts to true goes on; a dialog closed without a value counts as a
  // refusal.
  if (!(answer.isValid() && answer.toBool())) co_return;
  // Set before applyBusy(), which reads it. From here on the back guard refuses to leave and a
  // second submit() returns at once.
  m_busy = true;
  setError({});
  applyBusy();
  try {
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    ui::ScreenTask<> deletion =
        deleteAndTell(*ui::Navigator::of(this), m_context.api, m_password->text());
    co_await std::move(deletion);
    // Cleared before the pop so that the back guard, which refuses while the page is busy, allows
    // it to go.
    m_busy = false;
    ui::Navigator::of(this)->pop(this, true);
    co_return;
  } catch (const ApiError& e) {
    // An ApiError carries a text for the user. For other exceptions the outcome is unknown, and
    // the account may already be gone, so that message asks the user to log in again and check.
    setError(e.message());
  } catch (const std::exception&) {
    setError(
        QStringLiteral("계정 삭제 결과를 확인하지 못했습니다. 다시 로그인해 계정 상태를 확인해 "
                       "주세요."));
  }
  // Reached only after a failure, since success returns above. The password and the tick are kept,
  // so another try needs no new input.
  m_busy = false;
  applyBusy();
}

}  // namespace qela::app
