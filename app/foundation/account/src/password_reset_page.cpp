/*
 * Resets a forgotten password in two steps on one page: first a recovery code is requested by
 * e-mail, then the code and a new password are sent together. Two flags, code sent and done,
 * select the step, and a busy flag locks the form during a request. One refresh method derives all
 * texts and states from these flags. The wait before another code is stored as a point in time,
 * and a timer ticking each second only redraws what is left of it.
 */
#include "qela/app/account/password_reset_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/services/text_form.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

namespace qela::app {
namespace {

// White space as the address rule means it: every Unicode space, the no-break and ideographic
// spaces included, not only ASCII's.
const QString kWhiteSpace = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}");

}  // namespace

bool isResetEmailAddress(const QString& text) {
  static const TextForm kForm(QStringLiteral("[^%1@]+@[^%1@]+\\.[^%1@]+").arg(kWhiteSpace));
  return kForm.matches(text.trimmed());
}

PasswordResetPage::PasswordResetPage(AppContext& context, const AccountEnvironment& environment,
                                     const QString& initialEmail, QWidget* parent)
    : QWidget(parent), m_context(context), m_environment(environment) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  m_icon = plainLabel({}, content);
  m_icon->setAlignment(Qt::AlignHCenter);
  m_icon->setStyleSheet(QStringLiteral("font-size: 34px; color: #8A6A00;"));
  column->addWidget(m_icon);
  m_title = plainLabel({}, content);
  m_title->setAlignment(Qt::AlignHCenter);
  m_title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  column->addWidget(m_title);
  m_message = plainLabel({}, content);
  m_message->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_message);
  // Unlike on the login page no close action is given; the error goes away when the next request
  // passes its checks.
  m_banner = new ui::ErrorBanner({}, {}, content);
  column->addWidget(m_banner);

  m_form = new QWidget(content);
  auto* form = new QVBoxLayout(m_form);
  form->setContentsMargins(0, 0, 0, 0);
  m_email = addField(form, QStringLiteral("이메일"), "emailField", false, m_form);
  m_email->setText(initialEmail);
  // The address comes from the login page: its start is shown, not only its end.
  m_email->setCursorPosition(0);
  // The fields for the second step share one container, so that refresh() can show them together
  // once a code has been sent.
  m_step2 = new QWidget(m_form);
  auto* step2 = new QVBoxLayout(m_step2);
  step2->setContentsMargins(0, 0, 0, 0);
  m_code = addField(step2, QStringLiteral("인증 코드"), "codeField", false, m_step2);
  m_code->setMaxLength(6);
  m_code->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_code));
  step2->addWidget(plainLabel(QStringLiteral("새 비밀번호"), m_step2));
  auto* row = new QHBoxLayout;
  m_newPassword = styledField(QStringLiteral("새 비밀번호"), "newPasswordField", true, m_step2);
  row->addWidget(m_newPassword, 1);
  m_visibility = new QToolButton(m_step2);
  m_visibility->setObjectName(QStringLiteral("visibilityButton"));
  ui::styleAsTextButton(m_visibility);
  row->addWidget(m_visibility);
  step2->addLayout(row);
  step2->addWidget(helperLabel(QStringLiteral("10자 이상"), m_step2));
  m_confirmation =
      addField(step2, QStringLiteral("새 비밀번호 확인"), "confirmationField", true, m_step2);
  step2->addWidget(new ui::HangulInputNotice({m_newPassword, m_confirmation}, m_step2));
  form->addWidget(m_step2);
  // One button serves both steps; its label and its action follow m_codeSent.
  m_main = new ProgressButton({}, "mainButton", m_form);
  form->addWidget(m_main);
  m_resend = textButton({}, "resendButton", m_form);
  form->addWidget(m_resend, 0, Qt::AlignHCenter);
  column->addWidget(m_form);
  m_back = textButton(QStringLiteral("로그인으로 돌아가기"), "backButton", content);
  column->addWidget(m_back, 0, Qt::AlignHCenter);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::AuthPageFrame(
      {.child = content, .compact = false, .openAccount = openSettingsAction(context, this)},
      this));

  // Return in the address field can only ask for a code, and the field is disabled once a code has
  // been sent, so this applies to the first step.
  connect(m_email, &QLineEdit::returnPressed, this,
          [this] { detach(requestCode(), "reset code request"); });
  connect(m_confirmation, &QLineEdit::returnPressed, this,
          [this] { detach(confirm(), "password reset"); });
  connect(m_main, &QPushButton::clicked, this, [this] {
    if (m_codeSent) {
      detach(confirm(), "password reset");
    } else {
      detach(requestCode(), "reset code request");
    }
  });
  connect(m_resend, &QPushButton::clicked, this,
          [this] { detach(requestCode(), "reset code request"); });
  connect(m_visibility, &QToolButton::clicked, this, [this] {
    m_passwordVisible = !m_passwordVisible;
    refresh();
  });
  connect(m_back, &QPushButton::clicked, this, [this] {
    if (auto* nav = ui::Navigator::of(this)) nav->pop(this);
  });
  // The labels left empty above, the hidden second step and the masked passwords all get their
  // first state here.
  refresh();
}

