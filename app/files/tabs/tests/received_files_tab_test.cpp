#include "qela/app/tabs/received_files_tab.h"

#include <gtest/gtest.h>

#include <map>

#include "qela/app/file_list/file_list_view.h"
#include "qela/app/share/share_service.h"
#include "qela/app/tabs/import_protected_file.h"
#include "qela/app/tabs/protected_files_tab.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

// Has the length of a SHA-256 in hex; no test here compares it, so every seeded file can share it.
const std::string kSharedHash(64, 'b');
// Expiry of every share seeded here, in Unix seconds. The row text with its exact date depends on
// this number.
constexpr std::int64_t kLater = 1'900'000'000;

// One share record as JSON text and the label it must give, in UTF-8.
struct RemainingCase {
  const char* share;
  const char* text;
};

// The ceiling is 9007199254740991, which is 2^53 - 1, and it is applied before the openings are
// taken off: 18446744073709551615 with one opening becomes 9007199254740991 - 1 =
// 9007199254740990. A limit that is absent, null or text means no limit, while openings that are
// absent, negative or text count as zero. Fractions are cut, so 2.9 allows 2.
constexpr RemainingCase kRemaining[] = {
    {R"({"max_opens":3,"opens":5})", "0회\u00A0남음"},
    {R"({"max_opens":3,"opens":1})", "2회\u00A0남음"},
    {R"({"max_opens":3})", "3회\u00A0남음"},
    {R"({"max_opens":null,"opens":9})", "횟수 제한 없음"},
    {R"({"opens":1})", "횟수 제한 없음"},
    // Counts of the service are held to what they can mean: never negative, never wrapped.
    {R"({"max_opens":1e300})", "9007199254740991회\u00A0남음"},
    {R"({"max_opens":1e300,"opens":1e300})", "0회\u00A0남음"},
    {R"({"max_opens":-1})", "0회\u00A0남음"},
    {R"({"max_opens":"NaN"})", "횟수 제한 없음"},
    {R"({"max_opens":9007199254740992})", "9007199254740991회\u00A0남음"},
    {R"({"max_opens":18446744073709551615,"opens":1})", "9007199254740990회\u00A0남음"},
    {R"({"max_opens":3,"opens":-5})", "3회\u00A0남음"},
    {R"({"max_opens":3,"opens":"NaN"})", "3회\u00A0남음"},
    {R"({"max_opens":2.9})", "2회\u00A0남음"},
};

TEST(ReceivedLabels, RemainingOpeningsAreClampedAndUseANoBreakSpace) {
  for (const RemainingCase& c : kRemaining) {
    // The record's JSON text is streamed into the failure message, since the loop would otherwise
    // not tell which case broke.
    EXPECT_EQ(remainingOpensText(nlohmann::json::parse(c.share)), QString::fromUtf8(c.text))
        << c.share;
  }
  // Known states get a Korean label; an unknown one passes through as it came, and an empty one
  // stays empty.
  EXPECT_EQ(shareStatusLabel(QStringLiteral("REVOKED")), QStringLiteral("취소됨"));
  EXPECT_EQ(shareStatusLabel(QStringLiteral("EXHAUSTED")), QStringLiteral("횟수 소진"));
  EXPECT_EQ(shareStatusLabel(QStringLiteral("PAUSED")), QStringLiteral("PAUSED"));
  EXPECT_EQ(shareStatusLabel(QString()), QString());
}

class ReceivedFilesTabTest : public TabsFixture {
 protected:
  ReceivedFilesTab* makeTab() {
    auto* tab = new ReceivedFilesTab(*services);
    // The tab has to be visible before its rows are awaited, because the list builds no cards
    // while hidden.
    show(tab);
    return tab;
  }
  // Waits for exactly this many rows, so a share that should have been left out makes the wait
  // fail just as a missing one does. The event loop runs meanwhile, for up to 10 seconds.
  bool waitForRows(ReceivedFilesTab* tab, int count) {
    return QTest::qWaitFor([&] { return tab->rows().size() == count; }, 10000);
  }
  // Finds a row by the share id in its record, since ids come from the model and the order of rows
  // is not relied on. Gives null when there is none, and the callers use the result at once, so
  // wait for the rows first.
  ReceivedShareRow* rowOf(ReceivedFilesTab* tab, const std::string& shareId) {
    for (ReceivedShareRow* row : tab->rows()) {
      if (row->share().value("share_id", std::string()) == shareId) return row;
    }
    return nullptr;
  }
};

