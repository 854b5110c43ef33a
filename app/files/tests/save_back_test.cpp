// Watching an opened copy and saving it back, with a fake editor on the fake clock.

#include <fcntl.h>
#include <sys/stat.h>

#include "opened_files_fixture.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/protected_file_replace.h"

namespace qela::app {
namespace {

using namespace files_testing;
using qela::testing::run;

class SaveBackTest : public OpenedFilesFixture {
 protected:
  OpenedFileStatus status() { return manager().openedFile(kFileId)->status; }
  std::int64_t revision() { return headerRevision(readContainerHeaderFile(protectedPath)); }
  // Enough quiet ticks for any change to be stable and saved.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      advance(2000);
      tick();
    }
  }
};

TEST_F(SaveBackTest, WritesWithinTheStablePeriodMakeOneRevision) {
  openCopy("v1");
  const std::string written[] = {"v2 part", "v2 part, more", "v2 complete"};
  for (const std::string& step : written) {
    edit(step);
    tick();
    advance(500);
  }
  advance(900);  // 1,400 ms since the last write: not yet
  tick();
  EXPECT_EQ(revision(), 1);
  advance(100);
  tick();
  EXPECT_EQ(revision(), 2);
  EXPECT_EQ(plaintextOf(protectedPath), "v2 complete");
  settle();
  EXPECT_EQ(revision(), 2);
  EXPECT_EQ(commitsAccepted(), 1u);
  auto file = manager().openedFile(kFileId);
  EXPECT_EQ(file->status, OpenedFileStatus::editing);
  EXPECT_EQ(file->protectedFileHash, sha256Hex(readBytes(protectedPath)));
  // Nothing is left beside the protected file, and the commit is no longer pending.
  EXPECT_TRUE(besideProtected(".new.").empty());
  EXPECT_TRUE(besideProtected(".replace-backup.").empty());
  EXPECT_TRUE(m_commits->loadPendingCommits().empty());
  const auto body = Json::parse(m_service.requests().back().body);
  EXPECT_EQ(body, Json({{"terminal_id", "dev-1"},
                        {"session_id", "sess-1"},
                        {"sha256", sha256Hex(bytesOf("v2 complete"))},
                        {"size", 11},
                        {"revision", 2}}));
}

TEST_F(SaveBackTest, SavingTheSameBytesAgainMakesNoRevision) {
  openCopy("same");
  edit("same");
  // A new modification time for certain: the kernel's clock may not have moved since the open.
  const timespec later[2] = {{::time(nullptr) + 5, 0}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copyPath.c_str(), later, 0), 0);
  advance(1);
  tick();
  EXPECT_TRUE(manager().openedFile(kFileId)->changedAtMs.has_value());
  settle();
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(commitsAccepted(), 0u);
  EXPECT_TRUE(m_fs.only("link").empty());
}

TEST_F(SaveBackTest, AProtectedFileChangedElsewhereIsAConflictWithoutRetry) {
  openCopy("mine");
  writeContainer(protectedPath, "someone else's");
  const auto theirs = readBytes(protectedPath);
  edit("mine, edited");
  settle();
  auto file = manager().openedFile(kFileId);
  EXPECT_EQ(file->status, OpenedFileStatus::saveFailed);
  EXPECT_EQ(file->message,
            QStringLiteral("다른 곳에서 보호파일이 변경되어 덮어쓰지 않았습니다. 수정본을 일반 "
                           "파일로 저장하고 최신 보호파일을 다시 열어 주세요."));
  EXPECT_FALSE(file->retryAllowed);
  EXPECT_EQ(readBytes(protectedPath), theirs);
  EXPECT_TRUE(besideProtected(".new.").empty());
  // No automatic retry: one candidate was written, no more.
  const std::size_t links = m_fs.only("link").size();
  settle();
  settle();
  EXPECT_EQ(m_fs.only("link").size(), links);
  EXPECT_EQ(links, 1u);
  EXPECT_EQ(plaintextOf(protectedPath), "someone else's");
  EXPECT_EQ(commitsAccepted(), 0u);
}

