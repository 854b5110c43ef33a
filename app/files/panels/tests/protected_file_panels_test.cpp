/*
 * Drives the panels for open and left-over protected files over a real file manager, by clicking
 * their buttons and reading back labels, enabled states, snack bar text and tab messages. Each
 * test first puts files on disk and only then builds the panels, so the first drawing already
 * shows that state. Closing and approving are asynchronous, so the tests check the waiting state
 * right after the click, then run the event loop until a visible result appears. Entry views are
 * fetched anew after a state change, because the panels are redrawn. File contents and folders on
 * disk are checked along with the widgets.
 */
#include "qela/app/panels/protected_file_panels.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <memory>

#include "../../tests/opened_files_fixture.h"
#include "qela/app/services/serial_gate.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/run_task.h"

namespace qela::app::ui {
namespace {

using namespace files_testing;
using qela::testing::finish;
using qela::testing::run;
using qela::testing::start;

// A flow's work driven from the test like any task.
QCoro::Task<bool> closingAsTask(ScreenTask<bool> task) { co_return co_await std::move(task); }

// The panels over a real manager, whose closes go through the real host's file channel.
class ProtectedFilePanelsTest : public OpenedFilesFixture {
 protected:
  void SetUp() override {
    OpenedFilesFixture::SetUp();
    m_tabWidget = new QWidget;
    m_nav.setFirstRoute(m_tabWidget);
    tab.widget = m_tabWidget;
    tab.openRoot = root();
    // Every message is kept in order, cleared ones included, so a test can tell "cleared, then
    // failed" from "failed" alone.
    tab.setMessage = [this](const QString& text) { messages.push_back(text); };
  }
  void TearDown() override {
    // The panels were built from the fixture's manager and from the tab, so they go first, before
    // the tab's widget is replaced and the base fixture is torn down.
    m_panels.reset();
    m_nav.setFirstRoute(new QWidget);
    OpenedFilesFixture::TearDown();
  }

  // Call this after the last makeManager() and scan: the panels are given the manager that is
  // current at this moment. A second call destroys the earlier panels, so references to them end
  // there.
  ProtectedFilePanels& panels(ProtectedPanelActions actions = {}) {
    m_panels = std::make_unique<ProtectedFilePanels>(manager(), tab, std::move(actions));
    return *m_panels;
  }
  OpenFileEntryView onlyEntry() {
    EXPECT_NE(m_panels->openFilesPanel(), nullptr);
    // EXPECT_NE records the failure but does not return, so this check is what keeps a missing
    // panel from being dereferenced.
    if (m_panels->openFilesPanel() == nullptr) return {};
    EXPECT_EQ(m_panels->openFilesPanel()->entries().size(), 1);
    return m_panels->openFilesPanel()->entries().front();
  }
  // The file must still be open: the result of openedFile() is dereferenced unchecked.
  OpenedFileEntry entryNow() { return openedFileEntry(*manager().openedFile(kFileId)); }

