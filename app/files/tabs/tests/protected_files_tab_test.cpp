/*
 * Drives the tab of the user's own protected files, its header, rows, menus and panels, against
 * the service model, and the switcher that puts the received files beside it. The fixture stands
 * in for the file picker, the approval page and the share dialog and records what they were asked.
 * Operations are coroutines: run() carries one to its end, while start() leaves it pending so a
 * test can look at the busy state or answer a dialog before finish(). Rows arrive with the list's
 * reply, so a test that needs them waits first.
 */
#include "qela/app/tabs/protected_files_tab.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <filesystem>

#include "qela/app/file_list/file_list_view.h"
#include "qela/app/panels/file_row.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/panels/protected_file_panels.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/tabs/files_tab_switcher.h"
#include "qela/app/tabs/received_files_tab.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/plain_controls.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

namespace fs = std::filesystem;

// One hash serves all seeded files, as no test here compares contents by it.
const std::string kHash(64, 'a');

// Adds the steps these tests share: showing a tab, waiting for its rows and finding one of them.
class ProtectedFilesTabTest : public TabsFixture {
 protected:
  ProtectedFilesTab* makeTab() {
    auto* tab = new ProtectedFilesTab(*services);
    show(tab);
    return tab;
  }

  // Runs the event loop until the list has exactly this many rows and gives false after 10
  // seconds, so callers assert on it.
  bool waitForRows(ProtectedFilesTab* tab, int count) {
    return QTest::qWaitFor([&] { return tab->rows().size() == count; }, 10000);
  }

  // Looks the row up afresh at each call and gives null if no row has the id. A reload can replace
  // the row widgets, so a kept pointer is not to be relied on.
  ProtectedFileRow* rowOf(ProtectedFilesTab* tab, const std::string& fileId) {
    for (ProtectedFileRow* row : tab->rows()) {
      if (row->record().value("file_id", std::string()) == fileId) return row;
    }
    return nullptr;
  }
};

TEST_F(ProtectedFilesTabTest, RowsTellHereFromStaleAndUnknownPaths) {
  const std::string here = containerAt("here.qela", "F-here");
  // Just a name in the temporary folder: no file is written there, which is what makes the
  // remembered path stale.
  const std::string stale = m_dir.file("moved-away.qela");
  // 1048575 bytes are one short of 1 MiB, so the size stays in KB and rounds up to "1024.0 KB".
  // Further down, 1536 / 1024 gives "1.5 KB", and 0 is shown in bytes.
  model->seedFile(kUser, "here.txt", kHash, 1'048'575, "F-here");
  model->seedFile(kUser, "stale.txt", kHash, 1536, "F-stale");
  model->seedFile(kUser, "nowhere.txt", kHash, 0, "F-nowhere");
  // Belongs to another account, so four files are seeded and three rows expected.
  model->seedFile("u2", "not mine.txt", kHash, 1, "F-other");
  m_paths->rememberLocalPath("F-here", here);
  m_paths->rememberLocalPath("F-stale", stale);

  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 3));
  EXPECT_EQ(rowOf(tab, "F-here")->mainButtonText(), QStringLiteral("열기"));
  EXPECT_EQ(rowOf(tab, "F-here")->subtitle(), QStringLiteral("1024.0 KB · 승인 후 열기"));
  EXPECT_EQ(rowOf(tab, "F-stale")->mainButtonText(), QStringLiteral("파일 가져오기"));
  EXPECT_EQ(rowOf(tab, "F-stale")->subtitle(),
            QStringLiteral("1.5 KB · 이 기기에 파일 없음\n마지막 위치: ") +
                QString::fromStdString(stale));
  // With no path ever remembered the subtitle has no second line for a last location.
  EXPECT_EQ(rowOf(tab, "F-nowhere")->mainButtonText(), QStringLiteral("파일 가져오기"));
  EXPECT_EQ(rowOf(tab, "F-nowhere")->subtitle(), QStringLiteral("0 B · 이 기기에 파일 없음"));
}