// Covers what decides a row's button, in order of strength: a copy open now, then the share's
// status, then whether the container is known on this PC. After that one opening is held to see
// the busy state.
TEST_F(ReceivedFilesTabTest, ButtonsFollowBusyOpenMissingAndStatus) {
  // kFileId is open here as a copy of someone else's file.
  openCopy();
  model->seedFile("u2", "open.txt", kSharedHash, 2048, kFileId);
  model->seedFile("u2", "revoked.txt", kSharedHash, 1, "F-revoked");
  model->seedFile("u2", "missing.txt", kSharedHash, 1, "F-missing");
  model->seedFile("u2", "here.txt", kSharedHash, 1, "F-here");
  // This file is shared with a third address, so its share must not appear: five shares are seeded
  // and four rows are expected.
  model->seedFile("u2", "other's.txt", kSharedHash, 1, "F-not-mine");
  // Revoked and overspent on purpose: 3 allowed less 5 used is held at 0, and the open copy must
  // still win over the status.
  const std::string open = model->seedShare(kFileId, kEmail, 3, kLater, 5, "REVOKED");
  const std::string revoked = model->seedShare("F-revoked", kEmail, 3, kLater, 0, "REVOKED");
  // A null limit means unlimited openings. No local path is remembered for this file, which is
  // what makes it missing here.
  const std::string missing = model->seedShare("F-missing", kEmail, nullptr, kLater);
  const std::string here = model->seedShare("F-here", kEmail, 1, kLater);
  model->seedShare("F-not-mine", "park@example.com", 1, kLater);
  // The container is written first and then remembered under its file id; that makes this the one
  // row offering a plain open.
  m_paths->rememberLocalPath("F-here", containerAt("here.qela", "F-here"));

  ReceivedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 4));
  // The share is revoked, yet the button stays usable, because it leads to the copy already open.
  EXPECT_EQ(rowOf(tab, open)->button()->text(), QStringLiteral("열린 파일 보기"));
  EXPECT_TRUE(rowOf(tab, open)->button()->isEnabled());
  EXPECT_TRUE(rowOf(tab, open)->text().contains(QStringLiteral("0회\u00A0남음")));
  EXPECT_EQ(rowOf(tab, revoked)->button()->text(), QStringLiteral("취소됨"));
  EXPECT_FALSE(rowOf(tab, revoked)->button()->isEnabled());
  EXPECT_EQ(rowOf(tab, missing)->button()->text(), QStringLiteral("파일 가져오기"));
  EXPECT_TRUE(rowOf(tab, missing)->text().endsWith(QStringLiteral("\n이 PC에 파일 없음")));
  EXPECT_EQ(rowOf(tab, here)->button()->text(), QStringLiteral("열기"));
  // TZ=Asia/Seoul: 1,900,000,000 is 2030-03-17 17:46 UTC, 3/18 02:46 there.
  EXPECT_EQ(rowOf(tab, here)->text(),
            QStringLiteral("lee@example.com · 1 B\n3/18 02:46까지 · 1회\u00A0남음\n마지막 위치: ") +
                QString::fromStdString(m_dir.file("here.qela")));

  holdOpen = true;
  // The coroutine runs up to its first real wait before start returns, so the checks below need no
  // turn of the event loop.
  auto opening = start(tab->openReceivedShare(rowOf(tab, here)->share()));
  EXPECT_EQ(rowOf(tab, here)->button()->text(), QStringLiteral("확인 중…"));
  // The lock covers more than the busy row: another row and the import button are disabled as
  // well.
  EXPECT_FALSE(rowOf(tab, missing)->button()->isEnabled());
  EXPECT_FALSE(tab->importButton()->isEnabled());
  ASSERT_EQ(opens.size(), 1u);
  // The whole record is compared, so an additional field would fail too. The sender's address
  // reaches the opening as shared_by.
  EXPECT_EQ(
      opens[0].record,
      (FileRow{{"file_id", "F-here"}, {"name", "here.txt"}, {"shared_by", "lee@example.com"}}));
  // Ends the held opening; the busy entry has to be cleared once the task has finished.
  openRelease.deliver(true);
  ASSERT_TRUE(qela::testing::finish(opening));
  EXPECT_FALSE(tab->busyEntry().has_value());
}

