// The handle registry on a fake clock (limits, deadlines, single-use takes, the clear serial,
// cancellation and its reach into the session registry, the operations' entry serial run
// against it) and a stress run of several threads against it while timers fire.

#include "protocol_handles.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "protocol_api.h"
#include "protocol_test_kit.h"

namespace qela::scr::test {
namespace {

using namespace std::chrono_literals;

// 20 s sits inside the 30,000 ms that RequestHandlesLiveAtMostThirtySeconds finds to be the limit,
// so a request stored with this default is not refused for its lifetime.
constexpr std::uint64_t kLifetimeMs = 20000;

// ---- Registry on a fake clock ----------------------------------------------------------------

class Registry : public ::testing::Test {
 public:
  // The transition is built and adopted without running a verifier, since these tests need nothing
  // more than an account with a pin. The same spec goes to both calls. m_ctx is then the native
  // form of that account's context, and the helpers and tests below pass it or a changed copy of
  // it.
  void SetUp() override {
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
    m_ctx = contextOf(m_account.context());
  }
  // Timers reach the registry: the scheduler stops before anything is destroyed.
  void TearDown() override { m_scheduler.stop(); }

  // This is the monotonic time that deadlines run on. Advancing m_clock moves it but leaves
  // m_ctx.nowMs as SetUp set it, so a request built late in a test still gets its full lifetime
  // from that moment.
  Ticks now() const { return m_clock.monotonic(); }

  // Each call draws a new request hash, so two stored requests do not share one. The expiry counts
  // from m_ctx.nowMs: a lifetime of 0 gives a request that expires at nowMs itself, which the
  // registry refuses.
  std::shared_ptr<const VerifiedRequest> request(std::uint64_t lifetimeMs = kLifetimeMs) const {
    auto r = std::make_shared<VerifiedRequest>();
    r->kind = "APP_ACCESS";
    r->requestHash = ev::randomHashText();
    r->issued = m_ctx.nowMs - 1000;
    r->expires = m_ctx.nowMs + lifetimeMs;
    return r;
  }

  ScrResult<std::string> storeRequest(std::uint64_t lifetimeMs = kLifetimeMs) {
    return storeRequestIn(m_ctx, lifetimeMs);
  }
  // Stores a plain request: no plan and no earlier deadline to respect. The serial is read as the
  // arguments are evaluated, so a clear can fence this store off only when another thread runs it
  // between that read and the store.
  ScrResult<std::string> storeRequestIn(const NativeProtocolContext& ctx,
                                        std::uint64_t lifetimeMs = kLifetimeMs) {
    return m_handles.protocolStoreAtSerial(ctx, request(lifetimeMs), nullptr, now(), std::nullopt,
                                           m_handles.protocolSerial());
  }

  ScrResult<std::string> storeCandidate(std::size_t bodyBytes) {
    auto candidate = std::make_shared<V3Candidate>();
    candidate->body.resize(bodyBytes);
    ProtocolHandle h;
    h.candidate = std::move(candidate);
    return m_handles.v3StoreHandleSerial(m_ctx, std::move(h), now() + 10s,
                                         m_handles.protocolSerial());
  }

  // A ticket handle holding a fresh requester session of the pinned account; none when either
  // registry refuses (a refused ticket's session is cancelled, as its opening would).
  std::optional<std::pair<std::string, std::string>> tryStoreTicket() {
    // The session comes first because the ticket has to carry its handle. If the session registry
    // refuses, nothing has been stored yet and there is nothing to undo.
    auto session = m_sessions.create(m_ctx.pin->accountRef, 20s);
    if (!session) return std::nullopt;
    auto ticket = std::make_shared<V3OpenTicket>();
    ticket->sessionID = session->handle;
    ProtocolHandle h;
    h.openTicket = std::move(ticket);
    auto id =
        m_handles.v3StoreHandleSerial(m_ctx, std::move(h), now() + 10s, m_handles.protocolSerial());
    // A refusal is an ordinary outcome in the threaded run, where a clear may slip in after the
    // serial was read. Without the cancel, the session would stay in m_sessions with no ticket
    // that names it.
    if (!id) {
      m_sessions.cancel(session->handle);
      return std::nullopt;
    }
    return std::make_pair(*id, session->handle);
  }
  // For tests in which the store has to succeed. A failure is recorded without stopping, as a
  // fatal assertion cannot be used in a function that returns a value, and the caller goes on with
  // two empty strings.
  std::pair<std::string, std::string> storeTicket() {
    auto stored = tryStoreTicket();
    EXPECT_TRUE(stored);
    return stored.value_or(std::pair<std::string, std::string>());
  }