TEST_F(ProtectedFilesTabTest, OnlyTheBusyRowReadsCheckingAndEveryButtonIsOff) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  model->seedFile(kUser, "b.txt", kHash, 1, "F-b");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 2));
  // Keeps the fixture's open action waiting until openRelease delivers, so the busy state lasts
  // long enough to be checked.
  holdOpen = true;
  const std::size_t loadsBefore = requestsTo("GET", "/v1/files");
  auto opening = start(tab->openFileRow(rowOf(tab, "F-a")->record()));

  EXPECT_EQ(rowOf(tab, "F-a")->mainButtonText(), QStringLiteral("확인 중…"));
  EXPECT_EQ(rowOf(tab, "F-b")->mainButtonText(), QStringLiteral("파일 가져오기"));
  // The lock covers the rows that are not being opened as well, along with the header's buttons
  // checked below.
  for (ProtectedFileRow* row : tab->rows()) {
    EXPECT_FALSE(row->mainButton()->isEnabled());
    EXPECT_FALSE(row->shareButton()->isEnabled());
    EXPECT_FALSE(row->moreButton()->isEnabled());
  }
  EXPECT_FALSE(tab->header()->protectButton()->isEnabled());
  EXPECT_FALSE(tab->header()->importButton()->isEnabled());
  // A second row's opening waits for nothing: it does not start.
  run(tab->openFileRow(rowOf(tab, "F-b")->record()));
  // The call for F-b has already returned, yet the open action was reached once, and for F-a.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].record.at("file_id"), "F-a");

  openRelease.deliver(true);
  ASSERT_TRUE(qela::testing::finish(opening));
  EXPECT_FALSE(tab->busyFileId().has_value());
  // More list requests than before the opening show that the tab reloads its files afterwards.
  EXPECT_GT(requestsTo("GET", "/v1/files"), loadsBefore);
  ASSERT_TRUE(waitForRows(tab, 2));
  EXPECT_TRUE(rowOf(tab, "F-a")->mainButton()->isEnabled());
  // No local path was remembered for F-a, so the button goes back to fetching the file rather than
  // to opening it.
  EXPECT_EQ(rowOf(tab, "F-a")->mainButtonText(), QStringLiteral("파일 가져오기"));
}

TEST_F(ProtectedFilesTabTest, ProgressRunsWithoutValueForOneFileAndCountsThree) {
  ProtectHeader header;
  header.show(true, 1, 0, true);
  // The header is never put on screen, so isVisible() would be false in any state; isHidden()
  // tells whether the block itself was hidden.
  EXPECT_FALSE(header.progressBlock()->isHidden());
  EXPECT_EQ(header.progress()->maximum(), 0);  // no value: the bar only moves
  EXPECT_EQ(header.countLine()->text(), QStringLiteral("1개 중 0개 처리"));
  EXPECT_EQ(header.protectButton()->text(), QStringLiteral("보호하는 중…"));
  EXPECT_FALSE(header.protectButton()->icon().isNull());  // the circle in the icon's place
  EXPECT_FALSE(header.protectButton()->isEnabled());

  // From here the bar has a real range: 1 of 3 files done gives value 1 with maximum 3.
  header.show(true, 3, 1, true);
  EXPECT_EQ(header.progress()->maximum(), 3);
  EXPECT_EQ(header.progress()->value(), 1);
  EXPECT_EQ(header.countLine()->text(), QStringLiteral("3개 중 1개 처리"));

  header.show(false, 0, 0, false);
  EXPECT_TRUE(header.progressBlock()->isHidden());
  EXPECT_TRUE(header.protectButton()->icon().isNull());
  EXPECT_TRUE(header.folderButton()->isEnabled());
}

