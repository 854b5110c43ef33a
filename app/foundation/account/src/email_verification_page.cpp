/*
 * Confirms an e-mail address with a mailed six-digit code. Soon after construction the page either
 * mails a code or relies on a recent one; from then on sending and checking are coroutines that
 * exclude each other through two busy flags. The controls are derived in one place from those
 * flags, the texts and the resend countdown. A good code, an already verified address or a lost
 * session leads to a recheck by the home router. Purpose, texts and the checking call come in as
 * options, which a factory function fills in for finishing a sign-up.
 */
#include "qela/app/account/email_verification_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/still_shown.h"

Q_LOGGING_CATEGORY(lcVerification, "qela.app.account.verification", QtWarningMsg)

namespace qela::app {
namespace {

// A code sent less than this many milliseconds ago counts as still usable, matching the five
// minutes named in the text after a send.
constexpr std::int64_t kFreshSendMs = 300'000;
constexpr int kResendWait = 60;
// Upper limit in seconds for the countdown, whatever wait the service asks for.
constexpr int kMaxCountdown = 3600;

QString sendFailed() {
  return QStringLiteral("인증 메일 요청을 완료하지 못했습니다. 다시 시도해 주세요.");
}

}  // namespace

EmailVerificationPage::EmailVerificationPage(AppContext& context,
                                             const AccountEnvironment& environment,
                                             EmailVerificationOptions options, QWidget* parent)
    : QWidget(parent),
      m_context(context),
      m_environment(environment),
      m_options(std::move(options)) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* icon = plainLabel(QStringLiteral("✉"), content);
  icon->setAlignment(Qt::AlignHCenter);
  icon->setStyleSheet(QStringLiteral("font-size: 34px; color: #8A6A00;"));
  column->addWidget(icon);
  auto* title = plainLabel(m_options.title, content);
  title->setAlignment(Qt::AlignHCenter);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  column->addWidget(title);
  auto* message = plainLabel(m_options.message, content);
  message->setAlignment(Qt::AlignHCenter);
  column->addWidget(message);
  m_banner = new ui::ErrorBanner(
      {}, [this] { setError({}); }, content);
  column->addWidget(m_banner);
  m_infoLabel = plainLabel({}, content);
  m_infoLabel->setObjectName(QStringLiteral("infoText"));
  m_infoLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_infoLabel);
  m_code = addField(column, QStringLiteral("인증 코드"), "codeField", false, content);
  m_code->setPlaceholderText(QStringLiteral("000000"));
  m_code->setAlignment(Qt::AlignHCenter);
  m_code->setMaxLength(6);
  // The validator and the length limit keep typed text to at most six digits; an incomplete code
  // can still be submitted, so verify() checks the length again.
  m_code->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_code));
  // Appended to the present style sheet, because setting a new one would drop what the form helper
  // gave the field.
  m_code->setStyleSheet(m_code->styleSheet() +
                        QStringLiteral("QLineEdit { font-size: 24px; letter-spacing: 8px; }"));
  m_confirm = new ProgressButton(QStringLiteral("확인"), "confirmButton", content);
  column->addWidget(m_confirm);
  m_resend = textButton({}, "resendButton", content);
  column->addWidget(m_resend, 0, Qt::AlignHCenter);
  // The footer arrives without a parent; adding it to the layout makes it a child of the content,
  // which then owns it.
  if (m_options.footer != nullptr) column->addWidget(m_options.footer, 0, Qt::AlignHCenter);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::AuthPageFrame(
      {.child = content, .compact = false, .openAccount = openSettingsAction(context, this)},
      this));

  connect(m_code, &QLineEdit::returnPressed, this,
          [this] { detach(verify(), "e-mail code check"); });
  connect(m_confirm, &QPushButton::clicked, this,
          [this] { detach(verify(), "e-mail code check"); });
  connect(m_resend, &QPushButton::clicked, this,
          [this] { detach(sendCode(), "e-mail code send"); });
  refresh();
  setFocusProxy(m_code);
  // Waits for the event loop so that the constructor has returned and the caller can place the
  // page before focus and network work begin. With the page as context object, the call is dropped
  // if the page is destroyed first.
  QTimer::singleShot(0, this, [this] {
    m_code->setFocus();
    detach(start(), "e-mail code start");
  });
}