  // Lets the scheduler's thread run every timer that is due; a wait, never a timed assertion.
  void waitForTimers() {
    // Gives up in silence after 5000 rounds of at least 1 ms each, so callers assert the counts
    // themselves afterwards. All three counts must reach zero: a handle or session whose timer is
    // not yet due keeps the loop running to its end.
    for (int i = 0; i < 5000; ++i) {
      if (m_scheduler.pending() == 0 && m_handles.pendingCount() == 0 && m_sessions.size() == 0) {
        return;
      }
      // Asks the scheduler's thread to look at the fake clock again; the sleep then gives that
      // thread real time to run what is due.
      m_scheduler.wake();
      std::this_thread::sleep_for(1ms);
    }
  }

  // The order of these members matters. Each is built from references to ones above it, and
  // destruction runs backwards, so m_handles goes before the sessions, scheduler and clock it
  // refers to.
  FakeClock m_clock;
  Scheduler m_scheduler{m_clock};
  SessionRegistry m_sessions{m_clock, m_scheduler};
  ProtocolHandles m_handles{m_clock, m_scheduler, m_sessions};
  ev::Account m_account;
  NativeProtocolContext m_ctx;
};

// Folds success into 0 so that one int column in a table can state either outcome.
int codeOfStore(const ScrResult<std::string>& r) { return r ? 0 : code(r.error()); }

// pending and inflight describe what the registry holds beforehand; expected is the result of one
// more store. A pending handle weighs 1 and one in flight weighs 2: 63 in flight and 1 pending
// make 127, so the next store reaches 128 and passes, while 63 and 2 make 128 and the next is
// refused.
struct WeightCase {
  const char* name;
  std::size_t pending;
  std::size_t inflight;
  int expected;
};

TEST_F(Registry, WeightedCountRefusesTheStoreThatWouldPassOneHundredTwentyEight) {
  const WeightCase cases[] = {
      {"127 pending", 127, 0, 0},
      {"128 pending", 128, 0, 3},
      {"64 in flight", 0, 64, 3},
      {"63 in flight and 2 pending", 2, 63, 3},
      {"63 in flight and 1 pending", 1, 63, 0},
  };
  for (const auto& c : cases) {
    // A registry per row, so that the weight left by one row does not count in the next.
    ProtocolHandles handles{m_clock, m_scheduler, m_sessions};
    std::vector<std::shared_ptr<V3Attempt>> attempts;
    // A handle meant to be in flight is taken before the next one is stored. In the row of 64, the
    // last store therefore starts from 63 * 2 = 126 and passes, and its take brings the weight to
    // 128.
    for (std::size_t i = 0; i < c.pending + c.inflight; ++i) {
      auto id = handles.protocolStoreAtSerial(m_ctx, request(), nullptr, now(), std::nullopt,
                                              handles.protocolSerial());
      ASSERT_TRUE(id) << c.name << " at " << i;
      if (i < c.inflight) {
        auto taken = handles.v3TakeSingle(m_ctx, *id, HandleKind::request);
        ASSERT_TRUE(taken);
        // The attempt has to outlast taken, because v3Finish needs it once the row has been
        // measured. Finishing it here would drop the weight of 2 that the row is about.
        attempts.push_back(taken->attempt);
      }
    }
    const auto next = handles.protocolStoreAtSerial(m_ctx, request(), nullptr, now(), std::nullopt,
                                                    handles.protocolSerial());
    EXPECT_EQ(codeOfStore(next), c.expected) << c.name;
    for (const auto& a : attempts) handles.v3Finish(*a);
  }
}

// finishHeld is read only when takeHeld is set. expected is the result of storing the shared large
// body after the held one.
struct CandidateCase {
  const char* name;
  std::size_t held;  // body bytes of the candidate already held
  bool takeHeld;     // the held candidate is in flight rather than pending
  bool finishHeld;   // and its attempt has finished
  int expected;
};

TEST_F(Registry, CandidateBodiesHeldNeverExceedOneLargestContainer) {
  // The large body is kCandidateBytesMax - 4096 bytes. A held body of 4096 brings the sum to
  // exactly the maximum and passes; one of 4097 goes one byte over and is refused for as long as
  // it counts.
  constexpr std::size_t kRoom = 4096;
  // One large body, shared by every row, leaves exactly kRoom bytes of the budget.
  auto big = std::make_shared<V3Candidate>();
  big->body.resize(kCandidateBytesMax - kRoom);
  const CandidateCase cases[] = {
      {"pending, exactly the room left", kRoom, false, false, 0},
      {"pending, one byte over", kRoom + 1, false, false, 3},
      {"in flight, one byte over", kRoom + 1, true, false, 3},
      {"finished, one byte over is room again", kRoom + 1, true, true, 0},
  };
  for (const auto& c : cases) {
    ProtocolHandles handles{m_clock, m_scheduler, m_sessions};
    auto held = std::make_shared<V3Candidate>();
    held->body.resize(c.held);
    ProtocolHandle h;
    h.candidate = held;
    // Serial 0 is good enough here, and for the second store below, because this registry is new
    // and no clear has run on it.
    auto id = handles.v3StoreHandleSerial(m_ctx, std::move(h), now() + 10s, 0);
    ASSERT_TRUE(id);
    std::shared_ptr<V3Attempt> attempt;
    if (c.takeHeld) {
      auto taken = handles.v3TakeSingle(m_ctx, *id, HandleKind::candidate);
      ASSERT_TRUE(taken);
      attempt = taken->attempt;
      // Finishing before the second store is what gives the bytes back: the same 4097 bytes that
      // block the large body while in flight no longer count.
      if (c.finishHeld) handles.v3Finish(*attempt);
    }
    ProtocolHandle b;
    b.candidate = big;
    EXPECT_EQ(codeOfStore(handles.v3StoreHandleSerial(m_ctx, std::move(b), now() + 10s, 0)),
              c.expected)
        << c.name;
    // The row that measures a body in flight finishes its attempt only now. Done before the store,
    // it would have freed the room and turned the expected refusal into a success.
    if (attempt && !c.finishHeld) handles.v3Finish(*attempt);
  }
}

struct LifetimeCase {
  std::uint64_t lifetimeMs;
  int expected;
};

TEST_F(Registry, RequestHandlesLiveAtMostThirtySeconds) {
  // Both edges of the range: 30,000 ms and 1 ms are stored, while 30,001 ms and a request that
  // expires at nowMs are refused. The code is 2, unlike the 3 given when the registry has no room.
  const LifetimeCase cases[] = {{30000, 0}, {30001, 2}, {1, 0}, {0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(codeOfStore(storeRequest(c.lifetimeMs)), c.expected) << c.lifetimeMs;
  }
}

TEST_F(Registry, HandleIsUnusableFromItsDeadlineAndItsTimerRemovesIt) {
  // Two handles, because a take consumes the one it tries: early is tried at 19,999 ms and late at
  // 20,000 ms.
  auto early = storeRequest(kLifetimeMs);
  auto late = storeRequest(kLifetimeMs);
  ASSERT_TRUE(early && late);
  m_clock.advance(std::chrono::milliseconds(kLifetimeMs) - 1ms);
  EXPECT_TRUE(m_handles.protocolTake(*early, m_ctx, false));
  m_clock.advance(1ms);
  // The deadline itself is already too late. The answer is 3 whether the timer has removed the
  // handle by now or the take finds it expired, so the check does not depend on which thread gets
  // there first.
  EXPECT_EQ(codeOf(m_handles.protocolTake(*late, m_ctx, false)), 3);

  // This handle is not taken at all, so only its timer can bring the pending count to zero.
  auto expiring = storeRequest(kLifetimeMs);
  ASSERT_TRUE(expiring);
  m_clock.advance(std::chrono::milliseconds(kLifetimeMs));
  waitForTimers();
  EXPECT_EQ(m_handles.pendingCount(), 0U);
}

TEST_F(Registry, ExpiredTicketTakesItsSessionWithIt) {
  const auto [ticket, session] = storeTicket();
  ASSERT_EQ(m_sessions.size(), 1U);
  // 10 s is the ticket's deadline, while its session was created with 20 s. The session can
  // therefore be gone at this point only because the ticket took it along.
  m_clock.advance(10s);
  waitForTimers();
  EXPECT_EQ(m_handles.pendingCount(), 0U);
  EXPECT_EQ(m_sessions.size(), 0U);
}

// requestMs and coreMs count from m_ctx.nowMs, while prior counts from the monotonic start of the
// store. lifetime is the least of those given: in the third row min(25 s, 25 s, 5 s) = 5 s.
struct PlanDeadlineCase {
  const char* name;
  std::uint64_t requestMs;
  std::uint64_t coreMs;
  std::optional<Ticks> prior;  // from the store's start
  Ticks lifetime;
};

TEST_F(Registry, PlanNeverOutlivesItsRequestHandleNorItsCore) {
  const PlanDeadlineCase cases[] = {
      {"request first", 10000, 25000, std::nullopt, 10s},
      {"core first", 25000, 8000, std::nullopt, 8s},
      {"request handle's deadline first", 25000, 25000, 5s, 5s},
  };
  for (const auto& c : cases) {
    const auto req = request(c.requestMs);
    // Each row runs twice with a new plan, since the take consumes it. In the first row the plan
    // is still there at 9,999 ms and refused at 10,000 ms.
    for (const Ticks at : {c.lifetime - 1ms, c.lifetime}) {
      auto plan = std::make_shared<ApprovalPlan>();
      plan->request = req;
      plan->core.expiresMs = m_ctx.nowMs + c.coreMs;
      const Ticks start = now();
      std::optional<Ticks> prior;
      // The registry takes the prior deadline as a point in time, not a duration, so the row's
      // offset is added to the same start that the store is given.
      if (c.prior) prior = start + *c.prior;
      auto id = m_handles.protocolStoreAtSerial(m_ctx, req, plan, start, prior,
                                                m_handles.protocolSerial());
      ASSERT_TRUE(id) << c.name;
      m_clock.advance(at);
      EXPECT_EQ(codeOf(m_handles.protocolTake(*id, m_ctx, true)), at < c.lifetime ? 0 : 3)
          << c.name;
    }
  }
}

TEST_F(Registry, ClearFencesOffStoresThatBeganBeforeIt) {
  // Read ahead of the clear and used after it, this stands for a store that was already under way
  // when the clear ran.
  const std::uint64_t before = m_handles.protocolSerial();
  auto mine = storeRequest();
  ASSERT_TRUE(mine);
  // The serial is global: a clear of another account fences this store too.
  ASSERT_TRUE(m_handles.protocolClear(ev::randomHashText()));
  // The old serial is the reason for the 3: the storeRequest that follows stores the same kind of
  // request with the serial read anew, and passes.
  EXPECT_EQ(codeOfStore(m_handles.protocolStoreAtSerial(m_ctx, request(), nullptr, now(),
                                                        std::nullopt, before)),
            3);
  EXPECT_TRUE(storeRequest());
  // Recipient handles read no earlier serial.
  auto recipient = std::make_shared<VerifiedV3Recipient>();
  recipient->account = m_ctx.pin->accountRef;
  recipient->requestExpires = m_ctx.nowMs + kLifetimeMs;
  EXPECT_TRUE(m_handles.v3StoreRecipientAt(m_ctx, recipient, now()));
  // Another account's clear left this account's handle alone.
  EXPECT_TRUE(m_handles.protocolTake(*mine, m_ctx, false));
}

TEST_F(Registry, ClearRemovesTheAccountsHandlesSessionsAndFlagsItsAttempts) {
  auto pending = storeRequest();
  auto inflight = storeRequest();
  ASSERT_TRUE(pending && inflight);
  // Moves one of the two handles in flight, so that the clear meets both states at once: one
  // handle still pending, one held by an attempt.
  auto taken = m_handles.v3TakeSingle(m_ctx, *inflight, HandleKind::request);
  ASSERT_TRUE(taken);
  storeTicket();
  ASSERT_EQ(m_sessions.size(), 1U);

  // The string has the right 64 characters, 6 + 58, and fails for its upper-case letters. It is
  // refused as bad input with code 1.
  EXPECT_EQ(codeOf(m_handles.protocolClear("ABCDEF" + std::string(58, '0'))), 1);
  ASSERT_TRUE(m_handles.protocolClear(m_ctx.pin->accountRef));
  EXPECT_EQ(m_handles.pendingCount(), 0U);
  EXPECT_EQ(m_sessions.size(), 0U);
  // v3AttemptValid asks for two handles, so a single take passes its one handle twice. The clear
  // has made the attempt invalid, but its holder still has to call v3Finish before the in-flight
  // count is expected to be 0.
  EXPECT_FALSE(m_handles.v3AttemptValid(*taken->attempt, taken->handle, taken->handle));
  m_handles.v3Finish(*taken->attempt);
  EXPECT_EQ(m_handles.inflightCount(), 0U);
}

// take performs one take in its own way and returns the code, 0 for success. A row that needs
// another context changes a local copy of the one it is given.
struct TakeCase {
  const char* name;
  std::function<int(ProtocolHandles&, const NativeProtocolContext&, const std::string& id)> take;
};

TEST_F(Registry, EveryTakeConsumesTheHandleWhateverItsChecksDecide) {
  // The two takes answer the same upper-case id differently: protocolTake reports bad input with
  // 1, v3TakeSingle gives the same 3 as for a handle that is gone.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  EXPECT_EQ(codeOf(m_handles.protocolTake(upper, m_ctx, false)), 1);
  EXPECT_EQ(codeOf(m_handles.v3TakeSingle(m_ctx, upper, HandleKind::request)), 3);

  const TakeCase cases[] = {
      {"a good take", [](ProtocolHandles& h, const NativeProtocolContext& ctx,
                         const std::string& id) { return codeOf(h.protocolTake(id, ctx, false)); }},
      {"pin differs only in audit_seq",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         NativeProtocolContext c = ctx;
         // One step of the audit sequence is enough: the pin at the take has to match the pin at
         // the store in this field too, not just name the same account.
         c.pin->auditSeq += 1;
         return codeOf(h.protocolTake(id, c, false));
       }},
      {"pin locked meanwhile",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         NativeProtocolContext c = ctx;
         c.pin->locked = true;
         return codeOf(h.protocolTake(id, c, false));
       }},
      {"trust roots changed",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         NativeProtocolContext c = ctx;
         c.trust->profiles.windows.sign = ev::randomHashText();
         return codeOf(h.protocolTake(id, c, false));
       }},
      {"plan wanted from a request",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         return codeOf(h.protocolTake(id, ctx, true));
       }},
      {"taken as a candidate",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         return codeOf(h.v3TakeSingle(ctx, id, HandleKind::candidate));
       }},
      {"taken under another account's pin",
       [](ProtocolHandles& h, const NativeProtocolContext& ctx, const std::string& id) {
         NativeProtocolContext c = ctx;
         // The handle is lost even to its own account: the second take in the loop below uses the
         // rightful pin and still gets 3.
         c.pin->accountRef = ev::randomHashText();
         return codeOf(h.v3TakeSingle(c, id, HandleKind::request));
       }},
  };
  for (const auto& c : cases) {
    auto id = storeRequest();
    ASSERT_TRUE(id);
    const int first = c.take(m_handles, m_ctx, *id);
    // The name is turned into a std::string because comparing two const char pointers with ==
    // would compare addresses, not text.
    EXPECT_EQ(first, std::string(c.name) == "a good take" ? 0 : 3) << c.name;
    // This take has the right kind and an unchanged context, so it would succeed if the first one
    // had left the handle in place.
    EXPECT_EQ(codeOf(m_handles.protocolTake(*id, m_ctx, false)), 3) << c.name << ", second take";
  }
}