TEST_F(ProtectedFilesTabTest, ANarrowRowMovesShareIntoItsMenu) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  ProtectedFileRow* row = tab->rows().front();
  // The width is settled by the layout, so the wide form is checked once the row has reached the
  // limit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->width() >= ui::FileRow::kNarrowWidth; }));
  EXPECT_FALSE(row->compact());
  EXPECT_TRUE(row->shareButtonShown());
  EXPECT_EQ(row->menuValues(),
            (QStringList{QStringLiteral("export"), QStringLiteral("unregister")}));

  // A window too narrow for the wide actions.
  navigator->resize(520, 700);
  // The list may be empty for a moment while rows are replaced, so that is tested before front()
  // is called.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !tab->rows().empty() && tab->rows().front()->compact(); }));
  // Fetched again because the earlier pointer may belong to a row that is gone after the resize.
  row = tab->rows().front();
  EXPECT_FALSE(row->shareButtonShown());
  EXPECT_EQ(row->menuValues(), (QStringList{QStringLiteral("share"), QStringLiteral("export"),
                                            QStringLiteral("unregister")}));
}

// A row's controls, wide or compact, are the app's own: its "⋯" menu button is no bare platform
// tool button beside the styled main action.
TEST_F(ProtectedFilesTabTest, EveryControlOfARowWideOrCompactIsOneOfTheAppsOwn) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  ProtectedFileRow* row = tab->rows().front();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->width() >= ui::FileRow::kNarrowWidth; }));
  // plainControls() lists the controls that are not the app's own, so an empty list is the pass.
  // The same check follows for the compact form.
  EXPECT_EQ(ui::testing::plainControls(*row), std::vector<std::string>{});
  navigator->resize(520, 700);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !tab->rows().empty() && tab->rows().front()->compact(); }));
  EXPECT_EQ(ui::testing::plainControls(*tab->rows().front()), std::vector<std::string>{});
}

TEST_F(ProtectedFilesTabTest, AtTheSmallestWindowNoButtonIsCutAndTheRowKeepsItsShare) {
  // More rows than the window shows, so the list's scroll bar takes its width too.
  for (const char* id : {"F-a", "F-b", "F-c", "F-d", "F-e", "F-f"}) {
    model->seedFile(kUser, std::string(id) + ".txt", kHash, 1, id);
  }
  // Set before the tab is made, so its first layout already happens at the smallest size.
  navigator->resize(AppRoot::kMinimumSize);
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 6));
  ProtectedFileRow* row = tab->rows().front();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->isVisible(); }));
  // Even here the row is expected to stay in its wide form, with the share button outside the
  // menu.
  EXPECT_FALSE(row->compact());
  EXPECT_TRUE(row->shareButtonShown());
  ProtectHeader* header = tab->header();
  ASSERT_NE(header, nullptr);
  for (QPushButton* button :
       {header->protectButton(), header->importButton(), header->folderButton()}) {
    SCOPED_TRACE(button->text().toStdString());
    // The button's rectangle is moved into the tab's coordinates, as its own position is relative
    // to its direct parent. Lying inside the tab shows it is not cut at the edge, and a width of
    // at least the size hint shows its text is not squeezed.
    const QRect inTab(button->mapTo(tab, QPoint(0, 0)), button->size());
    EXPECT_TRUE(tab->rect().contains(inTab));
    EXPECT_GE(button->width(), button->sizeHint().width());
  }
}

TEST_F(ProtectedFilesTabTest, TheMenusEntriesRunTheirOperations) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  ProtectedFileRow* row = tab->rows().front();
  QAction* exportEntry = nullptr;
  // Found by its data value and not by its text, so the wording can be checked on its own below.
  for (QAction* action : row->menu()->actions()) {
    if (action->data().toString() == QLatin1String("export")) exportEntry = action;
  }
  ASSERT_NE(exportEntry, nullptr);
  EXPECT_EQ(exportEntry->text(), QStringLiteral("보호된 파일(.qela) 내보내기"));
  exportEntry->trigger();
  // trigger() returns before the export has ended, so the message is waited for. It appears
  // because the file has no known container on this PC.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->errorText().has_value(); }));
  EXPECT_EQ(tab->errorText(),
            QStringLiteral("목록의 파일 가져오기를 눌러 .qela 파일 위치를 지정해 주세요."));

  // The destructive entry sits alone behind the divider and asks first.
  QTest::mouseClick(row->menu()->findChild<QPushButton*>(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }));
  // Cancelling closes the question without a deletion.
  EXPECT_TRUE(clickDialogButton(QStringLiteral("취소")));
}

