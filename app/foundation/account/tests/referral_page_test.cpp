/*
 * Checks the won and head-count texts, then ReferralPage against scripted replies to its one
 * summary request. Opening the page starts the load, so each test scripts the reply first and
 * calls settled() before it reads anything. The replies lead to the notPartner, partner or failed
 * state, and the partner tests go on to the figures, the copy buttons and the payout row.
 */
#include "qela/app/account/referral_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include "account_fixture.h"
#include "qela/app/ui/components.h"

namespace qela::app {
namespace {

using nlohmann::json;
using testing::ScriptedReply;
namespace paths = testing::account_paths;

TEST(WonFormatTest, AmountsAreCutTowardZeroAndGroupedByThree) {
  // Cutting differs from rounding down below zero: -1999.9 gives -1,999, not -2,000, and -0.5
  // gives 0 without a minus sign. Null and the string "12" are not numbers, so both show as zero.
  const struct {
    json value;
    const char* shown;
  } cases[] = {
      {1234567, "1,234,567원"}, {999, "999원"},        {-5000, "-5,000원"},
      {nullptr, "0원"},         {1000, "1,000원"},     {0, "0원"},
      {1999.9, "1,999원"},      {-1999.9, "-1,999원"}, {-0.5, "0원"},
      {100000, "100,000원"},    {"12", "0원"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatWon(c.value), QString::fromUtf8(c.shown)) << c.value.dump();
  }
  EXPECT_EQ(formatCount(nullptr), QStringLiteral("0명"));
  EXPECT_EQ(formatCount(12), QStringLiteral("12명"));
}

class ReferralPageTest : public AccountFixture {
 protected:
  ReferralPage* open() {
    auto* page = new ReferralPage(*context);
    nav.push(page);
    return page;
  }
  // True for any end of the load, a failure included, so tests check the state themselves
  // afterwards.
  bool settled(ReferralPage* page) {
    return QTest::qWaitFor([&] { return page->state() != ReferralPage::State::running; }, 10000);
  }
};

TEST_F(ReferralPageTest, NonPartnerShowsItsLineOnly) {
  service.script("GET", paths::kReferralSummary, ScriptedReply::json(200, R"({"partner":false})"));
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  EXPECT_EQ(page->state(), ReferralPage::State::notPartner);
  // The button is not made at all for a non-partner, so its accessor gives null rather than a
  // hidden widget.
  EXPECT_EQ(page->copyCodeButton(), nullptr);
}

TEST_F(ReferralPageTest, NullFiguresShowZeroAndNegativeAmountsKeepTheirSign) {
  service.script("GET", paths::kReferralSummary,
                 ScriptedReply::json(200, R"({"partner":true,"code":"QELA24","signups":null,)"
                                          R"("held":-5000,"paid":2500.75})"));
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  ASSERT_EQ(page->state(), ReferralPage::State::partner);
  EXPECT_EQ(page->figure(QStringLiteral("추천 가입")), QStringLiteral("0명"));
  // The reply has no member for this figure or the next; an absent value shows as zero, just like
  // the null one above.
  EXPECT_EQ(page->figure(QStringLiteral("결제한 회원")), QStringLiteral("0명"));
  EXPECT_EQ(page->figure(QStringLiteral("누적 적립")), QStringLiteral("0원"));
  EXPECT_EQ(page->figure(QStringLiteral("마감·지급일 전")), QStringLiteral("-5,000원"));
  EXPECT_EQ(page->figure(QStringLiteral("지급 완료")), QStringLiteral("2,500원"));
}

TEST_F(ReferralPageTest, RetryAfterAFailedLoadShowsTheRingThenThePage) {
  // The first answer breaks off mid-body, which the client ends as a time-out. Only the body
  // has the short deadline: a new connection's handshake on a loaded machine can take longer.
  makeApi(QString::fromStdString(service.baseUrl()), std::chrono::milliseconds(5000),
          std::chrono::milliseconds(300));
  // Five bytes of the body arrive and the rest stalls, so the 300 ms body deadline ends the load,
  // well within settled()'s 10 seconds.
  ScriptedReply broken = ScriptedReply::json(200, R"({"partner":true,"code":"QELA24"})");
  broken.stallBodyAfter = 5;
  // The replies are used in order: the broken one for the first load, the whole one for the retry.
  service.script("GET", paths::kReferralSummary,
                 {broken, ScriptedReply::json(200, R"({"partner":true,"code":"QELA24"})")});
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  ASSERT_EQ(page->state(), ReferralPage::State::failed);
  EXPECT_FALSE(page->failureText().isEmpty());
  ASSERT_NE(page->retryButton(), nullptr);
  page->retryButton()->click();
  // The state must turn to running within the click itself; otherwise settled() would return at
  // once on the old failure.
  EXPECT_EQ(page->state(), ReferralPage::State::running);
  ASSERT_TRUE(settled(page));
  EXPECT_EQ(page->state(), ReferralPage::State::partner);
}

TEST_F(ReferralPageTest, ReplyThatIsNotAnObjectFailsWithThePagesText) {
  // Valid JSON with status 200, so the request itself succeeds and it is the page that has to
  // refuse the array, with its own message.
  service.script("GET", paths::kReferralSummary, ScriptedReply::json(200, R"([1,2])"));
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  EXPECT_EQ(page->state(), ReferralPage::State::failed);
  EXPECT_EQ(page->failureText(), QStringLiteral("추천 정보를 불러오지 못했습니다."));
}

TEST_F(ReferralPageTest, NullLinkCopiesEmptyTextWithTheNotice) {
  // A known text is put in first, so an empty clipboard later proves that the copy replaced it.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  service.script("GET", paths::kReferralSummary,
                 ScriptedReply::json(200, R"({"partner":true,"code":"QELA24","link":null})"));
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  page->copyLinkButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("전용 주소을 복사했습니다."));
  page->copyCodeButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("QELA24"));
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("추천 코드을 복사했습니다."));
}

TEST_F(ReferralPageTest, PayoutRowOpensTheWebAccountPage) {
  service.script("GET", paths::kReferralSummary, ScriptedReply::json(200, R"({"partner":true})"));
  ReferralPage* page = open();
  ASSERT_TRUE(settled(page));
  // The row is found by its title among the page's frames. A reply with nothing but the partner
  // flag is enough for it to appear.
  ui::StatusRow* payout = nullptr;
  for (auto* frame : page->findChildren<QFrame*>()) {
    if (auto* row = dynamic_cast<ui::StatusRow*>(frame);
        row != nullptr && row->title() == QStringLiteral("정산 계좌를 등록해 주세요")) {
      payout = row;
    }
  }
  ASSERT_NE(payout, nullptr);
  payout->tap();
  // The address may be opened on a later turn of the event loop, so the test waits for the
  // launcher to record it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.opened.isEmpty(); }, 5000));
  EXPECT_EQ(launcher.opened.first(), QUrl(QStringLiteral("https://service.test/account")));
}

}  // namespace
}  // namespace qela::app
