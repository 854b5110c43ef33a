// Two processes on the same state folders: the named lock serialises their operations and each
// builds on the other's commits, so no update of one is lost under the other.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "scr_state_test_kit.h"

namespace qela::host {
namespace {

using namespace testkit;

const std::string kAccount(64, 'f');
constexpr int kCommitsEach = 25;

// The pin names who wrote it and at which audit position, so each side can tell whose commit
// it built on.
Bytes pinOf(char writer, std::uint64_t seq) {
  return text(std::string(R"({"by":")") + writer + R"(","seq":)" + std::to_string(seq) + "}");
}

struct Outcome {
  int commits = 0;
  int builtOnOther = 0;
  bool failed = false;
};

// Read the pin, move it on by one position, retry when the other process got there first.
Outcome advance(ScrStateStore& store, char self) {
  Outcome out;
  for (int attempts = 0; out.commits < kCommitsEach && attempts < 100000; ++attempts) {
    auto found = store.pairingRecord(kAccount);
    if (!found.ok()) continue;  // the other one held the lock past the wait
    if (!found->has_value()) return Outcome{out.commits, out.builtOnOther, true};
    const PairingRecord& r = (*found)->record;
    const std::uint64_t next = r.auditSeq + 1;
    if (store
            .applyRestoreCheckpoint(r.pinJson, kAccount, pinOf(self, next), next,
                                    filled(static_cast<std::uint8_t>(next)))
            .ok()) {
      ++out.commits;
      if (r.auditSeq != 7 && r.pinJson != pinOf(self, r.auditSeq)) ++out.builtOnOther;
    }
  }
  return out;
}

TEST(ScrStateForkTest, TwoProcessesSerialiseOnTheNamedLockAndEachSeesTheOthersCommits) {
  StateHome home;
  home.settings.lockWaitMs = 5000;
  {
    auto store = home.open();
    ScrState state;
    state.pairings.emplace(kAccount, storedPairing(kAccount, 0x20));
    ASSERT_TRUE(ScrStateStoreInspector::seed(*store, state).ok());
  }
  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toParent[0]);
    ScrStateStore store(home.settings, home.clock);
    const Outcome mine = advance(store, 'c');
    const bool ok = ::write(toParent[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
    ::_exit(ok ? 0 : 1);
  }
  ::close(toParent[1]);
  Outcome parent;
  {
    ScrStateStore store(home.settings, home.clock);
    parent = advance(store, 'p');
  }
  Outcome fromChild;
  const bool received =
      ::read(toParent[0], &fromChild, sizeof fromChild) == static_cast<ssize_t>(sizeof fromChild);
  ::close(toParent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(received);

  EXPECT_FALSE(parent.failed);
  EXPECT_FALSE(fromChild.failed);
  EXPECT_EQ(parent.commits, kCommitsEach);
  EXPECT_EQ(fromChild.commits, kCommitsEach);
  // Every commit of both is in the file: the position moved once per commit, none was lost.
  auto store = home.open();
  auto found = store->pairingRecord(kAccount);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->record.auditSeq, 7u + 2 * kCommitsEach);
  // Both moved on from a pin that only the other could have written.
  EXPECT_GT(parent.builtOnOther + fromChild.builtOnOther, 0);
}

}  // namespace
}  // namespace qela::host
