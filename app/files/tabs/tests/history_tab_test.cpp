/*
 * Checks the history view from its smallest parts upwards. Tables of cases drive the functions
 * that turn a status or a share request into text and colour, then single cards are built from
 * JSON records and their labels looked up by object name. The last tests show a whole HistoryTab
 * against the service model; its list loads asynchronously, so they wait for hasRows() before
 * reading it. The card tests need no service or window.
 */
#include "qela/app/tabs/history_tab.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <memory>

#include "qela/app/file_list/file_list_view.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

// One status as the service spells it, with the UTF-8 label and the colour as 0xRRGGBB without
// alpha.
struct StatusCase {
  const char* status;
  const char* label;
  QRgb color;
};

// The last row stands for a status the app does not know: its own text becomes the label, in the
// same 0x17171B that the waiting states and FAILED have.
constexpr StatusCase kStatuses[] = {
    {"WAITING_QR", "QR 스캔 대기", 0x17171B},
    {"PENDING_A1", "휴대폰 승인 대기", 0x17171B},
    {"APPROVED", "승인 완료", 0x15803D},
    {"CONSUMED", "파일 열람 완료", 0x15803D},
    {"EXPIRED", "시간 초과", 0xB91C1C},
    {"CANCELLED", "취소함", 0x6B7280},
    {"DENIED", "승인 거부", 0xB91C1C},
    {"FAILED", "열기 실패", 0x17171B},
    {"SOMETHING_NEW", "SOMETHING_NEW", 0x17171B},
};

TEST(HistoryLabels, EveryStatusHasItsLabelAndColour) {
  for (const StatusCase& c : kStatuses) {
    const QString status = QString::fromLatin1(c.status);
    EXPECT_EQ(approvalStatusLabel(status), QString::fromUtf8(c.label)) << c.status;
    // rgb() carries the alpha in its top byte, so an opaque green is 0xFF15803D; the mask leaves
    // 0x15803D to compare.
    EXPECT_EQ(approvalStatusColor(status).rgb() & 0xFFFFFF, c.color) << c.status;
    // An opening's chip is the table's label in the table's colour.
    const ShareStatusChip chip(status, false);
    EXPECT_EQ(chip.label(), QString::fromUtf8(c.label)) << c.status;
    EXPECT_EQ(chip.color(), approvalStatusColor(status)) << c.status;
  }
}

// The chip's second argument marks a grant. It changes the wording for CONSUMED, while APPROVED
// and DENIED read the same as for an opening.
TEST(HistoryLabels, OnlyAConsumedGrantReadsShareDone) {
  EXPECT_EQ(ShareStatusChip(QStringLiteral("CONSUMED"), true).label(), QStringLiteral("공유 완료"));
  EXPECT_EQ(ShareStatusChip(QStringLiteral("CONSUMED"), true).color(), QColor(0x15803D));
  EXPECT_EQ(ShareStatusChip(QStringLiteral("CONSUMED"), false).label(),
            QStringLiteral("파일 열람 완료"));
  EXPECT_EQ(ShareStatusChip(QStringLiteral("APPROVED"), true).label(), QStringLiteral("승인 완료"));
  EXPECT_EQ(ShareStatusChip(QStringLiteral("DENIED"), true).label(), QStringLiteral("승인 거부"));
}

// A share request as JSON text and the conditions line expected from it.
struct ConditionsCase {
  const char* shareRequest;  // JSON
  const char* text;
};

