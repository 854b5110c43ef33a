#include "qela/shell/launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

// Polls the handle's descriptor until the program ended, then reads its code.
std::optional<int> waitForExit(LaunchedProgram& program) {
  if (program.readyFd() >= 0) {
    pollfd ready{program.readyFd(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return std::nullopt;
  }
  for (int i = 0; i < 2000; ++i) {
    if (auto code = program.exitCode()) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qela-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    restorePath();
    fs::remove_all(m_dir);
  }

  fs::path file(const std::string& name,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::path p = m_dir / name;
    std::ofstream(p) << "document";
    fs::permissions(p, perms);
    return p;
  }

  // An xdg-open first on PATH that runs `body`; the old PATH comes back in TearDown.
  void fakeXdgOpen(const std::string& body) {
    const fs::path bin = m_dir / "fakebin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + m_oldPath).c_str(), 1);
    m_pathChanged = true;
  }
  void restorePath() {
    if (m_pathChanged) setenv("PATH", m_oldPath.c_str(), 1);
    m_pathChanged = false;
  }

  fs::path m_dir;
  std::string m_oldPath;
  bool m_pathChanged = false;
};

TEST_F(LauncherTest, RefusesPathsThatWouldRunAProgramOrAreNotAPlainFile) {
  const fs::path document = file("report.pdf");
  fs::create_directory(m_dir / "folder");
  fs::create_symlink(document, m_dir / "link.pdf");
  const struct {
    const char* name;
    fs::path path;
    bool openable;
  } cases[] = {
      {"plain document", document, true},
      {"relative path", fs::path("report.pdf"), false},
      {"option-like relative path", fs::path("--help"), false},
      {"empty path", fs::path(), false},
      {"missing file", m_dir / "missing.pdf", false},
      {"folder", m_dir / "folder", false},
      {"symbolic link to a document", m_dir / "link.pdf", false},
      {"desktop entry", file("evil.desktop"), false},
      {"desktop entry in capitals", file("evil.DESKTOP"), false},
      {"owner-executable file", file("run.pdf", fs::perms::owner_all), false},
      {"other-executable file", file("run2.pdf", fs::perms::owner_read | fs::perms::others_exec),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOpenable(c.path).ok(), c.openable) << c.name;
    if (!c.openable) {
      auto status = XdgOpenLauncher().open(c.path);
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), LaunchError::refused) << c.name;
    }
  }
}

TEST_F(LauncherTest, PassesThePathAsOneArgumentWithoutAShell) {
  // A recording xdg-open found first on PATH; the path holds characters a shell would act on.
  const fs::path bin = m_dir / "bin";
  fs::create_directory(bin);
  const fs::path record = m_dir / "record.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\n"
           << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  // A shell reading the path would create "pwned" in the working folder.
  const fs::path oldCwd = fs::current_path();
  fs::current_path(m_dir);
  const fs::path document = file("a b; touch pwned; $(touch pwned) `touch pwned` '\".txt");
  auto status = XdgOpenLauncher().open(document);
  setenv("PATH", oldPath.c_str(), 1);
  fs::current_path(oldCwd);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(waitForExit(status.value()), 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(record));
  std::ifstream in(record);
  std::string count, argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, document.string());
  EXPECT_FALSE(fs::exists(m_dir / "pwned"));
}

// The caller learns how xdg-open ended: 0 for a file it could hand on, its own code when it
// found no program (xdg-open answers 3 then), 128 + the signal when it was killed.
TEST_F(LauncherTest, HandsBackTheExitCodeOfXdgOpen) {
  const fs::path document = file("report.pdf");
  const struct {
    const char* body;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}};
  for (const auto& c : cases) {
    fakeXdgOpen(c.body);
    auto launched = XdgOpenLauncher().open(document);
    restorePath();
    ASSERT_TRUE(launched.ok()) << c.body;
    EXPECT_EQ(waitForExit(launched.value()), c.code) << c.body;
    // Read again, the code stays.
    EXPECT_EQ(launched.value().exitCode(), c.code) << c.body;
  }
}

TEST_F(LauncherTest, AProgramStillRunningHasNoCodeYet) {
  const fs::path document = file("report.pdf");
  // exec: the signal below then ends the sleep itself, which would otherwise hold the test's
  // output open for its thirty seconds.
  fakeXdgOpen("exec sleep 30");
  {
    auto launched = XdgOpenLauncher().open(document);
    restorePath();
    ASSERT_TRUE(launched.ok());
    EXPECT_EQ(launched.value().exitCode(), std::nullopt);
    ASSERT_GE(launched.value().readyFd(), 0);
    pollfd ready{launched.value().readyFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    // The pidfd names the child; ending it lets the dropped handle's reaper finish.
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, launched.value().readyFd(), SIGKILL, nullptr, 0), 0);
  }
}

TEST(LaunchedProgramTest, AFinishedHandleKnowsItsCodeWithoutAProcess) {
  LaunchedProgram done = LaunchedProgram::finished(4);
  EXPECT_EQ(done.readyFd(), -1);
  EXPECT_EQ(done.exitCode(), 4);
}

}  // namespace
}  // namespace qela::platform
