#include "qela/app/update/install_script.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "qela/app/update/update_settings.h"
#include "update_fixture.h"

extern char** environ;

namespace qela::app {
namespace {

TEST(InstallScriptTest, QuotesEverySingleQuote) {
  EXPECT_EQ(quoteForShell("/opt/qela"), "'/opt/qela'");
  EXPECT_EQ(quoteForShell("it's"), "'it'\\''s'");
  EXPECT_EQ(quoteForShell("''"), "''\\'''\\'''");
  EXPECT_EQ(quoteForShell("$(rm -rf ~) `x` \"y\""), "'$(rm -rf ~) `x` \"y\"'");
  EXPECT_EQ(quoteForShell(""), "''");
}

TEST(InstallScriptTest, IsPlainShellWithLfLines) {
  const std::string script = installScript({42, "/w/release", "/opt/qela", "/opt/qela/qela", "/w"});
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_NE(script.find("\npid=42\n"), std::string::npos);
  EXPECT_NE(script.find("\nerror='/w/install-error.txt'\n"), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
}

// Runs the script for real: a child process stands in for the app, and the programs are small
// shell scripts that leave a mark saying which of them was started.
class InstallScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::make_unique<TempFolder>("qela-update-it's");
    target = root->path() / "pro'gram";
    work = root->path() / "qela-update-'work'";
    marks = root->path() / "marks";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(work / "release" / "docs");
    std::filesystem::create_directories(marks);
    writeFile(target / "qela", program("old"), 0755);
    writeFile(target / "libqela_scr.so", "old library\n");
    writeFile(work / "release" / "qela", program("new"), 0755);
    writeFile(work / "release" / "libqela_scr.so", "new library\n");
    writeFile(work / "release" / "docs" / "readme.txt", "new readme\n");
    // Everything made above stays reachable when the suite runs as an ordinary user.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root->path())) {
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    }
  }

  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }

  // The stand-in program marks its start with a rename, so the test never reads the mark
  // between its creation and its write.
  std::string program(const std::string& which) const {
    const std::string mark = quoteForShell(started().string());
    const std::string partial = quoteForShell((marks / "started.partial").string());
    return "#!/bin/sh\necho " + which + " >" + partial + " && mv " + partial + " " + mark + "\n";
  }

  void startAppAndScript() {
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&app, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    const std::filesystem::path script = work / "install.sh";
    writeFile(script,
              installScript({static_cast<long>(app), (work / "release").string(), target.string(),
                             (target / "qela").string(), work.string()}),
              0700);
    ASSERT_TRUE(startDetachedScript(script));
  }

  void endApp() {
    ::kill(app, SIGTERM);
    ::waitpid(app, nullptr, 0);
    app = -1;
  }

  std::filesystem::path started() const { return marks / "started"; }

  std::unique_ptr<TempFolder> root;
  std::filesystem::path target;
  std::filesystem::path work;
  std::filesystem::path marks;
  pid_t app = -1;
};

TEST_F(InstallScriptRunTest, WaitsForTheAppThenCopiesStartsAndRemovesTheFolder) {
  startAppAndScript();
  // While the app runs, nothing is touched.
  QTest::qWait(1500);
  EXPECT_EQ(fileText(target / "qela"), program("old"));
  EXPECT_FALSE(std::filesystem::exists(started()));
  EXPECT_TRUE(std::filesystem::exists(work));
  endApp();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::filesystem::exists(started()) && !std::filesystem::exists(work); }, 20000));
  EXPECT_EQ(fileText(started()), "new\n");
  EXPECT_EQ(fileText(target / "qela"), program("new"));
  EXPECT_EQ(fileText(target / "libqela_scr.so"), "new library\n");
  EXPECT_EQ(fileText(target / "docs" / "readme.txt"), "new readme\n");
  // Nothing of the staging copy is left beside the program.
  for (const auto& e : std::filesystem::directory_iterator(target)) {
    EXPECT_EQ(e.path().filename().string().rfind(".qela-update-", 0), std::string::npos);
  }
}

TEST_F(InstallScriptRunTest, AnUnwritableTargetKeepsTheOldProgramAndTellsWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder; rerun as an ordinary user";
  ::chmod(target.c_str(), 0555);
  startAppAndScript();
  endApp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(started()); }, 20000));
  EXPECT_EQ(fileText(started()), "old\n");
  EXPECT_EQ(fileText(target / "qela"), program("old"));
  EXPECT_EQ(fileText(target / "libqela_scr.so"), "old library\n");
  EXPECT_FALSE(std::filesystem::exists(target / "docs"));
  ASSERT_TRUE(std::filesystem::exists(work / "install-error.txt"));
  EXPECT_NE(fileText(work / "install-error.txt").find("could not be copied"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(work / "release" / "qela"));
  ::chmod(target.c_str(), 0755);
}