TEST_F(ProtectedFilesTabTest, ExportWithoutALocalContainerOpensNoDialog) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  run(tab->exportProtectedFile(tab->rows().front()->record()));
  // The missing container is noticed before the picker is asked, so no save dialog opens for a
  // file that could not be written.
  EXPECT_TRUE(picker.saves.empty());
  EXPECT_EQ(navigator->dialogCount(), 0);
  EXPECT_EQ(tab->errorText(),
            QStringLiteral("목록의 파일 가져오기를 눌러 .qela 파일 위치를 지정해 주세요."));
}

TEST_F(ProtectedFilesTabTest, ExportHandsTheWholeContainerUnderItsSafeName) {
  const std::string path = containerAt("stored.qela", "F-a");
  // The colon makes this a name that sanitizeFileName() has to deal with. The expected name is
  // worked out with the same function, and .qela is added after it.
  model->seedFile(kUser, "보고서:최종.txt", kHash, 7, "F-a");
  m_paths->rememberLocalPath("F-a", path);
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  run(tab->exportProtectedFile(tab->rows().front()->record()));
  ASSERT_EQ(picker.saves.size(), 1u);
  EXPECT_EQ(picker.saves[0].suggestedName,
            QString::fromStdString(sanitizeFileName("보고서:최종.txt")) + QStringLiteral(".qela"));
  // The picker must receive the container byte for byte as it lies on disk, not the decrypted
  // document.
  const std::vector<std::uint8_t> stored = files_testing::readBytes(path);
  EXPECT_EQ(picker.saves[0].bytes, QByteArray(reinterpret_cast<const char*>(stored.data()),
                                              static_cast<qsizetype>(stored.size())));
  EXPECT_FALSE(tab->errorText().has_value());
  EXPECT_EQ(navigator->snackBarText(),
            QStringLiteral("보호파일을 내보냈어요. 공유할 때는 공유 권한도 설정해 주세요."));
}

TEST_F(ProtectedFilesTabTest, UnregisteringAnOpenFileShowsNoDialog) {
  // Opens the fixture's document as an editable copy. The record and the path below use the same
  // file id, which ties the row to that copy.
  openCopy();
  model->seedFile(kUser, "doc.txt", kHash, 5, kFileId);
  m_paths->rememberLocalPath(kFileId, protectedPath);
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  EXPECT_EQ(tab->rows().front()->mainButtonText(), QStringLiteral("열린 파일 보기"));
  // The refusal comes before the question, so run() can finish without anyone answering a dialog.
  run(tab->unregisterFile(tab->rows().front()->record()));
  EXPECT_EQ(navigator->dialogCount(), 0);
  EXPECT_EQ(tab->errorText(),
            QStringLiteral("편집 중인 파일입니다. 위 편집 목록에서 먼저 닫은 뒤 제거해 주세요."));
  // Checked on both sides: no request left the app, and the model still has the file.
  EXPECT_EQ(requestsTo("DELETE", std::string("/v1/files/") + kFileId), 0u);
  EXPECT_FALSE(model->file(kFileId)->deleted);
}