  Navigator m_nav;
  QWidget* m_tabWidget = nullptr;
  PanelTab tab;
  QStringList messages;
  std::unique_ptr<ProtectedFilePanels> m_panels;
};

TEST_F(ProtectedFilePanelsTest, ClosingHoldsBothButtonsThenTellsOfTheSave) {
  openCopy("first");
  panels();
  OpenFileEntryView view = onlyEntry();
  EXPECT_EQ(view.mainButton->text(), QStringLiteral("보호 파일에 저장하고 닫기"));
  EXPECT_TRUE(view.mainButton->isEnabled());
  EXPECT_TRUE(view.plainCopyButton->isEnabled());
  EXPECT_EQ(view.subtitle->text(), QStringLiteral("편집 중 · 저장하면 자동으로 다시 보호합니다"));

  // The protected file still holds "first" here, so finding "second" in it later proves that the
  // close saved the copy.
  edit("second");
  view.mainButton->click();
  // The close has begun (it reads the copy on a worker): the entry is drawn again at once.
  ASSERT_TRUE(manager().openedFile(kFileId));
  view = onlyEntry();
  EXPECT_EQ(view.mainButton->text(), QStringLiteral("닫는 중…"));
  EXPECT_FALSE(view.mainButton->isEnabled());
  EXPECT_FALSE(view.plainCopyButton->isEnabled());

  // Waiting runs the event loop, which lets the close finish; the snack bar text is the sign that
  // it did.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_nav.snackBarText().isEmpty(); }));
  EXPECT_FALSE(manager().openedFile(kFileId));
  // The close saved the edit back first; the panel is gone with the last open file.
  EXPECT_EQ(plaintextOf(protectedPath), "second");
  EXPECT_EQ(m_panels->openFilesPanel(), nullptr);
  EXPECT_EQ(m_nav.snackBarText(),
            QStringLiteral("doc.txt 파일을 저장하고 임시 복사본을 지웠습니다."));
  // The one empty message is the tab's line being cleared; success is told in the snack bar only.
  EXPECT_EQ(messages, QStringList{QString()});
}

TEST_F(ProtectedFilePanelsTest, AbandonedCloseShowsItsMessageInTheTabAndTheEntry) {
  openCopy("first");
  // For doc.txt the lock is .~lock.doc.txt# beside the copy, which makes the close treat the
  // document as still open in a program.
  const std::string lockFile =
      std::filesystem::path(copyPath).parent_path().string() + "/.~lock.doc.txt#";
  writeBytes(lockFile, bytesOf("lock"));
  panels();
  EXPECT_FALSE(run(closingAsTask(closeFromPanel(tab, manager(), entryNow()))));
  const QString held =
      QStringLiteral("문서가 아직 열려 있습니다. 프로그램에서 문서를 닫은 뒤 다시 시도해 주세요.");
  // The old message is cleared first, then the reason is set; the entry's subtitle repeats it and
  // the button is enabled again for another try.
  EXPECT_EQ(messages, (QStringList{QString(), held}));
  const OpenFileEntryView view = onlyEntry();
  EXPECT_EQ(view.subtitle->text(), held);
  EXPECT_EQ(view.mainButton->text(), QStringLiteral("보호 파일에 저장하고 닫기"));
  EXPECT_TRUE(view.mainButton->isEnabled());
  EXPECT_EQ(m_nav.snackBarText(), QString());
}

TEST_F(ProtectedFilePanelsTest, LeftCopyIsDiscardedOnlyAfterItsDialog) {
  openCopy("unsaved edit");
  const std::string folder = std::filesystem::path(copyPath).parent_path().string();
  // A new manager has not opened this copy itself, so the scan reports it as left over, for the
  // recovery panel and not the open files panel.
  makeManager();  // the next run
  run(manager().scanOpenFolders());
  ProtectedFilePanels& shown = panels();
  ASSERT_NE(shown.recoveryPanel(), nullptr);
  EXPECT_EQ(shown.openFilesPanel(), nullptr);

  // Keeping must come first: it leaves the entry in place for the second pass, while discarding
  // removes the folder and with it the panel.
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "버리기" : "유지");
    shown.recoveryPanel()->entries().front().discardButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_nav.dialogCount() == 1; }));
    auto* card = dynamic_cast<DialogCard*>(m_nav.topDialog());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title(), QStringLiteral("수정본을 버릴까요?"));
    EXPECT_EQ(card->text(),
              QStringLiteral("doc.txt의 저장되지 않은 수정 내용이 사라집니다. 보호파일은 마지막 "
                             "저장 상태로 남습니다."));
    m_nav.closeDialog(card, discard);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_nav.dialogCount() == 0; }));
    // The flow that waited for the answer may continue only after the dialog is gone, so pending
    // events run before the folder is checked.
    QCoreApplication::processEvents();
    // With discard false the folder must exist (true == !false); with discard true it must be gone
    // (false == !true).
    EXPECT_EQ(std::filesystem::exists(folder), !discard);
    EXPECT_EQ(shown.recoveryPanel() == nullptr, discard);
  }
  EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ProtectedFilePanelsTest, ApprovalOfALeftCopyHoldsTheChoicesAndReloadsAfter) {
  openCopy("unsaved edit");
  makeManager();
  run(manager().scanOpenFolders());
  // The gate holds the approval open until the test releases it, so the waiting state can be
  // inspected without a race.
  SerialGate approved;
  int reloads = 0;
  std::vector<std::string> asked;
  ProtectedPanelActions actions;
  actions.approveAndSave = [&](RecoverableCopy record) -> QCoro::Task<> {
    // Recorded before the wait, so the path can be checked straight after the click while the
    // approval is still pending.
    asked.push_back(record.documentPath);
    co_await approved.wait();
  };
  actions.reloadList = [&] { ++reloads; };
  ProtectedFilePanels& shown = panels(actions);
  shown.recoveryPanel()->entries().front().approveButton->click();
  EXPECT_EQ(asked, std::vector<std::string>{copyPath});
  EXPECT_TRUE(shown.busy());
  const RecoveryEntryView waiting = shown.recoveryPanel()->entries().front();
  for (QPushButton* b : {waiting.plainFileButton, waiting.discardButton, waiting.approveButton}) {
    EXPECT_FALSE(b->isEnabled());
  }
  // The list is reloaded after the approval ends, not when it starts.
  EXPECT_EQ(reloads, 0);
  approved.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 1; }));
  EXPECT_FALSE(shown.busy());
  EXPECT_TRUE(shown.recoveryPanel()->entries().front().approveButton->isEnabled());
  // While the tab protects files the choices wait too.
  shown.setTabBusy(true);
  EXPECT_FALSE(shown.recoveryPanel()->entries().front().approveButton->isEnabled());
}

TEST_F(ProtectedFilePanelsTest, UnresolvedFoldersAreListedUnderTheNotice) {
  const std::string stray = root() + "/opened_stray";
  std::filesystem::create_directories(stray);
  // Text that is not JSON gives the scan no session to recover, so the folder is listed in the
  // notice and offers no recovery choices.
  writeBytes(stray + "/session.json", bytesOf("not json"));
  run(manager().scanOpenFolders());
  ProtectedFilePanels& shown = panels();
  ASSERT_NE(shown.unresolvedNotice(), nullptr);
  EXPECT_EQ(shown.unresolvedNotice()->message(),
            QString::fromUtf8(kUnresolvedNotice) + QString::fromStdString(stray));
  EXPECT_EQ(shown.recoveryPanel(), nullptr);
  EXPECT_EQ(shown.openFilesPanel(), nullptr);
}

}  // namespace
}  // namespace qela::app::ui
