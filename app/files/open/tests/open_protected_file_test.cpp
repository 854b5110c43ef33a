// The opening of a protected file after approval, end to end against the fake service with the
// kit's phone approving: the copy, its hand-off, reopening, retry, restart, recovery, and the
// failures each with the text the user sees.

#include <sys/stat.h>

#include <QLineEdit>
#include <QPdfDocument>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include "open_fixture.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/open/unreadable_file_dialog.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "qela/app/viewer/viewer_document.h"
#include "viewer_test_documents.h"

namespace qela::app::open_testing {
namespace {

using qela::testing::finish;

// Takes the length from the view, since a string_view need not end in a zero byte, and decodes as
// UTF-8 because the texts compared are Korean.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Turns the bytes into a string, so a failed comparison prints the text and an embedded zero byte
// does not cut the content short.
std::string contentOf(const fs::path& path) {
  const auto bytes = readBytes(path);
  return {bytes.begin(), bytes.end()};
}

// lstat judges the entry itself, so a symbolic link in the copy's place would not pass with its
// target's mode. The mask keeps the setuid, setgid and sticky bits beside the permissions, so 0600
// means exactly that. A path that cannot be read gives 0, which matches none of the modes expected
// here.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using OpenProtectedFileTest = OpenFixture;

// The whole path of an own file: the approval page comes up, the phone approves, the consume
// delivers the key, the plain copy is written and the launcher gets it. The checks then go through
// the disk, the launcher, the page, the registry of open files and the service in turn.
TEST_F(OpenProtectedFileTest, OwnFileOpensIntoAPrivateCopyHandedOnceToItsProgram) {
  auto pending = openFile(ownRecord());
  ASSERT_NE(page(), nullptr);
  // Recording starts before the approval because the page is gone once the opening ends, so its
  // state can no longer be asked whether it passed through consumed.
  followStatuses();
  approveOnPhone();
  ASSERT_TRUE(finish(pending));

  const std::vector<fs::path> copies = copiesOnDisk();
  // An ASSERT, not an EXPECT, because the lines below index copies[0] and would read past an empty
  // vector.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename(), "계약서.txt");
  EXPECT_EQ(contentOf(copies[0]), "test");
  // The exact modes matter: the copy is plain text, so its file and its folder both have to be
  // closed to group and others.
  EXPECT_EQ(modeOf(copies[0]), 0600u);
  EXPECT_EQ(modeOf(copies[0].parent_path()), 0700u);
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_EQ(m_launcher.opened[0], copies[0]);
  // An absolute path does not depend on the working directory of the program started, and its
  // leading slash keeps it from being read as an option.
  EXPECT_TRUE(m_launcher.opened[0].is_absolute());
  EXPECT_TRUE(sawStatus(ApprovalStatus::consumed));
  EXPECT_EQ(m_minimised, 1);
  EXPECT_EQ(page(), nullptr);  // closed after the hand-off

  const auto opened = m_opened->openedFile("file-1");
  // The registry entry has to exist and name the same copy, because reopening and closing find the
  // file through it.
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(opened->readOnly);
  EXPECT_EQ(opened->copyPath, copies[0].string());
  EXPECT_EQ(m_model->session(m_model->latestSessionId())->status, "CONSUMED");
  // An own file's opening is not reported as a received one's.
  EXPECT_EQ(m_service.requestCount(sessionsOpenedPath()), 0u);
  // The copy was written unnamed, flushed and only then linked under the document's name.
  const auto& calls = m_fileSystem.calls;
  const auto linked = std::find(calls.begin(), calls.end(), "link 계약서.txt");
  ASSERT_NE(linked, calls.end());
  // The search stops at the link call and returns that position when it finds nothing. With the
  // sync before the link it returns an earlier position and passes; with the link first, or no
  // sync at all, it returns linked and fails.
  EXPECT_NE(std::find(calls.begin(), linked, "point synced"), linked);
}

// Stops the file system between the flush and the link, the last moment at which the copy has its
// bytes but no name. The opening has to end as a failure on its page, with nothing registered and
// nothing launched.
TEST_F(OpenProtectedFileTest, ACopyCutShortNeverCarriesTheDocumentsName) {
  m_fileSystem.stopAt = "synced";  // the copy's bytes are flushed but not yet linked
  auto pending = openFile(ownRecord());
  approveOnPhone();
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral(
                "보호파일을 읽거나 여는 데 실패했습니다. 파일이 그대로 있는지 확인해 주세요."));
  EXPECT_TRUE(copiesOnDisk().empty());
  // Its folder went with it.
  std::error_code ec;
  // With an error code is_empty does not throw; it returns false when the folder cannot be read,
  // so a missing open root fails this check instead of passing as empty.
  EXPECT_TRUE(fs::is_empty(m_realHost.openRoot(), ec));
  EXPECT_EQ(m_opened->openedFile("file-1"), nullptr);
  EXPECT_TRUE(m_launcher.opened.empty());
  // Lifted before the page is popped, so the stop does not apply to whatever the fixture still
  // does on its file system.
  m_fileSystem.stopAt.clear();
  // A failed opening stays on its page so that the user can read the text and retry. Its task ends
  // once the page is popped, which is why finish comes after this.
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// Consent comes first, then the approval, then the migration in place, and last the hand-off of
// the document. Cancelling at the consent is covered by the legacy record test at the end.
TEST_F(OpenProtectedFileTest, AVersion1FileIsMigratedAfterTheApprovalAndItsBackupNamed) {
  const fs::path golden = fs::path(QELA_GOLDEN_LEGACY_DIR) / "version1.qela";
  const std::string path = m_dir.file("notes.txt.qela");
  // Works on a duplicate, because the migration rewrites the file at this path and the golden file
  // has to stay as it is for the comparison below.
  fs::copy_file(golden, path);
  std::ifstream in(fs::path(QELA_GOLDEN_LEGACY_DIR) / "records.json");
  const Json fileRecord = Json::parse(in).at("version1");
  const std::string sha = fileRecord.at("sha256");
  m_model->addFile("f_legacy_2", sha);
  Json reply = ownConsume(sha, "f_legacy_2");
  // The reply carries the golden file's own record, so the hash the service reports is the one of
  // the file on disk; a different hash would end in the version mismatch failure.
  reply["file"] = fileRecord;
  m_model->setConsumeReply("FILE_DECRYPT", reply);
  const Json record{{"file_id", "f_legacy_2"}, {"name", "notes.txt"}, {"sha256", sha}};

  auto pending = openFile(record, {.givenPath = path});
  auto* ask = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title(), QStringLiteral("구형 보호파일 이전"));
  m_navigator.closeDialog(ask, true);
  // Agreeing only lets the opening go on; the approval page comes up later in the event loop, and
  // approving before it is there would find no session.
  waitForScreen(pending);
  approveOnPhone();
  ASSERT_TRUE(finish(pending));

