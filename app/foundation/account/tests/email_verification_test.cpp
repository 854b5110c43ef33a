/*
 * Checks the page that mails a code, counts down to the next allowed send and passes the typed
 * code on, and also the call that has the service verify a code. The page sends by itself when it
 * opens, so each test first sets the stored send time or scripts the reply, then opens the page
 * and waits for the sending to end. The send time lives in the preferences under a key made of
 * purpose and user, which is what links one opening of the page to the next. Time is simulated:
 * ages are measured against the fixture's clock, and the countdown moves when a test ticks the
 * timers.
 */
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/account/email_verification_page.h"

namespace qela::app {
namespace {

using testing::errorReply;
using testing::okReply;
using testing::ScriptedReply;
namespace paths = testing::account_paths;

class EmailVerificationTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The send time is stored per user, and the keys used below end in this id.
    ASSERT_TRUE(prefs.set("user_id", std::string("u1")).ok());
  }

  EmailVerificationPage* open(const QString& purpose = QStringLiteral("VERIFY_EMAIL")) {
    auto* page = new EmailVerificationPage(*context, environment,
                                           {.title = QStringLiteral("제목"),
                                            .message = QStringLiteral("안내"),
                                            .purpose = purpose,
                                            .verify = [this](QString code) -> QCoro::Task<> {
                                              // Records the code in place of a service call, so a
                                              // test can tell whether the page accepted the input
                                              // and what it handed over.
                                              verified.append(code);
                                              co_return;
                                            },
                                            .footer = nullptr});
    nav.push(page);
    return page;
  }
  // Opens the page and lets its start step end.
  EmailVerificationPage* openAndStart(const QString& purpose = QStringLiteral("VERIFY_EMAIL")) {
    EmailVerificationPage* page = open(purpose);
    // Right after the push the page may not be sending yet, and the wait below would then succeed
    // at once. These 20 ms let the start step begin first.
    QTest::qWait(20);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isSending(); }, 10000));
    return page;
  }
  // Stores a send time relative to the fixture's clock, for user u1 whatever user is set. A
  // negative age gives a time in the future: -3'600'000 is stored as one hour ahead.
  void storeSentAgo(std::int64_t ms, const char* purpose = "VERIFY_EMAIL") {
    ASSERT_TRUE(prefs.set(std::string("code_sent:") + purpose + ":u1", clock.now - ms).ok());
  }

  QStringList verified;
};

