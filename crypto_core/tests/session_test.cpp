// Requester sessions on a fake clock: expiry (found by an operation and fired by the timer),
// single use, binding written once, the 128 limit, in-flight cancellation, clearing, the JSON
// forms, and a stress run of the registry from several threads while timers fire.

#include "session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "hybrid.h"
#include "json_api.h"
#include "test_util.h"

namespace qela::scr {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytesOf;

// Both are well-formed request hashes of 64 lower-case hex digits, so a refusal of one of them is
// about the session and not about the format.
const std::string kHash1(64, 'a');
const std::string kHash2(64, 'b');
// The same info and aad go into seal() and registry.open(), so no open in these tests fails
// because of them.
const Bytes kInfo = {'i'};
const Bytes kAad = {'a'};

class Sessions : public ::testing::Test {
 protected:
  // The body of the destructor runs before any member is destroyed, so timers are stopped while
  // the registry they act on still exists.
  ~Sessions() override { scheduler.stop(); }

  // A refused creation is recorded as a test failure and yields an empty NewSession, so the
  // calling test runs on instead of stopping here.
  NewSession create(Ticks ttl = 10s, std::string_view account = "acct") {
    auto s = registry.create(account, ttl);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s).value() : NewSession{};
  }

  // A file key sealed to the session's public key, as the approving side does.
  SealedBox sealedTo(const NewSession& s, const Bytes& fileKey) {
    auto box = seal(s.publicBlob, kInfo, kAad, fileKey);
    EXPECT_TRUE(box.ok());
    return std::move(box).value();
  }

  // Waits, bounded, for the scheduler's thread to act on a clock that moved.
  bool eventually(const std::function<bool()>& condition) {
    // The sleep is real time while the fake clock stays where the test put it: up to 5000 rounds
    // of 1 ms give the other thread about five seconds or more, and a condition that holds ends
    // the wait at once.
    for (int i = 0; i < 5000; ++i) {
      scheduler.wake();
      if (condition()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }

  // Folds the result into one number, with 0 for success, so that a table row can state its
  // expected outcome.
  int jsonCode(const std::string& request) {
    const auto r = jsonOperation(bytesOf(request), registry);
    return r.ok() ? 0 : code(r.error());
  }

  // Members are built in this order and destroyed in reverse: the scheduler needs the clock, and
  // the registry needs both.
  test::FakeClock clock;
  Scheduler scheduler{clock};
  SessionRegistry registry{clock, scheduler};
};

// The deadline itself counts as expired: with a ttl of 1000 ms a bind at 999 ms works, and one at
// exactly 1000 ms is refused. The test makes no wake() call, and the session is already gone when
// the refused bind returns.
TEST_F(Sessions, ExpiryIsFoundOnBindNoEarlierThanTheDeadline) {
  const auto s = create(1000ms);
  clock.advance(999ms);
  EXPECT_TRUE(registry.bind(s.handle, kHash1).ok());
  clock.advance(1ms);
  const auto late = registry.bind(s.handle, kHash1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(code(late.error()), SCR_ERR_SESSION);
  EXPECT_EQ(registry.size(), 0U);
}

// At 1999 ms of a 2000 ms ttl a wake must leave the session alone; one millisecond later the timer
// removes it with no operation on the handle. The removal happens on the scheduler's thread, hence
// the bounded wait before the size is trusted.
TEST_F(Sessions, TimerRemovesTheSessionOnceTheClockPassesItsExpiry) {
  const auto s = create(2000ms);
  clock.advance(1999ms);
  scheduler.wake();
  EXPECT_EQ(registry.size(), 1U);
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return registry.size() == 0; }));
  EXPECT_EQ(scheduler.pending(), 0U);
  EXPECT_EQ(code(registry.bind(s.handle, kHash1).error()), SCR_ERR_SESSION);
}

// Four refused opens and binds come before the successful open, and none of them may use up the
// session: an open before binding, a bind to a second hash, an open with the wrong hash, and one
// with a malformed hash. Only the open that succeeds removes it, so a repeat of that same call
// fails.
TEST_F(Sessions, OpenIsSingleUseAndAWrongGuessDoesNotBurnTheSession) {
  const auto s = create();
  const Bytes fileKey(32, 0x42);
  const SealedBox box = sealedTo(s, fileKey);
  EXPECT_EQ(code(registry.open(s.handle, kHash1, box, kInfo, kAad).error()), SCR_ERR_SESSION)
      << "unbound";
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok());
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok()) << "the same binding again";
  EXPECT_EQ(code(registry.bind(s.handle, kHash2).error()), SCR_ERR_SESSION);
  EXPECT_EQ(code(registry.open(s.handle, kHash2, box, kInfo, kAad).error()), SCR_ERR_SESSION);
  // The upper-case A keeps the length at 64 but breaks the lower-case form, so this is an input
  // error, unlike the well-formed wrong hash above, which is a session error.
  EXPECT_EQ(code(registry.open(s.handle, "A" + kHash1.substr(1), box, kInfo, kAad).error()),
            SCR_ERR_INPUT);
  const auto opened = registry.open(s.handle, kHash1, box, kInfo, kAad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(test::hexOf(opened->span()), test::hexOf(fileKey));
  EXPECT_EQ(code(registry.open(s.handle, kHash1, box, kInfo, kAad).error()), SCR_ERR_SESSION);
  EXPECT_EQ(registry.size(), 0U);
}

