/*
 * Signs a user in or creates an account from a single form, with one flag deciding which of the
 * two it shows. Switching the mode rewrites texts and visibility but keeps what was typed;
 * switching to sign-up also looks for a pending referral code in the background. A submit
 * validates locally, locks the controls, makes one API call for either mode and then lets the home
 * router decide what follows. The page also offers install QR codes for the phone app, the
 * password reset, the privacy text and the change to standalone mode.
 */
#include "qela/app/account/login_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/mode_switch.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/ui/still_shown.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

QString badAddress() { return QStringLiteral("서버 주소는 https://주소 형식으로 적어 주세요."); }

// The address as the page checks it: http or https, a host, nothing else around it.
std::optional<QUrl> parsedServiceAddress(const QString& address) {
  const auto url = tryParseUri(address.trimmed());
  if (!url) return std::nullopt;
  const QString scheme = url->scheme();
  // Plain http gets through here on purpose of the callers: validate() answers it with its own
  // message about secure connections instead of the one about the address format.
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  if (url->host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace

// If the last session ended with a reason, the banner starts with it. The service address is read
// once here, and the later checks use that copy. The widgets are built first, then connected, and
// only then is the state applied to them.
LoginPage::LoginPage(AppContext& context, const AccountEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      m_context(context),
      m_environment(environment),
      m_serviceAddress(context.api.baseUrl()),
      m_error(context.api.signOutReason().value_or(QString())) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  column->addWidget(buildOnboarding(content));
  m_loginLine = plainLabel(QStringLiteral("이미 만든 계정으로 들어갑니다."), content);
  column->addWidget(m_loginLine);
  m_banner = new ui::ErrorBanner(
      m_error, [this] { setError({}); }, content);
  column->addWidget(m_banner);

  m_email = addField(column, QStringLiteral("이메일"), "emailField", false, content);
  m_email->setPlaceholderText(QStringLiteral("name@example.com"));
  // Filled from the stored address if there is one; otherwise the field stays empty and shows its
  // placeholder.
  m_email->setText(QString::fromStdString(context.prefs.getString("email").value_or("")));
  // A remembered address shows from its start, even where the field is narrower than it.
  m_email->setCursorPosition(0);

  column->addWidget(plainLabel(QStringLiteral("로그인 비밀번호"), content));
  auto* passwordRow = new QHBoxLayout;
  // Built without addField(), because the field shares a row with the show/hide button and its
  // caption is added separately above.
  m_password = styledField(QStringLiteral("로그인 비밀번호"), "passwordField", true, content);
  passwordRow->addWidget(m_password, 1);
  m_visibility = new QToolButton(content);
  m_visibility->setObjectName(QStringLiteral("visibilityButton"));
  ui::styleAsTextButton(m_visibility);
  passwordRow->addWidget(m_visibility);
  column->addLayout(passwordRow);
  m_passwordHelper =
      helperLabel(QStringLiteral("10자 이상 · 보호 암호와 다르게 정하세요"), content);
  column->addWidget(m_passwordHelper);

  m_confirmationLabel = plainLabel(QStringLiteral("로그인 비밀번호 확인"), content);
  column->addWidget(m_confirmationLabel);
  m_confirmation =
      styledField(QStringLiteral("로그인 비밀번호 확인"), "confirmationField", true, content);
  column->addWidget(m_confirmation);

  m_referralBox = new QWidget(content);
  auto* referralColumn = new QVBoxLayout(m_referralBox);
  referralColumn->setContentsMargins(0, 0, 0, 0);
  m_referral = addField(referralColumn, QStringLiteral("✔ 추천 코드 (자동 적용)"), "referralField",
                        false, m_referralBox);
  // The user cannot edit the code. It is filled in by lookUpPendingReferral(), and its box stays
  // hidden while the text is empty.
  m_referral->setReadOnly(true);
  referralColumn->addWidget(
      helperLabel(QStringLiteral("파트너 링크로 들어와 자동으로 적용됐습니다"), m_referralBox));
  column->addWidget(m_referralBox);

  // An empty slot that holds the place between the fields and the submit button, so that
  // applyMode() can swap the notice without disturbing the order of the column.
  m_noticeSlot = new QVBoxLayout;
  m_noticeSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(m_noticeSlot);

  // Starts without a label; applyMode() sets the one for the current mode.
  m_submit = new ProgressButton(QString(), "submitButton", content);
  column->addWidget(m_submit);
  m_forgot = textButton(QStringLiteral("로그인 비밀번호를 잊으셨나요?"), "forgotButton", content);
  column->addWidget(m_forgot, 0, Qt::AlignHCenter);
  m_privacy = textButton(QStringLiteral("개인정보처리 안내"), "privacyButton", content);
  column->addWidget(m_privacy, 0, Qt::AlignHCenter);
  m_standalone = textButton(QStringLiteral("인터넷 없이 쓰기 (단독형으로 바꾸기)"),
                            "standaloneButton", content);
  column->addWidget(m_standalone, 0, Qt::AlignHCenter);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::AuthPageFrame({.child = content,
                                           .header = buildModeSwitch(),
                                           .compact = true,
                                           .openAccount = openSettingsAction(context, this)},
                                          this));

  connect(m_visibility, &QToolButton::clicked, this,
          [this] { setPasswordVisible(!m_passwordVisible); });
  connect(m_email, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(); });
  connect(m_password, &QLineEdit::returnPressed, this, [this] {
    // In sign-up mode Return moves on to the confirmation field, as the form is not complete yet;
    // in login mode the password is the last field and Return submits.
    if (m_signUp) {
      m_confirmation->setFocus();
    } else if (!m_busy) {
      detach(submit(), "sign-in");
    }
  });
  connect(m_confirmation, &QLineEdit::returnPressed, this, [this] {
    if (!m_busy) detach(submit(), "sign-in");
  });
  connect(m_submit, &QPushButton::clicked, this, [this] { detach(submit(), "sign-in"); });
  connect(m_forgot, &QPushButton::clicked, this, [this] { openPasswordReset(); });
  connect(m_privacy, &QPushButton::clicked, this, [this] {
    if (auto* nav = ui::Navigator::of(this)) nav->push(new PrivacyPage(m_context));
  });
  connect(m_standalone, &QPushButton::clicked, this,
          [this] { switchAppMode(m_context, this, AppMode::standalone); });

  // Brings the widgets in line with the starting state. This has to come after the header and the
  // onboarding panel are built, because applyMode() uses their segments and step text.
  setPasswordVisible(false);
  setInstallQrShown(false);
  applyMode();
}