PasswordResetPage::~PasswordResetPage() = default;

QString PasswordResetPage::titleText() const { return m_title->text(); }

// Seconds until another code may be requested, or 0 if none was sent or the wait is over. Reading
// the clock on every call means that late or missed ticks do not lengthen the wait.
int PasswordResetPage::remainingSeconds() const {
  if (!m_resendAtMs) return 0;
  const std::int64_t left = *m_resendAtMs - m_environment.clock.nowUnixMs();
  if (left <= 0) return 0;
  // Rounds up, so the button does not open too early: 1 ms left gives (1 + 999) / 1000 = 1, and
  // 1001 ms give 2. The result is capped at 3600, so a longer wait stands at that number until
  // less than an hour is left.
  return static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 3600));
}

// Redraws the whole page from its flags and the clock. It has to be called after a change of flag,
// since nothing else updates the widgets.
void PasswordResetPage::refresh() {
  // A lock-reset symbol, or a check once done; both are in the fonts the program ships with.
  m_icon->setText(m_done ? QStringLiteral("✔") : QStringLiteral("↻"));
  m_title->setText(m_done ? QStringLiteral("비밀번호를 변경했습니다")
                          : QStringLiteral("비밀번호 다시 설정"));
  m_message->setText(m_done ? QStringLiteral("모든 기기에서 로그아웃되었습니다.\n새 비밀번호로 "
                                             "다시 로그인해 주세요.")
                     : m_codeSent ? QStringLiteral("가입된 이메일이라면 복구 코드가 발송됩니다.\n"
                                                   "스팸함도 확인하고 5분 안에 입력해 주세요.")
                                  : QStringLiteral("가입한 이메일로 본인 확인 코드를 받으세요."));
  m_form->setVisible(!m_done);
  m_step2->setVisible(m_codeSent);
  // Locked once a code has been sent, because confirm() reads the address from this field again
  // and it must be the one the code went to.
  m_email->setEnabled(!m_codeSent && !m_busy);
  m_code->setEnabled(!m_busy);
  m_newPassword->setEnabled(!m_busy);
  m_confirmation->setEnabled(!m_busy);
  const auto echo = m_passwordVisible ? QLineEdit::Normal : QLineEdit::Password;
  m_newPassword->setEchoMode(echo);
  m_confirmation->setEchoMode(echo);
  m_visibility->setText(m_passwordVisible ? QStringLiteral("숨기기") : QStringLiteral("표시"));
  m_visibility->setToolTip(m_passwordVisible ? QStringLiteral("비밀번호 숨기기")
                                             : QStringLiteral("비밀번호 보기"));
  m_main->setLabel(m_codeSent ? QStringLiteral("비밀번호 변경") : QStringLiteral("복구 코드 받기"));
  m_main->setBusy(m_busy);
  const int remaining = remainingSeconds();
  m_resend->setVisible(m_codeSent);
  m_resend->setText(remaining > 0 ? QStringLiteral("코드 다시 받기 (%1초)").arg(remaining)
                                  : QStringLiteral("코드 다시 받기"));
  m_resend->setEnabled(!m_busy && remaining == 0);
  m_back->setEnabled(!m_busy);
}