  // The same path now holds a version 2 container: the migrated file takes the place of the old
  // one and does not appear beside it.
  EXPECT_EQ(readContainerHeaderFile(path).at("version"), 2);
  std::vector<fs::path> backups;
  // The iterator does not descend into subfolders, so a backup counts only if it lies right beside
  // the protected file.
  for (const auto& e : fs::directory_iterator(m_dir.path())) {
    if (e.path().filename().string().find(".legacy-backup.") != std::string::npos) {
      backups.push_back(e.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  // Byte for byte the old container, still encrypted: the user could put it back unchanged.
  EXPECT_EQ(readBytes(backups[0]), readBytes(golden));
  EXPECT_EQ(m_navigator.snackBarText(),
            QStringLiteral("구형 파일을 이전했습니다. 기존 암호화 복구본: ") +
                QString::fromStdString(backups[0].string()));
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_EQ(m_launcher.opened[0].filename(), "notes.txt");
}

// The second opening is not approved anywhere in this test, so finish can succeed only if the
// opening ends without waiting for a phone. The session count staying at 1 shows that none was
// even started.
TEST_F(OpenProtectedFileTest, AnOpenFileIsHandedOnAgainWithoutANewApproval) {
  auto first = openFile(ownRecord());
  approveOnPhone();
  ASSERT_TRUE(finish(first));
  ASSERT_EQ(m_model->sessions().size(), 1u);

  auto again = openFile(ownRecord());
  ASSERT_TRUE(finish(again));
  EXPECT_EQ(m_model->sessions().size(), 1u);
  ASSERT_EQ(m_launcher.opened.size(), 2u);
  // The same path twice means the existing copy is reused. A fresh copy would leave edits made in
  // the first one behind.
  EXPECT_EQ(m_launcher.opened[1], m_launcher.opened[0]);
}

// A program that does not start is a failure after the key was spent, so the copy must survive:
// the retry uses it and needs neither a second consume nor a second QR.
TEST_F(OpenProtectedFileTest, AFailedHandOffKeepsTheCopyAndRetryStartsTheProgramWithoutANewQr) {
  m_launcher.exitCode = 3;  // xdg-open found no program
  auto pending = openFile(ownRecord());
  approveOnPhone();
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  const auto opened = m_opened->openedFile("file-1");
  ASSERT_NE(opened, nullptr);
  // The text ends with the copy's full path, so the user can still open the document by hand.
  EXPECT_EQ(
      state().message(),
      QStringLiteral("보호파일을 읽거나 여는 데 실패했습니다. 이 파일을 열 수 있는 앱을 확인해 "
                     "주세요.\n파일 위치: ") +
          QString::fromStdString(opened->copyPath));
  EXPECT_EQ(copiesOnDisk().size(), 1u);
  // The window is minimised to make way for the program, so a failed start must leave it where it
  // is, with the message visible.
  EXPECT_EQ(m_minimised, 0);

  m_launcher.exitCode = 0;
  state().retry();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pending->done; }, 10000));
  // The launcher's list holds attempts, not successes: the one that ended with code 3 and the one
  // the retry made.
  EXPECT_EQ(m_launcher.opened.size(), 2u);
  EXPECT_EQ(m_model->sessions().size(), 1u);  // no new session, no new QR
  EXPECT_EQ(m_minimised, 1);
}

// Unlike a non-zero exit, a refusal happens before the launch, so the launcher's list stays at the
// 1 entry of the first opening.
TEST_F(OpenProtectedFileTest, ARefusedCopyIsAFailedHandOff) {
  // The launcher refuses a copy with an execute bit; the program is not started.
  auto pending = openFile(ownRecord());
  // The first opening has to succeed with the mode intact, so that the second one goes straight to
  // the registered copy and meets the changed mode there.
  approveOnPhone();
  ASSERT_TRUE(finish(pending));
  const auto copies = copiesOnDisk();
  ASSERT_EQ(copies.size(), 1u);
  ::chmod(copies[0].c_str(), 0700);
  auto again = openFile(ownRecord());
  // Reopening a registered file shows no approval page, so its failure comes in a dialog and not
  // as a page status.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() > 0; }, 5000));
  auto* card = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text(), qtext(kNoAppForFile));
  EXPECT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_NE(m_opened->openedFile("file-1"), nullptr);  // stays registered
  m_navigator.closeDialog(card, false);
  ASSERT_TRUE(finish(again));
}

