/*
 * Tests the lock against a real second process, a second object in the same process, and folders
 * or files with the wrong owner, mode or type. Contention between processes comes from
 * HolderProcess, a forked child that reports over a pipe once it has the lock. The waiting side
 * runs on a FakeClock that its pause callback advances, so timeouts pass without real delay. The
 * fixture gives each test a new root and leaves the lock folder for NamedLock to create.
 */
#include "qela/namedlock/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qela/clock/fake_clock.h"

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "QELA_SCR_STATE_V1";

// A child process that takes the lock and keeps it until it is killed.
class HolderProcess {
 public:
  // Returns only after the child has reported, so a test that sees holding() knows the lock is
  // taken. The child never leaves this constructor; it pauses until it is killed, even when it
  // failed to get the lock.
  explicit HolderProcess(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      SystemClock clock;
      NamedLock lock(folder, kName, clock, 5000);
      const char ok = lock.acquire().ok() ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever, and m_holding stays false.
    char ok = 0;
    m_holding = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~HolderProcess() { kill(); }

  bool holding() const { return m_holding; }
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    // Waiting for the child to end matters: by then the kernel has closed its descriptors, so the
    // lock is free when kill() returns.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Lets the destructor run after an explicit kill() without signalling a pid that is no longer
    // ours.
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_holding = false;
};

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qela-namedlock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    // Two levels that do not exist yet, so acquire() also has to create the parent.
    m_folder = m_root / "run" / "qela";
  }
  void TearDown() override { fs::remove_all(m_root); }

  fs::path m_root;
  fs::path m_folder;
};

TEST_F(NamedLockTest, WaitForAHungHolderEndsAtTheBound) {
  HolderProcess holder(m_folder);
  ASSERT_TRUE(holder.holding());

  FakeClock clock;
  const std::uint64_t start = clock.ticksMs();
  // Each pause moves the clock by what was asked, so the bound of 2000 is reached after 200 pauses
  // of 10.
  NamedLock lock(m_folder, kName, clock, 2000, [&](std::uint64_t ms) { clock.advance(ms); });
  Status<NamedLockError> got = lock.acquire();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), NamedLockError::timedOut);
  EXPECT_FALSE(lock.held());
  EXPECT_GE(clock.ticksMs() - start, 2000u);
  // Allows an overshoot of at most one 10 ms poll.
  EXPECT_LE(clock.ticksMs() - start, 2000u + 10u);
}

TEST_F(NamedLockTest, LockOfADeadHolderIsFree) {
  HolderProcess holder(m_folder);
  ASSERT_TRUE(holder.holding());
  holder.kill();

  FakeClock clock;
  // A clock that never moves and a pause that fails the test: the lock must be free at once.
  NamedLock lock(m_folder, kName, clock, 1000, [](std::uint64_t) { ADD_FAILURE() << "waited"; });
  ASSERT_TRUE(lock.acquire().ok());
  EXPECT_TRUE(lock.held());
}

TEST_F(NamedLockTest, ReleaseLetsTheNextHolderInAndTwoHoldersInOneProcessExclude) {
  FakeClock clock;
  auto advance = [&](std::uint64_t ms) { clock.advance(ms); };
  NamedLock first(m_folder, kName, clock, 100, advance);
  // Each object opens the file for itself, and flock ties the lock to the open file, not the
  // process, so the two exclude each other.
  NamedLock second(m_folder, kName, clock, 100, advance);
  ASSERT_TRUE(first.acquire().ok());
  Status<NamedLockError> blocked = second.acquire();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), NamedLockError::timedOut);
  first.release();
  EXPECT_TRUE(second.acquire().ok());
}

TEST_F(NamedLockTest, RefusesALockThatAnotherUserCouldTouch) {
  struct Case {
    const char* what;
    bool needsRoot;  // giving a file away; the unprivileged rerun leaves it out
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"folder open to others", false,
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }},
      {"folder owned by another user", true,
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
      {"lock file owned by another user", true,
       [](const fs::path& f) {
         ASSERT_EQ(::chown((f / "QELA_SCR_STATE_V1.lock").c_str(), 65534, 65534), 0);
       }},
      {"lock file is a link", false,
       [](const fs::path& f) {
         // The link's target does not exist. Following it with O_CREAT would create a file there;
         // O_NOFOLLOW makes the open fail instead.
         fs::remove(f / "QELA_SCR_STATE_V1.lock");
         fs::create_symlink(f.parent_path() / "elsewhere", f / "QELA_SCR_STATE_V1.lock");
       }},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Clears what the previous case spoiled, so that each case starts from a folder made by
    // NamedLock itself.
    fs::remove_all(m_root);
    {
      // Creates a valid folder and lock file, then releases the lock at the end of the block. The
      // later refusal can then come only from the spoiling, not from a held lock.
      NamedLock made(m_folder, kName, clock, 0);
      ASSERT_TRUE(made.acquire().ok());
    }
    c.spoil(m_folder);
    NamedLock lock(m_folder, kName, clock, 0);
    Status<NamedLockError> got = lock.acquire();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), NamedLockError::permission);
  }
}

// Root opens any folder and file; an ordinary user meets EACCES, which must refuse the lock
// rather than count as holding it.
TEST_F(NamedLockTest, LockTheUserCannotOpenIsRefused) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root passes every access check; the unprivileged rerun runs it";
  FakeClock clock;
  {
    NamedLock made(m_folder, kName, clock, 0);
    ASSERT_TRUE(made.acquire().ok());
  }
  struct Case {
    const char* what;
    fs::path path;
    mode_t mode;
    mode_t restore;
  };
  // Mode 0200 fails because the lock file is opened for reading and writing. A folder with 0600
  // can still be opened and passes the privacy check, but openat inside it needs search permission
  // and gets EACCES.
  const Case cases[] = {
      {"lock file not readable", m_folder / "QELA_SCR_STATE_V1.lock", 0200, 0600},
      {"folder not searchable", m_folder, 0600, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    NamedLock lock(m_folder, kName, clock, 0);
    Status<NamedLockError> got = lock.acquire();
    // Restored before the result is checked, because a failed ASSERT leaves the test at once and
    // TearDown must still be able to delete the folder.
    ASSERT_EQ(::chmod(c.path.c_str(), c.restore), 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), NamedLockError::permission);
    EXPECT_FALSE(lock.held());
  }
}

TEST_F(NamedLockTest, LockFolderIsTheRuntimeFolderOrTheFallback) {
  XdgEnvironment env;
  env.home = "/home/u";
  env.runtimeDir = "/run/user/1000";
  auto withRuntime = XdgPaths::resolve(env);
  ASSERT_TRUE(withRuntime.ok());
  EXPECT_EQ(NamedLock::folderFor(*withRuntime, "/data"), fs::path("/run/user/1000/qela"));
  env.runtimeDir.reset();
  auto without = XdgPaths::resolve(env);
  ASSERT_TRUE(without.ok());
  // The fallback is returned as it is; "qela" is appended only to the runtime folder.
  EXPECT_EQ(NamedLock::folderFor(*without, "/data"), fs::path("/data"));
}

}  // namespace
}  // namespace qela::platform