void PasswordResetPage::setError(const QString& text) {
  m_error = text;
  m_banner->setMessage(text);
}

// Starts a redraw every second for the resend label. A former timer is stopped first, so that only
// one is running after a resend.
void PasswordResetPage::startTicks() {
  if (m_tick) m_tick->stop();
  m_tick = m_environment.timers.makeTimer();
  m_tick->start(std::chrono::seconds(1), [this] {
    // On the last tick the timer stops, but the refresh still runs, and it is this refresh that
    // enables the resend button.
    if (!ui::StillShown(this)() || remainingSeconds() == 0) m_tick->stop();
    refresh();
  });
}

// Serves both the first request and a resend. On success the second step opens and the wait
// begins; a failed call leaves the step and any earlier wait as they were.
ui::ScreenTask<> PasswordResetPage::requestCode() {
  // The wait is checked here as well as on the button, so the main button and Return are held to
  // it too.
  if (m_busy || remainingSeconds() >= 1) co_return;
  if (!isResetEmailAddress(m_email->text())) {
    setError(QStringLiteral("가입한 이메일 주소를 정확히 입력해 주세요."));
    co_return;
  }
  m_busy = true;
  setError({});
  refresh();
  try {
    const qint64 resendAfter = co_await requestPasswordReset(m_context.api, m_email->text());
    m_codeSent = true;
    // The answer is in seconds. Bounding it before the multiplication keeps the product small: 60
    // becomes 60,000 ms, and the largest value 3,600,000,000 ms, well within 64 bits. A negative
    // value gives a time in the past, which means no wait.
    const qint64 bounded = std::clamp<qint64>(resendAfter, -3'600'000, 3'600'000);
    m_resendAtMs = m_environment.clock.nowUnixMs() + bounded * 1000;
    // Started after the resend time is set, because the tick reads that time and would stop at
    // once without it.
    startTicks();
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const std::exception&) {
    setError(QStringLiteral("복구 메일을 요청하지 못했습니다. 다시 시도해 주세요."));
  }
  m_busy = false;
  refresh();
}

// Checks the code and the new password locally, then sends them. The checks run in the order of
// the fields and stop at the first failure, before the page is locked.
ui::ScreenTask<> PasswordResetPage::confirm() {
  if (m_busy) co_return;
  static const TextForm kSixDigits(QStringLiteral("[0-9]{6}"));
  const QString password = m_newPassword->text();
  if (!kSixDigits.matches(m_code->text().trimmed())) {
    setError(QStringLiteral("메일에 적힌 여섯 자리 숫자를 입력해 주세요."));
    co_return;
  }
  if (password.size() < kMinPasswordUnits) {
    setError(QStringLiteral("비밀번호는 10자 이상이어야 합니다."));
    co_return;
  }
  // Compared exactly as typed, with no trimming, so a trailing space in only one of the fields
  // counts as a difference.
  if (password != m_confirmation->text()) {
    setError(QStringLiteral("비밀번호가 서로 다릅니다. 다시 확인해 주세요."));
    co_return;
  }
  m_busy = true;
  setError({});
  refresh();
  try {
    co_await confirmPasswordReset(m_context.api, m_email->text(), m_code->text(), password);
    // The form is about to disappear, so nothing is left to count down.
    if (m_tick) m_tick->stop();
    // The code and the passwords are wiped because the hidden fields would otherwise keep them for
    // as long as the page stays open. After an error they are left in place for another try.
    m_code->clear();
    m_newPassword->clear();
    m_confirmation->clear();
    // With this flag the refresh below hides the whole form and shows the closing message, leaving
    // the way back to the login page.
    m_done = true;
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const std::exception&) {
    setError(QStringLiteral("비밀번호를 변경하지 못했습니다. 다시 시도해 주세요."));
  }
  // Runs after success too, since the back button stays disabled for as long as the page is busy.
  m_busy = false;
  refresh();
}

}  // namespace qela::app
