// The opened-copy registry: the folders it makes, the recovery records, the start-up scan and
// the close through the real host's file channel.

#include "qela/app/files/opened_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "opened_files_fixture.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/opened_copy_folders.h"
#include "qela/app/files/recovery_record.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

using namespace files_testing;
using qela::testing::run;

// The two builders below let a test lay out the root by hand: record gives the text of a recovery
// record and leftFolder puts it on the disk, so a scan can meet folders that no opening in this
// run made.
class OpenedFileManagerTest : public OpenedFilesFixture {
 protected:
  // A copy folder in the root as an earlier run left it.
  std::string leftFolder(const std::string& suffix, const std::string& recordName,
                         const std::string& recordText, const std::string& document) {
    const std::string folder = root() + "/opened_" + suffix;
    fs::create_directories(folder);
    writeBytes(folder + "/" + recordName, bytesOf(recordText));
    // An empty document name leaves the record alone in its folder, which is how the scan test
    // builds a record whose document is gone.
    if (!document.empty()) writeBytes(folder + "/" + document, bytesOf("left"));
    return folder;
  }
  static std::string record(const std::string& name, const char* user = kUser,
                            bool readOnly = false) {
    // The defaults make a record the scan accepts for the signed-in user. The fingerprint has the
    // length of a SHA-256 in hex but was computed from no file, and the scan lists the record all
    // the same, so recovery must not depend on a match here.
    RecoveryRecord r;
    r.fileId = kFileId;
    r.vaultPath = "/nowhere/doc.qela";
    r.name = name;
    r.readOnly = readOnly;
    r.userId = std::string(user);
    r.vaultFingerprint = std::string(64, 'a');
    return encodeRecoveryRecord(r);
  }
};

TEST_F(OpenedFileManagerTest, TheRecordKeepsItsMembersInOrderAndTheFolderIsPrivate) {
  auto file = openCopy("hello");
  const std::string folder = fs::path(copyPath).parent_path().string();
  // rfind with position 0 can match only at the start, so the result 0 means that the name begins
  // with the prefix.
  EXPECT_EQ(fs::path(folder).filename().string().rfind("opened_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto text = readBytes(folder + "/session.json");
  // The comparison is byte for byte, so both the order of the members and the lack of spaces
  // count. The fingerprint is the hash of the whole container on the disk, not of the plaintext
  // "hello".
  const std::string expected = R"({"file_id":"F1","vault_path":")" + protectedPath +
                               R"(","name":"doc.txt","read_only":false,"user_id":"u1",)" +
                               R"("vault_fingerprint":")" + sha256Hex(readBytes(protectedPath)) +
                               R"("})";
  EXPECT_EQ(std::string(text.begin(), text.end()), expected);
  EXPECT_EQ(manager().openedSessions().size(), 1);
  EXPECT_TRUE(manager().hasOpenedFiles());
}

TEST_F(OpenedFileManagerTest, ASecondOpeningOfTheSameFileFails) {
  openCopy("hello");
  OpenedFileStart again;
  again.fileKey = goldenKey();
  again.fileId = kFileId;
  again.protectedPath = protectedPath;
  again.copyPath = copyPath;
  // The refusal comes as an exception through run. The count after it shows that the failed call
  // neither replaced nor removed the first registration.
  try {
    run(manager().startOpenedFile(std::move(again)));
    ADD_FAILURE() << "opened twice";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), kAlreadyEditing);
  }
  EXPECT_EQ(manager().openedSessions().size(), 1);
}

TEST_F(OpenedFileManagerTest, ADocumentNamedSessionJsonGetsItsRecordBesideIt) {
  // The name differs from session.json only in case. On a file system that ignores case the two
  // would be one file, and the record would overwrite the document, so the choice of the record's
  // name has to ignore case too.
  openCopy("hello", "Session.JSON");
  const std::string folder = fs::path(copyPath).parent_path().string();
  EXPECT_TRUE(fs::exists(folder + "/.session.json"));
  EXPECT_FALSE(fs::exists(folder + "/session.json"));
  // Left by this run: the next run's scan offers it for recovery.
  makeManager();
  run(manager().scanOpenFolders());
  ASSERT_EQ(manager().recoverableRecords().size(), 1u);
  EXPECT_EQ(manager().recoverableRecords()[0].documentPath, copyPath);
  EXPECT_TRUE(manager().unresolvedFolders().empty());
}