// The label cases again, now through the service's JSON and the built row instead of a direct
// call.
TEST_F(ReceivedFilesTabTest, OpeningCountsOfTheServiceReachTheRowBounded) {
  const struct {
    const char* fileId;
    // Kept as JSON so that a huge number, a negative one and a text can all be sent as the limit.
    Json maxOpens;
    int opens;
    const char* remaining;
  } cases[] = {
      {"F-huge", 1e300, 2, "9007199254740989회\u00A0남음"},
      {"F-negative", -1, 0, "0회\u00A0남음"},
      {"F-text", "NaN", 0, "횟수 제한 없음"},
      {"F-2-53", Json(std::uint64_t{1} << 53), 1, "9007199254740990회\u00A0남음"},
  };
  // Keyed by share id, because the model hands the ids out while seeding.
  std::map<std::string, const char*> remainingOf;
  for (const auto& c : cases) {
    model->seedFile("u2", std::string(c.fileId) + ".txt", kSharedHash, 1, c.fileId);
    // F-2-53 sends 2^53 = 9007199254740992, one above the ceiling; it is lowered to
    // 9007199254740991, and one opening leaves 9007199254740990.
    remainingOf[model->seedShare(c.fileId, kEmail, c.maxOpens, kLater, c.opens)] = c.remaining;
  }
  ReceivedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 4));
  for (const auto& [shareId, remaining] : remainingOf) {
    SCOPED_TRACE(shareId);
    const QString text = rowOf(tab, shareId)->text();
    // The separator in front pins where the count begins; without it an expected 0 would also
    // match the end of a 10.
    EXPECT_TRUE(text.contains(QStringLiteral("까지 · ") + QString::fromUtf8(remaining)))
        << text.toStdString();
    // No minus sign may show anywhere in the text. This works although the file names contain
    // hyphens, because the row's text does not include the name.
    EXPECT_FALSE(text.contains(QLatin1Char('-'))) << text.toStdString();
  }
}

// Closing from the panel must do three things: drop the file from the manager, delete the plain
// copy and tell the user.
TEST_F(ReceivedFilesTabTest, ClosingACopyFromThePanelLocksItAndSaysSo) {
  ReceivedFilesTab* tab = makeTab();
  // Opened after the tab exists, so the panel has to appear through the manager's change and not
  // through a load.
  openReceivedCopy();
  ASSERT_NE(tab->openFilesPanel(), nullptr);
  QPushButton* close = tab->openFilesPanel()->entries().front().mainButton;
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), QStringLiteral("잠그고 닫기"));
  QTest::mouseClick(close, Qt::LeftButton);
  // The click only starts the closing. The manager lets go of the file and the message appears at
  // moments of their own, so both are awaited before the copy on disk is checked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return manager().openedFile(kFileId) == nullptr; }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !navigator->snackBarText().isEmpty(); }));
  EXPECT_FALSE(std::filesystem::exists(copyPath));
  EXPECT_FALSE(tab->errorText().has_value());
  EXPECT_EQ(navigator->snackBarText(), QStringLiteral("파일을 잠그고 임시 복사본을 지웠습니다."));
}

