/*
 * Drives PasswordResetPage through its three states (address, code with new password, done)
 * against a scripted service. The page tests queue the replies they need before the click that
 * sends a request, then wait on isBusy() or isDone() before reading the page, because replies come
 * through the event loop. The resend countdown follows the fixture's clock and timers, so a test
 * moves clock.now and calls timers.tick() instead of sleeping. The address rule is checked apart,
 * without a page.
 */
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "form.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/ui/auth_frame.h"

namespace qela::app {
namespace {

using testing::errorReply;
using testing::okReply;
namespace paths = testing::account_paths;

class PasswordResetTest : public AccountFixture {
 protected:
  // The page goes on top of the one nav already holds, which is why a single page is left once the
  // back button closes it.
  PasswordResetPage* open(const QString& email = QStringLiteral("kim@example.com")) {
    auto* page = new PasswordResetPage(*context, environment, email);
    nav.push(page);
    return page;
  }
  // Needs a reply scripted for kResetRequest and a page still in its first state, because the same
  // main button confirms the new password in the second. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void reachStep2(PasswordResetPage* page) {
    page->mainButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
    ASSERT_TRUE(page->codeSent()) << page->errorText().toStdString();
  }
};

TEST(ResetEmailRuleTest, WhiteSpaceOfAnyScriptAndAMissingDotAreRefused) {
  // UTF-16 literals carry the non-ASCII spaces: U+3000, U+00A0 and U+2003. U+3000 at the end is
  // trimmed and the address passes, but the same character inside the domain refuses it. The last
  // row shows that Korean letters are accepted on both sides of the @.
  const struct {
    const char16_t* text;
    bool accepted;
  } cases[] = {
      {u"kim@example.com", true},        {u"  kim@example.com\u3000", true},  // trimmed first
      {u"kim@example", false},           {u"kim@exa mple.com", false},
      {u"kim@exa\u3000mple.com", false}, {u"kim@exa\u00A0mple.com", false},
      {u"k\u2003im@example.com", false}, {u"kim@@example.com", false},
      {u"@example.com", false},          {u"\uAE40@\uC608\uC2DC.\uD55C\uAD6D", true},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf16(c.text);
    EXPECT_EQ(isResetEmailAddress(text), c.accepted) << text.toStdString();
  }
}

TEST_F(PasswordResetTest, BadAddressIsRefusedWithoutARequest) {
  PasswordResetPage* page = open(QString::fromUtf16(u"kim@exa\u3000mple.com"));
  page->mainButton()->click();
  // Runs the event loop for a moment, so that a request wrongly started by the click would have
  // been counted below.
  QTest::qWait(50);
  EXPECT_EQ(page->errorText(), QStringLiteral("가입한 이메일 주소를 정확히 입력해 주세요."));
  EXPECT_EQ(service.requestCount(paths::kResetRequest), 0u);
}

TEST_F(PasswordResetTest, AddressFromTheLoginPageShowsFromItsStartAndTheCardKeepsItsWidth) {
  const QString email = QStringLiteral("a.very.long.name.of.somebody@subdomain.example.com");
  std::optional<int> cardWidth;
  for (const int windowWidth : {1000, 480}) {
    SCOPED_TRACE(windowWidth);
    nav.resize(windowWidth, 760);
    PasswordResetPage* page = open(email);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&nav));
    EXPECT_EQ(page->emailField()->text(), email);
    // QLineEdit::setText() leaves the cursor at the end, which would scroll a long address to its
    // tail; position 0 keeps its start in view.
    EXPECT_EQ(page->emailField()->cursorPosition(), 0);
    // Its three states are drawn in one card of one width.
    ui::AuthPageFrame* frame = nullptr;
    for (QWidget* child : page->findChildren<QWidget*>()) {
      if (auto* found = dynamic_cast<ui::AuthPageFrame*>(child)) frame = found;
    }
    ASSERT_NE(frame, nullptr);
    const int step1 = frame->card()->width();
    service.script("POST", paths::kResetRequest, okReply(R"("resend_after":60)"));
    reachStep2(page);
    // Lets pending layout work finish, so the width read next belongs to the second state.
    QCoreApplication::processEvents();
    EXPECT_EQ(frame->card()->width(), step1);
    nav.pop(page);
    // Only the 1000-pixel window is expected to give the card its full width; at 480 the test asks
    // just that both states agree.
    if (windowWidth >= 900) cardWidth = step1;
  }
  EXPECT_EQ(cardWidth, std::optional<int>(ui::AuthPageFrame::kMaxCardWidth));
}

TEST_F(PasswordResetTest, StepTwoLocksTheEmailAndTheResendCountsDownFromTheReply) {
  service.script("POST", paths::kResetRequest, okReply(R"("resend_after":60)"));
  PasswordResetPage* page = open(QStringLiteral(" kim@example.com "));
  EXPECT_TRUE(page->emailField()->isEnabled());
  reachStep2(page);
  // The typed address had a space on each side; the body must carry it trimmed and hold no other
  // member.
  EXPECT_EQ(nlohmann::json::parse(service.requests().back().body),
            nlohmann::json({{"email", "kim@example.com"}}));
  EXPECT_FALSE(page->emailField()->isEnabled());
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (60초)"));
  EXPECT_FALSE(page->resendButton()->isEnabled());
  clock.now += 1'000;
  timers.tick();
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (59초)"));
  // Now 59,500 ms of the 60,000 have passed. The 500 ms left show as 1 second, so the count rounds
  // up and the button never shows 0 while it is still locked.
  clock.now += 58'500;
  timers.tick();
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (1초)"));
  // At exactly 60,000 ms the button unlocks, and the countdown timer must stop rather than keep
  // ticking.
  clock.now += 500;
  timers.tick();
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기"));
  EXPECT_TRUE(page->resendButton()->isEnabled());
  EXPECT_FALSE(timers.anyActive());
  // The resend asks for the same address again.
  page->resendButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
  EXPECT_EQ(service.requestCount(paths::kResetRequest), 2u);
}