// Builds the two segments for the frame's header and keeps pointers to them, which applyMode() and
// applyBusy() use later.
QWidget* LoginPage::buildModeSwitch() {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 12, 0, 4);
  auto* segments = new ui::SegmentedChoice(
      {QStringLiteral("➜ 로그인"), QStringLiteral("＋ 계정 만들기")},
      [this](int index) { chooseMode(index == 1); }, bar);
  m_loginSegment = segments->segment(0);
  m_signUpSegment = segments->segment(1);
  m_loginSegment->setObjectName(QStringLiteral("loginSegment"));
  m_signUpSegment->setObjectName(QStringLiteral("signUpSegment"));
  row->addStretch(1);
  row->addWidget(segments);
  row->addStretch(1);
  return bar;
}

// Builds the panel with the steps and the foldable QR codes. The step text and the toggle's label
// are left empty here, because they depend on state that is applied at the end of the constructor.
QWidget* LoginPage::buildOnboarding(QWidget* parent) {
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  m_steps = plainLabel({}, inner);
  column->addWidget(m_steps);
  m_qrToggle = textButton({}, "qrToggle", inner);
  column->addWidget(m_qrToggle, 0, Qt::AlignLeft);
  m_qrPanel = new QWidget(inner);
  auto* qrColumn = new QVBoxLayout(m_qrPanel);
  qrColumn->setContentsMargins(0, 0, 0, 0);
  qrColumn->addWidget(plainLabel(QStringLiteral("휴대폰 카메라로 스캔해 설치하세요."), m_qrPanel));
  auto* codes = new QHBoxLayout;
  const std::pair<QString, QString> stores[] = {
      {QStringLiteral("iPhone"), m_environment.stores.iphone},
      {QStringLiteral("Android"), m_environment.stores.android}};
  codes->addStretch(1);
  // Makes one tile per store, with the QR code above the platform name. The codes are also
  // collected in m_codes for installCodes(), and their accessible names say which platform they
  // belong to.
  for (const auto& [platform, address] : stores) {
    auto* tile = new QVBoxLayout;
    auto* code = new ui::QrWidget(address, 100, 10, ui::QrErrorCorrection::low, m_qrPanel);
    m_codes.append(code);
    code->setAccessibleName(platform + QStringLiteral(" QELA 앱 설치 QR"));
    tile->addWidget(code, 0, Qt::AlignHCenter);
    auto* name = plainLabel(platform, m_qrPanel);
    name->setAlignment(Qt::AlignHCenter);
    tile->addWidget(name);
    codes->addLayout(tile);
    codes->addSpacing(16);
  }
  codes->addStretch(1);
  qrColumn->addLayout(codes);
  column->addWidget(m_qrPanel);
  connect(m_qrToggle, &QPushButton::clicked, this,
          [this] { setInstallQrShown(!m_installQrShown); });
  return new ui::Panel(inner, QMargins(14, 12, 14, 12), parent);
}

