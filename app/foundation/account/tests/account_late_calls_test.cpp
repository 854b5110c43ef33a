// The account pages deleted while each of their service calls is out (the sign-in, the referral
// lookups, the e-mail code sent and checked, both password-reset steps and the deletion):
// whatever the call ends with, nothing of the page runs on.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "account_fixture.h"
#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/account/account_deletion_page.h"
#include "qela/app/account/email_verification_page.h"
#include "qela/app/account/login_page.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/account/referral_page.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::okReply;
using qela::testing::ScriptedReply;
namespace paths = qela::testing::account_paths;

// The mail-sending calls wait 20 s of their own rather than the client's deadline; a time-out
// ends them no differently from the other calls' time-outs.
const std::vector<LateEnd> kAccountLateMailEnds = {LateEnd::success, LateEnd::refused,
                                                   LateEnd::unauthorized, LateEnd::serverError,
                                                   LateEnd::malformed};

const char* const kAccountLateLogin =
    R"({"token":"tok-new","user_id":"u1","email":"kim@example.com","email_verified":true,)"
    R"("auth_mode":"legacy","token_kind":"legacy"})";
const char* const kAccountLatePartner =
    R"({"partner":true,"code":"ABCD1234","link":"https://service.test/r/ABCD1234","signups":3})";

class AccountLateCallsTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // Only the held call's stalled body meets a short deadline, so that its time-out ends
    // within the row while a slow handshake of any other call does not.
    makeApi(QString::fromStdString(service.baseUrl()), qela::testing::kLateHeaderDeadline,
            qela::testing::kLateBodyDeadline);
  }

  LateCallCase row(std::string name, const char* method, const char* path, ScriptedReply success,
                   std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, path, success] {
      return std::make_unique<HeldServiceCall>(service, *api, method, path, success);
    };
    c.open = std::move(open);
    return c;
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = &nav;
    return w;
  }

  // The e-mail page as the router makes it, with no code sent before, so that it sends one.
  EmailVerificationPage* openVerification() {
    static_cast<void>(prefs.remove(codeSentKey(*api, QStringLiteral("VERIFY_EMAIL"))));
    auto* page =
        static_cast<EmailVerificationPage*>(accountEmailVerification(*context, environment));
    nav.push(page);
    return page;
  }

  LoginPage* openLogin(bool signUp) {
    auto* page = new LoginPage(*context, environment);
    nav.push(page);
    if (signUp) page->chooseMode(true);
    return page;
  }

  // The deletion page with its confirmation answered, so that the deletion goes out.
  QWidget* openDeletion() {
    auto* page = new AccountDeletionPage(*context);
    nav.push(page);
    page->passwordField()->setText(QStringLiteral("login-password"));
    page->consentBox()->setChecked(true);
    page->deleteButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return nav.topDialog() != nullptr; }, 5000));
    if (QWidget* dialog = nav.topDialog()) {
      dialog->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
    }
    return page;
  }
};

TEST_F(AccountLateCallsTest, TheLoginPagesCalls) {
  service.script("GET", paths::kPendingReferral, okReply());
  runLateCall(row("sign-in", "POST", "/v1/auth/login", ScriptedReply::json(200, kAccountLateLogin),
                  [this]() -> QWidget* {
                    LoginPage* page = openLogin(false);
                    page->emailField()->setText(QStringLiteral("kim@example.com"));
                    page->passwordField()->setText(QStringLiteral("login-password"));
                    page->submitButton()->click();
                    return page;
                  }),
              world());
  runLateCall(
      row("sign-up", "POST", "/v1/auth/register", ScriptedReply::json(200, kAccountLateLogin),
          [this]() -> QWidget* {
            LoginPage* page = openLogin(true);
            page->emailField()->setText(QStringLiteral("kim@example.com"));
            page->passwordField()->setText(QStringLiteral("login-password"));
            page->confirmationField()->setText(QStringLiteral("login-password"));
            page->submitButton()->click();
            return page;
          }),
      world());
}