// A reply that arrives for an approval already replaced must have no effect. The handler is held
// between two signals: entered tells the test that the consume is under way, and release lets the
// reply out after the restart.
TEST_F(OpenProtectedFileTest, ARestartDuringTheConsumeLeavesNoCopy) {
  // The consume answers only once the test lets it, after the page started a new approval.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  // Both signals are shared with the handler by value, so it does not refer to this function's
  // locals. The future is a shared one because a plain std::future cannot be copied along with the
  // handler.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const Json reply = ownConsume(kFileHash);
  m_service.route("POST", "/v1/approvals/consume",
                  [entered, released, reply](const qela::testing::LoggedRequest&,
                                             const qela::testing::PathParams&) {
                    *entered = true;
                    // Blocks the handler and not the test, whose event loop has to keep running to
                    // start the new approval. For the same reason the flag above is atomic.
                    released.wait();
                    return qela::testing::ScriptedReply::json(200, reply.dump());
                  });
  auto pending = openFile(ownRecord());
  // Approves through the model and steps the clock and timers by hand, because the test must stop
  // at the held consume and not wait for the opening to get further.
  ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
  m_clock.now += 1000;
  m_timers.fire();
  // Without this wait the restart could come before the consume is sent, and the checks below
  // would pass without having tested anything.
  ASSERT_TRUE(QTest::qWaitFor([&] { return entered->load(); }, 10000));
  ApprovalPageState* s = &state();
  // Not awaited: the new approval goes on waiting for a phone, so waiting for its end here would
  // block the test.
  detach(s->startApproval(), "restart");
  QTest::qWait(50);
  release->set_value();
  // The checks below are for things that must not happen, and there is no event to wait for. The
  // fixed pause gives the late reply time to arrive and be dropped.
  QTest::qWait(300);
  settle();
  EXPECT_TRUE(copiesOnDisk().empty());
  EXPECT_EQ(m_opened->openedFile("file-1"), nullptr);
  EXPECT_TRUE(m_launcher.opened.empty());
  ASSERT_NE(page(), nullptr);
  // The page belongs to the new approval now, so the old consume must not have moved its status.
  EXPECT_NE(state().status(), ApprovalStatus::consumed);
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// The approval of a recovery is used to save and not to open: the edited text goes into the
// protected file as revision 2, the service accepts it, and the copy, its record and its
// registration go away.
TEST_F(OpenProtectedFileTest, ALeftCopyIsSavedAsTheNextRevisionAndClosed) {
  // A copy an earlier run left: its folder, the edited document and its record.
  const std::string folder = qela::testing::run(m_opened->makeCopyFolder());
  const std::string document = folder + "/계약서.txt";
  writeBytes(document, bytesOf("edited"));
  ::chmod(document.c_str(), 0600);
  RecoveryRecord record;
  record.fileId = "file-1";
  record.vaultPath = m_protected;
  record.name = "계약서.txt";
  record.userId = kUser;
  // The fingerprint is that of the protected file as it stands, which tells the recovery that the
  // edits were made from this very version. Without a matching one the save is refused, as the
  // test of a copy without its base shows.
  record.vaultFingerprint = sha256Hex(readBytes(m_protected));
  writeRecoveryRecord(m_fileSystem, folder, record);
  // The scan reads the record back from the disk as a new run would, so the test also covers that
  // the written record is enough to find the copy.
  qela::testing::run(m_opened->scanOpenFolders());
  ASSERT_EQ(m_opened->recoverableRecords().size(), 1u);
  const RecoverableCopy left = m_opened->recoverableRecords()[0];

  OpenOptions options;
  options.recovery = left;
  auto pending = openFile(Json{{"file_id", "file-1"}, {"name", "계약서.txt"}}, options);
  followStatuses();
  approveOnPhone();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pending->done; }, 10000));

  EXPECT_TRUE(sawStatus(ApprovalStatus::consumed));
  const ContainerHeader header = readContainerHeaderFile(m_protected);
  EXPECT_EQ(header.at("revision"), 2);
  // The header's hash is of the plain text, not of the container, so it can be compared with the
  // edited bytes directly.
  EXPECT_EQ(header.at("sha256"), sha256Hex(bytesOf("edited")));
  // Decrypting with the golden key shows that the new revision keeps the file's key, so the key
  // the service holds still opens it.
  const SecretBytes plain = decryptContainerV2(readBytes(m_protected), kGoldenKey);
  EXPECT_EQ(std::string(plain.span().begin(), plain.span().end()), "edited");
  // The plain copy goes only after its content is in the container; the two checks together show
  // that the edits moved and were not lost.
  EXPECT_FALSE(fs::exists(document));
  EXPECT_TRUE(m_opened->recoverableRecords().empty());
  EXPECT_EQ(m_opened->openedFile("file-1"), nullptr);
  // The service took the revision under this approval.
  EXPECT_EQ(m_model->commitsAccepted("file-1"), 1u);
  EXPECT_EQ(m_model->file("file-1")->current().revision, 2);
  // The commit is tied to the approval just given, so the service can tell which session allowed
  // the revision.
  EXPECT_EQ(m_model->file("file-1")->current().sessionId, m_model->latestSessionId());
  // Recovery ends with the save: no program is started on the document.
  EXPECT_TRUE(m_launcher.opened.empty());
}