// Once handle and hash match, the attempt counts even if the box is bad. The ciphertext one byte
// short gives SCR_ERR_INPUT, and the intact box then finds no session.
TEST_F(Sessions, MalformedBoxConsumesTheBoundSession) {
  const auto s = create();
  SealedBox box = sealedTo(s, Bytes(32, 1));
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok());
  SealedBox shortBox = box;
  shortBox.ct.pop_back();
  EXPECT_EQ(code(registry.open(s.handle, kHash1, shortBox, kInfo, kAad).error()), SCR_ERR_INPUT);
  EXPECT_EQ(code(registry.open(s.handle, kHash1, box, kInfo, kAad).error()), SCR_ERR_SESSION);
}

// A correct binding and a good box do not help at the deadline: the open is refused at exactly
// 1000 ms, and the session goes with it.
TEST_F(Sessions, OpenFindsAnExpiredSessionAndRemovesIt) {
  const auto s = create(1000ms);
  const SealedBox box = sealedTo(s, Bytes(32, 1));
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok());
  clock.advance(1000ms);
  EXPECT_EQ(code(registry.open(s.handle, kHash1, box, kInfo, kAad).error()), SCR_ERR_SESSION);
  EXPECT_EQ(registry.size(), 0U);
}

// The count is followed through the limit of 128: taking made[0] frees no place, cancelling the
// idle made[1] leaves 127 and room for exactly one more, and finishing made[0] makes room again.
TEST_F(Sessions, RefusesThe129thAndAcceptsOneAfterAnotherIsGone) {
  std::vector<NewSession> made;
  for (std::size_t i = 0; i < kSessionsMax; ++i) made.push_back(create());
  const auto full = registry.create("acct", 10s);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(code(full.error()), SCR_ERR_SESSION);
  // A session in flight still counts.
  ASSERT_TRUE(registry.bind(made[0].handle, kHash1).ok());
  const auto taken = registry.takeV3(made[0].handle, "acct", kHash1, encode64(made[0].publicBlob));
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(registry.create("acct", 10s).ok());
  registry.cancel(made[1].handle);
  EXPECT_TRUE(registry.create("acct", 10s).ok());
  EXPECT_FALSE(registry.create("acct", 10s).ok());
  registry.finishV3(made[0].handle, **taken);
  EXPECT_TRUE(registry.create("acct", 10s).ok());
}

TEST_F(Sessions, CancelledInFlightSessionIsDeadButKeepsItsKeyUntilFinished) {
  const auto s = create(1000ms);
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok());
  const std::string epk = encode64(s.publicBlob);
  // The public key is compared as text, so one added padding character is a mismatch. matchV3 only
  // checks: these two refusals leave the session in place for the match and the take that follow.
  EXPECT_EQ(code(registry.matchV3(s.handle, "acct", kHash1, epk + "=").error()), SCR_ERR_SESSION);
  EXPECT_EQ(code(registry.matchV3(s.handle, "other", kHash1, epk).error()), SCR_ERR_SESSION);
  ASSERT_TRUE(registry.matchV3(s.handle, "acct", kHash1, epk).ok());
  auto taken = registry.takeV3(s.handle, "acct", kHash1, epk);
  ASSERT_TRUE(taken.ok());
  Session& session = **taken;
  EXPECT_TRUE(registry.aliveV3(session));
  // Taking stopped the timer: the clock passing the expiry fires nothing, but alive sees it.
  EXPECT_EQ(scheduler.pending(), 0U);
  // The operation that took the session may still be using its key, so a cancel only marks it
  // dead. The key is destroyed, and the entry leaves the registry, at finishV3, which is therefore
  // needed after a cancel as well.
  registry.cancel(s.handle);
  EXPECT_FALSE(registry.aliveV3(session));
  EXPECT_FALSE(session.key->destroyed());
  EXPECT_EQ(registry.size(), 1U);
  registry.finishV3(s.handle, session);
  EXPECT_TRUE(session.key->destroyed());
  EXPECT_EQ(registry.size(), 0U);
}