// Ten entries are laid out and each must end in its place: two are recoverable, seven are
// unresolved, and the folder of the other user is in neither list.
TEST_F(OpenedFileManagerTest, TheScanSortsWhatEarlierRunsLeft) {
  fs::create_directories(root());
  const std::string mine = leftFolder("mine", "session.json", record("a.txt"), "a.txt");
  const std::string session =
      leftFolder("session", ".session.json", record("session.json"), "session.json");
  // The record belongs to u2 while u1 is signed in, so the scan passes over it in silence and must
  // leave its document alone.
  const std::string other = leftFolder("other", "session.json", record("b.txt", "u2"), "b.txt");
  const std::string readOnly =
      leftFolder("readonly", "session.json", record("c.txt", kUser, true), "c.txt");
  const std::string lone = leftFolder("lone", "session.json", record("d.txt"), "");
  // The record names e.txt but the folder holds E2.txt, so the document cannot be matched to its
  // record.
  const std::string renamed = leftFolder("renamed", "session.json", record("e.txt"), "E2.txt");
  // The record names session.json as its document, and the only file of that name is the record
  // itself. It must not be offered as a document; the folder "session" above is the valid form,
  // with the record under the dotted name.
  const std::string itself = leftFolder("itself", "session.json", record("session.json"), "");
  // This is valid JSON, but file_id is a number and the other members are absent, so it does not
  // decode as a record.
  const std::string garbled = leftFolder("garbled", "session.json", "{\"file_id\":1}", "x");
  // A link to a folder elsewhere and a file: neither is followed or read.
  const std::string outside = m_dir.file("outside");
  fs::create_directories(outside);
  writeBytes(outside + "/session.json", bytesOf(record("f.txt")));
  writeBytes(outside + "/f.txt", bytesOf("f"));
  // The folder behind the link would be recoverable if it were followed, since its record is for
  // u1 and f.txt is there. Finding the link's own path among the unresolved ones shows that the
  // scan stopped at it.
  fs::create_directory_symlink(outside, root() + "/opened_link");
  writeBytes(root() + "/stray.txt", bytesOf("x"));

  run(manager().scanOpenFolders());
  std::vector<std::string> recovered;
  for (const auto& r : manager().recoverableRecords()) recovered.push_back(r.documentPath);
  // A directory is read in no fixed order, so both lists are sorted before they are compared.
  std::sort(recovered.begin(), recovered.end());
  EXPECT_EQ(recovered, (std::vector<std::string>{mine + "/a.txt", session + "/session.json"}));
  std::vector<std::string> unresolved = manager().unresolvedFolders();
  std::sort(unresolved.begin(), unresolved.end());
  std::vector<std::string> expected = {
      readOnly, lone, renamed, itself, garbled, root() + "/opened_link", root() + "/stray.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(unresolved, expected);
  EXPECT_EQ(manager().recoveryCopies().size(), 2);
  // The scan deletes nothing.
  EXPECT_TRUE(fs::exists(other + "/b.txt"));
  EXPECT_TRUE(fs::exists(readOnly + "/c.txt"));
}

// The scan reports such a folder only by its path; reading the metadata directly shows the message
// that says why.
TEST_F(OpenedFileManagerTest, ARenamedDocumentIsRefusedWithItsMessage) {
  fs::create_directories(root());
  const std::string renamed = leftFolder("renamed", "session.json", record("e.txt"), "E2.txt");
  try {
    (void)readCopyMetadata(renamed);
    ADD_FAILURE() << "read";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), kDocumentRenamed);
  }
}

TEST_F(OpenedFileManagerTest, WithNoUserSignedInNoRecordIsListed) {
  fs::create_directories(root());
  leftFolder("mine", "session.json", record("a.txt"), "a.txt");
  // The user goes only after the manager was made, so the scan has to look at who is signed in
  // when it runs. Like another user's folder, this one is in neither list.
  ASSERT_TRUE(m_prefs.remove("user_id").ok());
  run(manager().scanOpenFolders());
  EXPECT_TRUE(manager().recoverableRecords().empty());
  EXPECT_TRUE(manager().unresolvedFolders().empty());
}

TEST_F(OpenedFileManagerTest, ALinkAtTheRootIsRemovedAndWhatItNamedStays) {
  const std::string elsewhere = m_dir.file("elsewhere");
  fs::create_directories(elsewhere);
  writeBytes(elsewhere + "/keep.txt", bytesOf("keep"));
  fs::create_directories(fs::path(root()).parent_path());
  fs::permissions(fs::path(root()).parent_path(), fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, root());
  run(manager().scanOpenFolders());
  // symlink_status looks at the entry itself, so a link left in place would be caught even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
  EXPECT_TRUE(fs::exists(elsewhere + "/keep.txt"));
  // The next opening makes a real root.
  openCopy("hello");
  EXPECT_TRUE(isPlainFolder(root()));
}

// Unlike a link at the same place, a regular file is not removed: the scan leaves it, and
// makeCopyFolder fails until someone moves it away.
TEST_F(OpenedFileManagerTest, AFileAtTheRootStaysAndBlocksEveryOpening) {
  fs::create_directories(fs::path(root()).parent_path());
  writeBytes(root(), bytesOf("not a folder"));
  run(manager().scanOpenFolders());
  EXPECT_TRUE(fs::is_regular_file(root()));
  try {
    (void)run(manager().makeCopyFolder());
    ADD_FAILURE() << "made";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), kRootInvalid);
  }
}

TEST_F(OpenedFileManagerTest, AnUnchangedCopyClosesAndItsFolderIsGone) {
  openCopy("hello");
  const std::string folder = fs::path(copyPath).parent_path().string();
  EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(manager().hasOpenedFiles());
  // No commit is taken, because the copy still holds what was opened and the close has nothing to
  // save.
  EXPECT_EQ(commitsAccepted(), 0u);
  // Closing what is no longer open is done at once.
  EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
}

