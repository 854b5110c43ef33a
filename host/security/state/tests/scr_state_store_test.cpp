/*
 * Checks how the state is kept on disk: a sealed state file, and an anchor in another folder that
 * tells whether this file is the one to accept. Tests save through one store and then open another
 * on the same home, since that shows what was really saved and what a start does to it. seed() and
 * reload() go past the public operations, plant() and plantRaw() put chosen contents in place, and
 * SaveFaults cuts a save off at a named point. Damaged homes are all judged by
 * expectUnavailable(), and a forked child plays the instance that holds the lock.
 */
#include "qela/host/state/scr_state_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "qela/host/state/scr_state_codec.h"
#include "scr_state_test_kit.h"

namespace qela::host {
namespace {

using namespace testkit;
using Inspect = ScrStateStoreInspector;

// acct-A has its lock flag, lockdown epoch and consumed hashes set, so a round trip that lost one
// of them would show. acct-B stays unlocked, which the tests that select an account depend on.
ScrState twoPairings() {
  ScrState s;
  StoredPairing a = storedPairing("acct-A", 0x10);
  a.lockdownEpoch = 4;
  a.locked = true;
  a.consumedNonceHashes = {filled(0x0a), filled(0xa0)};
  s.pairings.emplace("acct-A", a);
  s.pairings.emplace("acct-B", storedPairing("acct-B", 0x20));
  return s;
}

// Giving a file away to another user takes root; an ordinary user's run leaves those cases out.
bool runsAsRoot() { return ::geteuid() == 0; }

// The load fails, and so does every operation: an unreadable state is never "nothing stored".
void expectUnavailable(ScrStateStore& store) {
  EXPECT_FALSE(Inspect::ready(store));
  auto record = store.pairingRecord("acct-A");
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), StateStoreError::unavailable);
  auto frozen = store.frozenCeremony();
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error(), StateStoreError::unavailable);
  // No state in these tests contains this account, so a store that took the unreadable file for an
  // empty one would have no pairing to object to.
  Status<StateStoreError> start = store.canStartPairing("fresh");
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error(), StateStoreError::unavailable);
}

// Shares the home alone. The tests open their stores themselves, because several need two at once
// or have to change the home first.
class ScrStateStoreTest : public ::testing::Test {
 protected:
  StateHome m_home;
};

TEST_F(ScrStateStoreTest, EveryRecordSurvivesSaveAndLoad) {
  struct Case {
    const char* what;
    std::function<ScrState()> make;
  };
  const Case cases[] = {
      {"pairings with lock flags and consumed hashes", twoPairings},
      {"a pending request",
       [] {
         ScrState s = twoPairings();
         s.pendingFileRequest = samplePending("acct-B", s.pairings.at("acct-B").record);
         return s;
       }},
      {"a prepared frozen ceremony",
       [] {
         ScrState s = twoPairings();
         s.frozenCeremony = sampleFrozen("acct-new", true);
         return s;
       }},
      {"nothing", [] { return ScrState{}; }},
  };
  auto store = m_home.open();
  // One writer serves all the cases, and each seed overwrites what the round before left. With the
  // empty state last, this also shows that nothing of a fuller state stays behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScrState state = c.make();
    ASSERT_TRUE(Inspect::seed(*store, state).ok());
    ASSERT_TRUE(Inspect::reload(*store).ok());
    EXPECT_EQ(Inspect::state(*store), state);
    // The unsealed file must be exactly the version 3 bytes of the state, with nothing added or
    // missing.
    EXPECT_EQ(m_home.plaintextOnDisk(), stateBytes(3, state));
    // A new store drops a pending request when it starts; everything else it reads as saved.
    ScrState atStart = state;
    atStart.pendingFileRequest.reset();
    EXPECT_EQ(Inspect::state(*m_home.open()), atStart);
  }
}