TEST_F(ProtectedFilesTabTest, ThePanelsShowOpenCopiesAndWaitWhileARowIsBusy) {
  model->seedFile(kUser, "a.txt", kHash, 1, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  // The panel does not exist while no copy is open; it is there right after openCopy(), without
  // waiting for a reload.
  EXPECT_EQ(tab->panels()->openFilesPanel(), nullptr);
  openCopy();
  ASSERT_NE(tab->panels()->openFilesPanel(), nullptr);
  EXPECT_EQ(tab->panels()->openFilesPanel()->entries().size(), 1);

  holdOpen = true;
  auto opening = start(tab->openFileRow(tab->rows().front()->record()));
  // A busy row also holds back the panels' own actions until the opening has ended.
  EXPECT_TRUE(tab->panels()->busy());
  openRelease.deliver(true);
  ASSERT_TRUE(qela::testing::finish(opening));
  EXPECT_FALSE(tab->panels()->busy());
}

TEST_F(ProtectedFilesTabTest, UnregisteringDeletesRecordCommitAndPathButKeepsTheFile) {
  const std::string path = containerAt("kept.qela", "F-a");
  model->seedFile(kUser, "a.txt", kHash, 7, "F-a");
  m_paths->rememberLocalPath("F-a", path);
  // A leftover commit for the same file, so its removal can be seen. The check after it makes sure
  // it was really stored; otherwise a count of 0 at the end would prove nothing.
  m_commits->storePendingCommit(
      "F-a", Json{{"session_id", "s"}, {"sha256", kHash}, {"size", 7}, {"revision", 2}});
  ASSERT_EQ(m_commits->loadPendingCommits().count("F-a"), 1u);
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));

  // Started and not run to its end, because the coroutine waits for the dialog that the next lines
  // answer.
  auto unregistering = start(tab->unregisterFile(tab->rows().front()->record()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }));
  ASSERT_TRUE(clickDialogButton(QStringLiteral("영구 삭제")));
  ASSERT_TRUE(qela::testing::finish(unregistering));

  EXPECT_EQ(requestsTo("DELETE", "/v1/files/F-a"), 1u);
  EXPECT_TRUE(model->file("F-a")->deleted);
  EXPECT_EQ(m_commits->loadPendingCommits().count("F-a"), 0u);
  EXPECT_EQ(m_paths->loadLocalPaths().count("F-a"), 0u);
  // Unregistering forgets the file in the service and in the app's records, but the container on
  // disk stays.
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tab->list()->content() == FileListView::Content::empty; }));
}

TEST_F(ProtectedFilesTabTest, ARefusedDeletionShowsTheServicesMessageAndKeepsThePath) {
  // The file belongs to u2, so the service refuses the deletion. It is not in this account's list
  // either, which is why the record is written by hand below.
  model->seedFile("u2", "theirs.txt", kHash, 7, "F-theirs");
  m_paths->rememberLocalPath("F-theirs", "/somewhere/theirs.txt.qela");
  ProtectedFilesTab* tab = makeTab();
  auto unregistering =
      start(tab->unregisterFile(FileRow{{"file_id", "F-theirs"}, {"name", "theirs.txt"}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }));
  ASSERT_TRUE(clickDialogButton(QStringLiteral("영구 삭제")));
  ASSERT_TRUE(qela::testing::finish(unregistering));
  EXPECT_EQ(tab->errorText(), QStringLiteral("no such file"));
  // The path is forgotten only once the service has accepted the deletion, so a refusal leaves the
  // local record as it was.
  EXPECT_EQ(m_paths->loadLocalPaths().count("F-theirs"), 1u);
  EXPECT_FALSE(model->file("F-theirs")->deleted);
}