TEST_F(OpenedFileManagerTest, ACopyStillHeldByItsProgramStaysOpenWithItsMessage) {
  const QString held =
      QStringLiteral("문서가 아직 열려 있습니다. 프로그램에서 문서를 닫은 뒤 다시 시도해 주세요.");
  struct Case {
    const char* what;
    bool lockFile;
  };
  for (const Case c : {Case{"an open descriptor", false}, Case{"an office lock file", true}}) {
    SCOPED_TRACE(c.what);
    openCopy("hello");
    const std::string folder = fs::path(copyPath).parent_path().string();
    // This is the name LibreOffice gives its lock file: ".~lock.", the document's name and "#".
    const std::string lockFile = folder + "/.~lock.doc.txt#";
    UniqueFd reader;
    if (c.lockFile) {
      writeBytes(lockFile, bytesOf("lock"));
    } else {
      // The test process holds the descriptor itself, so the check for open files has to count the
      // app's own process too.
      reader.reset(::open(copyPath.c_str(), O_RDONLY));
    }
    EXPECT_FALSE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
    auto file = manager().openedFile(kFileId);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->message, held);
    // The failed attempt must clear the closing mark, or the registration would look as if a close
    // were still running.
    EXPECT_FALSE(file->closing);
    EXPECT_TRUE(fs::exists(copyPath));
    // Once the program lets go, the close goes through.
    reader.reset();
    // Removing a file that is not there is no error, so these lines serve both cases. The close
    // after them must succeed, as the next round opens the same file id again.
    fs::remove(lockFile);
    EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(OpenedFileManagerTest, AChangedCopyIsSavedBackBeforeItCloses) {
  openCopy("hello");
  edit("hello, edited");
  EXPECT_TRUE(run(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}})));
  EXPECT_EQ(plaintextOf(protectedPath), "hello, edited");
  // The container was written at revision 1, so one save gives 2.
  EXPECT_EQ(headerRevision(readContainerHeaderFile(protectedPath)), 2);
  EXPECT_EQ(commitsAccepted(), 1u);
  EXPECT_FALSE(manager().hasOpenedFiles());
}

TEST_F(OpenedFileManagerTest, ASecondCloseSharesTheRunningOne) {
  openCopy("hello");
  edit("hello, edited");
  // Both closes are started before either is waited for, so the second meets the first one still
  // under way. A second save of its own would show as revision 3 or a second commit.
  auto first =
      qela::testing::start(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}}));
  auto second =
      qela::testing::start(manager().closeOpenedFileOnce({QString::fromUtf8(kFileId), {}}));
  ASSERT_TRUE(qela::testing::finish(first));
  ASSERT_TRUE(qela::testing::finish(second));
  EXPECT_TRUE(first->value.value_or(false));
  EXPECT_TRUE(second->value.value_or(false));
  // One save, one revision, one commit.
  EXPECT_EQ(headerRevision(readContainerHeaderFile(protectedPath)), 2);
  EXPECT_EQ(commitsAccepted(), 1u);
}

TEST_F(OpenedFileManagerTest, CloseAllLeavesAHeldCopyForRecovery) {
  openCopy("hello");
  UniqueFd reader(::open(copyPath.c_str(), O_RDONLY));
  // Closing all drops the registration even though the copy is held. The copy is listed for
  // recovery at once, without a scan.
  run(manager().closeAllOpenedFiles());
  EXPECT_FALSE(manager().hasOpenedFiles());
  ASSERT_EQ(manager().recoverableRecords().size(), 1u);
  EXPECT_EQ(manager().recoverableRecords()[0].documentPath, copyPath);
  // Discarding it removes the folder and the record.
  manager().discardLeftCopy(manager().recoverableRecords()[0]);
  EXPECT_FALSE(fs::exists(fs::path(copyPath).parent_path()));
  EXPECT_TRUE(manager().recoverableRecords().empty());
}

TEST_F(OpenedFileManagerTest, DeletingACopyStaysInsideTheRoot) {
  openCopy("hello");
  const std::string outside = m_dir.file("outside.txt");
  writeBytes(outside, bytesOf("x"));
  // The link lies inside the copy folder but leads out of the root, so its path alone would pass a
  // check of the location.
  const std::string link = fs::path(copyPath).parent_path().string() + "/link.txt";
  fs::create_symlink(outside, link);
  EXPECT_FALSE(manager().deleteDecryptedCopy(outside));
  EXPECT_FALSE(manager().deleteDecryptedCopy(link));
  EXPECT_TRUE(fs::exists(outside));
  // The text of this path begins with the root, yet it resolves to a sibling of it; a plain prefix
  // comparison would give the wrong answer.
  EXPECT_FALSE(manager().isInsideOpenRoot(root() + "/../x"));
  EXPECT_TRUE(manager().isInsideOpenRoot(copyPath));
}

}  // namespace
}  // namespace qela::app