TEST_F(Registry, CancelReachesPendingTicketsSessionsAndInFlightAttempts) {
  const auto [ticket, session] = storeTicket();
  // Cancelling by the ticket's handle must also end the session that the ticket holds, although
  // the caller does not name that session.
  m_handles.protocolCancel(ticket);
  EXPECT_EQ(m_sessions.size(), 0U);
  EXPECT_EQ(codeOf(m_handles.v3TakeSingle(m_ctx, ticket, HandleKind::ticket)), 3);

  auto id = storeRequest();
  ASSERT_TRUE(id);
  auto taken = m_handles.v3TakeSingle(m_ctx, *id, HandleKind::request);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(m_handles.v3AttemptValid(*taken->attempt, taken->handle, taken->handle));
  // The handle is no longer pending here, so the cancel has to find the running attempt by the id
  // it was taken from. The check just before shows that the attempt was valid until this call.
  m_handles.protocolCancel(*id);
  EXPECT_FALSE(m_handles.v3AttemptValid(*taken->attempt, taken->handle, taken->handle));
  m_handles.v3Finish(*taken->attempt);
}

TEST_F(Registry, FailedTakeOfATicketCancelsItsSession) {
  const auto [ticket, session] = storeTicket();
  // A ticket is consumed even by a take that fails on the locked pin. Nobody would hold the
  // session's handle after that, so the failed take itself has to cancel the session.
  NativeProtocolContext locked = m_ctx;
  locked.pin->locked = true;
  EXPECT_EQ(codeOf(m_handles.v3TakeSingle(locked, ticket, HandleKind::ticket)), 3);
  EXPECT_EQ(m_sessions.size(), 0U);
}