// Unlike matchV3, which can be tried again after a mismatch, takeV3 consumes the session even when
// the hash is wrong.
TEST_F(Sessions, TakeOfAMismatchDestroysTheSession) {
  const auto s = create();
  ASSERT_TRUE(registry.bind(s.handle, kHash1).ok());
  EXPECT_FALSE(registry.takeV3(s.handle, "acct", kHash2, encode64(s.publicBlob)).ok());
  EXPECT_EQ(registry.size(), 0U);
}

TEST_F(Sessions, ClearRemovesOnlyTheAccountsSessionsAndRefusesABadAccount) {
  const auto mine = create(10s, "mine");
  const auto flying = create(10s, "mine");
  const auto theirs = create(10s, "theirs");
  ASSERT_TRUE(registry.bind(flying.handle, kHash1).ok());
  auto taken = registry.takeV3(flying.handle, "mine", kHash1, encode64(flying.publicBlob));
  ASSERT_TRUE(taken.ok());
  // At 101 characters the account name is refused as input, and the size of 3 afterwards shows
  // that nothing was cleared.
  EXPECT_EQ(code(registry.clear(std::string(101, 'a')).error()), SCR_ERR_INPUT);
  EXPECT_EQ(registry.size(), 3U);
  ASSERT_TRUE(registry.clear("mine").ok());
  // Clearing reaches a session in flight too: it is no longer alive, but its holder still has to
  // finish it, as the last line does.
  EXPECT_FALSE(registry.aliveV3(**taken));
  EXPECT_EQ(code(registry.bind(mine.handle, kHash1).error()), SCR_ERR_SESSION);
  EXPECT_TRUE(registry.bind(theirs.handle, kHash1).ok());
  registry.finishV3(flying.handle, **taken);
}