// Covers both directions on a network file system: reading the container to make the copy, then
// reading the edited copy back and saving it when the file is closed.
TEST_F(OpenProtectedFileTest, OnANetworkFileSystemTheFileOpensAndItsCopySavesBack) {
  // Every file the app reads counts as one that another machine serves: the protected file
  // and the copy folder both.
  m_fileSystem.network = [](int) { return true; };
  auto pending = openFile(ownRecord());
  approveOnPhone();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pending->done; }, 10000));
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  const fs::path copy = m_launcher.opened.front();
  const std::vector<std::uint8_t> opened = readBytes(copy.string());
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "test");
  // Stands in for the user's program saving over the copy from outside the app.
  writeBytes(copy.string(), bytesOf("edited on the share"));
  EXPECT_TRUE(qela::testing::run(m_opened->closeOpenedFileOnce({QStringLiteral("file-1"), {}})));
  const SecretBytes plain = decryptContainerV2(readBytes(m_protected), kGoldenKey);
  EXPECT_EQ(std::string(plain.span().begin(), plain.span().end()), "edited on the share");
  EXPECT_EQ(m_model->commitsAccepted("file-1"), 1u);
  EXPECT_EQ(m_model->file("file-1")->current().sha256, sha256Hex(bytesOf("edited on the share")));
}

