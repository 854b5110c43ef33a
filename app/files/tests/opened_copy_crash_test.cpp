// The crash matrix of a save back: a child process runs one save and ends with _exit at one
// named point of it, as a crash there would; then a new run scans the copies and flushes the
// commits. Whatever the point, the protected file holds revision N or N+1 and opens, the edited
// copy is listed for recovery, and a revision that landed has its commit taken by the service.
// The matrix runs again on a file system without hard links (a FAT stick), where the
// replacement's backup is a copy.
//
// The child is this test binary again (fork and exec), so it starts without the parent's
// threads; it finds its point and its folder in the environment, which only this test sets.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "memory_protected_store.h"
#include "opened_files_fixture.h"
#include "qela/preferences/preferences.h"

namespace qela::app {
namespace {

using namespace files_testing;
using qela::testing::run;

constexpr const char* kPointVar = "QELA_TEST_CRASH_POINT";
constexpr const char* kDirVar = "QELA_TEST_CRASH_DIR";
constexpr const char* kBaseVar = "QELA_TEST_CRASH_BASE";
constexpr const char* kNoLinksVar = "QELA_TEST_CRASH_NO_LINKS";
constexpr std::string_view kEdited = "revision two, as the editor left it";
constexpr int kPointNotReached = 3;

// Everything both runs find under one folder: the protected file, the cache with the copies,
// and the preferences file.
struct CrashHome {
  explicit CrashHome(const std::string& dir) : root(dir) {}
  std::string protectedPath() const { return root + "/doc.txt.qela"; }
  fs::path cacheHome() const { return fs::path(root) / "cache"; }
  std::string copyFolder() const {
    return (cacheHome() / "QELA/tmp/qela_open/opened_crash").string();
  }
  std::string copyPath() const { return copyFolder() + "/doc.txt"; }
  fs::path prefsFile() const { return fs::path(root) / "prefs.json"; }
  std::string root;
};

// One run of the app over the crash home: its own preferences file, a client of the base URL.
struct AppRun {
  AppRun(const CrashHome& home, ApiClientConfig config, channels::MethodInvoker& invoker)
      : prefs(std::move(platform::FilePreferences::open(home.prefsFile())).value()),
        channel(invoker),
        client(std::move(config), *prefs, store, channel, clock),
        paths(client),
        commits(client, paths) {
    OpenedFileSettings settings;
    settings.cacheHome = home.cacheHome();
    settings.watchPeriod = std::chrono::hours(1);
    manager = std::make_unique<OpenedFileManager>(client, channel, paths, commits, fileSystem,
                                                  ticks, settings);
  }

  std::unique_ptr<platform::FilePreferences> prefs;
  platform::MemoryProtectedStore store;
  HostChannel channel;
  FakeClock clock;
  ApiClient client;
  LocalPathRegistry paths;
  RevisionCommits commits;
  platform::FakeClock ticks;
  platform::RecordingFileSystem fileSystem;
  std::unique_ptr<OpenedFileManager> manager;
};

OpenedFileStart startOf(const CrashHome& home) {
  OpenedFileStart start;
  start.fileKey = goldenKey();
  start.fileId = kFileId;
  start.displayName = "doc.txt";
  start.protectedPath = home.protectedPath();
  start.copyPath = home.copyPath();
  start.sessionId = "sess-1";  // the service model's first session, the opening it seeds
  return start;
}

// The child: opens the copy, then saves the edit and ends at the n-th point of the save (or,
// with n < 0, records the points of a whole save into the file "points").
TEST(OpenedCopyCrash, DISABLED_Child) {
  const char* point = std::getenv(kPointVar);
  const char* dir = std::getenv(kDirVar);
  const char* base = std::getenv(kBaseVar);
  ASSERT_TRUE(point && dir && base);
  const int stopAt = std::atoi(point);
  CrashHome home(dir);
  qela::testing::FakeHost host;
  ApiClientConfig config;
  config.baseUrl = QString::fromUtf8(base);
  AppRun app(home, config, host);
  if (std::getenv(kNoLinksVar) != nullptr) app.fileSystem.withoutHardLinks();
  run(app.manager->startOpenedFile(startOf(home)));
  int seen = 0;
  app.fileSystem.calls.clear();
  app.fileSystem.atPoint = [&](std::string_view) {
    if (stopAt >= 0 && seen++ == stopAt) ::_exit(0);
  };
  run(app.manager->saveOpenedFileOnce(kFileId, SecretBytes(bytesOf(kEdited))));
  if (stopAt >= 0) ::_exit(kPointNotReached);
  std::string points;
  for (const std::string& c : app.fileSystem.only("point ")) points += c.substr(6) + "\n";
  writeBytes(home.root + "/points", bytesOf(points));
}

class OpenedCopyCrashTest : public OpenedFilesFixture {
 protected:
  // A fresh crash home: revision 1 of the protected file, its copy already edited, and the
  // signed-in user's preferences.
  CrashHome prepare(const std::string& name) {
    CrashHome home(m_dir.file(name));
    fs::create_directories(home.copyFolder());
    for (fs::path p = home.copyFolder(); p != m_dir.path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::owner_all);
    }
    writeContainer(home.protectedPath(), "revision one");
    writeBytes(home.copyPath(), bytesOf(kEdited));
    auto prefs = std::move(platform::FilePreferences::open(home.prefsFile())).value();
    EXPECT_TRUE(prefs->set("user_id", std::string(kUser)).ok());
    EXPECT_TRUE(prefs->set("device_user_id", std::string(kUser)).ok());
    EXPECT_TRUE(prefs->set("device_id", std::string("dev-1")).ok());
    EXPECT_TRUE(prefs->set("email_verified", true).ok());
    return home;
  }