// The panel exists only while a received copy is open: null before, one entry during, null again
// after the close.
TEST_F(ReceivedFilesTabTest, TheReceivedCopiesPanelFollowsTheManager) {
  ReceivedFilesTab* tab = makeTab();
  EXPECT_EQ(tab->openFilesPanel(), nullptr);
  openReceivedCopy();
  ASSERT_NE(tab->openFilesPanel(), nullptr);
  ASSERT_EQ(tab->openFilesPanel()->entries().size(), 1);
  const ui::OpenFileEntryView entry = tab->openFilesPanel()->entries().front();
  // A received copy offers no plain copy.
  EXPECT_EQ(entry.plainCopyButton, nullptr);
  ASSERT_NE(entry.viewButton, nullptr);
  QTest::mouseClick(entry.viewButton, Qt::LeftButton);
  // Viewing goes through the same opening action as a row does, and is awaited because the click
  // does not wait for it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return opens.size() == 1; }));
  EXPECT_EQ(opens[0].record.at("file_id"), kFileId);

  // Closed elsewhere, the copy leaves the panel at once.
  run(manager().closeOpenedFileOnce(OpenedFileSession{QString::fromLatin1(kFileId), {}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->openFilesPanel() == nullptr; }));
}

// Own files are preferred to shares in the import's look-up, and the opening then carries no
// sender.
TEST_F(ReceivedFilesTabTest, AnOwnFileImportedOpensAsOwn) {
  const std::string path = containerAt("mine.qela", "F-mine");
  model->seedFile(kUser, "old name.txt", kSharedHash, 1, "F-mine");
  // A share of the same id to this account loses to the own record.
  model->seedShare("F-mine", kEmail, 1, kLater);
  // The chooser's answer must be set before the import asks; left unset it means the user
  // cancelled.
  picker.picked = ui::PickedFile{QStringLiteral("mine.qela"), QString::fromStdString(path)};
  ReceivedFilesTab* tab = makeTab();
  run(tab->importFromReceivedTab());
  EXPECT_EQ(picker.fileTitles, QStringList{QStringLiteral("보호파일(.qela) 선택")});
  ASSERT_EQ(opens.size(), 1u);
  // The container's header says doc.txt, so this name can only have come from the service's
  // record.
  EXPECT_EQ(opens[0].record.at("name"), "old name.txt");
  // A sender here would mean that the share had been taken instead of the own record.
  EXPECT_FALSE(opens[0].record.contains("shared_by"));
  EXPECT_EQ(opens[0].path, QString::fromStdString(path));
  EXPECT_FALSE(tab->busyEntry().has_value());
}

// The container's header names kUser as owner, as containerAt writes it, yet the file must open as
// received from its sender: the service's lists decide, not the header.
TEST_F(ReceivedFilesTabTest, AReceivedFileImportedOpensWithItsSender) {
  const std::string path = containerAt("theirs.qela", "F-theirs");
  model->seedFile("u2", "theirs.txt", kSharedHash, 1, "F-theirs");
  model->seedShare("F-theirs", kEmail, 1, kLater);
  ReceivedFilesTab* tab = makeTab();
  // Called with a path, the import skips the chooser, which the count of zero confirms.
  run(importProtectedFile(tab, *services, QString::fromStdString(path)));
  EXPECT_EQ(picker.fileChoices, 0);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      opens[0].record,
      (FileRow{{"file_id", "F-theirs"}, {"name", "theirs.txt"}, {"shared_by", "lee@example.com"}}));
}

// The file exists at the service but is neither owned by nor shared with this account, so both
// look-ups come back without it and nothing is opened.
TEST_F(ReceivedFilesTabTest, AnUnrelatedFileGetsTheNoPermissionText) {
  const std::string path = containerAt("stranger.qela", "F-stranger");
  model->seedFile("u2", "stranger.txt", kSharedHash, 1, "F-stranger");
  picker.picked = ui::PickedFile{QStringLiteral("stranger.qela"), QString::fromStdString(path)};
  ReceivedFilesTab* tab = makeTab();
  run(tab->importFromReceivedTab());
  EXPECT_TRUE(opens.empty());
  EXPECT_EQ(navigator->snackBarText(), QString::fromUtf8(kNoPermissionText));
}