TEST_F(EmailVerificationTest, StartSendsOnlyWhenNoFreshSendIsStored) {
  const struct {
    const char* name;
    std::optional<std::int64_t> sentAgoMs;  // negative: a time ahead of the clock
    bool sends;
    int countdown;
  } cases[] = {
      {"nothing stored", std::nullopt, true, 60},
      {"300 s ago", 300'000, true, 60},
      {"ahead of the clock", -3'600'000, true, 60},
      {"299 s ago", 299'000, false, 0},
      {"20 s ago", 20'000, false, 40},
      {"20.9 s ago", 20'900, false, 40},
  };
  service.script("POST", paths::kSendCode,
                 okReply(R"("email":"kim@example.com","resend_after":60)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearLog();
    // A row that sent has stored its own time, which would look 0 s old to the next page and stop
    // it from sending.
    ASSERT_TRUE(prefs.remove("code_sent:VERIFY_EMAIL:u1").ok());
    if (c.sentAgoMs) storeSentAgo(*c.sentAgoMs);
    EmailVerificationPage* page = openAndStart();
    // Gives an unwanted request time to show up in the rows that expect none.
    QTest::qWait(50);
    EXPECT_EQ(service.requestCount(paths::kSendCode), c.sends ? 1u : 0u);
    EXPECT_EQ(page->resendCountdown(), c.countdown);
    EXPECT_EQ(timers.anyActive(), c.countdown > 0);
    if (c.sends) {
      EXPECT_EQ(page->infoText(), QStringLiteral("kim@example.com로 인증 코드를 발송했습니다. 5분 "
                                                 "안에 입력해 주세요. 스팸함도 확인해 주세요."));
      EXPECT_EQ(prefs.getInt("code_sent:VERIFY_EMAIL:u1"), clock.now);
    } else {
      EXPECT_EQ(page->infoText(),
                QStringLiteral("이미 보낸 인증 코드를 입력해 주세요. 메일이 없으면 스팸함을 "
                               "확인하거나 [코드 다시 받기]를 눌러 주세요."));
    }
    nav.popToFirst();
  }
}

// The wait is cut to whole seconds (30.9 becomes 30) and capped at one hour (7200 becomes 3600). A
// value that is missing or not a number falls back to 60, while 0 is a real answer and frees the
// button at once.
TEST_F(EmailVerificationTest, ResendWaitComesFromTheReplyCutAndCapped) {
  const struct {
    const char* members;
    int countdown;
  } cases[] = {
      {R"("resend_after":7200)", 3600},
      {R"("resend_after":30.9)", 30},
      {R"("resend_after":0)", 0},
      {R"("resend_after":"soon")", 60},
      {"", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    ASSERT_TRUE(prefs.remove("code_sent:VERIFY_EMAIL:u1").ok());
    service.script("POST", paths::kSendCode, okReply(c.members));
    EmailVerificationPage* page = openAndStart();
    EXPECT_EQ(page->resendCountdown(), c.countdown);
    EXPECT_EQ(page->resendButton()->isEnabled(), c.countdown == 0);
    nav.popToFirst();
  }
}

TEST_F(EmailVerificationTest, CountdownTicksDownAndFreesTheResendButton) {
  // 57 of the 60 seconds have passed, so the page opens with 3 left and sends nothing itself.
  storeSentAgo(57'000);
  EmailVerificationPage* page = openAndStart();
  ASSERT_EQ(page->resendCountdown(), 3);
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (3초)"));
  EXPECT_FALSE(page->resendButton()->isEnabled());
  timers.tick();
  timers.tick();
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기 (1초)"));
  timers.tick();
  EXPECT_EQ(page->resendCountdown(), 0);
  EXPECT_FALSE(timers.anyActive());
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("코드 다시 받기"));
  EXPECT_TRUE(page->resendButton()->isEnabled());
  service.script("POST", paths::kSendCode, okReply(R"("resend_after":60)"));
  page->resendButton()->click();
  // Checked with no event loop run since the click, so the page must enter its sending state
  // within the click itself.
  EXPECT_EQ(page->resendButton()->text(), QStringLiteral("보내는 중…"));
  EXPECT_FALSE(page->codeField()->isEnabled());
  EXPECT_FALSE(page->confirmButton()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isSending(); }, 10000));
  EXPECT_EQ(page->resendCountdown(), 60);
}

// A refused send still starts the countdown, from the 45 s in the reply, but stores no send time,
// because no code went out that a later opening could rely on.
TEST_F(EmailVerificationTest, CodeTooSoonCountsFromItsRetryAfter) {
  service.script("POST", paths::kSendCode,
                 errorReply(429, "CODE_TOO_SOON", "잠시 후 다시 요청해 주세요.", 45.0));
  EmailVerificationPage* page = openAndStart();
  EXPECT_EQ(page->errorText(), QStringLiteral("잠시 후 다시 요청해 주세요."));
  EXPECT_EQ(page->resendCountdown(), 45);
  EXPECT_FALSE(prefs.getInt("code_sent:VERIFY_EMAIL:u1").has_value());
}

TEST_F(EmailVerificationTest, SendTimeIsKeptPerPurposeAndUser) {
  storeSentAgo(10'000, "VERIFY_EMAIL");
  // The time stored 10 s ago belongs to VERIFY_EMAIL, so it does not hold back a send for another
  // purpose.
  openAndStart(QStringLiteral("REGISTER_DEVICE"));
  EXPECT_EQ(service.requestCount(paths::kSendCode), 1u);
  const auto body = nlohmann::json::parse(service.requests().back().body);
  EXPECT_EQ(body, nlohmann::json({{"purpose", "REGISTER_DEVICE"}}));
  nav.popToFirst();
  service.clearLog();
  // The VERIFY_EMAIL time of u1 is still fresh, yet under u2 the key differs and the page sends.
  ASSERT_TRUE(prefs.set("user_id", std::string("u2")).ok());
  openAndStart(QStringLiteral("VERIFY_EMAIL"));
  EXPECT_EQ(service.requestCount(paths::kSendCode), 1u);
}

TEST_F(EmailVerificationTest, EmptyReplyEmailGivesTheGenericInfoAndKeepsTheStoredOne) {
  ASSERT_TRUE(prefs.set("email", std::string("kim@example.com")).ok());
  // An empty address must neither appear in the text nor overwrite the address already stored.
  service.script("POST", paths::kSendCode, okReply(R"("email":"")"));
  EmailVerificationPage* page = openAndStart();
  EXPECT_EQ(page->infoText(), QStringLiteral("등록된 이메일로 인증 코드를 발송했습니다. 5분 안에 "
                                             "입력해 주세요. 스팸함도 확인해 주세요."));
  EXPECT_EQ(prefs.getString("email"), "kim@example.com");
}

TEST_F(EmailVerificationTest, VerifyNeedsSixDigitsAndHandsThemOverTrimmed) {
  // A send one second old keeps the page from sending on opening, so the code field is usable
  // straight away.
  storeSentAgo(1'000);
  EmailVerificationPage* page = openAndStart();
  page->codeField()->setText(QStringLiteral("12345"));
  page->confirmButton()->click();
  EXPECT_EQ(page->errorText(), QStringLiteral("메일에 적힌 여섯 자리 숫자를 입력해 주세요."));
  EXPECT_TRUE(verified.isEmpty());
  page->codeField()->setText(QStringLiteral("123456"));
  page->confirmButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !verified.isEmpty(); }, 5000));
  EXPECT_EQ(verified, QStringList{QStringLiteral("123456")});
  EXPECT_TRUE(page->errorText().isEmpty());
}

TEST_F(EmailVerificationTest, VerifyEmailCodeSendsTheTrimmedCodeAndStoresTheAnswer) {
  service.script("POST", paths::kVerifyCode, okReply(R"("email_verified":true)"));
  bool done = false;
  // The coroutine takes the client and the flag as reference parameters and captures nothing. The
  // lambda object is gone at the end of this statement, so a capture used after the first
  // suspension would dangle.
  [](ApiClient& a, bool& out) -> QCoro::Task<> {
    co_await verifyEmailCode(a, QStringLiteral(" 123456 "));
    out = true;
  }(*api, done);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  EXPECT_EQ(nlohmann::json::parse(service.requests().back().body),
            nlohmann::json({{"purpose", "VERIFY_EMAIL"}, {"code", "123456"}}));
  EXPECT_EQ(prefs.getBool("email_verified"), true);
}

}  // namespace
}  // namespace qela::app