  // Runs the child; its exit status. Everything it needs is built before the fork, as the
  // forked copy of a threaded process may only exec.
  int child(const CrashHome& home, int point, bool withoutHardLinks) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kPointVar) + "=" + std::to_string(point));
    if (withoutHardLinks) env.push_back(std::string(kNoLinksVar) + "=1");
    env.push_back(std::string(kDirVar) + "=" + home.root);
    env.push_back(std::string(kBaseVar) + "=" + m_service.baseUrl());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=OpenedCopyCrash.DISABLED_Child",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the whole matrix; `backupPoint` is where the replacement's backup is on the disk.
  void runMatrix(bool withoutHardLinks, const char* backupPoint) {
    const CrashHome whole = prepare(withoutHardLinks ? "whole-nolinks" : "whole");
    ASSERT_EQ(child(whole, -1, withoutHardLinks), 0);
    std::vector<std::string> points;
    {
      const auto text = readBytes(whole.root + "/points");
      std::string line;
      for (char c : text) {
        if (c != '\n') {
          line += c;
          continue;
        }
        points.push_back(line);
        line.clear();
      }
    }
    // The points this matrix is about must all be among them.
    for (const char* named :
         {"candidate-written", "record-written", backupPoint, "replaced", "commit-stored"}) {
      EXPECT_NE(std::find(points.begin(), points.end(), named), points.end()) << named;
    }

    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE("crash at point " + std::to_string(i) + " " + points[i]);
      const CrashHome home = prepare((withoutHardLinks ? "nolinks-at" : "at") + std::to_string(i));
      ASSERT_EQ(child(home, static_cast<int>(i), withoutHardLinks), 0);

      // The service holds revision 1, as before the save.
      seedServiceFile();
      const std::size_t acceptedBefore = commitsAccepted();
      m_service.clearLog();
      qela::testing::FakeHost host;
      host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
      AppRun next(home, config(), host);
      ASSERT_TRUE(next.store.write("token", "token-1").ok());
      run(next.client.restoreSession());
      ASSERT_TRUE(next.client.accessToken());
      run(next.manager->scanOpenFolders());

      const std::string content = plaintextOf(home.protectedPath());
      const bool landed = content == kEdited;
      EXPECT_TRUE(landed || content == "revision one") << content;
      ASSERT_EQ(next.manager->recoverableRecords().size(), 1u);
      EXPECT_EQ(next.manager->recoverableRecords()[0].documentPath, home.copyPath());
      EXPECT_EQ(readBytes(home.copyPath()),
                std::vector<std::uint8_t>(kEdited.begin(), kEdited.end()));
      EXPECT_EQ(next.manager->recoverableRecords()[0].vaultFingerprint,
                sha256Hex(readBytes(home.protectedPath())));

      run(next.commits.flushPendingCommits());
      const auto sent = m_service.requests();
      if (landed) {
        ASSERT_EQ(commitsAccepted() - acceptedBefore, 1u);
        const Json body = Json::parse(sent.back().body);
        EXPECT_EQ(body.at("revision"), 2);
        EXPECT_EQ(body.at("sha256"), sha256Hex(bytesOf(kEdited)));
        EXPECT_EQ(m_model->file(kFileId)->current().sha256, sha256Hex(bytesOf(kEdited)));
        EXPECT_TRUE(next.commits.loadPendingCommits().empty());
      } else {
        EXPECT_EQ(commitsAccepted() - acceptedBefore, 0u);
        EXPECT_EQ(m_model->file(kFileId)->current().revision, 1);
      }
    }
  }
};

TEST_F(OpenedCopyCrashTest, EveryPointLeavesARevisionThatOpensAndItsCommit) {
  runMatrix(false, "backup-linked");
}

TEST_F(OpenedCopyCrashTest, WithoutHardLinksEveryPointLeavesARevisionThatOpensAndItsCommit) {
  runMatrix(true, "backup-copied");
}

}  // namespace
}  // namespace qela::app