EmailVerificationPage::~EmailVerificationPage() = default;

// Avoids mailing a second code when the page is opened again shortly after a send. It compares the
// stored send time with the clock and then either sends or only explains that a code is on its
// way.
ui::ScreenTask<> EmailVerificationPage::start() {
  const auto stored = m_context.prefs.getInt(codeSentKey(m_context.api, m_options.purpose));
  const std::int64_t now = m_environment.clock.nowUnixMs();
  // A send time ahead of the clock (the clock was set back) tells nothing about the last send.
  if (!stored || *stored > now || now - *stored >= kFreshSendMs) {
    co_await sendCode();
    co_return;
  }
  m_info = QStringLiteral(
      "이미 보낸 인증 코드를 입력해 주세요. 메일이 없으면 스팸함을 확인하거나 "
      "[코드 다시 받기]를 눌러 주세요.");
  // A code sent 20 seconds ago leaves a countdown of 60 - 20 = 40. After 90 seconds the result is
  // negative, no countdown starts and a resend is possible at once.
  const auto elapsedSeconds = static_cast<int>((now - *stored) / 1000);
  if (kResendWait - elapsedSeconds > 0) countdown(kResendWait - elapsedSeconds);
  refresh();
}

// Restarts the resend wait from the given number of seconds. An earlier timer is stopped first,
// since two running timers would take two seconds off per tick.
void EmailVerificationPage::countdown(qint64 seconds) {
  if (m_timer) m_timer->stop();
  // Clamped while still 64 bits wide, so a huge value from the service becomes 3600 instead of
  // overflowing the int, and a negative one becomes 0.
  m_resendCountdown = static_cast<int>(std::clamp<qint64>(seconds, 0, kMaxCountdown));
  refresh();
  // With no wait left the refresh above has already opened the button, and no timer is needed.
  if (m_resendCountdown == 0) return;
  m_timer = m_environment.timers.makeTimer();
  m_timer->start(std::chrono::seconds(1), [this] {
    if (!ui::StillShown(this)() || m_resendCountdown <= 0) {
      m_timer->stop();
      return;
    }
    --m_resendCountdown;
    // The timer stops at zero, and the refresh after it shows the plain label and enables the
    // button again.
    if (m_resendCountdown == 0) m_timer->stop();
    refresh();
  });
}

// Derives the visible state from the members and changes none of them, so it can be called at any
// time after the constructor has built the widgets.
void EmailVerificationPage::refresh() {
  const bool idle = !m_verifying && !m_sending;
  m_infoLabel->setText(m_info);
  // An error takes the place of the info text. Closing the banner clears the error, and the info
  // text comes back.
  m_infoLabel->setVisible(!m_info.isEmpty() && m_error.isEmpty());
  m_code->setEnabled(idle);
  m_confirm->setBusy(m_verifying);
  // Must follow setBusy(), which enables the button whenever no check is running; this line keeps
  // it disabled during a send as well.
  m_confirm->setEnabled(idle);
  m_resend->setText(m_sending ? QStringLiteral("보내는 중…")
                    : m_resendCountdown > 0
                        ? QStringLiteral("코드 다시 받기 (%1초)").arg(m_resendCountdown)
                        : QStringLiteral("코드 다시 받기"));
  m_resend->setEnabled(idle && m_resendCountdown == 0);
}

void EmailVerificationPage::setError(const QString& text) {
  m_error = text;
  m_banner->setMessage(text);
  refresh();
}