// Returns the codes only while the panel is unfolded.
QList<ui::QrWidget*> LoginPage::installCodes() const {
  // isHidden() looks at the panel's own flag and not at its ancestors, so the answer is right even
  // before the page is on screen; isVisible() would then be false.
  if (m_qrPanel->isHidden()) return {};
  return m_codes;
}

bool LoginPage::referralShown() const { return !m_referralBox->isHidden(); }

// Handles a click on a segment. A real change folds the QR panel and clears the error, since both
// belonged to the other mode, but leaves the typed fields alone.
void LoginPage::chooseMode(bool signUp) {
  if (signUp == m_signUp) {
    applyMode();  // the segments keep showing the current mode
    return;
  }
  // The flag has to change before applyMode(), which reads it.
  m_signUp = signUp;
  setInstallQrShown(false);
  setError({});
  applyMode();
  // Not awaited: the form is usable at once, and the referral box appears later if a code is
  // found.
  if (signUp) detach(lookUpPendingReferral(), "pending referral lookup");
}

// Derives everything that depends on the mode from m_signUp and the referral text. It can be
// called repeatedly, and is, for instance when a referral lookup finishes.
void LoginPage::applyMode() {
  m_loginSegment->setChecked(!m_signUp);
  m_signUpSegment->setChecked(m_signUp);
  m_steps->setText(m_signUp ? QStringLiteral("1. 이 PC에서 계정을 만들고 이메일 인증\n→ 2. 휴대폰 "
                                             "QELA 앱에서 같은 이메일로 로그인")
                            : QStringLiteral("1. 휴대폰에 QELA 앱 설치·가입\n→ 2. 이 PC에서 같은 "
                                             "이메일로 로그인"));
  m_loginLine->setVisible(!m_signUp);
  m_passwordHelper->setVisible(m_signUp);
  m_confirmationLabel->setVisible(m_signUp);
  m_confirmation->setVisible(m_signUp);
  // Needs both conditions: a code found earlier stays in the field after a switch to login but is
  // not shown there.
  m_referralBox->setVisible(m_signUp && !m_referral->text().isEmpty());
  m_forgot->setVisible(!m_signUp);
  m_submit->setLabel(m_signUp ? QStringLiteral("＋ 계정 만들기") : QStringLiteral("➜ 로그인"));
  // The notice gets its list of fields when constructed, so a mode change needs a new one: login
  // watches the password alone, sign-up the confirmation too. Deleting the widget also takes it
  // out of the slot's layout.
  delete m_notice;
  QList<QLineEdit*> watched{m_password};
  if (m_signUp) watched.append(m_confirmation);
  m_notice = new ui::HangulInputNotice(watched, m_password->parentWidget());
  m_noticeSlot->addWidget(m_notice);
  // The mode can change while a request is still open, as after an EMAIL_EXISTS answer, so the
  // lock is applied again here.
  applyBusy();
}

// Locks or frees the inputs and links together, so the mode, the address and the passwords cannot
// be changed by the user while a request is open.
void LoginPage::applyBusy() {
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_loginSegment, m_signUpSegment, m_email, m_password,
                                       m_confirmation, m_forgot, m_privacy, m_standalone}) {
    w->setEnabled(!m_busy);
  }
  m_submit->setBusy(m_busy);
}

void LoginPage::setError(const QString& text) {
  m_error = text;
  m_banner->setMessage(text);
}

// Both password fields follow the same flag, so a comparison by eye shows either both or neither.
// The button's text names the action a click would take, not the present state.
void LoginPage::setPasswordVisible(bool visible) {
  m_passwordVisible = visible;
  const auto mode = visible ? QLineEdit::Normal : QLineEdit::Password;
  m_password->setEchoMode(mode);
  m_confirmation->setEchoMode(mode);
  m_visibility->setText(visible ? QStringLiteral("숨기기") : QStringLiteral("표시"));
  m_visibility->setToolTip(visible ? QStringLiteral("로그인 비밀번호 숨기기")
                                   : QStringLiteral("로그인 비밀번호 보기"));
}

void LoginPage::setInstallQrShown(bool shown) {
  m_installQrShown = shown;
  m_qrPanel->setVisible(shown);
  m_qrToggle->setText(shown ? QStringLiteral("설치 QR 접기")
                            : QStringLiteral("휴대폰 앱 설치 QR 보기"));
}