// The program's folder on a small file system of its own, filled so that the staging copy runs
// out of room at a chosen file; every new file is one size, so whichever order the copy takes,
// the k-th file is the one that fails. The old files are smaller, so that replacing them in
// place would need room a second time.
class InstallScriptFullDiskTest : public InstallScriptRunTest {
 protected:
  static constexpr std::size_t kFileSize = 128 * 1024;

  void SetUp() override {
    InstallScriptRunTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
    ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
    mounted = true;
    for (const char* name : {"libqela_scr.so", "libqela_app.so", "libqela_pq.so"}) {
      oldFiles[name] = std::string(4000, 'o') + name;
      writeFile(target / name, oldFiles[name]);
      writeFile(work / "release" / name, std::string(kFileSize, 'n') + name);
    }
    oldFiles["qela"] = program("old");
    writeFile(target / "qela", oldFiles["qela"], 0755);
  }

  void TearDown() override {
    InstallScriptRunTest::TearDown();
    if (mounted) ::umount2(target.c_str(), MNT_DETACH);
  }

  std::uint64_t freeBytes() const {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(target.c_str(), &v), 0);
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  }

  // Leaves room for `files` whole files and half of the next one.
  void fillLeaving(int files) {
    std::filesystem::remove(target / "filler");
    const std::uint64_t room = files * kFileSize + kFileSize / 2 + 4096;
    const std::uint64_t free = freeBytes();
    ASSERT_GT(free, room);
    writeFile(target / "filler", std::string(free - room, 'f'));
  }

  void expectOldProgramWhole() {
    for (const auto& [name, text] : oldFiles) {
      EXPECT_EQ(fileText(target / name), text) << name;
    }
    for (const auto& e : std::filesystem::directory_iterator(target)) {
      EXPECT_EQ(e.path().filename().string().rfind(".qela-update-", 0), std::string::npos)
          << e.path();
    }
  }

  void runScript() {
    std::filesystem::remove(started());
    startAppAndScript();
    endApp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(started()); }, 20000));
  }

  bool mounted = false;
  std::map<std::string, std::string> oldFiles;
};

TEST_F(InstallScriptFullDiskTest, ACopyThatRunsOutOfRoomAtAnyFileLeavesTheOldProgramWhole) {
  for (const int fits : {0, 1, 2}) {
    SCOPED_TRACE("files that fit: " + std::to_string(fits));
    fillLeaving(fits);
    std::filesystem::remove(work / "install-error.txt");
    runScript();
    EXPECT_EQ(fileText(started()), "old\n");
    std::filesystem::remove(target / "filler");
    expectOldProgramWhole();
    const std::string error = fileText(work / "install-error.txt");
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_NE(error.find("could not be copied"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(work / "release" / "qela"));
  }
  // Room for the staging copy but not for a second copy: putting the staged files in place
  // needs none.
  fillLeaving(3);
  runScript();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !std::filesystem::exists(work); }, 20000));
  EXPECT_EQ(fileText(started()), "new\n");
  EXPECT_EQ(fileText(target / "libqela_scr.so"), std::string(kFileSize, 'n') + "libqela_scr.so");
  EXPECT_EQ(fileText(target / "libqela_pq.so"), std::string(kFileSize, 'n') + "libqela_pq.so");
  EXPECT_EQ(fileText(target / "docs" / "readme.txt"), "new readme\n");
  for (const auto& e : std::filesystem::directory_iterator(target)) {
    EXPECT_EQ(e.path().filename().string().rfind(".qela-update-", 0), std::string::npos);
  }
}

TEST_F(InstallScriptRunTest, AFileThatCannotBePutInPlacePutsBackThoseBeforeIt) {
  // Files go in in name order: "docs/readme.txt" and "libqela_scr.so" are in place when the
  // program's name turns out to be taken by a folder.
  std::filesystem::remove(target / "qela");
  std::filesystem::create_directories(target / "qela" / "keep");
  startAppAndScript();
  endApp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(work / "install-error.txt") &&
                                           fileText(work / "install-error.txt")
                                                   .find("could not be copied") != std::string::npos;
                              },
                              20000));
  EXPECT_EQ(fileText(target / "libqela_scr.so"), "old library\n");
  EXPECT_FALSE(std::filesystem::exists(target / "docs"));
  EXPECT_TRUE(std::filesystem::is_directory(target / "qela" / "keep"));
  for (const auto& e : std::filesystem::directory_iterator(target)) {
    EXPECT_EQ(e.path().filename().string().rfind(".qela-update-", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace qela::app