TEST_F(Sessions, JsonFormsReturnTheirCodes) {
  const auto made = jsonOperation(
      bytesOf("{\"op\":\"session_new\",\"account\":\"acct\",\"ttl_ms\":30000}"), registry);
  ASSERT_TRUE(made.ok());
  const auto result = nlohmann::json::parse(std::string(made->begin(), made->end()));
  const std::string handle = result.at("handle");
  // The fake clock has not moved since the creation, so the expiry can be compared exactly.
  EXPECT_EQ(result.at("expires_ms").get<std::int64_t>(), clock.unixMs() + 30000);
  // 1251 bytes are 417 groups of three, and 417 × 4 characters make 1668 with no remainder.
  EXPECT_EQ(result.at("epk").get<std::string>().size(), 1668U);  // 1251 bytes, unpadded
  // Left open inside the hash string, so each row adds its own hash and the closing characters.
  const std::string bind =
      "{\"op\":\"session_bind\",\"handle\":\"" + handle + "\",\"request_hash\":\"";
  // The rows run in order against the one session made above, so their order matters: the bind to
  // another hash fails because an earlier row bound the first, and the last bind fails because the
  // row before it cleared the account. The cancel rows name other handles and leave the session
  // alone.
  const struct {
    const char* name;
    std::string request;
    int code;
  } cases[] = {
      {"ttl 0", "{\"op\":\"session_new\",\"account\":\"acct\",\"ttl_ms\":0}", 1},
      {"ttl 30001", "{\"op\":\"session_new\",\"account\":\"acct\",\"ttl_ms\":30001}", 1},
      {"ttl as text", "{\"op\":\"session_new\",\"account\":\"acct\",\"ttl_ms\":\"5\"}", 1},
      {"account too long",
       "{\"op\":\"session_new\",\"account\":\"" + std::string(101, 'a') + "\",\"ttl_ms\":5}", 1},
      {"bind", bind + kHash1 + "\"}", 0},
      {"bind again to the same hash", bind + kHash1 + "\"}", 0},
      {"bind to another hash", bind + kHash2 + "\"}", 3},
      {"bind malformed hash", bind + "ABC\"}", 1},
      {"bind numeric handle",
       "{\"op\":\"session_bind\",\"handle\":5,\"request_hash\":\"" + kHash1 + "\"}", 3},
      {"cancel upper-case handle",
       "{\"op\":\"session_cancel\",\"handle\":\"" + std::string(32, 'A') + "\"}", 1},
      {"cancel unknown handle",
       "{\"op\":\"session_cancel\",\"handle\":\"" + std::string(32, 'f') + "\"}", 0},
      {"clear bad account", "{\"op\":\"session_clear\",\"account\":\"a b\"}", 1},
      {"clear", "{\"op\":\"session_clear\",\"account\":\"acct\"}", 0},
      {"bind after clear", bind + kHash1 + "\"}", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonCode(c.request), c.code) << c.name;
  EXPECT_EQ(registry.size(), 0U);
}

// Several threads create, bind, open, take, cancel and clear while a clock thread moves time on
// and timers fire; under ThreadSanitizer this is the registry's race check.
TEST_F(Sessions, StressFromSeveralThreadsWhileTimersFire) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::thread ticker([&] {
    while (!done.load()) {
      clock.advance(3ms);
      scheduler.wake();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Four threads share two accounts, so threads 0 and 2 both use acct0 and a clear by one can
      // remove a session the other is working on. That is why the workers accept refusals instead
      // of asserting success.
      const std::string account = "acct" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        // Lifetimes run from 5 to 24 ms while the ticker moves time in steps of 3 ms, so a session
        // can expire between any two steps of its round.
        auto s = registry.create(account, std::chrono::milliseconds(5 + (i % 20)));
        if (!s) continue;  // full, or refused: both are fine here
        const std::string epk = encode64(s->publicBlob);
        (void)registry.bind(s->handle, kHash1);
        switch (i % 4) {
          case 0: {
            const auto box = seal(s->publicBlob, kInfo, kAad, Bytes(32, 9));
            if (box && registry.open(s->handle, kHash1, *box, kInfo, kAad)) ++opened;
            break;
          }
          case 1: {
            // A take can fail here because the session expired or was cleared. When it succeeds,
            // finishV3 must follow even after the cancel, or the session would stay counted and
            // the final size would not reach 0.
            auto taken = registry.takeV3(s->handle, account, kHash1, epk);
            if (taken) {
              (void)registry.aliveV3(**taken);
              registry.cancel(s->handle);
              registry.finishV3(s->handle, **taken);
            }
            break;
          }
          case 2:
            registry.cancel(s->handle);
            break;
          case 3:
            (void)registry.clear(account);
            break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The workers are joined, so no new session can appear, and 31 s is far beyond the longest
  // lifetime of 24 ms. Everything left must now expire.
  clock.advance(31s);
  EXPECT_TRUE(eventually([&] { return registry.size() == 0; }));
  // Has to be set before the join, since the ticker's loop ends only on this flag.
  done = true;
  ticker.join();
  EXPECT_EQ(scheduler.pending(), 0U);
}

// Waits, bounded, for a condition the scheduler's thread makes true.
bool within5s(Scheduler& scheduler, const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) {
    scheduler.wake();
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(SchedulerTimers, RunInDeadlineOrderAndNotBeforeTheClockReachesThem) {
  test::FakeClock clock;
  Scheduler scheduler(clock);
  // Guards ran, which the actions write on the scheduler's thread while the test polls its size.
  std::mutex m;
  std::vector<int> ran;
  const Ticks now = clock.monotonic();
  // Scheduled out of order on purpose, so running them in the order they were added would give 30,
  // 10, 20 and fail.
  for (const int ms : {30, 10, 20}) {
    scheduler.schedule(now + std::chrono::milliseconds(ms), [&, ms] {
      std::lock_guard lock(m);
      ran.push_back(ms);
    });
  }
  clock.advance(9ms);
  scheduler.wake();
  EXPECT_EQ(scheduler.pending(), 3U);
  // 9 + 21 reaches 30 ms, so all three are due at once and only their deadlines can decide the
  // order.
  clock.advance(21ms);
  EXPECT_TRUE(within5s(scheduler, [&] {
    std::lock_guard lock(m);
    return ran.size() == 3;
  }));
  EXPECT_EQ(ran, (std::vector<int>{10, 20, 30}));
  scheduler.stop();
}

TEST(SchedulerTimers, CancelReturnsWhileAnActionIsStillRunning) {
  test::FakeClock clock;
  Scheduler scheduler(clock);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The deadline is the current time, so the action is due without moving the clock. It then
  // blocks on the shared future until the test lets it go.
  const auto running = scheduler.schedule(clock.monotonic(), [&, released] {
    started.set_value();
    released.wait();
  });
  std::atomic<bool> laterRan{false};
  const auto later = scheduler.schedule(clock.monotonic() + 10ms, [&] { laterRan = true; });
  // Makes sure the first action is really running before it is cancelled; otherwise the cancel
  // might just remove a waiting timer.
  started.get_future().wait();
  // Both return although the first action holds the scheduler's thread.
  scheduler.cancel(running);
  scheduler.cancel(later);
  EXPECT_EQ(scheduler.pending(), 0U);
  // Lets the blocked action end before stop() is called. The clock then passes the second timer's
  // 10 ms deadline, so if that action has not run, it is because of the cancel and not because it
  // was early.
  release.set_value();
  clock.advance(20ms);
  scheduler.wake();
  scheduler.stop();
  EXPECT_FALSE(laterRan.load());
}

}  // namespace
}  // namespace qela::scr