// Requests a new code and turns the answer into an info text with a countdown, an error, or a
// router recheck.
ui::ScreenTask<> EmailVerificationPage::sendCode() {
  // The countdown is checked here too, so the rule does not depend on the button being disabled.
  if (m_sending || m_verifying || m_resendCountdown >= 1) co_return;
  m_sending = true;
  // Cleared before setError(), whose refresh then removes the old info and the old error together.
  m_info.clear();
  setError({});
  try {
    const EmailCodeSent sent = co_await sendEmailCode(m_context.api, m_options.purpose);
    if (sent.alreadyVerified) {
      recheckHomeRouter(this);
    } else {
      const QString tail = QStringLiteral(
          "로 인증 코드를 발송했습니다. 5분 안에 입력해 주세요. 스팸함도 확인해 주세요.");
      // The address comes from the answer; without one, or with an empty one, the text speaks of
      // the registered e-mail in general.
      m_info = sent.email && !sent.email->isEmpty() ? *sent.email + tail
                                                    : QStringLiteral("등록된 이메일") + tail;
      // The sending flag is still set at this point, so the button keeps its sending text until
      // the last refresh of this method shows the seconds.
      countdown(sent.resendAfter);
    }
  } catch (const ApiError& e) {
    if (e.code() == QLatin1String("UNAUTHORIZED")) {
      recheckHomeRouter(this);
    } else {
      setError(e.message());
      // The service refused because the last send was too recent. The countdown takes the wait it
      // names, or 60 seconds if it names none, and the error stays visible meanwhile.
      if (e.code() == QLatin1String("CODE_TOO_SOON"))
        countdown(e.retryAfter().value_or(kResendWait));
    }
  } catch (const std::exception&) {
    setError(sendFailed());
  }
  // The router replaces the page at once when it rechecks the session.
  if (!ui::StillShown(this)()) co_return;
  // Reached after success and failure alike, so that an error does not leave the page locked.
  m_sending = false;
  refresh();
}

// Checks the typed code through the call given in the options. A wrong code leaves the text in the
// field for correction; a good one ends in a router recheck.
ui::ScreenTask<> EmailVerificationPage::verify() {
  if (m_verifying || m_sending) co_return;
  const QString code = m_code->text().trimmed();
  bool number = false;
  // Only the success flag matters and the number is dropped, so a leading zero does no harm:
  // 012345 passes, while 12345 fails on its length. The text itself is what gets sent.
  code.toInt(&number);
  if (code.size() != 6 || !number) {
    setError(QStringLiteral("메일에 적힌 여섯 자리 숫자를 입력해 주세요."));
    co_return;
  }
  m_verifying = true;
  setError({});
  try {
    co_await m_options.verify(code);
    recheckHomeRouter(this);
  } catch (const ApiError& e) {
    if (e.code() == QLatin1String("UNAUTHORIZED")) {
      recheckHomeRouter(this);
    } else {
      setError(e.message());
    }
  } catch (const std::exception&) {
    setError(QStringLiteral("인증 결과를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  // The router replaces the page at once when it rechecks the session.
  if (!ui::StillShown(this)()) co_return;
  m_verifying = false;
  refresh();
}

QWidget* accountEmailVerification(AppContext& context, const AccountEnvironment& environment) {
  const auto email = context.prefs.getString("email");
  // Created without a parent because the page does not exist yet; the page's constructor takes it
  // into its layout. The click is connected afterwards, since the handler needs the page.
  auto* footer = textButton(QStringLiteral("다른 계정으로 로그인"), "otherAccountButton", nullptr);
  auto* page = new EmailVerificationPage(
      context, environment,
      {.title = QStringLiteral("이메일 인증으로 가입 완료"),
       .message =
           (email ? QString::fromStdString(*email) : QStringLiteral("등록한 이메일")) +
           QStringLiteral("로 받은 여섯 자리 코드를 입력해 주세요.\n인증을 완료하면 이 기기를 "
                          "등록하고 QELA를 사용할 수 있습니다."),
       .purpose = QStringLiteral("VERIFY_EMAIL"),
       .verify = [&api = context.api](QString code) -> QCoro::Task<> {
         co_await verifyEmailCode(api, std::move(code));
       },
       .footer = footer});
  QObject::connect(footer, &QPushButton::clicked, page, [&context, page] {
    // Not the page's own work: the sign-out goes on when the page goes meanwhile, and only the
    // recheck at the end asks whether it is still shown.
    [](AppContext& ctx, QPointer<EmailVerificationPage> screen) -> QCoro::Task<> {
      const ui::StillShown shown(screen);
      try {
        // Files are closed while the session still exists. If closing throws, the sign-out is
        // skipped and the user stays signed in.
        co_await ctx.openedFiles.closeAllOpenedFiles();
        co_await ctx.api.signOut();
      } catch (const std::exception&) {
        // The router shows whatever session is left; the copies come back for recovery.
        qCWarning(lcVerification) << "signing in with another account did not finish";
      }
      if (shown()) recheckHomeRouter(screen);
    }(context, page);
  });
  return page;
}

}  // namespace qela::app