TEST_F(Registry, PairTakeConsumesBothAndChecksEachKind) {
  auto plan = std::make_shared<ApprovalPlan>();
  plan->request = request();
  plan->core.expiresMs = m_ctx.nowMs + 10000;
  auto planID = m_handles.protocolStoreAtSerial(m_ctx, plan->request, plan, now(), std::nullopt,
                                                m_handles.protocolSerial());
  auto recipient = std::make_shared<VerifiedV3Recipient>();
  recipient->account = m_ctx.pin->accountRef;
  recipient->requestExpires = m_ctx.nowMs + kLifetimeMs;
  auto recipientID = m_handles.v3StoreRecipientAt(m_ctx, recipient, now());
  ASSERT_TRUE(planID && recipientID);
  EXPECT_EQ(codeOf(m_handles.v3TakePair(m_ctx, *recipientID, *planID)), 3);  // swapped
  // The refused pair is consumed as a whole: neither handle stays pending, and no in-flight entry
  // is left behind that would need a v3Finish.
  EXPECT_EQ(m_handles.pendingCount(), 0U);
  EXPECT_EQ(m_handles.inflightCount(), 0U);
}

// The operations on this registry: the serial each call read on entry and the fake clock decide.
struct OperationCase {
  // run gets the fixture itself, because rows move its clock and clear its registry. It returns
  // nonzero when all that the row claims holds.
  const char* name;
  std::function<int(Registry&)> run;
};

