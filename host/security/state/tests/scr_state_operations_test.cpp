/*
 * Runs the store's operations on bindings, file requests and ceremonies against a real store and
 * checks what each one leaves in memory and in the file. SetUp seeds three pairings, bind() makes
 * one account current, and storeRequest() and freeze() bring the store to the point where a later
 * operation is allowed. The case tables hold lambdas that receive the fixture by reference, so the
 * loop under a table can reset the store and judge its cases alike. onDisk() reloads before it
 * looks, so those checks rest on the file. Forced save failures go through m_faults, which the
 * fixture's store was opened with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "qela/host/state/scr_state_store.h"
#include "scr_state_test_kit.h"

namespace qela::host {
namespace {

using namespace testkit;
using Inspect = ScrStateStoreInspector;

// The first three are seeded. kNew has to stay out of the seed, because a freeze for a paired
// account is refused.
const std::string kA = "acct-A";
const std::string kB = "acct-B";
const std::string kLocked = "acct-L";
const std::string kNew = "acct-new";

// The second argument of storedPairing sets the contents apart. A test that rebuilds a pin with
// sampleRecord must pass the same number again, 0x10 for kA and 0x20 for kB, or the pin won't
// match the bound one.
ScrState seededState() {
  ScrState s;
  s.pairings.emplace(kA, storedPairing(kA, 0x10));
  s.pairings.emplace(kB, storedPairing(kB, 0x20));
  StoredPairing locked = storedPairing(kLocked, 0x30);
  locked.locked = true;
  s.pairings.emplace(kLocked, locked);
  return s;
}

// Public members: the case tables' lambdas reach the fixture through a reference.
class ScrStateOperationsTest : public ::testing::Test {
 public:
  // The store gets the address of m_faults, so a test that sets stop later acts on this store
  // without opening it again.
  void SetUp() override {
    m_store = m_home.open(&m_faults);
    ASSERT_TRUE(Inspect::seed(*m_store, seededState()).ok());
  }

  ScrStateStore& store() { return *m_store; }
  // Reads the home's own clock, which a test moves by hand, so bounds such as now() + 300000 can
  // be checked to the millisecond.
  std::uint64_t now() const { return m_home.clock.ticksMs(); }
  // The reference leads into what Inspect::state gives, so a test that changes the pairing and
  // still needs the old record takes a copy first. An account that isn't stored makes at() throw.
  const PairingRecord& recordOf(const std::string& ref) {
    return Inspect::state(store()).pairings.at(ref).record;
  }
  // Returned by value, so the pin stays as it was while the operation it is passed to replaces the
  // record.
  Bytes pinOf(const std::string& ref) { return recordOf(ref).pinJson; }
  // What the file holds, read by a store of its own as another instance would.
  ScrState onDisk() {
    // The fixture's own store does the reload, so whatever it held in memory is replaced by the
    // file's contents as a side effect. EXPECT is used because ASSERT returns without a value,
    // which a function with a result cannot do.
    EXPECT_TRUE(Inspect::reload(store()).ok());
    return Inspect::state(store());
  }

  // The flag goes up before the account is selected, as everywhere in these tests. ASSERT leaves
  // only bind() itself, so a caller carries on after a failure here.
  void bind(const std::string& ref) {
    store().setBindingActive(true);
    ASSERT_TRUE(store().selectAccount(ref).ok());
  }
  // Reserves and stores a request for the bound account.
  PendingFileRequest storeRequest(const std::string& ref) {
    auto slot = store().reserveFileRequest(ref);
    EXPECT_TRUE(slot.ok());
    // The failure is recorded already; returning an empty request keeps the code from reading a
    // slot that isn't there.
    if (!slot.ok()) return {};
    PendingFileRequest q = samplePending(ref, recordOf(ref));
    // Nonce and deadline come from the slot, since the store takes a request only against its own
    // reservation and refuses a deadline even one tick later than the reserved one.
    q.requestNonce = slot->requestNonce;
    q.deadlineTicks = q.expiresTicks = slot->deadlineTicks;
    EXPECT_TRUE(store().putPendingFileRequest(q).ok());
    // Hands back the stored version and not q, because the store fills in the instance nonce and
    // the reservation time itself and later calls are given the request as it was stored.
    return onDisk().pendingFileRequest.value_or(PendingFileRequest{});
  }
  // Freezes a ceremony for kNew with 100000 ms to run and, if prepared is set, attaches its
  // prepared version. The result is meant to equal the stored ceremony field by field, because
  // completePairing refuses one that differs by a single tick in its deadline.
  FrozenCeremony freeze(bool prepared) {
    FrozenCeremony f = sampleFrozen(kNew, false);
    f.deadlineTicks = now() + 100'000;
    EXPECT_TRUE(store().freezeCeremony(f).ok());
    // The store stamps its own instance nonce on the ceremony, so the local copy takes it over to
    // go on matching the stored one.
    f.instanceNonce = Inspect::instanceNonce(store());
    if (!prepared) return f;
    FrozenCeremony p = sampleFrozen(kNew, true);
    p.instanceNonce = f.instanceNonce;
    p.deadlineTicks = f.deadlineTicks;
    EXPECT_TRUE(store().attachPreparedAudit(f, p).ok());
    return p;
  }
  // Copies everything but the approval from the stored request. The same number yields the same
  // approval again, which is how the case of a reused approval is built.
  static FileRequestConsumption consumptionOf(const PendingFileRequest& q, std::uint8_t approval) {
    return FileRequestConsumption{q.accountRef,   q.pairCertHash,  q.bindingEpoch,   q.requestHash,
                                  q.requestNonce, q.sessionHandle, filled(approval), q.targetJson};
  }
  // Audit position and hash are taken from the ceremony, so when completePairing refuses such a
  // record the reason is what the case changed and not a mismatch here.
  PairingRecord newRecord(const FrozenCeremony& f) {
    PairingRecord r = sampleRecord(f.accountRef, 0x60);
    r.auditSeq = f.auditSeq;
    r.auditHash = f.auditHash;
    return r;
  }

  // The order matters: members are destroyed from the last to the first, so the store is gone
  // before the faults and the home it was opened with.
  StateHome m_home;
  SaveFaults m_faults;
  std::unique_ptr<ScrStateStore> m_store;
};

// What the store keeps about its binding next to the stored state. It is compared on its own
// because equal ScrState values say nothing about it.
struct Binding {
  std::string currentAccount;
  bool bindingActive = false;
  bool reserved = false;
  bool operator==(const Binding&) const = default;
};

// Copies the values, so a snapshot taken before a failing call can still be compared after it.
Binding bindingOf(const ScrStateStore& s) {
  return {Inspect::currentAccount(s), Inspect::bindingActive(s),
          Inspect::reservation(s).has_value()};
}

// Each operation runs twice from one precondition. With the save stopped, the call must report
// saveFailed and leave memory, file and binding as they were; with the stop lifted, the same call
// must succeed. The second run proves that the save was the reason for the first failure and not a
// bad argument.
TEST_F(ScrStateOperationsTest, AFailedSaveCommitsNothingAndLeavesTheBindingAsItWas) {
  using Op = std::function<Status<StateStoreError>(ScrStateOperationsTest&)>;
  struct Case {
    const char* what;
    Op prepare;  // brings the store to the operation's precondition
    Op run;
    // Given in the order account, active, reserved.
    Binding afterCommit;
  };
  // Static, so the lambdas below can use both without capturing them. A case's prepare fills the
  // one that its run reads.
  static PendingFileRequest request;
  static FrozenCeremony frozen;
  const auto withRequest = [](ScrStateOperationsTest& t) -> Status<StateStoreError> {
    t.bind(kA);
    request = t.storeRequest(kA);
    (void)t.store().reserveFileRequest(kA);  // refused while a request is stored
    // An empty status means success. Trouble inside bind() or storeRequest() shows up as a test
    // failure of its own and not through this result.
    return {};
  };
  // Stops one step short of storing, so the put is the save under test. A failed put must keep the
  // reservation, and a successful one uses it up: the binding goes from {kA, true, true} to {kA,
  // true, false}.
  const auto withReservation = [](ScrStateOperationsTest& t) -> Status<StateStoreError> {
    t.bind(kA);
    auto slot = t.store().reserveFileRequest(kA);
    if (!slot.ok()) return Err{slot.error()};
    request = samplePending(kA, t.recordOf(kA));
    request.requestNonce = slot->requestNonce;
    request.deadlineTicks = request.expiresTicks = slot->deadlineTicks;
    return {};
  };
  // Builds a prepare function. The flag is captured by value because this outer call is long over
  // when the loop runs the result.
  const auto withFrozen = [](bool prepared) {
    return [prepared](ScrStateOperationsTest& t) -> Status<StateStoreError> {
      frozen = t.freeze(prepared);
      return {};
    };
  };
  // Each run has to change the file, since the loop expects onDisk() to differ afterwards.
  // Selecting kB meets this by dropping the request stored for kA.
  const Case cases[] = {
      {"selectAccount of another account drops the stored request",
       withRequest,
       [](ScrStateOperationsTest& t) { return t.store().selectAccount(kB); },
       {kB, true, false}},
      {"putPendingFileRequest",
       withReservation,
       [](ScrStateOperationsTest& t) { return t.store().putPendingFileRequest(request); },
       {kA, true, false}},
      {"cancelPendingFileRequest of the stored request",
       withRequest,
       [](ScrStateOperationsTest& t) {
         return t.store().cancelPendingFileRequest(kA, request.requestNonce);
       },
       {kA, true, false}},
      {"applyOpenCheckpoint",
       withRequest,
       [](ScrStateOperationsTest& t) {
         // Position 9 has to lie ahead of the stored one: an older position is refused, and an
         // equal one passes only with the same hash. Passing the request's own deadline leaves it
         // where it is.
         return t.store().applyOpenCheckpoint(request, t.pinOf(kA), text(R"({"pin":2})"), 9,
                                              filled(9), request.deadlineTicks);
       },
       {kA, true, false}},
      {"applyRestoreCheckpoint",
       withRequest,
       [](ScrStateOperationsTest& t) {
         return t.store().applyRestoreCheckpoint(t.pinOf(kA), kA, text(R"({"pin":2})"), 9,
                                                 filled(9));
       },
       {kA, true, false}},
      {"consumeFileRequestAndRun",
       withRequest,
       [](ScrStateOperationsTest& t) {
         // Both runs use approval 0x77. If the failed save had counted it as spent, the second run
         // would be refused as a repeat. The step returns true, so it can't be the reason for a
         // failure.
         return t.store().consumeFileRequestAndRun(consumptionOf(request, 0x77), t.pinOf(kA),
                                                   t.now() + 1000, [] { return true; });
       },
       {kA, true, false}},
      {"freezeCeremony",
       [](ScrStateOperationsTest&) -> Status<StateStoreError> { return {}; },
       [](ScrStateOperationsTest& t) {
         // No account is bound beforehand, because a freeze is refused while one is current; hence
         // the empty binding after the commit.
         FrozenCeremony f = sampleFrozen(kNew, false);
         f.deadlineTicks = t.now() + 1000;
         return t.store().freezeCeremony(f);
       },
       {"", false, false}},
      {"attachPreparedAudit",
       withFrozen(false),
       [](ScrStateOperationsTest& t) {
         FrozenCeremony p = sampleFrozen(kNew, true);
         p.instanceNonce = frozen.instanceNonce;
         p.deadlineTicks = frozen.deadlineTicks;
         return t.store().attachPreparedAudit(frozen, p);
       },
       {"", false, false}},
      {"completePairing",
       withFrozen(true),
       [](ScrStateOperationsTest& t) {
         // A completed pairing makes kNew current and turns the binding on by itself, without a
         // call to selectAccount.
         return t.store().completePairing(frozen, t.newRecord(frozen), t.now() + 1000);
       },
       {kNew, true, false}},
      {"abortFrozenCeremony",
       withFrozen(false),
       [](ScrStateOperationsTest& t) {
         return t.store().abortFrozenCeremony(frozen, t.now() + 1000);
       },
       {"", false, false}},
  };
  for (const Case& c : cases) {
    // The third save point, afterFile, is left out because the new state is already kept by then,
    // so "commits nothing" would not hold for it.
    for (StateSavePoint point :
         {StateSavePoint::beforeAnchor, StateSavePoint::afterPendingAnchor}) {
      SCOPED_TRACE(std::string(c.what) + " stopped at " + std::to_string(static_cast<int>(point)));
      // Each round needs a new store, because binding and reservation live in memory and would
      // carry over; seeding replaces only the stored state. The old store is destroyed before the
      // next one opens on the same folders.
      m_store.reset();
      m_store = m_home.open(&m_faults);
      m_faults.stop.reset();
      ASSERT_TRUE(Inspect::seed(store(), seededState()).ok());
      ASSERT_TRUE(c.prepare(*this).ok());
      const ScrState loaded = onDisk();
      const Binding before = bindingOf(store());

      // Set only after prepare, which makes saves of its own that have to go through.
      m_faults.stop = point;
      Status<StateStoreError> failed = c.run(*this);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), StateStoreError::saveFailed);
      EXPECT_EQ(Inspect::state(store()), loaded);
      EXPECT_EQ(bindingOf(store()), before);
      m_faults.stop.reset();
      // At afterPendingAnchor the anchor has already been written, so this also shows that the old
      // file still loads with the pending anchor in place.
      EXPECT_EQ(onDisk(), loaded);

      // The same call again: nothing left over from the failed attempt, such as a used reservation
      // or a spent approval, may stand in its way.
      ASSERT_TRUE(c.run(*this).ok());
      EXPECT_NE(onDisk(), loaded);
      EXPECT_EQ(bindingOf(store()), c.afterCommit);
    }
  }
}

// Follows one reservation from its making to its release. The slot admits one holder, belongs to
// the store instance that reserved it, and fixes the latest deadline the request can have.
TEST_F(ScrStateOperationsTest, OneReservationAtATimeAndDeadlinesNeverGrow) {
  bind(kA);
  auto first = store().reserveFileRequest(kA);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->deadlineTicks, now() + 30000);
  auto second = store().reserveFileRequest(kA);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), StateStoreError::refused);

  // Another instance has no reservation and cannot store this one.
  PendingFileRequest q = samplePending(kA, recordOf(kA));
  q.requestNonce = first->requestNonce;
  q.deadlineTicks = q.expiresTicks = first->deadlineTicks;
  {
    // It binds the same account, so the missing reservation is all that sets it apart. It is
    // opened while no request is in the file, because a store drops a stored request when it
    // starts.
    auto other = m_home.open();
    other->setBindingActive(true);
    ASSERT_TRUE(other->selectAccount(kA).ok());
    EXPECT_FALSE(other->putPendingFileRequest(q).ok());
  }

  // One tick too many is enough for a refusal. The refused put leaves the reservation usable, as
  // the successful put of q below shows.
  PendingFileRequest later = q;
  later.deadlineTicks = later.expiresTicks = first->deadlineTicks + 1;
  EXPECT_FALSE(store().putPendingFileRequest(later).ok());

  // The store sets the instance, the reservation time and the expiry itself.
  q.instanceNonce = filled(0xee);
  q.reservedAtTicks = 5;
  q.expiresTicks = 6;
  // Tells the time of reserving from the time of storing. Reserved at T, the deadline is T +
  // 30000; the put happens at T + 100, yet reservedAtTicks has to come out as deadline - 30000 =
  // T.
  m_home.clock.advance(100);
  ASSERT_TRUE(store().putPendingFileRequest(q).ok());
  const PendingFileRequest stored = onDisk().pendingFileRequest.value();
  EXPECT_EQ(stored.instanceNonce, Inspect::instanceNonce(store()));
  EXPECT_EQ(stored.reservedAtTicks, first->deadlineTicks - 30000);
  EXPECT_EQ(stored.expiresTicks, first->deadlineTicks);

  // A cancel that matches nothing changes nothing; the matching one frees the slot.
  EXPECT_TRUE(store().cancelPendingFileRequest(kA, filled(0x99)).ok());
  EXPECT_TRUE(onDisk().pendingFileRequest.has_value());
  EXPECT_TRUE(store().cancelPendingFileRequest(kA, q.requestNonce).ok());
  EXPECT_FALSE(onDisk().pendingFileRequest.has_value());
  EXPECT_TRUE(store().reserveFileRequest(kA).ok());
}

// An approval is spent as soon as its step is due to run, whatever becomes of the step. The rounds
// share one state without a new seed, so 0x01 from the first round is still known in the second.
TEST_F(ScrStateOperationsTest, AnApprovalIsConsumedOnceAndEvenWhenTheStepFails) {
  bind(kA);
  struct Case {
    const char* what;
    std::uint8_t approval;
    std::function<bool()> step;
    bool ok;
    bool consumed;  // the request is gone from the file
  };
  const Case cases[] = {
      {"a first approval", 0x01, [] { return true; }, true, true},
      {"the same approval for a new request", 0x01, [] { return true; }, false, false},
      {"a step that fails", 0x02, [] { return false; }, false, true},
      {"a step that throws", 0x03, []() -> bool { throw std::runtime_error("x"); }, false, true},
      {"no step", 0x04, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PendingFileRequest q = storeRequest(kA);
    bool ran = false;
    ScrStateStore::Step step;
    // Stays empty for the case without a step, so the store itself is faced with the missing
    // function. A wrapper around it would look like a step that can be run.
    if (c.step)
      step = [&] {
        ran = true;
        return c.step();
      };
    Status<StateStoreError> got = store().consumeFileRequestAndRun(consumptionOf(q, c.approval),
                                                                   pinOf(kA), now() + 1000, step);
    EXPECT_EQ(got.ok(), c.ok);
    const ScrState disk = onDisk();
    EXPECT_EQ(!disk.pendingFileRequest.has_value(), c.consumed);
    // A refused approval must not reach its step, and an accepted one must, if there is a step at
    // all.
    EXPECT_EQ(ran, c.consumed && c.step != nullptr);
    // After a refusal the request is still stored, and the next round could not reserve a slot
    // while it is there.
    if (disk.pendingFileRequest) {
      ASSERT_TRUE(store().cancelPendingFileRequest(kA, q.requestNonce).ok());
    }
  }
  // Five rounds but four different approvals: 0x02 to 0x04 count although their steps failed or
  // were missing, and the repeated 0x01 adds nothing.
  EXPECT_EQ(onDisk().pairings.at(kA).consumedNonceHashes.size(), 4u);
}

// Fills the set to one below kConsumedHashesMax. The first approval takes the last place, and the
// second is refused although it was not used before.
TEST_F(ScrStateOperationsTest, TheConsumedSetStopsAtItsLimit) {
  ScrState full = seededState();
  auto& hashes = full.pairings.at(kA).consumedNonceHashes;
  for (std::uint32_t i = 0; i < kConsumedHashesMax - 1; ++i) {
    Bytes32 h{};
    h[0] = 0xff;  // apart from the SHA-256 of the approvals below, in all likelihood
    // Writes i into h[1] to h[4], highest byte first, so the values differ and rise with i. For i
    // = 258 the four bytes are 0, 0, 1, 2.
    for (int k = 0; k < 4; ++k)
      h[static_cast<std::size_t>(k + 1)] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    // As h rises with i, the end is the right place for each new value.
    hashes.insert(hashes.end(), h);
  }
  ASSERT_TRUE(Inspect::seed(store(), full).ok());
  bind(kA);
  PendingFileRequest q = storeRequest(kA);
  EXPECT_TRUE(store()
                  .consumeFileRequestAndRun(consumptionOf(q, 0x01), pinOf(kA), now() + 1000,
                                            [] { return true; })
                  .ok());
  q = storeRequest(kA);
  Status<StateStoreError> refused = store().consumeFileRequestAndRun(
      consumptionOf(q, 0x02), pinOf(kA), now() + 1000, [] { return true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StateStoreError::refused);
  // Still exactly the limit: the refused approval was not added, and no older hash was pushed out
  // to make room for it.
  EXPECT_EQ(onDisk().pairings.at(kA).consumedNonceHashes.size(), kConsumedHashesMax);
}

// The stored position may be repeated only with its own hash, and an accepted checkpoint can
// shorten the request's deadline but not extend it.
TEST_F(ScrStateOperationsTest, OpenCheckpointsMoveForwardAndNarrowTheDeadline) {
  struct Case {
    const char* what;
    std::int64_t seqDelta;  // against the stored audit sequence
    bool sameHash;
    std::int64_t deadlineDelta;  // against the stored request's expiry
    bool ok;
  };
  const Case cases[] = {
      {"an older sequence", -1, false, 0, false},
      {"the same sequence and hash", 0, true, 0, true},
      {"the same sequence with another hash", 0, false, 0, false},
      {"a newer sequence, a later deadline", 1, false, 5000, true},
      {"a newer sequence, an earlier deadline", 1, false, -5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded again for each case, because an accepted checkpoint replaces the pin and position
    // that the next case measures from.
    ASSERT_TRUE(Inspect::seed(store(), seededState()).ok());
    bind(kA);
    const PendingFileRequest q = storeRequest(kA);
    const PairingRecord r = recordOf(kA);
    // A negative delta turns into a huge unsigned number, and the sum wraps modulo 2^64 to the
    // intended value: E + (2^64 - 5000) is E - 5000. The sequence delta of -1 below works in the
    // same way.
    const std::uint64_t deadline = q.expiresTicks + static_cast<std::uint64_t>(c.deadlineDelta);
    Status<StateStoreError> got =
        store().applyOpenCheckpoint(q, r.pinJson, text(R"({"pin":"next"})"),
                                    r.auditSeq + static_cast<std::uint64_t>(c.seqDelta),
                                    c.sameHash ? r.auditHash : filled(0xcc), deadline);
    EXPECT_EQ(got.ok(), c.ok);
    const ScrState disk = onDisk();
    // With a stored expiry E, an offered E + 5000 leaves E and an offered E - 5000 takes its
    // place. A refused checkpoint leaves E.
    const std::uint64_t expected = c.ok ? std::min(q.expiresTicks, deadline) : q.expiresTicks;
    EXPECT_EQ(disk.pendingFileRequest->deadlineTicks, expected);
    EXPECT_EQ(disk.pendingFileRequest->expiresTicks, expected);
    EXPECT_EQ(disk.pairings.at(kA).record.pinJson == text(R"({"pin":"next"})"), c.ok);
    ASSERT_TRUE(store().cancelPendingFileRequest(kA, q.requestNonce).ok());
  }
}

// Each refused case differs in one point from a call that would be accepted. The first and the
// last case are such accepted calls and show that the common setup is in order.
TEST_F(ScrStateOperationsTest, CeremonyBoundsAreExact) {
  struct Case {
    const char* what;
    std::function<Status<StateStoreError>(ScrStateOperationsTest&)> run;
    bool ok;
  };
  const Case cases[] = {
      {"freeze with a deadline 300000 ms ahead",
       [](ScrStateOperationsTest& t) {
         FrozenCeremony f = sampleFrozen(kNew, false);
         f.deadlineTicks = t.now() + 300000;
         return t.store().freezeCeremony(f);
       },
       true},
      {"freeze with a deadline 300001 ms ahead",
       [](ScrStateOperationsTest& t) {
         FrozenCeremony f = sampleFrozen(kNew, false);
         f.deadlineTicks = t.now() + 300001;
         return t.store().freezeCeremony(f);
       },
       false},
      {"freeze for a paired account",
       [](ScrStateOperationsTest& t) {
         FrozenCeremony f = sampleFrozen(kA, false);
         f.deadlineTicks = t.now() + 1000;
         return t.store().freezeCeremony(f);
       },
       false},
      {"freeze while an account is current",
       [](ScrStateOperationsTest& t) {
         t.bind(kA);
         FrozenCeremony f = sampleFrozen(kNew, false);
         f.deadlineTicks = t.now() + 1000;
         return t.store().freezeCeremony(f);
       },
       false},
      {"complete before the audit is prepared",
       [](ScrStateOperationsTest& t) {
         const FrozenCeremony f = t.freeze(false);
         return t.store().completePairing(f, t.newRecord(f), t.now() + 1000);
       },
       false},
      {"complete with epoch 2",
       [](ScrStateOperationsTest& t) {
         const FrozenCeremony f = t.freeze(true);
         PairingRecord r = t.newRecord(f);
         // newRecord() is accepted unchanged in the last case, so the epoch is the only reason for
         // this refusal.
         r.epoch = 2;
         return t.store().completePairing(f, r, t.now() + 1000);
       },
       false},
      {"complete with 8 accounts paired",
       [](ScrStateOperationsTest& t) {
         // Three seeded pairings, the locked one included, and five more make 8, so kNew would be
         // the ninth. The seed comes before the freeze because it replaces the whole state and
         // would wipe out the ceremony.
         ScrState full = seededState();
         for (const char* ref : {"p4", "p5", "p6", "p7", "p8"}) {
           full.pairings.emplace(ref, storedPairing(ref, 1));
         }
         EXPECT_TRUE(Inspect::seed(t.store(), full).ok());
         const FrozenCeremony f = t.freeze(true);
         return t.store().completePairing(f, t.newRecord(f), t.now() + 1000);
       },
       false},
      {"complete after the deadline",
       [](ScrStateOperationsTest& t) {
         const FrozenCeremony f = t.freeze(true);
         // A deadline equal to the current time already counts as over, though the ceremony's own
         // still has 100000 ms left.
         return t.store().completePairing(f, t.newRecord(f), t.now());
       },
       false},
      {"complete with another ceremony than the stored one",
       [](ScrStateOperationsTest& t) {
         FrozenCeremony f = t.freeze(true);
         // One tick of difference makes it another ceremony to the store, even if all other fields
         // agree.
         f.deadlineTicks += 1;
         return t.store().completePairing(f, t.newRecord(f), t.now() + 1000);
       },
       false},
      {"complete a prepared ceremony",
       [](ScrStateOperationsTest& t) {
         const FrozenCeremony f = t.freeze(true);
         return t.store().completePairing(f, t.newRecord(f), t.now() + 1000);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The binding outlives a seed. Without the logout, the case that binds kA would cause later
    // freezes to be refused for the wrong reason.
    store().clearOnLogout();
    ASSERT_TRUE(Inspect::seed(store(), seededState()).ok());
    Status<StateStoreError> got = c.run(*this);
    EXPECT_EQ(got.ok(), c.ok);
    // Any other error, such as saveFailed, would mean that the case broke down before it got to
    // its bound.
    if (!got.ok()) {
      EXPECT_EQ(got.error(), StateStoreError::refused);
    }
  }
}

// The first two cases bind kA while that is still allowed and bring in the obstacle afterwards. So
// the store has to check at each use and can't rely on what held when the account was selected.
TEST_F(ScrStateOperationsTest, ALockedAccountOrAFrozenCeremonyStopsEveryUseOfTheBinding) {
  struct Case {
    const char* what;
    std::function<void(ScrStateOperationsTest&)> arrange;
    std::string account;
  };
  const Case cases[] = {
      {"a locked account",
       [](ScrStateOperationsTest& t) {
         t.bind(kA);
         ScrState s = seededState();
         s.pairings.at(kA).locked = true;
         EXPECT_TRUE(Inspect::seed(t.store(), s).ok());
       },
       kA},
      {"a frozen ceremony",
       [](ScrStateOperationsTest& t) {
         t.bind(kA);
         ScrState s = seededState();
         // Put straight into the state, because freezeCeremony is refused while an account is
         // current.
         s.frozenCeremony = sampleFrozen(kNew, false);
         EXPECT_TRUE(Inspect::seed(t.store(), s).ok());
       },
       kA},
      {"an account that is not the current one", [](ScrStateOperationsTest& t) { t.bind(kA); }, kB},
      {"no binding", [](ScrStateOperationsTest&) {}, kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store().clearOnLogout();
    ASSERT_TRUE(Inspect::seed(store(), seededState()).ok());
    c.arrange(*this);
    // Rebuilt with the number the account was seeded with, so a wrong pin can't be the reason for
    // the refusal.
    const Bytes pin = sampleRecord(c.account, c.account == kA ? 0x10 : 0x20).pinJson;
    EXPECT_FALSE(store().reserveFileRequest(c.account).ok());
    bool ran = false;
    EXPECT_FALSE(
        store()
            .runWithCurrentBinding(c.account, pin, now() + 1000, [&] { return ran = true; })
            .ok());
    EXPECT_FALSE(ran);
  }
  store().clearOnLogout();
  ASSERT_TRUE(Inspect::seed(store(), seededState()).ok());
  // With the flag on and no ceremony in the state, the lock on the account is what stops the
  // selection.
  store().setBindingActive(true);
  EXPECT_FALSE(store().selectAccount(kLocked).ok());
}

TEST_F(ScrStateOperationsTest, AStepRunsUnderTheNamedLockAndNeedsTheBoundPin) {
  bind(kA);
  platform::SystemClock clock;
  // Starts as true, so the last check fails if the step never ran.
  bool otherGotIn = true;
  auto step = [&] {
    // Asks for the store's lock under the same name with a wait of 0, so the attempt gives up at
    // once instead of waiting for the very call it runs in.
    platform::NamedLock other(m_home.settings.lockFolder, "QELA_SCR_STATE_V1", clock, 0);
    otherGotIn = other.acquire().ok();
    return true;
  };
  // The first two calls are refused: one brings a pin other than the bound one, the other a
  // deadline that has been reached.
  EXPECT_FALSE(store().runWithCurrentBinding(kA, text("{}"), now() + 1000, step).ok());
  EXPECT_FALSE(store().runWithCurrentBinding(kA, pinOf(kA), now(), step).ok());
  ASSERT_TRUE(store().runWithCurrentBinding(kA, pinOf(kA), now() + 1000, step).ok());
  EXPECT_FALSE(otherGotIn);
}

// An account or ceremony that isn't stored is a good answer with no value in it; a file that can't
// be read is an error. Callers depend on the difference, or they would take a damaged state for an
// empty one.
TEST_F(ScrStateOperationsTest, LookupsTellNotFoundFromUnreadable) {
  auto missing = store().pairingRecord("nobody");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto none = store().frozenCeremony();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto found = store().pairingRecord(kLocked);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_TRUE((*found)->locked);

  // Selecting the current account again writes nothing, so it works while saves fail.
  bind(kA);
  m_faults.stop = StateSavePoint::beforeAnchor;
  EXPECT_TRUE(store().selectAccount(kA).ok());
  m_faults.stop.reset();

  Bytes file = readFile(m_home.stateFile());
  // One flipped bit in the last byte is enough to make the whole file unreadable to the store.
  file.back() ^= 1;
  writeFile(m_home.stateFile(), file);
  auto unreadable = store().pairingRecord("nobody");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), StateStoreError::unavailable);
  // kA is still bound from before, but the store must not fall back on what it remembers when the
  // file can't be read.
  auto reserve = store().reserveFileRequest(kA);
  ASSERT_FALSE(reserve.ok());
  EXPECT_EQ(reserve.error(), StateStoreError::unavailable);
}

}  // namespace
}  // namespace qela::host