TEST_F(AccountLateCallsTest, TheSignUpReferralLookup) {
  runLateCall(row("pending referral", "GET", paths::kPendingReferral,
                  ScriptedReply::json(200, R"({"code":"ABCD1234"})"),
                  [this]() -> QWidget* { return openLogin(true); }),
              world());
}

TEST_F(AccountLateCallsTest, TheEmailCodeSentAndChecked) {
  signInAs("u1");
  runLateCall(row("code sent", "POST", paths::kSendCode, okReply(R"("resend_after":60)"),
                  [this]() -> QWidget* { return openVerification(); }),
              world(), kAccountLateMailEnds);

  service.script("POST", paths::kSendCode, okReply(R"("resend_after":60)"));
  runLateCall(row("code checked", "POST", paths::kVerifyCode, okReply(R"("email_verified":true)"),
                  [this]() -> QWidget* {
                    EmailVerificationPage* page = openVerification();
                    EXPECT_TRUE(QTest::qWaitFor(
                        [&] { return page->resendCountdown() > 0 && !page->isSending(); }, 5000));
                    page->codeField()->setText(QStringLiteral("123456"));
                    page->confirmButton()->click();
                    return page;
                  }),
              world());
}

TEST_F(AccountLateCallsTest, BothPasswordResetSteps) {
  runLateCall(
      row("reset code request", "POST", paths::kResetRequest, okReply(R"("resend_after":60)"),
          [this]() -> QWidget* {
            auto* page =
                new PasswordResetPage(*context, environment, QStringLiteral("kim@example.com"));
            nav.push(page);
            page->mainButton()->click();
            return page;
          }),
      world(), kAccountLateMailEnds);

  service.script("POST", paths::kResetRequest, okReply(R"("resend_after":60)"));
  runLateCall(
      row("reset confirmation", "POST", paths::kResetConfirm, okReply(),
          [this]() -> QWidget* {
            auto* page =
                new PasswordResetPage(*context, environment, QStringLiteral("kim@example.com"));
            nav.push(page);
            page->mainButton()->click();
            EXPECT_TRUE(QTest::qWaitFor([&] { return page->codeSent() && !page->isBusy(); }, 5000));
            page->codeField()->setText(QStringLiteral("123456"));
            page->newPasswordField()->setText(QStringLiteral("new-password-1"));
            page->confirmationField()->setText(QStringLiteral("new-password-1"));
            page->mainButton()->click();
            return page;
          }),
      world());
}

TEST_F(AccountLateCallsTest, TheAccountDeletion) {
  signInAs("u1");
  // A deletion that went through says so on the window even when its page is gone (the session
  // it ended takes the page down); every other end leaves the window as it was.
  runLateCall(row("deletion", "DELETE", paths::kAccount, okReply(),
                  [this]() -> QWidget* { return openDeletion(); }),
              world(),
              {LateEnd::refused, LateEnd::unauthorized, LateEnd::serverError, LateEnd::malformed,
               LateEnd::timeout});
}

TEST_F(AccountLateCallsTest, ADeletionThatWentThroughIsToldAfterItsPageWent) {
  signInAs("u1");
  HeldServiceCall held(service, *api, "DELETE", paths::kAccount, okReply());
  QPointer<QWidget> page;
  held.arm(LateEnd::success, [&] { delete page.data(); });
  page = openDeletion();
  ASSERT_TRUE(held.play());
  EXPECT_TRUE(page.isNull());
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("계정과 파일 키를 삭제했어요."));
  EXPECT_FALSE(api->accessToken().has_value());
}

TEST_F(AccountLateCallsTest, TheReferralSummary) {
  signInAs("u1");
  runLateCall(row("referral summary", "GET", paths::kReferralSummary,
                  ScriptedReply::json(200, kAccountLatePartner),
                  [this]() -> QWidget* {
                    auto* page = new ReferralPage(*context);
                    nav.push(page);
                    return page;
                  }),
              world());
}

}  // namespace
}  // namespace qela::app