std::vector<std::uint8_t> text(const Json& j) { return wire(j); }

TEST_F(Registry, OperationsHonourTheEntrySerialAndTheFakeClock) {
  // Runs one operation and reduces the outcome to a code. Without a serial it uses the current
  // one; a row that passes an older serial plays a call that began before a clear.
  const auto run = [](Registry& r, const Json& context, const Json& request,
                      std::optional<std::uint64_t> serial = std::nullopt) {
    const auto out = nativeProtocolJSONAtSerial(r.m_handles, text(context), text(request), r.now(),
                                                serial.value_or(r.m_handles.protocolSerial()));
    return out ? 0 : code(out.error());
  };
  // Stores the action's request and returns its handle. If that fails, the failure is recorded and
  // the row goes on with an empty handle.
  const auto stored = [](Registry& r, const ev::Action& a) {
    const auto out = nativeProtocolJSONAtSerial(r.m_handles, text(a.context), text(a.request),
                                                r.now(), r.m_handles.protocolSerial());
    EXPECT_TRUE(out);
    return out ? Json::parse(out->begin(), out->end()).at("request_handle").get<std::string>()
               : std::string();
  };
  const auto prepare = [](const std::string& h, const ev::Approval& p) {
    return Json{{"op", "prepare_approval"},
                {"request_handle", h},
                {"core", p.core},
                {"integrity", p.integrity}};
  };
  const OperationCase cases[] = {
      {"a request stored after a clear that began later",
       [&](Registry& r) {
         const ev::Action a = ev::buildAction(r.m_account, "APP_ACCESS");
         const std::uint64_t serial = r.m_handles.protocolSerial();
         EXPECT_TRUE(r.m_handles.protocolClear(ev::kZeroHash));
         // The order of the two runs matters: the late store must be refused first, and the same
         // request must then pass with a current serial, which shows that the refusal left nothing
         // behind to block it.
         return run(r, a.context, a.request, serial) == 3 && run(r, a.context, a.request) == 0;
       }},
      {"an approval verified at the request's deadline",
       [&](Registry& r) {
         const ev::Action a = ev::buildAction(r.m_account, "APP_ACCESS");
         const std::string h = stored(r, a);
         const ev::Approval p = ev::buildApproval(r.m_account, a, true);
         // Only the monotonic clock moves. The context was built before this line and keeps its
         // own time, so the refusal has to come from the deadline of the stored request handle.
         r.m_clock.advance(20s);
         const Json verify = {{"op", "verify_approval"},
                              {"request_handle", h},
                              {"approval", p.receipt},
                              {"release", p.release},
                              {"integrity", p.integrity}};
         return run(r, p.context, verify) == 3;
       }},
      {"a plan stored after a clear, and its request handle gone",
       [&](Registry& r) {
         const ev::Action a = ev::buildAction(r.m_account, "APP_ACCESS");
         const std::string h = stored(r, a);
         const ev::Approval p = ev::buildApproval(r.m_account, a, true);
         const std::uint64_t serial = r.m_handles.protocolSerial();
         EXPECT_TRUE(r.m_handles.protocolClear(ev::kZeroHash));
         // The first call is refused for its old serial but has used up the request handle by
         // then. That is why the second, with a current serial, also gets 3, and why nothing may
         // remain in flight.
         return run(r, p.context, prepare(h, p), serial) == 3 &&
                run(r, p.context, prepare(h, p)) == 3 && r.m_handles.inflightCount() == 0;
       }},
      {"a plan signed at the approval core's expiry",
       [&](Registry& r) {
         const ev::Action a = ev::buildAction(r.m_account, "APP_ACCESS");
         const std::string h = stored(r, a);
         const ev::Approval p = ev::buildApproval(r.m_account, a, true);
         const auto out =
             nativeProtocolJSONAtSerial(r.m_handles, text(p.context), text(prepare(h, p)), r.now(),
                                        r.m_handles.protocolSerial());
         if (!out) return false;
         const std::string plan = Json::parse(out->begin(), out->end()).at("plan_handle");
         // 10 s reaches the expiry of the approval core, while the request handle's own deadline
         // lies at 20 s, so the plan ends with the earlier of the two.
         r.m_clock.advance(10s);
         const Json signing = {
             {"op", "approval_signing"}, {"plan_handle", plan}, {"release", nullptr}};
         return run(r, p.context, signing) == 3;
       }},
  };
  // Rows run in order on one registry and one clock, which has already moved 20 s when the third
  // starts. They get by with that because each builds its own action and reads r.now() at the time
  // of the call.
  for (const auto& c : cases) EXPECT_TRUE(c.run(*this)) << c.name;
}