// The record is built by hand with no fingerprint, so nothing shows which version the edits came
// from. Saving could overwrite a newer one, so the opening fails and leaves both sides as they
// were.
TEST_F(OpenProtectedFileTest, ALeftCopyWithoutItsBaseIsNotSavedAndStaysOnDisk) {
  const std::string folder = qela::testing::run(m_opened->makeCopyFolder());
  const std::string document = folder + "/계약서.txt";
  writeBytes(document, bytesOf("edited"));
  RecoverableCopy left;
  left.fileId = "file-1";
  left.vaultPath = m_protected;
  left.documentPath = document;
  left.name = "계약서.txt";
  OpenOptions options;
  options.recovery = left;
  auto pending = openFile(Json{{"file_id", "file-1"}, {"name", "계약서.txt"}}, options);
  approveOnPhone();
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral("복구 기준과 현재 보호파일이 다릅니다. 수정본을 일반 파일로 저장해 "
                           "확인해 주세요. 기존 보호파일은 유지했습니다."));
  // Neither side may change: the edits are the user's sole copy of that work, and the protected
  // file stays at revision 1.
  EXPECT_EQ(contentOf(document), "edited");
  EXPECT_EQ(readContainerHeaderFile(m_protected).at("revision"), 1);
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// --- Received files ----------------------------------------------------------------------------

TEST_F(OpenProtectedFileTest, AReceivedPdfIsShownInTheViewerAndNeverWritten) {
  const std::vector<std::uint8_t> pdfBytes = viewer_testing::onePagePdf("marker");
  const std::string pdf(pdfBytes.begin(), pdfBytes.end());
  const std::string path = m_dir.file("보고서.pdf.qela");
  writeContainer(path, "file-2", "보고서.pdf", pdf);
  const std::string sha = sha256Hex(bytesOf(pdf));
  m_model->addFile("file-2", sha);
  m_model->setConsumeReply("FILE_DECRYPT", receivedConsume("file-2", sha));
  // A received file takes its share code before the approval; the code typed here is used after
  // the consume to open the key in the reply.
  auto pending = openFile(receivedRecord("file-2", "보고서.pdf", sha), {.givenPath = path});
  enterShareCode(QString::fromLatin1(kShareCode));
  approveOnPhone();
  auto* viewer = dynamic_cast<SecureViewerPage*>(m_navigator.currentPage());
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->kind(), ViewerKind::pdf);
  EXPECT_EQ(viewer->displayName(), QStringLiteral("보고서.pdf"));
  // The viewer shows the document from memory, so there must be no plain copy on disk and no
  // registration that a later close would try to save.
  EXPECT_TRUE(copiesOnDisk().empty());
  EXPECT_EQ(m_opened->openedFile("file-2"), nullptr);
  // One report for a received file, where an own file's opening sends none.
  EXPECT_EQ(m_service.requestCount(sessionsOpenedPath()), 1u);
  EXPECT_EQ(m_keys.obtains, 0);  // a received file needs no protection key
  // QtPdf keeps what a load cut short allocated; the page is closed once it has loaded.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return viewer->pdfDocument()->status() != QPdfDocument::Status::Loading; }, 10000));
  viewer->closeButton()->click();
  ASSERT_TRUE(finish(pending));
}

// The viewer is chosen by content and not by name. After 1020 spaces the marker takes offsets 1020
// to 1024, so the first 1,024 bytes end in "%PDF" without its dash, and the file goes the way of a
// plain copy.
TEST_F(OpenProtectedFileTest, AReceivedFileOutsideTheViewerBecomesAReadOnlyCopy) {
  // Named as a PDF, but "%PDF-" starts past the first 1,024 bytes.
  const std::string notPdf = std::string(1020, ' ') + "%PDF-1.4\n";
  const std::string path = m_dir.file("가짜.pdf.qela");
  writeContainer(path, "file-3", "가짜.pdf", notPdf);
  const std::string sha = sha256Hex(bytesOf(notPdf));
  m_model->addFile("file-3", sha);
  m_model->setConsumeReply("FILE_DECRYPT", receivedConsume("file-3", sha));
  auto pending = openFile(receivedRecord("file-3", "가짜.pdf", sha), {.givenPath = path});
  enterShareCode(QString::fromLatin1(kShareCode));
  approveOnPhone();
  ASSERT_TRUE(finish(pending));
  const auto opened = m_opened->openedFile("file-3");
  ASSERT_NE(opened, nullptr);
  // Marked read-only and shared, because a recipient's changes have no way back into the sender's
  // file.
  EXPECT_TRUE(opened->readOnly);
  EXPECT_TRUE(opened->shared);
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_EQ(contentOf(m_launcher.opened[0]), notPdf);
  EXPECT_EQ(m_service.requestCount(sessionsOpenedPath()), 1u);
}