// A file that cannot be read as a container must give its own message. The exact wording is left
// open; the test only demands some text other than the general import failure.
TEST_F(ReceivedFilesTabTest, AFileThatIsNoContainerShowsTheReadersText) {
  const std::string path = m_dir.file("plain.qela");
  files_testing::writeBytes(path, files_testing::bytesOf("just some text"));
  ReceivedFilesTab* tab = makeTab();
  run(importProtectedFile(tab, *services, QString::fromStdString(path)));
  EXPECT_TRUE(opens.empty());
  EXPECT_FALSE(navigator->snackBarText().isEmpty());
  EXPECT_NE(navigator->snackBarText(),
            QStringLiteral("보호파일을 가져오지 못했습니다. 파일을 다시 선택해 주세요."));
}

TEST_F(ReceivedFilesTabTest, ACancelledChoiceLeavesTheTabIdle) {
  ReceivedFilesTab* tab = makeTab();
  // No share is seeded, so hasRows tells that the list has loaded and not that it holds shares.
  // Waiting also keeps the first load out of the count taken next.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->list()->hasRows(); }, 10000));
  // The import looks a record up with this request, so an unchanged count shows that a cancelled
  // choice asks the service nothing.
  const std::size_t listings = requestsTo("GET", "/v1/files");
  run(tab->importFromReceivedTab());
  EXPECT_EQ(picker.fileChoices, 1);
  EXPECT_TRUE(opens.empty());
  EXPECT_EQ(requestsTo("GET", "/v1/files"), listings);
  EXPECT_FALSE(tab->busyEntry().has_value());
  EXPECT_TRUE(tab->importButton()->isEnabled());
  EXPECT_TRUE(navigator->snackBarText().isEmpty());
}

// With an empty list the how-to card stands and the import button has its short label; the first
// share hides the card and brings the longer label.
TEST_F(ReceivedFilesTabTest, TheHowToCardTogglesWithTheList) {
  ReceivedFilesTab* tab = makeTab();
  // Before the first load only the short line stands.
  EXPECT_FALSE(tab->howToShown());
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->list()->hasRows(); }, 10000));
  EXPECT_TRUE(tab->howToShown());
  // The two labels cannot be mistaken for one another by their endings: the longer has a closing
  // bracket after .qela.
  EXPECT_EQ(tab->importButton()->text().endsWith(QStringLiteral(".qela 가져오기")), true);

  model->seedFile("u2", "new.txt", kSharedHash, 1, "F-new");
  model->seedShare("F-new", kEmail, 1, kLater);
  // Seeding changes the model alone, so the list has to be asked to load again.
  run(tab->list()->reloadList());
  EXPECT_FALSE(tab->howToShown());
  EXPECT_TRUE(tab->importButton()->text().endsWith(QStringLiteral("보호 파일(.qela) 가져오기")));
}

TEST_F(ReceivedFilesTabTest, TheOwnTabImportsTooAndReloadsItsList) {
  const std::string path = containerAt("mine.qela", "F-mine");
  model->seedFile(kUser, "mine.txt", kSharedHash, 1, "F-mine");
  picker.picked = ui::PickedFile{QStringLiteral("mine.qela"), QString::fromStdString(path)};
  auto* tab = new ProtectedFilesTab(*services);
  show(tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->rows().size() == 1; }, 10000));
  // Taken after the first load has arrived, so that the difference below belongs to the import
  // alone.
  const std::size_t listings = requestsTo("GET", "/v1/files");
  run(tab->importFromTab());
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].record.at("file_id"), "F-mine");
  // One listing to find the record, one to reload.
  EXPECT_EQ(requestsTo("GET", "/v1/files"), listings + 2);
}

}  // namespace
}  // namespace qela::app::tabs_testing