TEST_F(ProtectedFilesTabTest, ResumingARecoveryOpensWithTheRecordAndPassesFailuresOn) {
  ProtectedFilesTab* tab = makeTab();
  RecoverableCopy copy;
  copy.fileId = "F-left";
  copy.name = "left.txt";
  copy.documentPath = "/cache/opened_abc/left.txt";
  run(tab->resumeRecovery(copy));
  ASSERT_EQ(opens.size(), 1u);
  // The record is built from the recovered copy alone and holds just its id and name; the copy
  // itself travels beside it in the request.
  EXPECT_EQ(opens[0].record, (FileRow{{"file_id", "F-left"}, {"name", "left.txt"}}));
  ASSERT_TRUE(opens[0].recovery.has_value());
  EXPECT_EQ(opens[0].recovery->documentPath, copy.documentPath);

  // Replaced after the tab was made, so the tab has to read the actions from the shared services
  // at the time of the call. The co_return makes the lambda a coroutine, so the exception surfaces
  // when it is awaited.
  services->actions.openProtectedFile = [](QWidget*, OpenRequest) -> QCoro::Task<> {
    throw std::runtime_error("approval page failed");
    co_return;
  };
  auto failing = start(tab->resumeRecovery(copy));
  ASSERT_TRUE(qela::testing::finish(failing));
  EXPECT_TRUE(failing->error != nullptr);
  // The row is freed on the way out of a failure too; otherwise the tab's buttons would stay off.
  EXPECT_FALSE(tab->busyFileId().has_value());
}

TEST_F(ProtectedFilesTabTest, CancellingTheUnregisterDialogChangesNothing) {
  model->seedFile(kUser, "a.txt", kHash, 7, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  auto unregistering = start(tab->unregisterFile(tab->rows().front()->record()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }));
  // The confirmation is drawn on its white card, whatever the tab named it.
  QWidget* dialog = navigator->topDialog();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(navigator.get()));
  // The parent is grabbed, not the dialog alone, so the picture shows the dialog as it lies over
  // the tab. The two points sit 8 pixels in from the left and right edges.
  const QImage drawn = dialog->parentWidget()->grab().toImage();
  for (const QPoint inside : {QPoint(8, dialog->height() / 2), QPoint(dialog->width() - 8, 24)}) {
    EXPECT_EQ(drawn.pixelColor(dialog->mapTo(dialog->parentWidget(), inside)), QColor(Qt::white));
  }
  ASSERT_TRUE(clickDialogButton(QStringLiteral("취소")));
  ASSERT_TRUE(qela::testing::finish(unregistering));
  EXPECT_EQ(requestsTo("DELETE", "/v1/files/F-a"), 0u);
  EXPECT_FALSE(model->file("F-a")->deleted);
}

TEST_F(ProtectedFilesTabTest, SharingOffShowsTheServicesMessageAndFreesTheRow) {
  model->seedFile(kUser, "a.txt", kHash, 7, "F-a");
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  // An ApiError carries text meant for the user, and the tab shows it unchanged. Any other
  // exception, as in the second half, is replaced by a general sentence so that "broken" never
  // reaches the screen.
  sharingFailure = std::make_exception_ptr(ApiError(
      QStringLiteral("FEATURE_DISABLED"),
      QStringLiteral("서버에서 파일 공유가 꺼져 있습니다. 관리자에게 서버 업데이트와 공유 설정을 "
                     "요청해 주세요.")));
  run(tab->shareFromFilesTab(tab->rows().front()->record()));
  EXPECT_TRUE(shareDialogs.empty());
  EXPECT_EQ(tab->errorText(),
            QStringLiteral("서버에서 파일 공유가 꺼져 있습니다. 관리자에게 서버 업데이트와 공유 "
                           "설정을 요청해 주세요."));
  EXPECT_FALSE(tab->busyFileId().has_value());

  sharingFailure = std::make_exception_ptr(std::runtime_error("broken"));
  run(tab->shareFromFilesTab(tab->rows().front()->record()));
  EXPECT_EQ(tab->errorText(),
            QStringLiteral("공유 설정을 확인하지 못했습니다. 다시 시도해 주세요."));
}