TEST_F(PasswordResetTest, LongWaitIsCappedAtAnHour) {
  service.script("POST", paths::kResetRequest, okReply(R"("resend_after":7200)"));
  PasswordResetPage* page = open();
  reachStep2(page);
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (3600초)"));
}

TEST_F(PasswordResetTest, ConfirmRulesAndTheTrimmedCode) {
  service.script("POST", paths::kResetRequest, okReply());
  service.script("POST", paths::kResetConfirm, okReply());
  PasswordResetPage* page = open();
  reachStep2(page);
  // Each row breaks one rule and keeps the others: five digits, nine characters, then a mismatch.
  // In the last row the password has 11 characters and its confirmation 10, differing only by a
  // trailing space, so passwords are compared untrimmed.
  const struct {
    const char* code;
    const char16_t* password;
    const char16_t* confirmation;
    const char* error;
  } refused[] = {
      {"12345", u"abcdefghij", u"abcdefghij", "메일에 적힌 여섯 자리 숫자를 입력해 주세요."},
      {"123456", u"abcdefghi", u"abcdefghi", "비밀번호는 10자 이상이어야 합니다."},
      {"123456", u"abcdefghij ", u"abcdefghij", "비밀번호가 서로 다릅니다. 다시 확인해 주세요."},
  };
  for (const auto& c : refused) {
    page->codeField()->setText(QString::fromUtf8(c.code));
    page->newPasswordField()->setText(QString::fromUtf16(c.password));
    page->confirmationField()->setText(QString::fromUtf16(c.confirmation));
    page->mainButton()->click();
    // Read straight after the click: these refusals are made on the page itself, with no reply to
    // wait for.
    EXPECT_EQ(page->errorText(), QString::fromUtf8(c.error));
  }
  QTest::qWait(50);
  EXPECT_EQ(service.requestCount(paths::kResetConfirm), 0u);
  // The field takes only digits, so the spaces around a pasted code are set directly.
  page->codeField()->setValidator(nullptr);
  // QLineEdit cuts text to its maximum length, so room for the eight characters is made before
  // they are set.
  page->codeField()->setMaxLength(10);
  page->codeField()->setText(QStringLiteral(" 123456 "));
  // Ten spaces meet the minimum length exactly and must reach the service unchanged, while the
  // code beside them is trimmed.
  page->newPasswordField()->setText(QStringLiteral("          "));
  page->confirmationField()->setText(QStringLiteral("          "));
  page->mainButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->isDone(); }, 10000));
  EXPECT_EQ(nlohmann::json::parse(service.requests().back().body),
            nlohmann::json(
                {{"email", "kim@example.com"}, {"code", "123456"}, {"password", "          "}}));
}

TEST_F(PasswordResetTest, DoneStateShowsOnlyItsControls) {
  service.script("POST", paths::kResetRequest, okReply());
  service.script("POST", paths::kResetConfirm, okReply());
  PasswordResetPage* page = open();
  reachStep2(page);
  page->codeField()->setText(QStringLiteral("123456"));
  page->newPasswordField()->setText(QStringLiteral("new password"));
  page->confirmationField()->setText(QStringLiteral("new password"));
  page->mainButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->isDone(); }, 10000));
  EXPECT_EQ(page->titleText(), QStringLiteral("비밀번호를 변경했습니다"));
  // isVisible() is also false when a parent is hidden, so the back button's check after the loop
  // is what shows that the page itself is still on screen.
  for (QWidget* w : std::initializer_list<QWidget*>{
           page->emailField(), page->codeField(), page->newPasswordField(),
           page->confirmationField(), page->mainButton(), page->resendButton()}) {
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  }
  EXPECT_TRUE(page->backButton()->isVisible());
  // The code and the new password must not stay in the hidden fields once the change is made.
  EXPECT_TRUE(page->codeField()->text().isEmpty());
  EXPECT_TRUE(page->newPasswordField()->text().isEmpty());
  EXPECT_FALSE(timers.anyActive());
  page->backButton()->click();
  EXPECT_EQ(nav.pageCount(), 1);
}

TEST_F(PasswordResetTest, ServiceRefusalKeepsTheTypedValues) {
  service.script("POST", paths::kResetRequest, okReply());
  service.script("POST", paths::kResetConfirm,
                 errorReply(400, "CODE_INVALID", "코드가 올바르지 않습니다."));
  PasswordResetPage* page = open();
  reachStep2(page);
  page->codeField()->setText(QStringLiteral("123456"));
  page->newPasswordField()->setText(QStringLiteral("new password"));
  page->confirmationField()->setText(QStringLiteral("new password"));
  page->mainButton()->click();
  // Waits for the end of the request rather than for isDone(), which stays false after a refusal.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
  EXPECT_EQ(page->errorText(), QStringLiteral("코드가 올바르지 않습니다."));
  EXPECT_EQ(page->codeField()->text(), QStringLiteral("123456"));
  EXPECT_FALSE(page->isDone());
}

}  // namespace
}  // namespace qela::app