TEST_F(SaveBackTest, AFailingCandidateWriteIsRetriedThreeTimesPerChange) {
  openCopy("v1");
  m_fs.stopAt = "synced";  // every exclusive write of a candidate fails before its link
  edit("v2, longer");
  for (int i = 0; i < 8; ++i) {
    advance(2000);
    tick();
  }
  // The first try and three retries.
  EXPECT_EQ(m_fs.only("point synced").size(), 4u);
  EXPECT_EQ(status(), OpenedFileStatus::saveFailed);
  EXPECT_EQ(revision(), 1);
  EXPECT_TRUE(besideProtected(".new.").empty());
  // A further edit allows three more; once the disk works again it lands.
  m_fs.stopAt.clear();
  edit("v3");
  settle();
  EXPECT_EQ(plaintextOf(protectedPath), "v3");
  EXPECT_EQ(status(), OpenedFileStatus::editing);
}

TEST_F(SaveBackTest, ASaveBackKeepsTheProtectedFilesPermissionBits) {
  const mode_t umask = ::umask(077);
  for (const mode_t bits : {0600U, 0640U, 0644U}) {
    SCOPED_TRACE(bits);
    openCopy("v1");
    ASSERT_EQ(::chmod(protectedPath.c_str(), bits), 0);
    edit("v2 of " + std::to_string(bits));
    settle();
    ASSERT_EQ(revision(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(protectedPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, bits);
    EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
    seedServiceFile();
  }
  ::umask(umask);
}

TEST_F(SaveBackTest, ACopyOverTheSaveBackLimitSaysSoOnItsRowAndIsNotReadAgain) {
  makeManager([](OpenedFileSettings& settings) { settings.maxCopyBytes = 16; });
  openCopy("v1");
  const std::size_t readsAtOpening = m_fs.only("point read").size();
  edit(std::string(17, 'x'));
  settle();
  auto file = manager().openedFile(kFileId);
  EXPECT_EQ(file->status, OpenedFileStatus::saveFailed);
  EXPECT_EQ(file->message,
            QStringLiteral("수정본이 1 GB보다 커서 보호파일에 저장하지 못했습니다. 기존 보호파일은 "
                           "유지되었습니다. 크기를 줄이거나 수정본을 일반 파일로 저장해 주세요."));
  EXPECT_EQ(revision(), 1);
  // Quiet ticks read nothing more; the copy is not read at all while it is over the limit.
  const std::size_t reads = m_fs.only("point read").size();
  settle();
  settle();
  EXPECT_EQ(m_fs.only("point read").size(), reads);
  EXPECT_EQ(reads, readsAtOpening);
  // Back under the limit, the next change is saved as ever.
  edit(std::string(16, 'y'));
  settle();
  EXPECT_EQ(revision(), 2);
  EXPECT_EQ(manager().openedFile(kFileId)->status, OpenedFileStatus::editing);
  EXPECT_FALSE(manager().openedFile(kFileId)->message.has_value());
}

TEST_F(SaveBackTest, OnANetworkFileSystemTheCopyOpensAndSavesBack) {
  // Every file the app reads counts as one that another machine serves.
  m_fs.network = [](int) { return true; };
  openCopy("v1");
  edit("v2 on the share");
  settle();
  EXPECT_EQ(revision(), 2);
  EXPECT_EQ(plaintextOf(protectedPath), "v2 on the share");
  EXPECT_EQ(status(), OpenedFileStatus::editing);
  EXPECT_EQ(commitsAccepted(), 1u);
  EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
}

TEST_F(SaveBackTest, WithoutHardLinksEachSaveLandsAndLeavesNothingBeside) {
  m_fs.withoutHardLinks();
  openCopy("v1");
  for (int n = 2; n <= 4; ++n) {
    edit("revision " + std::to_string(n));
    settle();
    ASSERT_EQ(revision(), n);
    EXPECT_EQ(plaintextOf(protectedPath), "revision " + std::to_string(n));
  }
  EXPECT_EQ(commitsAccepted(), 3u);
  EXPECT_EQ(m_model->file(kFileId)->current().revision, 4);
  EXPECT_TRUE(besideProtected(".new.").empty());
  EXPECT_TRUE(besideProtected(".replace-backup.").empty());
  EXPECT_TRUE(besideProtected(".tmp").empty());
}

TEST_F(SaveBackTest, SavesWhileTheServiceCannotBeReachedLandAsTheLastRevisionLater) {
  openCopy("v1");
  m_model->setCommitsReachable(false);
  edit("v2");
  settle();
  edit("v3, the last");
  settle();
  ASSERT_EQ(revision(), 3);
  EXPECT_EQ(commitsAccepted(), 0u);
  EXPECT_EQ(m_model->file(kFileId)->current().revision, 1);
  // Only the last revision waits: the second save replaced the first's record.
  ASSERT_EQ(m_commits->loadPendingCommits().size(), 1u);
  EXPECT_EQ(m_commits->loadPendingCommits().at(kFileId).at("revision"), 3);

  m_model->setCommitsReachable(true);
  run(m_commits->flushPendingCommits());
  EXPECT_TRUE(m_commits->loadPendingCommits().empty());
  EXPECT_EQ(m_model->file(kFileId)->current().revision, 3);
  EXPECT_EQ(m_model->file(kFileId)->current().sha256, sha256Hex(bytesOf("v3, the last")));
  // The service still answers a revision at or below its own as stale.
  for (const auto& [revisionSent, outcome] :
       {std::pair<std::int64_t, const char*>{3, "REVISION_STALE"}, {2, "REVISION_STALE"}}) {
    m_commits->storePendingCommit(
        kFileId, PendingCommit{m_sessionId, sha256Hex(bytesOf("old")), 3, revisionSent}.toJson());
    run(m_commits->flushPendingCommits());
    EXPECT_EQ(m_model->commitLog().back().outcome, outcome) << revisionSent;
    EXPECT_TRUE(m_commits->loadPendingCommits().empty());
  }
  EXPECT_EQ(m_model->file(kFileId)->current().revision, 3);
}

TEST_F(SaveBackTest, ARefusedReplacementKeepsCandidateAndBackupAndNamesTheError) {
  const std::string target = m_dir.file("t.qela");
  const std::string candidate = m_dir.file("t.qela.new.1");
  writeBytes(target, bytesOf("old"));
  writeBytes(candidate, bytesOf("new"));
  m_fs.stopAt = "backup-linked";
  std::function<QCoro::Task<>(std::chrono::milliseconds)> noPause =
      [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
  try {
    run(replaceProtectedFile(m_fs, target, candidate, 7, noPause));
    ADD_FAILURE() << "replaced";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.path(), target);
    EXPECT_NE(e.message().find("(오류 "), std::string::npos);
    EXPECT_NE(e.message().find("백업: " + target + ".replace-backup.7)"), std::string::npos);
  }
  // The backup now takes the name, so no second attempt is made over it.
  EXPECT_EQ(m_fs.only("point backup-linked").size(), 1u);
  EXPECT_EQ(readBytes(target), readBytes(target + ".replace-backup.7"));
  EXPECT_TRUE(fs::exists(candidate));
}

TEST_F(SaveBackTest, ATakenBackupNameIsRefusedBeforeAnythingChanges) {
  const std::string target = m_dir.file("t.qela");
  writeBytes(target, bytesOf("old"));
  writeBytes(target + ".replace-backup.7", bytesOf("x"));
  std::function<QCoro::Task<>(std::chrono::milliseconds)> noPause =
      [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
  EXPECT_THROW(run(replaceProtectedFile(m_fs, target, m_dir.file("c"), 7, noPause)),
               FileSystemError);
  EXPECT_TRUE(m_fs.only("link").empty());
}

TEST_F(SaveBackTest, AReadOnlyCopyIsNeverSavedBack) {
  openCopy("shared", "doc.txt", true);
  edit("changed");
  settle();
  EXPECT_EQ(revision(), 1);
  EXPECT_TRUE(m_fs.only("link").empty());
}

}  // namespace
}  // namespace qela::app
