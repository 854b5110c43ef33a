/*
 * Checks reading a file up to a size limit and writing a new file that must not replace anything.
 * Failures are provoked with real file system objects, such as pipes, links, closed folders and a
 * low file-size limit, and most are compared by their message. After a write the tests usually
 * list the folder too, so that a leftover temporary file shows up as an extra entry.
 */
#include "qela/app/crypto/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Gives the error's message, or a fixed text if f returns normally, so one comparison covers both
// a wrong message and a missing failure. Other exception types pass through and fail the test.
std::string fileSystemErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FileSystemError& e) {
    return e.message();
  }
  return "(no FileSystemError)";
}

// The iterator leaves out "." and ".." but does return other names that begin with a dot, so a
// hidden temporary file is seen as well.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFileLimited, ReadsAFileOfExactlyTheLimit) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes(4096, 0x42);
  writeBytes(dir.file("f"), bytes);
  const SecretBytes read = readFileLimited(dir.file("f"), 4096);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), read.span().begin(), read.span().end()));
  // With a limit above the file's size, the result has the size of the file, not of the limit.
  EXPECT_EQ(readFileLimited(dir.file("f"), 5000).size(), 4096u);
}

TEST(ReadFileLimited, RefusesAFileOneBytePastTheProtectLimit) {
  TempDir dir;
  {
    std::ofstream out(dir.file("big"), std::ios::binary);
    // Moving to the limit and writing one byte gives a file of limit + 1 bytes. The skipped part
    // need not be written out, so the test stays quick.
    out.seekp(static_cast<std::streamoff>(kProtectReadLimit));
    out.put('x');
  }
  EXPECT_THROW(readFileLimited(dir.file("big"), kProtectReadLimit), FileTooLargeError);
}

TEST(ReadFileLimited, RefusesFoldersAndPipesAsNotRegular) {
  TempDir dir;
  EXPECT_EQ(fileSystemErrorOf([&] { readFileLimited(dir.path().string(), 100); }),
            "Expected a regular file");
  // No process has the pipe open for writing, so an ordinary blocking open for reading would wait
  // here without end.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileSystemErrorOf([&] { readFileLimited(dir.file("fifo"), 100); }),
            "Expected a regular file");
  // Any message will do for a missing file, as long as the error is a FileSystemError.
  EXPECT_NE(fileSystemErrorOf([&] { readFileLimited(dir.file("missing"), 100); }),
            "(no FileSystemError)");
}

TEST(WriteNewFileExclusive, WritesAnOwnerOnlyFileAndLeavesNoTemporary) {
  TempDir dir;
  // 200,000 bytes are three full pieces of 65,536 and a last one of 3,392, so both full and short
  // pieces are written.
  const std::vector<std::uint8_t> bytes(200'000, 0x17);  // several 64 KiB pieces
  writeNewFileExclusive(dir.file("복원-보고서.hwp"), bytes);
  EXPECT_EQ(readBytes(dir.file("복원-보고서.hwp")), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("복원-보고서.hwp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"복원-보고서.hwp"});
}

TEST(WriteNewFileExclusive, NeverReplacesAnExistingFileOrLink) {
  TempDir dir;
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  writeBytes(dir.file("taken"), old);
  EXPECT_EQ(fileSystemErrorOf([&] { writeNewFileExclusive(dir.file("taken"), old); }),
            "Exclusive create failed");
  EXPECT_EQ(readBytes(dir.file("taken")), old);

  // A dangling link must not let the write land at its target.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(fileSystemErrorOf([&] { writeNewFileExclusive(dir.file("link"), old); }),
            "Exclusive create failed");
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  // The link itself is still there: the refused write neither followed it nor removed it.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link", "taken"}));
}

TEST(WriteNewFileExclusive, FailedWriteLeavesNothingUnderTheFinalName) {
  TempDir dir;
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // If the signal were not ignored, it would end the test process before the write could return
  // its error.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The first 65,536 bytes fit under this limit and the second piece runs past it, so data is
  // already on disk when the write fails and has to be cleared away.
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<std::uint8_t> bytes(300'000, 0x33);
  const std::string error =
      fileSystemErrorOf([&] { writeNewFileExclusive(dir.file("out.qelao"), bytes); });
  // The limit goes back before the results are checked, so a failed check below does not leave it
  // in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(error, "Write failed");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(WriteNewFileExclusive, NameOfTheLongestAllowedLengthIsWritten) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name on Linux. A temporary name made by adding to
  // the final name would be too long.
  const std::string name(255, 'n');
  writeNewFileExclusive(dir.file(name), std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
}

TEST(WriteNewFileExclusive, MissingFolderIsAFileSystemError) {
  TempDir dir;
  EXPECT_EQ(fileSystemErrorOf([&] {
              writeNewFileExclusive(dir.file("missing/out"), std::vector<std::uint8_t>{1});
            }),
            "Exclusive create failed");
}

// Root reads and writes past every mode, so these run only as an ordinary user (the suite's
// unprivileged rerun under CI).
class FileIoAsOrdinaryUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes past the modes";
  }
  TempDir dir;
};

TEST_F(FileIoAsOrdinaryUser, FileTheUserCannotReadIsAFileSystemError) {
  writeBytes(dir.file("secret"), std::vector<std::uint8_t>{1, 2, 3});
  std::filesystem::permissions(dir.file("secret"), std::filesystem::perms::none);
  EXPECT_EQ(fileSystemErrorOf([&] { readFileLimited(dir.file("secret"), 100); }),
            "Cannot open file");
}

TEST_F(FileIoAsOrdinaryUser, FolderTheUserCannotWriteGetsNothing) {
  std::filesystem::create_directory(dir.path() / "closed");
  // Reading and entering the folder stay allowed, so creating the file is what gets refused.
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
  const std::string error = fileSystemErrorOf([&] {
    writeNewFileExclusive((dir.path() / "closed" / "out.qelao").string(),
                          std::vector<std::uint8_t>{1});
  });
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::owner_all);
  EXPECT_EQ(error, "Exclusive create failed");
  EXPECT_TRUE(entries(dir.path() / "closed").empty());
}

}  // namespace
}  // namespace qela::app