// ---- Several threads at once -----------------------------------------------------------------

TEST_F(Registry, ConcurrentStoresTakesCancelsAndClearsNeverTakeAHandleTwice) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 400;
  // Guards pool and takenOnce. done is read by the background threads without this lock, so it is
  // atomic.
  std::mutex poolMutex;
  std::vector<std::string> pool;
  std::set<std::string> takenOnce;
  std::atomic<int> twice{0};
  std::atomic<bool> done{false};

  const auto remember = [&](const std::string& id) {
    std::lock_guard lock(poolMutex);
    pool.push_back(id);
  };
  // Ids stay in the pool after use, so threads keep picking handles that others have taken,
  // cancelled or let expire. That repetition is what gives a double take the chance to show.
  const auto pick = [&](std::mt19937& rng) -> std::string {
    std::lock_guard lock(poolMutex);
    if (pool.empty()) return {};
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
  };
  // Called only after a take has succeeded. A second insert of the same id fails, which means that
  // two takes got the same handle.
  const auto tookOnce = [&](const std::string& id) {
    std::lock_guard lock(poolMutex);
    if (!takenOnce.insert(id).second) ++twice;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int i = 0; i < kRounds; ++i) {
        // Lifetimes run from 1 to 20,000 ms, so some handles expire while the clock thread is
        // moving time on. A store that is refused, for room or by a clear, is simply passed over.
        if (auto id = storeRequest(1 + rng() % kLifetimeMs)) remember(*id);
        const std::string id = pick(rng);
        if (id.empty()) continue;
        if (rng() % 2 == 0) {
          if (m_handles.protocolTake(id, m_ctx, false)) tookOnce(id);
        } else if (auto taken = m_handles.v3TakeSingle(m_ctx, id, HandleKind::request)) {
          // The result of the validity check is dropped because a clear or cancel on another
          // thread may flag the attempt at any moment. v3Finish has to run either way, or the
          // in-flight count would not return to 0.
          tookOnce(id);
          (void)m_handles.v3AttemptValid(*taken->attempt, taken->handle, taken->handle);
          m_handles.v3Finish(*taken->attempt);
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(100);
    while (!done) {
      const auto ticket = tryStoreTicket();
      // With a ticket in hand, about half the rounds cancel it and the others cancel a random
      // request, leaving the ticket to a clear or its timer. While the pool is still empty, the
      // cancel may get an empty id.
      m_handles.protocolCancel(ticket && rng() % 2 == 0 ? ticket->first : pick(rng));
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      (void)m_handles.protocolClear(m_ctx.pin->accountRef);
      (void)m_handles.protocolClear(ev::kZeroHash);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      m_clock.advance(3ms);
      m_scheduler.wake();
      std::this_thread::yield();
    }
  });
  // The workers are joined first so that clears, cancels and timers go on for as long as they run.
  // done must be set before the other three are joined, as those loop until they see it.
  for (int w = 0; w < kWorkers; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(m_handles.inflightCount(), 0U);
  // 60 s is beyond the longest lifetime used here, 20 s for requests and sessions, so whatever was
  // not taken or cancelled is now due and its timers have to empty both registries.
  m_clock.advance(60s);
  waitForTimers();
  EXPECT_EQ(m_handles.pendingCount(), 0U);
  EXPECT_EQ(m_sessions.size(), 0U);
}

}  // namespace
}  // namespace qela::scr::test