// A recipient's first approval from a phone this PC has not seen: once its device code is
// confirmed, the new approval goes on with the code typed at the start, right or wrong; after
// a wrong one the retry asks again.
TEST_F(OpenProtectedFileTest, AFirstPhonesNewApprovalKeepsTheShareCodeTypedAtTheStart) {
  // One container serves both rounds; what changes is the code typed and the phone.
  const std::string path = m_dir.file("notes.txt.qela");
  writeContainer(path, "file-4", "notes.txt", "notes");
  const std::string sha = sha256Hex(bytesOf("notes"));
  m_model->addFile("file-4", sha);
  m_model->setConsumeReply("FILE_DECRYPT", receivedConsume("file-4", sha));
  const struct {
    const char* name;
    const char* typed;
    bool opens;
    const char* phoneId;
  } cases[] = {
      {"right code", kShareCode, true, "phone-2"},
      {"wrong code", "not-the-code", false, "phone-3"},
  };
  // Each round brings a phone with an id of its own. Once confirmed a phone is known to this PC,
  // so using the first one again would skip the device-code comparison that the round is about.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const evidence::ApprovalPhone newPhone(evidence::PhoneKeyKind::ed25519, true,
                                           c.phoneId, "새 휴대폰");
    // An ASSERT in a lambda leaves the lambda and not the test, so the waits after each call are
    // what stop a round whose approval failed.
    const auto phoneApproves = [&] {
      ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), newPhone));
      tick();
      settle();
    };
    auto pending = openFile(receivedRecord("file-4", "notes.txt", sha), {.givenPath = path});
    enterShareCode(QString::fromLatin1(c.typed));
    // Kept to show below that confirming the phone really led to a new session and not to the old
    // one going on.
    const std::string first = m_model->latestSessionId();
    phoneApproves();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 10000));
    QPushButton* same = nullptr;
    // Looks for the button by its text, because a share-code prompt would also count as one dialog
    // and must not be taken for the comparison.
    for (auto* b : m_navigator.topDialog()->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("같습니다")) same = b;
    }
    ASSERT_NE(same, nullptr);  // the device-code comparison, not a second share-code prompt
    same->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state().status() == ApprovalStatus::waitingQr; },
                                10000));
    settle();
    // No dialog while the new QR waits means the code typed at the start was carried over to the
    // new approval.
    EXPECT_EQ(m_navigator.dialogCount(), 0);
    ASSERT_NE(m_model->latestSessionId(), first);

    // The same phone again, known by now, so this approval goes through to the consume with the
    // carried code.
    phoneApproves();
    if (c.opens) {
      ASSERT_TRUE(finish(pending));
    } else {
      ASSERT_NE(page(), nullptr);
      EXPECT_EQ(state().status(), ApprovalStatus::failed);
      EXPECT_EQ(state().message(),
                QStringLiteral("공유 코드가 올바르지 않습니다. 이번 승인으로 열람 횟수 1회가 "
                               "사용되었습니다. 보낸 사람에게 코드와 남은 횟수를 확인해 주세요."));
      EXPECT_TRUE(copiesOnDisk().empty());
      EXPECT_FALSE(state().shareCodeInput().has_value());  // spent with the failed opening
      // The retry asks for the code again; the phone is known now, so it opens at once.
      state().retry();
      // The spent code is not used again: the retry has to stop at a prompt before it can start an
      // approval.
      ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 10000));
      enterShareCode(QString::fromLatin1(kShareCode));
      phoneApproves();
      ASSERT_TRUE(finish(pending));
    }
    const auto opened = m_opened->openedFile("file-4");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(contentOf(opened->copyPath), "notes");
    // Closed at the end of the round, so that the next one starts from a file that is not open,
    // with an approval of its own.
    EXPECT_TRUE(qela::testing::run(m_opened->closeOpenedFileOnce({QStringLiteral("file-4"), {}})));
  }
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(OpenProtectedFileTest, AnotherFilesContainerIsRefusedAndAnotherCanBePicked) {
  // The path remembered for file-1 leads to a container of file-9. The header is checked before
  // the approval, so the mix-up costs no session.
  const std::string other = m_dir.file("other.qela");
  writeContainer(other, "file-9", "다른.txt", "other");
  m_paths->recordLocalPath("file-1", other);
  auto pending = openFile(ownRecord());
  ASSERT_EQ(m_navigator.dialogCount(), 1);
  auto* card = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), QStringLiteral("파일을 확인해 주세요"));
  EXPECT_EQ(card->text(), qtext(kOtherFilePicked));
  EXPECT_TRUE(m_model->sessions().empty());

  // "다른 파일 선택" asks where the file is, with the app lock held off.
  m_picker.answer = m_protected;
  m_navigator.closeDialog(card, true);
  waitForScreen(pending);
  ASSERT_EQ(m_picker.titles.size(), 1u);
  EXPECT_EQ(m_picker.titles[0], QStringLiteral("계약서.txt.qela 위치를 알려주세요"));
  EXPECT_EQ(m_picker.lastExtensions, QStringList{QStringLiteral("qela")});
  // The app lock is held off while the system's file dialog is up and released afterwards; a count
  // left above 0 would keep the lock from closing for good.
  EXPECT_TRUE(m_picker.suppressedWhileAsked);
  EXPECT_EQ(m_suppression.count(), 0);
  ASSERT_NE(page(), nullptr);
  // The picked path replaces the wrong one, so the next opening finds the file without asking.
  EXPECT_EQ(m_paths->loadLocalPaths().at("file-1"), m_protected);
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// Each case spoils one part of an otherwise good consume reply. What differs besides the text is
// whether the protection key is forgotten: it is when the file key cannot be unsealed, and it
// stays when the reply itself does not fit the file.
TEST_F(OpenProtectedFileTest, FailuresAfterTheConsumeEndOnThePageWithTheirText) {
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i);
  Json legacy = ownConsume(kFileHash);
  legacy["legacy"] = true;
  Json wrongKey = ownConsume(kFileHash);
  // Right label, wrong key. The next case turns this round, with the right key and another user's
  // label; the two fail alike, because the label is part of what the seal checks.
  wrongKey["dek"] = sealString(raw, std::vector<std::uint8_t>(32, 9), kUser);
  Json otherLabel = ownConsume(kFileHash);
  otherLabel["dek"] = sealString(raw, m_keys.key, "someone-else");
  const struct {
    const char* name;
    Json reply;
    const char* message;
    bool keyForgotten;
  } cases[] = {
      {"legacy reply", legacy,
       "구형 보호파일은 보안 강화로 더 이상 열 수 없습니다. 원본 파일을 다시 보호해 주세요.",
       false},
      {"service record of another version", ownConsume(std::string(64, 'a')),
       "승인한 파일과 현재 파일 버전이 다릅니다. 최신 파일로 다시 승인해 주세요.", false},
      {"service record without its file", Json{{"dek", ownConsume(kFileHash).at("dek")}},
       "승인한 파일과 현재 파일 버전이 다릅니다. 최신 파일로 다시 승인해 주세요.", false},
      {"wrong passphrase", wrongKey,
       "보호 암호가 올바르지 않아 파일 키를 풀지 못했습니다. 다시 시도하면 보호 암호를 다시 "
       "묻습니다.",
       true},
      {"sealed for another user", otherLabel,
       "보호 암호가 올바르지 않아 파일 키를 풀지 못했습니다. 다시 시도하면 보호 암호를 다시 "
       "묻습니다.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_model->setConsumeReply("FILE_DECRYPT", c.reply);
    // Reset in each round, since the counter would otherwise carry a forget from an earlier case
    // into one that expects none.
    m_keys.forgets = 0;
    auto pending = openFile(ownRecord());
    approveOnPhone();
    ASSERT_NE(page(), nullptr);
    EXPECT_EQ(state().status(), ApprovalStatus::failed);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    EXPECT_EQ(m_keys.forgets > 0, c.keyForgotten);
    EXPECT_TRUE(copiesOnDisk().empty());
    EXPECT_TRUE(m_launcher.opened.empty());
    m_navigator.popToFirst();
    ASSERT_TRUE(finish(pending));
  }
}

