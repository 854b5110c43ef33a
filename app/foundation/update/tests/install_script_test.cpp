#include "qela/app/update/install_script.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace qela::app
