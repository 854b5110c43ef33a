/*
 * Drives the login page through its own fields and buttons, in login and sign-up mode, against
 * scripted replies. A submit first checks the form and shows a refusal in the banner without
 * sending; an accepted form makes the page busy until the reply arrives, which ends in a session
 * or an error text. Turning to sign-up also starts a lookup of a pending referral code, so replies
 * are scripted before the page is opened or its mode changed. The table tests reuse one service
 * and navigator, which is why they remove each row's page before the next, and clear the request
 * log where they count or read requests.
 */
#include "qela/app/account/login_page.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "form.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/qr_widget.h"

namespace qela::app {
namespace {

using testing::errorReply;
using testing::ScriptedReply;

// A reply that signs the user in. Tests that use it wait for the client's access token to appear,
// not just for the page to stop being busy.
const char* kLoginReply =
    R"({"token":"tok-new","user_id":"u1","email":"kim@example.com","email_verified":true,)"
    R"("auth_mode":"legacy","token_kind":"legacy"})";

class LoginPageTest : public AccountFixture {
 protected:
  LoginPage* open() {
    auto* page = new LoginPage(*context, environment);
    nav.push(page);
    return page;
  }
  // The page's requests that sign in or register.
  std::size_t signInRequests() const {
    // Counts these two paths only, because sign-up mode also sends a referral lookup that is no
    // sign-in attempt.
    return service.requestCount("/v1/auth/login") + service.requestCount("/v1/auth/register");
  }
  // The confirmation is set in login mode too, where it is normally left empty.
  static void fill(LoginPage* page, const QString& email, const QString& password,
                   const QString& confirmation = {}) {
    page->emailField()->setText(email);
    page->passwordField()->setText(password);
    page->confirmationField()->setText(confirmation);
  }
  void submitAndSettle(LoginPage* page) {
    page->submitButton()->click();
    // One pass of the event loop is enough for a refusal by the form checks, but it does not wait
    // for a reply. Tests that need the reply wait for isBusy() to end.
    QCoreApplication::processEvents();
  }
};

struct ValidationCase {
  const char* name;
  const char* baseUrl;  // null: the fake service
  bool signUp;
  const char* email;
  const char* password;
  const char* confirmation;
  const char* error;
};

TEST_F(LoginPageTest, ValidationRefusesWithItsTextAndSendsNothing) {
  // Each row breaks one rule and is otherwise acceptable, so the expected text can come from that
  // rule alone. A blank e-mail counts as empty rather than malformed, and "abcdefghij  " against
  // "abcdefghij" is a mismatch because passwords are compared with their spaces.
  const ValidationCase cases[] = {
      {"bad address", "https://user@host.example", false, "a@b.c", "pw", "",
       "서버 주소는 https://주소 형식으로 적어 주세요."},
      {"address with a query", "https://host.example/?x=1", false, "a@b.c", "pw", "",
       "서버 주소는 https://주소 형식으로 적어 주세요."},
      {"http address", "http://host.example", false, "a@b.c", "pw", "",
       "보안 연결(https)만 허용됩니다."},
      {"empty e-mail", nullptr, false, "", "pw", "", "이메일을 입력해 주세요."},
      {"blank e-mail", nullptr, false, "   ", "pw", "", "이메일을 입력해 주세요."},
      {"ends with @", nullptr, false, "a@", "pw", "", "이메일 주소를 정확히 입력해 주세요."},
      {"no @", nullptr, false, "kim.example.com", "pw", "", "이메일 주소를 정확히 입력해 주세요."},
      {"empty password", nullptr, false, "a@b.c", "", "", "로그인 비밀번호를 입력해 주세요."},
      {"nine in sign-up", nullptr, true, "a@b.c", "123456789", "123456789",
       "로그인 비밀번호는 10자 이상이어야 합니다."},
      {"confirmation without the trailing spaces", nullptr, true, "a@b.c", "abcdefghij  ",
       "abcdefghij", "로그인 비밀번호가 서로 다릅니다. 다시 확인해 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearLog();
    // The address has to be in place before the page opens, since the page is built on the client
    // made here.
    if (c.baseUrl != nullptr) makeApi(QString::fromUtf8(c.baseUrl));
    LoginPage* page = open();
    if (c.signUp) page->chooseMode(true);
    fill(page, QString::fromUtf8(c.email), QString::fromUtf8(c.password),
         QString::fromUtf8(c.confirmation));
    submitAndSettle(page);
    EXPECT_EQ(page->errorText(), QString::fromUtf8(c.error));
    EXPECT_EQ(page->banner()->message(), QString::fromUtf8(c.error));
    EXPECT_FALSE(page->isBusy());
    // Leaves time for a request sent by mistake to reach the service before none is asserted.
    QTest::qWait(50);
    EXPECT_EQ(signInRequests(), 0u);
    nav.popToFirst();
    // Back to the fake service, after the page opened on the other address has been popped.
    if (c.baseUrl != nullptr) makeApi(QString::fromStdString(service.baseUrl()));
  }
}

struct SentCase {
  const char* name;
  bool signUp;
  const char* email;
  const char* password;
  // The address expected in the request, after trimming. The password has no such field because it
  // must arrive exactly as typed.
  const char* sentEmail;
};

TEST_F(LoginPageTest, AcceptedFormsAreSentAsTheRulesSay) {
  // "@b" passes the page's rules and is the service's to judge; passwords are never trimmed,
  // ten characters pass in sign-up and one passes in login.
  const SentCase cases[] = {
      {"@b passes", false, "@b", "x", "@b"},
      {"trimmed e-mail", false, "  kim@example.com  ", "x", "kim@example.com"},
      {"ten in sign-up", true, "a@b.c", "1234567890", "a@b.c"},
      {"trailing spaces kept", true, "a@b.c", "abcdefghij  ", "a@b.c"},
      // Five characters outside the BMP are ten UTF-16 units, which is what the rule counts.
      {"ten UTF-16 units", true, "a@b.c", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
       "a@b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearLog();
    // The refusal ends the call without a session, so the next row starts signed out again.
    service.script("POST", c.signUp ? "/v1/auth/register" : "/v1/auth/login",
                   errorReply(401, "LOGIN_FAILED", "no"));
    LoginPage* page = open();
    if (c.signUp) page->chooseMode(true);
    // The password doubles as its own confirmation, so the sign-up rows pass the comparison and
    // reach the service.
    fill(page, QString::fromUtf8(c.email), QString::fromUtf8(c.password),
         QString::fromUtf8(c.password));
    submitAndSettle(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
    // The log is searched by path because in sign-up mode the referral lookup is logged as well,
    // and the last request need not be the registration.
    std::optional<nlohmann::json> body;
    for (const auto& r : service.requests()) {
      if (r.path == "/v1/auth/login" || r.path == "/v1/auth/register") {
        body = nlohmann::json::parse(r.body);
      }
    }
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["email"], c.sentEmail);
    EXPECT_EQ((*body)["password"], c.password);
    nav.popToFirst();
  }
}

// A registration refused because the address exists turns the page to login with both fields kept,
// so the user can go on with a single press.
TEST_F(LoginPageTest, EmailExistsTurnsToLoginKeepingBothFieldsThenLoginSignsIn) {
  service.script("POST", "/v1/auth/register",
                 errorReply(409, "EMAIL_EXISTS", "이미 있는 이메일입니다."));
  service.script("POST", "/v1/auth/login", ScriptedReply::json(200, kLoginReply));
  LoginPage* page = open();
  page->chooseMode(true);
  fill(page, QStringLiteral("kim@example.com"), QStringLiteral("correct horse"),
       QStringLiteral("correct horse"));
  submitAndSettle(page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
  EXPECT_FALSE(page->isSignUp());
  EXPECT_EQ(page->errorText(),
            QStringLiteral("이미 등록된 이메일입니다. 로그인하면 미완료된 이메일 인증을 이어갈 수 "
                           "있습니다."));
  EXPECT_EQ(page->emailField()->text(), QStringLiteral("kim@example.com"));
  EXPECT_EQ(page->passwordField()->text(), QStringLiteral("correct horse"));
  EXPECT_EQ(page->submitButton()->text(), QStringLiteral("➜ 로그인"));
  // Nothing is typed again: this press sends the e-mail and password left over from the sign-up
  // form.
  page->submitButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api->accessToken().has_value(); }, 10000));
  // Exactly one login request shows that turning to login mode did not send one by itself.
  EXPECT_EQ(service.requestCount("/v1/auth/login"), 1u);
}

// Both replies carry status 401, so it is the code that decides the text. LOGIN_FAILED replaces
// the service's message with the page's own, while RATE_LIMITED shows the message as it came. The
// typed password stays in either case.
TEST_F(LoginPageTest, ReplyCodesGetTheirOwnTextsOrTheServiceMessage) {
  const struct {
    const char* code;
    const char* message;
    const char* shown;
  } cases[] = {
      {"LOGIN_FAILED", "서버 문구", "이메일 또는 로그인 비밀번호가 올바르지 않습니다."},
      {"RATE_LIMITED", "잠시 후 다시 시도해 주세요.", "잠시 후 다시 시도해 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    service.script("POST", "/v1/auth/login", errorReply(401, c.code, c.message));
    LoginPage* page = open();
    fill(page, QStringLiteral("kim@example.com"), QStringLiteral("pw"));
    submitAndSettle(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
    EXPECT_EQ(page->errorText(), QString::fromUtf8(c.shown));
    EXPECT_EQ(page->passwordField()->text(), QStringLiteral("pw"));
    nav.popToFirst();
  }
}

TEST_F(LoginPageTest, FirstReferralLookupAnsweringLateIsDropped) {
  // FIRST1 is a well-formed code, so it would be shown if the late answer were not dropped. The
  // delay holds it back until the second lookup has been answered.
  ScriptedReply slow = ScriptedReply::json(200, R"({"code":"FIRST1"})");
  slow.headerDelay = std::chrono::milliseconds(1000);
  service.script("GET", testing::account_paths::kPendingReferral,
                 {slow, ScriptedReply::json(200, R"({"code":"second2"})")});
  LoginPage* page = open();
  page->chooseMode(true);
  // The first lookup must have reached the service before the mode changes, so that it is the one
  // that takes the slow reply.
  ASSERT_TRUE(waitForRequests(testing::account_paths::kPendingReferral, 1));
  // Leaving sign-up and coming back starts the second lookup while the first is still out.
  page->chooseMode(false);
  page->chooseMode(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->referralShown(); }, 10000));
  EXPECT_EQ(page->referralField()->text(), QStringLiteral("SECOND2"));
  // The first answer arrives after the second and changes nothing.
  QTest::qWait(1300);
  EXPECT_EQ(page->referralField()->text(), QStringLiteral("SECOND2"));
  EXPECT_TRUE(page->referralField()->isReadOnly());
}

// A code is shown if it is a string of letters and digits that is long enough: "ab12" becomes
// AB12, while "ab1" is one character short and "ab-12" has a hyphen. A number in place of the
// string, or an array in place of the object, is ignored without an error.
TEST_F(LoginPageTest, PendingCodeIsUpperCasedAndMalformedOnesIgnored) {
  const struct {
    const char* reply;
    const char* shown;  // null: the field stays hidden
  } cases[] = {
      {R"({"code":"ab12"})", "AB12"}, {R"({"code":"ab-12"})", nullptr},
      {R"({"code":"ab1"})", nullptr}, {R"({"code":12345})", nullptr},
      {R"(["ab12"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service.clearLog();
    service.script("GET", testing::account_paths::kPendingReferral,
                   ScriptedReply::json(200, c.reply));
    LoginPage* page = open();
    page->chooseMode(true);
    ASSERT_TRUE(waitForRequests(testing::account_paths::kPendingReferral, 1));
    // With the request counted, the reply still needs a moment to be handled. Without this pause a
    // hidden field would prove nothing, as it is hidden before the answer too.
    QTest::qWait(100);
    if (c.shown == nullptr) {
      EXPECT_FALSE(page->referralShown());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return page->referralShown(); }, 5000));
      EXPECT_EQ(page->referralField()->text(), QString::fromUtf8(c.shown));
    }
    nav.popToFirst();
  }
}