// The approval covers the hash read when it started. The file is rewritten as revision 2 before
// the phone answers, so the hash has to be checked again after the consume, or other content would
// open under this approval.
TEST_F(OpenProtectedFileTest, AContainerChangedSinceTheApprovalStartedIsNotOpened) {
  auto pending = openFile(ownRecord());
  // The file on disk moves on while the phone approves what it held before.
  writeContainer(m_protected, "file-1", "계약서.txt", "test, later", 2);
  approveOnPhone();
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(
      state().message(),
      QStringLiteral("승인한 파일과 현재 파일 버전이 다릅니다. 최신 파일로 다시 승인해 주세요."));
  EXPECT_TRUE(copiesOnDisk().empty());
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// The code is tested only after the consume, so a wrong one has already used up a view, and the
// text tells the user so.
TEST_F(OpenProtectedFileTest, AWrongShareCodeFailsWithItsTextAndWritesNothing) {
  const std::string path = m_dir.file("notes.txt.qela");
  writeContainer(path, "file-4", "notes.txt", "notes");
  const std::string sha = sha256Hex(bytesOf("notes"));
  m_model->addFile("file-4", sha);
  m_model->setConsumeReply("FILE_DECRYPT", receivedConsume("file-4", sha));
  auto pending = openFile(receivedRecord("file-4", "notes.txt", sha), {.givenPath = path});
  enterShareCode(QStringLiteral("not-the-code"));
  approveOnPhone();
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral("공유 코드가 올바르지 않습니다. 이번 승인으로 열람 횟수 1회가 "
                           "사용되었습니다. 보낸 사람에게 코드와 남은 횟수를 확인해 주세요."));
  // The share code has nothing to do with the protection key, so a wrong one must not make the
  // user type the passphrase again.
  EXPECT_EQ(m_keys.forgets, 0);
  EXPECT_TRUE(copiesOnDisk().empty());
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// The file is not added to the service's model, since the opening must end before it asks for a
// session.
TEST_F(OpenProtectedFileTest, AShareCodeNotGivenStartsNoApproval) {
  const std::string path = m_dir.file("notes.txt.qela");
  writeContainer(path, "file-4", "notes.txt", "notes");
  const std::string sha = sha256Hex(bytesOf("notes"));
  auto pending = openFile(receivedRecord("file-4", "notes.txt", sha), {.givenPath = path});
  auto* dialog = m_navigator.topDialog();
  ASSERT_NE(dynamic_cast<ShareCodeDialog*>(dialog), nullptr);
  m_navigator.closeDialog(dialog);
  settle();
  // The prompt lies over the approval page, so dismissing it leaves the page in the cancelled
  // state; the opening ends when the page is popped.
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(state().status(), ApprovalStatus::cancelled);
  EXPECT_TRUE(m_model->sessions().empty());
  m_navigator.popToFirst();
  ASSERT_TRUE(finish(pending));
}

// The first opening leaves a registered copy and a known key, so the second one has something to
// clear away when it finds the device no longer active.
TEST_F(OpenProtectedFileTest, ADeviceNoLongerActiveClosesTheCopiesAndForgetsTheKey) {
  auto first = openFile(ownRecord());
  approveOnPhone();
  ASSERT_TRUE(finish(first));
  ASSERT_NE(m_opened->openedFile("file-1"), nullptr);

  setDeviceStatus("PENDING");
  auto pending = openFile(ownRecord());
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() > 0; }, 10000));
  auto* card = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text(), qtext(kDeviceNotActive));
  EXPECT_EQ(m_opened->openedFile("file-1"), nullptr);
  EXPECT_TRUE(copiesOnDisk().empty());
  // At least once, because forgetting the key again does no harm; what counts is that it is gone.
  EXPECT_GE(m_keys.forgets, 1);
  // Still the session of the first opening: the device is checked before an approval is started.
  EXPECT_EQ(m_model->sessions().size(), 1u);
  m_navigator.closeDialog(card, false);
  ASSERT_TRUE(finish(pending));
}