// Fractions are cut, not rounded: 23.9 hours give 23 and 2.9 opens give 2. Hours that are missing
// or no number drop their part, while a missing, null or non-numeric limit reads as unlimited if
// the hours key is there. Without that key, only the limit is named. The upper bound is 2^53 - 1,
// so 2^53 already comes out one lower. 18446744073709551615 is 2^64 - 1, which would turn into -1
// if it were wrapped into a signed 64-bit number.
constexpr ConditionsCase kConditions[] = {
    {R"({"email":"a@b.c","hours":24.0,"max_opens":null})", "24시간 · 열람 횟수 제한 없음"},
    {R"({"email":"a@b.c","hours":168.0,"max_opens":3})", "168시간 · 최대 3회 열람"},
    {R"({"email":"a@b.c","hours":23.9})", "23시간 · 열람 횟수 제한 없음"},
    {R"({"email":"a@b.c","max_opens":1})", "최대 1회 열람"},
    {R"("not an object")", ""},
    // Counts of the service are held to what they can mean: never negative, never wrapped.
    {R"({"hours":1e300,"max_opens":1e300})",
     "9007199254740991시간 · 최대 9007199254740991회 열람"},
    {R"({"hours":-1,"max_opens":-1})", "0시간 · 최대 0회 열람"},
    {R"({"hours":"NaN","max_opens":"NaN"})", "열람 횟수 제한 없음"},
    {R"({"hours":9007199254740992,"max_opens":9007199254740992})",
     "9007199254740991시간 · 최대 9007199254740991회 열람"},
    {R"({"hours":18446744073709551615,"max_opens":-1e300})",
     "9007199254740991시간 · 최대 0회 열람"},
    {R"({"max_opens":2.9})", "최대 2회 열람"},
};

TEST(HistoryLabels, ConditionsCutHoursAndNameTheLimit) {
  for (const ConditionsCase& c : kConditions) {
    // The function takes the whole record, so the parsed value is put under its share_request key
    // first, even when it is a plain string.
    const FileRow record{{"share_request", nlohmann::json::parse(c.shareRequest)}};
    EXPECT_EQ(shareConditionsText(record), QString::fromUtf8(c.text)) << c.shareRequest;
  }
}

QString labelText(QWidget* card, const char* name) {
  auto* label = card->findChild<QLabel*>(QString::fromLatin1(name));
  return label == nullptr ? QStringLiteral("<none>") : label->text();
}