TEST_F(LoginPageTest, WhileBusyExactlyTheListedControlsAreDisabled) {
  ScriptedReply slow = ScriptedReply::json(200, kLoginReply);
  // Holds the reply back for 800 ms so that all the checks below run while the page is still busy.
  slow.headerDelay = std::chrono::milliseconds(800);
  service.script("POST", "/v1/auth/login", slow);
  LoginPage* page = open();
  fill(page, QStringLiteral("kim@example.com"), QStringLiteral("pw"));
  page->submitButton()->click();
  // No event loop has run since the click, so the page must turn busy within the click itself.
  // That leaves no gap in which a second press could start another call.
  ASSERT_TRUE(page->isBusy());
  for (QWidget* w : std::initializer_list<QWidget*>{
           page->loginSegment(), page->signUpSegment(), page->emailField(), page->passwordField(),
           page->confirmationField(), page->submitButton(), page->forgotButton(),
           page->privacyButton(), page->standaloneButton()}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  EXPECT_TRUE(page->submitButton()->showsRing());
  EXPECT_TRUE(page->submitButton()->text().isEmpty());
  // These two controls change only what is displayed and stay usable during the call.
  EXPECT_TRUE(page->qrToggle()->isEnabled());
  EXPECT_TRUE(page->visibilityButton()->isEnabled());
  page->submitButton()->click();  // a second press while busy sends nothing more
  ASSERT_TRUE(QTest::qWaitFor([&] { return api->accessToken().has_value(); }, 10000));
  EXPECT_EQ(service.requestCount("/v1/auth/login"), 1u);
}

TEST_F(LoginPageTest, NewPageShowsTheSignOutReason) {
  // Set before the page opens, because a page picks the reason up when it is new.
  api->setSignOutReason(QStringLiteral("다른 기기에서 로그아웃되었습니다."));
  LoginPage* page = open();
  EXPECT_EQ(page->banner()->message(), QStringLiteral("다른 기기에서 로그아웃되었습니다."));
  // Closing the banner also clears the error text, as the reason and the form's errors share that
  // one place.
  page->banner()->closeButton()->click();
  EXPECT_TRUE(page->errorText().isEmpty());
}

// The codes exist only while the section is unfolded: none before the press, two after it with the
// iPhone one first, and none again once the mode changes.
TEST_F(LoginPageTest, InstallCodesCarryTheStoreAddressesAndCloseOnModeChange) {
  LoginPage* page = open();
  EXPECT_TRUE(page->installCodes().isEmpty());
  EXPECT_EQ(page->qrToggle()->text(), QStringLiteral("휴대폰 앱 설치 QR 보기"));
  page->qrToggle()->click();
  const auto codes = page->installCodes();
  // Stops the test here if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(codes.size(), 2);
  EXPECT_EQ(codes[0]->text(), QStringLiteral("https://store.test/iphone"));
  EXPECT_EQ(codes[0]->accessibleName(), QStringLiteral("iPhone QELA 앱 설치 QR"));
  EXPECT_EQ(codes[1]->text(), QStringLiteral("https://store.test/android"));
  EXPECT_EQ(codes[0]->size(), QSize(100, 100));
  EXPECT_EQ(page->qrToggle()->text(), QStringLiteral("설치 QR 접기"));
  page->chooseMode(true);
  EXPECT_TRUE(page->installCodes().isEmpty());
}

TEST_F(LoginPageTest, ForgotPasswordPushesTheResetWithTheTrimmedEmail) {
  LoginPage* page = open();
  page->emailField()->setText(QStringLiteral("  kim@example.com "));
  page->forgotButton()->click();
  // The cast gives null when some other page is on top, and the assertion then ends the test
  // before the pointer is used.
  auto* reset = dynamic_cast<PasswordResetPage*>(nav.currentPage());
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->emailField()->text(), QStringLiteral("kim@example.com"));
}

}  // namespace
}  // namespace qela::app