// Fetches a waiting referral code and shows it if there is one. Without a code the field is
// emptied, and applyMode() then hides the box.
ui::ScreenTask<> LoginPage::lookUpPendingReferral() {
  // Each lookup takes a new number, and only the newest may write its result. If lookup 2 starts
  // while 1 is still open, 1 finds m_referralRequest at 2 on its return and gives up, whichever
  // answer comes first.
  const int request = ++m_referralRequest;
  const std::optional<QString> code = co_await fetchPendingReferral(m_context.api);
  if (request != m_referralRequest) co_return;
  m_referral->setText(code.value_or(QString()));
  // If the user has gone back to login meanwhile, the code is stored but the box stays hidden
  // until the next switch to sign-up.
  applyMode();
}

// Returns the message for the first rule that fails, or nothing if the form may be sent. It
// changes nothing on the page; submit() shows the message.
std::optional<QString> LoginPage::validate() const {
  const auto address = parsedServiceAddress(m_serviceAddress);
  if (!address || !address->userInfo().isEmpty() || address->hasQuery() || address->hasFragment()) {
    return badAddress();
  }
  if (address->scheme() != QLatin1String("https")) {
    return QStringLiteral("보안 연결(https)만 허용됩니다.");
  }
  const QString email = m_email->text().trimmed();
  if (email.isEmpty()) return QStringLiteral("이메일을 입력해 주세요.");
  // Only a rough check: name@ and name fail, while name@host passes even without a dot.
  if (!email.contains(QLatin1Char('@')) || email.endsWith(QLatin1Char('@'))) {
    return QStringLiteral("이메일 주소를 정확히 입력해 주세요.");
  }
  const QString password = m_password->text();
  if (password.isEmpty()) return QStringLiteral("로그인 비밀번호를 입력해 주세요.");
  // The minimum applies to new passwords only. At login a shorter one is sent as typed, and the
  // service decides.
  if (m_signUp && password.size() < kMinPasswordUnits) {
    return QStringLiteral("로그인 비밀번호는 10자 이상이어야 합니다.");
  }
  if (m_signUp && password != m_confirmation->text()) {
    return QStringLiteral("로그인 비밀번호가 서로 다릅니다. 다시 확인해 주세요.");
  }
  return std::nullopt;
}

// Runs one sign-in or sign-up. The busy flag is set before the first suspension, so a second
// Return or click ends at the check below.
ui::ScreenTask<> LoginPage::submit() {
  if (m_busy) co_return;
  if (const auto failure = validate()) {
    setError(*failure);
    co_return;
  }
  m_busy = true;
  setError({});
  applyBusy();
  // Kept from before the call, so that the answer is judged by the mode in which the request was
  // sent.
  const bool registering = m_signUp;
  try {
    // The address loses surrounding spaces, but the password goes out exactly as typed, where a
    // space counts as a character. A referral code is passed for a new account only.
    co_await m_context.api.signIn(m_email->text().trimmed(), m_password->text(),
                                  registering ? m_referral->text().trimmed() : QString(),
                                  registering);
    recheckHomeRouter(this);
  } catch (const ApiError& e) {
    if (registering && e.code() == QLatin1String("EMAIL_EXISTS")) {
      // Turns the page to login with address and password still filled in, so the user can submit
      // again at once. The page is still busy here, so the button stores its new label and shows
      // it when the lock ends below.
      m_signUp = false;
      applyMode();
      setError(
          QStringLiteral("이미 등록된 이메일입니다. 로그인하면 미완료된 이메일 인증을 "
                         "이어갈 수 있습니다."));
    } else if (e.code() == QLatin1String("LOGIN_FAILED")) {
      setError(QStringLiteral("이메일 또는 로그인 비밀번호가 올바르지 않습니다."));
    } else {
      setError(e.message());
    }
  } catch (const std::exception&) {
    setError(QStringLiteral("로그인 처리를 완료하지 못했습니다. 앱을 다시 열어 시도해 주세요."));
  }
  // The router replaces the page at once when it rechecks the session; a page taken out is
  // left as it is.
  if (!ui::StillShown(this)()) co_return;
  m_busy = false;
  applyBusy();
}

// Opens the reset page with the typed address as a starting value. That address may be empty or
// incomplete, because the reset page makes its own check; if no navigator is found, nothing
// happens.
void LoginPage::openPasswordReset() {
  if (!parsedServiceAddress(m_serviceAddress)) {
    setError(badAddress());
    return;
  }
  if (auto* nav = ui::Navigator::of(this)) {
    nav->push(new PasswordResetPage(m_context, m_environment, m_email->text().trimmed()));
  }
}

}  // namespace qela::app