TEST(HistoryCard, AGrantShowsRecipientAndConditions) {
  // The card is made without a parent, so the test owns it and deletes it with its children.
  const std::unique_ptr<QWidget> card(historyRecordCard(nlohmann::json::parse(R"({
      "file_name": "계약서.pdf", "action_type": "SHARE_GRANT", "status": "CONSUMED",
      "t0": 1700000000,
      "share_request": {"email": "lee@example.com", "hours": 24.0, "max_opens": null}})")));
  EXPECT_EQ(labelText(card.get(), "fileName"), QStringLiteral("계약서.pdf"));
  EXPECT_EQ(labelText(card.get(), "shareLine"),
            QStringLiteral("공유 · lee@example.com · 24시간 · 열람 횟수 제한 없음"));
  EXPECT_EQ(card->findChild<ShareStatusChip*>()->label(), QStringLiteral("공유 완료"));
  // TZ=Asia/Seoul: 2023-11-14 22:13 UTC is the next morning there.
  EXPECT_EQ(labelText(card.get(), "startTime"), QStringLiteral("2023.11.15 07:13"));
}

TEST(HistoryCard, AnOpeningShowsNoShareLineWhateverItCarries) {
  const std::unique_ptr<QWidget> card(historyRecordCard(nlohmann::json::parse(R"({
      "file_name": "a.txt", "action_type": "FILE_DECRYPT", "status": "CONSUMED", "t0": 1,
      "share_request": {"email": "lee@example.com", "hours": 24.0}})")));
  // The share request in the record is ignored because action_type is FILE_DECRYPT; the chip's
  // wording follows the same choice.
  EXPECT_EQ(labelText(card.get(), "shareLine"), QStringLiteral("<none>"));
  EXPECT_EQ(card->findChild<ShareStatusChip*>()->label(), QStringLiteral("파일 열람 완료"));
}

TEST(HistoryCard, ARecordWithoutStartShowsTheChipAlone) {
  const std::unique_ptr<QWidget> card(historyRecordCard(
      nlohmann::json::parse(R"({"action_type": "SHARE_GRANT", "status": "EXPIRED"})")));
  // Missing fields are treated differently: without t0 no time label is built, but without
  // file_name the label exists and is empty.
  EXPECT_EQ(labelText(card.get(), "startTime"), QStringLiteral("<none>"));
  EXPECT_EQ(labelText(card.get(), "fileName"), QString());
  // A grant without a share request still has its line, with an empty address.
  EXPECT_EQ(labelText(card.get(), "shareLine"), QStringLiteral("공유 · "));
  // The next line dereferences the chip, so the test has to stop here if there is none.
  ASSERT_NE(card->findChild<ShareStatusChip*>(), nullptr);
  EXPECT_EQ(card->findChild<ShareStatusChip*>()->label(), QStringLiteral("시간 초과"));
}

// Repeats the extreme counts through a complete card, so the bounds hold in the line the user
// reads and not just in shareConditionsText().
TEST(HistoryCard, AGrantsCountsAreBoundedInItsShareLine) {
  const struct {
    const char* share;
    const char* line;
  } cases[] = {
      {R"({"email":"lee@example.com","hours":1e300,"max_opens":1e300})",
       "공유 · lee@example.com · 9007199254740991시간 · 최대 9007199254740991회 열람"},
      {R"({"email":"lee@example.com","hours":-1,"max_opens":-1})",
       "공유 · lee@example.com · 0시간 · 최대 0회 열람"},
      {R"({"email":"lee@example.com","hours":"NaN","max_opens":"NaN"})",
       "공유 · lee@example.com · 열람 횟수 제한 없음"},
      {R"({"email":"lee@example.com","hours":9007199254740992,"max_opens":9007199254740992})",
       "공유 · lee@example.com · 9007199254740991시간 · 최대 9007199254740991회 열람"},
  };
  for (const auto& c : cases) {
    // Names the failing share request, since every case fails at the same line.
    SCOPED_TRACE(c.share);
    const FileRow record{{"file_name", "a.pdf"},
                         {"action_type", "SHARE_GRANT"},
                         {"status", "CONSUMED"},
                         {"share_request", nlohmann::json::parse(c.share)}};
    const std::unique_ptr<QWidget> card(historyRecordCard(record));
    EXPECT_EQ(labelText(card.get(), "shareLine"), QString::fromUtf8(c.line));
  }
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class HistoryTabTest : public TabsFixture {};

TEST_F(HistoryTabTest, ListsTheAccountsRecordsInReplyOrder) {
  model->seedHistory(kUser, FileRow{{"file_name", "first.pdf"}, {"status", "CONSUMED"}});
  model->seedHistory(kUser, FileRow{{"file_name", "second.pdf"}, {"status", "DENIED"}});
  // Another account's record: three are seeded, but two rows are expected.
  model->seedHistory("u2", FileRow{{"file_name", "someone else's.pdf"}, {"status", "DENIED"}});
  auto* tab = new HistoryTab(*m_client);
  show(tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->list()->hasRows(); }, 10000));
  const std::vector<FileRow> rows = tab->list()->visibleRows();
  // Stops on a wrong count, because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("file_name"), "first.pdf");
  EXPECT_EQ(rows[1].at("file_name"), "second.pdf");
}

TEST_F(HistoryTabTest, AnEmptyHistoryShowsItsEmptyView) {
  auto* tab = new HistoryTab(*m_client);
  show(tab);
  // hasRows() also turns true for an empty reply. It tells that the list has its answer, and
  // content() then tells that there was nothing in it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->list()->hasRows(); }, 10000));
  EXPECT_EQ(tab->list()->content(), FileListView::Content::empty);
}

}  // namespace
}  // namespace qela::app::tabs_testing