// The opening ends by itself once the unlock screen is shown, without a page to pop, and it gets
// as far as neither a session nor the passphrase.
TEST_F(OpenProtectedFileTest, AClosedWorkLockShowsItsScreenAndOpensNothing) {
  m_model->setWorkLock(Json{{"enforced", true}, {"locked", true}, {"desktop", true}});
  auto pending = openFile(ownRecord());
  ASSERT_TRUE(finish(pending));
  EXPECT_EQ(m_unlockScreens, 1);
  EXPECT_TRUE(m_model->sessions().empty());
  EXPECT_EQ(m_keys.obtains, 0);
}

// Changes only the record's key format and leaves the file on disk as in the other tests, so the
// question here comes from the record alone.
TEST_F(OpenProtectedFileTest, ALegacyRecordAsksBeforeMigratingAndCancelEnds) {
  Json record = ownRecord();
  record["key_format"] = "legacy_plain";
  auto pending = openFile(record);
  ASSERT_EQ(m_navigator.dialogCount(), 1);
  auto* card = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), QStringLiteral("구형 보호파일 이전"));
  m_navigator.closeDialog(card, false);
  ASSERT_TRUE(finish(pending));
  // Cancelling comes before anything is spent: no session, no passphrase, no migration.
  EXPECT_TRUE(m_model->sessions().empty());
  EXPECT_EQ(m_keys.obtains, 0);
}

}  // namespace
}  // namespace qela::app::open_testing