TEST_F(ProtectedFilesTabTest, AShareDialogAskingForExportExportsTheSameFile) {
  const std::string path = containerAt("stored.qela", "F-a");
  model->seedFile(kUser, "a.txt", kHash, 7, "F-a");
  m_paths->rememberLocalPath("F-a", path);
  ProtectedFilesTab* tab = makeTab();
  ASSERT_TRUE(waitForRows(tab, 1));
  // The dialog's answer true means the user wants the container exported, so a save for the same
  // record follows.
  shareDialogAnswer = true;
  run(tab->shareFromFilesTab(tab->rows().front()->record()));
  EXPECT_EQ(sharingChecks, 1);
  ASSERT_EQ(shareDialogs.size(), 1u);
  EXPECT_EQ(shareDialogs[0].at("file_id"), "F-a");
  ASSERT_EQ(picker.saves.size(), 1u);
  EXPECT_EQ(picker.saves[0].suggestedName, QStringLiteral("a.txt.qela"));
}

TEST_F(ProtectedFilesTabTest, TheSwitcherBuildsReceivedOnceAndKeepsBoth) {
  model->seedFile(kUser, "a.txt", kHash, 7, "F-a");
  ShellTab shellTab = filesTab(*services);
  auto* switcher = static_cast<FilesTabSwitcher*>(shellTab.body);
  // Both lists are handed to the shell from the start, although the received tab itself is not
  // built yet.
  ASSERT_EQ(shellTab.lists.size(), 2u);
  show(switcher);
  EXPECT_EQ(switcher->receivedTab(), nullptr);
  ASSERT_TRUE(waitForRows(switcher->ownTab(), 1));

  QTest::mouseClick(switcher->segment(true), Qt::LeftButton);
  // The first click on the segment builds the tab at once, so no waiting is needed before using
  // it.
  ASSERT_NE(switcher->receivedTab(), nullptr);
  ReceivedFilesTab* received = switcher->receivedTab();
  EXPECT_TRUE(switcher->showingReceived());
  EXPECT_TRUE(switcher->ownTab()->isHidden());
  ASSERT_TRUE(QTest::qWaitFor([&] { return received->list()->hasRows(); }, 10000));

  QTest::mouseClick(switcher->segment(false), Qt::LeftButton);
  QTest::mouseClick(switcher->segment(true), Qt::LeftButton);
  // Same pointer after switching away and back: the tab was hidden, not made anew, and so keeps
  // its state.
  EXPECT_EQ(switcher->receivedTab(), received);
}

// The two segments are drawn as the app's segmented choice is, wherever they stand: the shown
// one in the brand's light tone, the other on white.
TEST_F(ProtectedFilesTabTest, TheSwitchersSegmentsLookLikeTheAppsSegmentedChoice) {
  ShellTab shellTab = filesTab(*services);
  auto* switcher = static_cast<FilesTabSwitcher*>(shellTab.body);
  show(switcher);
  ui::SegmentedChoice reference({QStringLiteral("내 파일"), QStringLiteral("받은 파일")}, {});
  // Two segments share the width, so twice one segment's width gives the reference segments of
  // about the same size.
  reference.resize(switcher->segment(false)->width() * 2, switcher->segment(false)->height());
  reference.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&reference));
  // Samples a point 6 pixels from the left at half height, which falls on the ground beside the
  // text.
  const auto groundOf = [](QWidget* segment) {
    return segment->grab().toImage().pixelColor(6, segment->height() / 2).name().toStdString();
  };
  // Each state is compared for both segments, the chosen one and the other, so a swapped or
  // missing highlight shows up.
  for (const bool received : {false, true}) {
    SCOPED_TRACE(received ? "받은 파일 shown" : "내 파일 shown");
    QTest::mouseClick(switcher->segment(received), Qt::LeftButton);
    reference.setCurrent(received ? 1 : 0);
    // Lets pending style and paint events take effect before the pixels are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(groundOf(switcher->segment(received)), groundOf(reference.segment(received ? 1 : 0)));
    EXPECT_EQ(groundOf(switcher->segment(!received)),
              groundOf(reference.segment(received ? 0 : 1)));
  }
}

}  // namespace
}  // namespace qela::app::tabs_testing