TEST_F(ScrStateStoreTest, FilesAndFoldersAreThisUsersAlone) {
  auto store = m_home.open();
  ASSERT_TRUE(Inspect::seed(*store, twoPairings()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(m_home.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(m_home.stateFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the state file stays in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_home.stateFile().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(ScrStateStoreTest, AMissingDataHomeIsMadeForTheUserAlone) {
  // Changed before the store is opened, and three levels deep, so the store has to make missing
  // parents too.
  m_home.settings.dataFolder = m_home.settings.dataFolder / "fresh" / ".local" / "share";
  auto store = m_home.open();
  ASSERT_TRUE(Inspect::seed(*store, twoPairings()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(m_home.settings.dataFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Inspect::state(*m_home.open()), twoPairings());
}

TEST_F(ScrStateStoreTest, VersionOneAndTwoFilesLoadAndAreRewrittenAsVersionThree) {
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    ScrState state = twoPairings();
    // Plants the same state in an old layout, which the store has to load without a save in
    // between.
    m_home.plant(stateBytes(version, state));
    auto store = m_home.open();
    ASSERT_TRUE(Inspect::ready(*store));
    // A version 1 file brings no pins, so they are expected to be empty after the load; version 2
    // keeps them.
    if (version == 1) {
      for (auto& [ref, p] : state.pairings) p.record.pinJson.clear();
    }
    EXPECT_EQ(Inspect::state(*store), state);

    // The rewrite comes with the next save, and a freeze is a handy one, as it needs no bound
    // account. The expected state gets the same ceremony, with the nonce the store stamped on it,
    // before the bytes are compared.
    FrozenCeremony f = sampleFrozen("acct-new", false);
    f.deadlineTicks = m_home.clock.ticksMs() + 1000;
    ASSERT_TRUE(store->freezeCeremony(f).ok());
    f.instanceNonce = Inspect::instanceNonce(*store);
    state.frozenCeremony = f;
    EXPECT_EQ(m_home.plaintextOnDisk(), stateBytes(3, state));
  }
}

// Each case spoils one thing in a home that was good a moment before, so that one thing explains
// the refusal.
TEST_F(ScrStateStoreTest, RefusesAFileTheAnchorDoesNotVouchFor) {
  struct Case {
    const char* what;
    std::function<void(StateHome&, const Bytes& older)> spoil;
    bool needsRoot = false;  // gives a file away to another user
  };
  const Case cases[] = {
      {"file without anchor", [](StateHome& h, const Bytes&) { fs::remove(h.anchorFile()); }},
      {"anchor without file", [](StateHome& h, const Bytes&) { fs::remove(h.stateFile()); }},
      {"anchor of 31 bytes",
       [](StateHome& h, const Bytes&) { fs::resize_file(h.anchorFile(), 31); }},
      {"anchor of 65 bytes",
       [](StateHome& h, const Bytes&) {
         Bytes a = readFile(h.anchorFile());
         a.push_back(0);
         writeFile(h.anchorFile(), a);
       }},
      {"an older copy put back",
       [](StateHome& h, const Bytes& older) { writeFile(h.stateFile(), older); }},
      {"a changed byte that the anchor follows",
       [](StateHome& h, const Bytes&) {
         // The anchor is made to match the altered file, so the refusal has to come from the
         // sealed content itself.
         Bytes f = readFile(h.stateFile());
         f[f.size() / 2] ^= 1;
         h.plantRaw(f);
       }},
      {"file owned by another user",
       [](StateHome& h, const Bytes&) {
         // This case runs only as root, so 65534 is sure to be someone other than the user running
         // the test.
         ASSERT_EQ(::chown(h.stateFile().c_str(), 65534, 65534), 0);
       },
       true},
      {"file readable by others",
       [](StateHome& h, const Bytes&) { ASSERT_EQ(::chmod(h.stateFile().c_str(), 0644), 0); }},
      {"file is a link to a good copy",
       [](StateHome& h, const Bytes&) {
         // The link leads to the untouched file with the contents the anchor expects, so being a
         // link is all that is wrong with it.
         fs::rename(h.stateFile(), h.stateFile().parent_path() / "copy");
         fs::create_symlink(h.stateFile().parent_path() / "copy", h.stateFile());
       }},
      {"file of 0 bytes", [](StateHome& h, const Bytes&) { h.plantRaw(Bytes{}); }},
      {"file of 8000001 bytes",
       [](StateHome& h, const Bytes&) { h.plantRaw(Bytes(8'000'001, 0x5a)); }},
      {"a sealed plaintext that breaks the layout",
       [](StateHome& h, const Bytes&) {
         // Properly sealed with one byte too many at the end, so that only reading the layout can
         // reveal it.
         Bytes plain = stateBytes(3, twoPairings());
         plain.push_back(0);
         h.plant(plain);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !runsAsRoot()) continue;
    // Both folders go together, because an anchor left without its file would already keep the
    // next writer from starting.
    fs::remove_all(m_home.settings.dataFolder);
    fs::remove_all(m_home.settings.anchorFolder);
    Bytes older;
    {
      auto writer = m_home.open();
      ASSERT_TRUE(Inspect::seed(*writer, ScrState{}).ok());
      // Taken between two saves, so it is a complete file the store wrote itself. Put back later,
      // it can be told from the current one only by the anchor.
      older = readFile(m_home.stateFile());
      ASSERT_TRUE(Inspect::seed(*writer, twoPairings()).ok());
    }
    c.spoil(m_home, older);
    auto store = m_home.open();
    expectUnavailable(*store);
  }
}

TEST_F(ScrStateStoreTest, AStateOfTheLargestSizeIsKeptAndOneByteMoreIsNotWritten) {
  // Plaintexts up to 8000000 bytes are written; the sealed file adds 29 bytes, and the same
  // bound applies to it, so the largest state is 8000000 - 29 bytes of plaintext.
  ScrState state;
  // Comes close to the limit with hashes first: 100000 + 100000 + 49000 of 32 bytes each are
  // 7968000 bytes. The small rest is made up with spaces in one certificate.
  for (const char* ref : {"a", "b", "c"}) {
    StoredPairing p = storedPairing(ref, 1);
    for (std::uint32_t i = 0; i < (ref[0] == 'c' ? 49'000u : 100'000u); ++i) {
      Bytes32 h{};
      // The highest byte goes first, so the values rise with i and each belongs at the end of the
      // set.
      for (int k = 0; k < 4; ++k) {
        h[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
      }
      p.consumedNonceHashes.insert(p.consumedNonceHashes.end(), h);
    }
    state.pairings.emplace(ref, std::move(p));
  }
  const std::size_t base = encodeState(state).size();
  const std::size_t largest = 8'000'000 - 29;
  ASSERT_LT(base, largest);
  // The whole gap goes into one JSON field, so it has to stay below kStateJsonMax as well as below
  // the total.
  ASSERT_LT(largest - base, kStateJsonMax);
  // A space adds one byte to the encoding, which brings the plaintext to exactly 7999971 bytes and
  // the sealed file to 8000000.
  state.pairings.at("c").record.certificateJson.resize(
      state.pairings.at("c").record.certificateJson.size() + largest - base, ' ');
  ASSERT_EQ(encodeState(state).size(), largest);

  auto store = m_home.open();
  ASSERT_TRUE(Inspect::seed(*store, state).ok());
  EXPECT_EQ(fs::file_size(m_home.stateFile()), 8'000'000u);
  EXPECT_TRUE(Inspect::ready(*m_home.open()));

  ScrState tooLarge = state;
  tooLarge.pairings.at("c").record.certificateJson.push_back(' ');
  const Bytes anchorBefore = readFile(m_home.anchorFile());
  Status<StateStoreError> saved = Inspect::seed(*store, tooLarge);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), StateStoreError::saveFailed);
  // An unchanged anchor shows that the size was turned down before the save got as far as the
  // anchor, so the earlier state still loads.
  EXPECT_EQ(readFile(m_home.anchorFile()), anchorBefore);
  EXPECT_EQ(Inspect::state(*m_home.open()), state);
}

// A save writes a pending anchor first and the file after it. Until the file is replaced the old
// state counts, and from then on the new one, even though the interrupted call reported a failure.
TEST_F(ScrStateStoreTest, ACrashDuringASaveKeepsTheOldOrTheNewStateAndRefusesOlderFiles) {
  struct Case {
    StateSavePoint crashAt;
    bool newStateKept;
  };
  const Case cases[] = {
      {StateSavePoint::beforeAnchor, false},
      {StateSavePoint::afterPendingAnchor, false},
      {StateSavePoint::afterFile, true},
  };
  // Saved in this order: a is out of date in every case, b is the last complete save, and c is the
  // one that gets cut off.
  ScrState a;
  ScrState b = twoPairings();
  ScrState c = twoPairings();
  c.frozenCeremony = sampleFrozen("acct-new", false);
  for (const Case& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.crashAt));
    fs::remove_all(m_home.settings.dataFolder);
    fs::remove_all(m_home.settings.anchorFolder);
    Bytes fileA;
    Bytes fileB;
    {
      SaveFaults faults;
      auto writer = m_home.open(&faults);
      ASSERT_TRUE(Inspect::seed(*writer, a).ok());
      fileA = readFile(m_home.stateFile());
      ASSERT_TRUE(Inspect::seed(*writer, b).ok());
      fileB = readFile(m_home.stateFile());
      faults.stop = t.crashAt;
      ASSERT_FALSE(Inspect::seed(*writer, c).ok());
      // The process dies here; only what reached the disk counts.
    }
    // Holds b and not c when the crash came before the file was replaced. It is read before
    // another store opens, so it is just what the crash left.
    const Bytes fileC = readFile(m_home.stateFile());
    {
      auto next = m_home.open();
      ASSERT_TRUE(Inspect::ready(*next));
      EXPECT_EQ(Inspect::state(*next), t.newStateKept ? c : b);
    }
    // If c was kept, a and b are both out of date. If b was kept, only a is, and b must go on
    // loading.
    for (const Bytes* older : t.newStateKept ? std::vector<const Bytes*>{&fileA, &fileB}
                                             : std::vector<const Bytes*>{&fileA}) {
      writeFile(m_home.stateFile(), *older);
      auto replayed = m_home.open();
      expectUnavailable(*replayed);
    }
    // The state that was kept still loads once it is back in place.
    writeFile(m_home.stateFile(), fileC);
    EXPECT_TRUE(Inspect::ready(*m_home.open()));
  }
}

// Here a pending anchor exists without any file, and the next start has to read that as empty. It
// differs from the refused case of an anchor without a file, where a save had been completed.
TEST_F(ScrStateStoreTest, AFirstSaveThatStopsBeforeItsFileLeavesAnEmptyStateThatStillWorks) {
  {
    SaveFaults faults;
    faults.stop = StateSavePoint::afterPendingAnchor;
    auto writer = m_home.open(&faults);
    ASSERT_FALSE(Inspect::seed(*writer, twoPairings()).ok());
  }
  auto next = m_home.open();
  ASSERT_TRUE(Inspect::ready(*next));
  EXPECT_EQ(Inspect::state(*next), ScrState{});
  ASSERT_TRUE(Inspect::seed(*next, twoPairings()).ok());
  EXPECT_EQ(Inspect::state(*m_home.open()), twoPairings());
}

TEST_F(ScrStateStoreTest, StartDropsAStoredRequestAndKeepsAFrozenCeremonyThatIsNoLongerLive) {
  ScrState withRequest = twoPairings();
  withRequest.pendingFileRequest =
      samplePending("acct-B", withRequest.pairings.at("acct-B").record);
  auto first = m_home.open();
  ASSERT_TRUE(Inspect::seed(*first, withRequest).ok());
  // Opening the second store is what drops the request, and the drop reaches the file: the first
  // store finds it gone after a reload.
  auto second = m_home.open();
  EXPECT_EQ(Inspect::state(*second), twoPairings());
  ASSERT_TRUE(Inspect::reload(*first).ok());
  EXPECT_FALSE(Inspect::state(*first).pendingFileRequest.has_value());

  FrozenCeremony f = sampleFrozen("acct-new", false);
  f.deadlineTicks = m_home.clock.ticksMs() + 100'000;
  ASSERT_TRUE(second->freezeCeremony(f).ok());
  auto live = second->frozenCeremony();
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_TRUE((*live)->live);

  // The clock has not moved and the deadline is still 100000 ms ahead, so the ceremony is no
  // longer live because another store instance froze it. It is still reported, so the caller can
  // deal with it.
  auto restarted = m_home.open();
  auto found = restarted->frozenCeremony();
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_FALSE((*found)->live);
  EXPECT_EQ((*found)->ceremony.ceremonyJson, f.ceremonyJson);
}

// A child process that holds the store's named lock until it is killed.
class LockHolder {
 public:
  // Forks a child that takes the lock, reports 'y' or 'n' through a pipe and then sleeps. The
  // parent waits for that byte, so holding() is settled when the constructor returns. If the pipe
  // can't be made, m_holding stays false and the test stops at its check.
  explicit LockHolder(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      platform::SystemClock clock;
      platform::NamedLock lock(folder, "QELA_SCR_STATE_V1", clock, 5000);
      const char ok = lock.acquire().ok() ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      // pause() returns after a handled signal, so the loop puts the child back to sleep. It must
      // not leave this block, or it would run on as a second copy of the test.
      for (;;) ::pause();
    }
    char ok = 0;
    m_holding = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LockHolder() { kill(); }
  bool holding() const { return m_holding; }
  // Waits for the child after the signal, so the process, and its hold on the lock, is gone before
  // the caller goes on.
  void kill() {
    // Keeps -1 away from ::kill, where it would mean every process this user may signal. It also
    // makes the destructor's call do nothing after an explicit kill().
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_holding = false;
};

TEST_F(ScrStateStoreTest, AnotherInstanceHoldingTheLockCostsAFailureNotAFreeze) {
  ScrState state = twoPairings();
  auto store = m_home.open();
  ASSERT_TRUE(Inspect::seed(*store, state).ok());
  store->setBindingActive(true);
  ASSERT_TRUE(store->selectAccount("acct-B").ok());
  // Seeded after the account is selected, so that both a binding and a stored request exist when
  // the lock is taken away.
  state.pendingFileRequest = samplePending("acct-B", state.pairings.at("acct-B").record);
  ASSERT_TRUE(Inspect::seed(*store, state).ok());

  LockHolder holder(m_home.settings.lockFolder);
  ASSERT_TRUE(holder.holding());
  // The store has this pairing in memory, yet it reports an error once its wait for the lock is
  // over and doesn't answer from the old copy.
  auto blocked = store->pairingRecord("acct-B");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), StateStoreError::unavailable);
  // The binding goes at once; the stored request once the lock is free again.
  store->clearOnLogout();
  EXPECT_FALSE(Inspect::bindingActive(*store));
  EXPECT_TRUE(Inspect::currentAccount(*store).empty());

  holder.kill();
  // The binding is gone since the first logout, but a second one still has to remove the stored
  // request now that it can get the lock.
  store->clearOnLogout();
  ASSERT_TRUE(Inspect::reload(*store).ok());
  EXPECT_EQ(Inspect::state(*store), twoPairings());
}

// The folder exists before the store opens, so the store meets permissions it did not set. A
// single bit beyond 0700 is enough to be refused.
TEST_F(ScrStateStoreTest, AStateFolderOfAnotherUserOrOpenToOthersMakesTheStoreUnusable) {
  const struct {
    const char* what;
    mode_t mode;
    bool otherOwner;
  } cases[] = {
      {"owned by another user", 0700, true},
      {"writable by the group", 0770, false},
      {"readable by the group", 0750, false},
      {"searchable by others", 0701, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && !runsAsRoot()) continue;
    fs::remove_all(m_home.settings.dataFolder);
    const fs::path folder = m_home.stateFile().parent_path();
    fs::create_directories(folder);
    // Set on its own, because create_directories is subject to the umask, which could take away
    // the very bits the case is about.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    auto store = m_home.open();
    // There is no state file in the folder at all, and still the answer must be an error and not
    // an empty state.
    expectUnavailable(*store);
  }
}

}  // namespace
}  // namespace qela::host
