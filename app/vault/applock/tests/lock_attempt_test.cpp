// Wrong entries across restarts: every entry is checked by a new AppLock over the same stores,
// as if the app had been started again, with the wall clock moved by hand.

#include <QThreadPool>

#include "app_lock_fixture.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// One wrong entry and what must follow it: the count stored afterwards, the wait it starts in
// milliseconds (0 means that no retry time is stored) and the exact message.
struct WrongEntry {
  int failures;
  std::int64_t waitMs;
  const char* message;
};

// Each test starts with a restored session for "u1" and the PIN 0420, so 9999 and 1111 are the
// wrong entries throughout.
class LockAttemptTest : public AppLockFixture {
 protected:
  void SetUp() override {
    AppLockFixture::SetUp();
    restoreSession();
    setUpPin();
  }
};

// The wait starts with the fifth wrong entry at 30 seconds and doubles with each further one, up
// to 480 seconds at the ninth. The message gives the entries left before the sign-out, ten minus
// the count.
TEST_F(LockAttemptTest, WrongEntriesOverRestartsWaitWarnAndSignOutAtTheTenth) {
  const WrongEntry table[] = {
      {1, 0, "PIN이 맞지 않습니다."},
      {2, 0, "PIN이 맞지 않습니다."},
      {3, 0, "PIN이 맞지 않습니다."},
      {4, 0, "PIN이 맞지 않습니다."},
      {5, 30000,
       "PIN이 맞지 않습니다. 30초 뒤 다시 시도할 수 있습니다. 5번 더 틀리면 로그아웃됩니다."},
      {6, 60000,
       "PIN이 맞지 않습니다. 1분 뒤 다시 시도할 수 있습니다. 4번 더 틀리면 로그아웃됩니다."},
      {7, 120000,
       "PIN이 맞지 않습니다. 2분 뒤 다시 시도할 수 있습니다. 3번 더 틀리면 로그아웃됩니다."},
      {8, 240000,
       "PIN이 맞지 않습니다. 4분 뒤 다시 시도할 수 있습니다. 2번 더 틀리면 로그아웃됩니다."},
      {9, 480000,
       "PIN이 맞지 않습니다. 8분 뒤 다시 시도할 수 있습니다. 1번 더 틀리면 로그아웃됩니다."},
  };
  for (const WrongEntry& e : table) {
    restart();
    const LockAttemptResult result = attempt(QStringLiteral("9999"));
    EXPECT_FALSE(result.ok) << e.failures;
    EXPECT_FALSE(result.mustSignOut) << e.failures;
    EXPECT_EQ(result.message, QString::fromUtf8(e.message)) << e.failures;
    EXPECT_EQ(failures(), e.failures);
    // Entries one to four start no wait, so the next one can follow without moving the clock.
    if (e.waitMs == 0) {
      EXPECT_FALSE(retryAt().has_value()) << e.failures;
      continue;
    }
    // The fake clock has not moved since the entry, so wallNow() is still the moment at which the
    // wait began.
    EXPECT_EQ(retryAt(), wallNow() + e.waitMs) << e.failures;

    // Inside the wait: refused with the time left, not checked, not counted; the right PIN too.
    clock.advance(10'000);
    // The new lock object can know of the wait only from the stores, which is what this refusal
    // shows.
    restart();
    const LockAttemptResult early = attempt(QStringLiteral("0420"));
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.message, QStringLiteral("여러 번 틀려 잠시 막혔습니다. ") +
                                 formatWaitTime(e.waitMs - 10'000) +
                                 QStringLiteral(" 뒤 다시 시도해 주세요."));
    EXPECT_EQ(failures(), e.failures);
    // Brings the clock exactly to the retry time: after the fifth entry 10,000 and then 20,000 ms
    // make up the 30,000. The next round's entry is checked at that very moment, so the wait must
    // already be over when the two times are equal.
    clock.advance(static_cast<std::uint64_t>(e.waitMs - 10'000));
  }

  restart();
  const LockAttemptResult tenth = attempt(QStringLiteral("9999"));
  // The tenth wrong entry gives no message, only the demand to sign out; the caller then has to
  // run signOutAfterLockFailures(), as the test does next.
  EXPECT_FALSE(tenth.ok);
  EXPECT_TRUE(tenth.mustSignOut);
  EXPECT_FALSE(tenth.message.has_value());

  // Sets another reason first, so the later comparison proves that the forced sign-out replaces
  // it.
  api->setSignOutReason(QStringLiteral("an older reason"));
  awaitTask(lock->signOutAfterLockFailures());
  EXPECT_FALSE(api->accessToken().has_value());
  EXPECT_EQ(api->signOutReason(), lockSignOutReason());
  // The stored lock must go along with both counters, and the service must have seen exactly one
  // logout request.
  EXPECT_EQ(store.values().count("app_lock:u1"), 0u);
  EXPECT_FALSE(failures().has_value());
  EXPECT_FALSE(retryAt().has_value());
  EXPECT_EQ(service.requestCount("/v1/auth/logout"), 1u);
}

// Time left is rounded up to whole seconds, so the text never shows zero while entries are still
// refused. The right PIN is tried at each step; these refused tries must not lengthen the wait, or
// the last entry would fail.
TEST_F(LockAttemptTest, FirstWaitTextCountsDown) {
  for (int i = 0; i < 5; ++i) attempt(QStringLiteral("1111"));
  const std::pair<std::uint64_t, const char*> steps[] = {
      {1, "30초"}, {999, "29초"}, {28'999, "1초"}};  // 29.999 s, 29 s, then 1 ms left
  for (const auto& [move, left] : steps) {
    clock.advance(move);
    EXPECT_EQ(attempt(QStringLiteral("0420")).message,
              QStringLiteral("여러 번 틀려 잠시 막혔습니다. ") + QString::fromUtf8(left) +
                  QStringLiteral(" 뒤 다시 시도해 주세요."));
  }
  // The last millisecond: 1 + 999 + 28,999 + 1 makes the full 30,000.
  clock.advance(1);
  EXPECT_TRUE(attempt(QStringLiteral("0420")).ok);
}

TEST_F(LockAttemptTest, RightEntryAfterFourWrongOnesClearsTheCount) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt(QStringLiteral("1111")).ok);
  ASSERT_EQ(failures(), 4);
  restart();
  const LockAttemptResult right = attempt(QStringLiteral("0420"));
  EXPECT_TRUE(right.ok);
  EXPECT_FALSE(right.message.has_value());
  EXPECT_FALSE(failures().has_value());
  restart();
  // Had the four earlier entries still counted, this would be the fifth and its message would
  // announce a wait.
  EXPECT_EQ(attempt(QStringLiteral("1111")).message, QStringLiteral("PIN이 맞지 않습니다."));
  EXPECT_EQ(failures(), 1);
}

// Relies on the check running up to its hash as soon as it is called, so that the stored count can
// be read while the task is still pending.
TEST_F(LockAttemptTest, EntryCutOffDuringItsHashStillCounts) {
  for (int i = 0; i < 4; ++i) attempt(QStringLiteral("1111"));
  const auto config = lock->readAppLockConfig();
  ASSERT_TRUE(config.has_value());
  // The fifth entry, the right one, is counted with its wait before the hash runs...
  auto pending = lock->checkAppLockAttempt(*config, QStringLiteral("0420"));
  EXPECT_EQ(failures(), 5);
  EXPECT_EQ(retryAt(), wallNow() + 30'000);
  // ...and the app quits before the worker is done: the count stays.
  lock.reset();
  // Lets the worker finish and then delivers whatever it queued for this thread, so a late result
  // has had its chance to change the count before the new lock reads it.
  QThreadPool::globalInstance()->waitForDone();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  restart();
  EXPECT_EQ(failures(), 5);
  // The clock has not moved, so the right PIN meets the full wait. The wrong entry after it is the
  // sixth, which shows that the cut-off one kept its place in the count.
  EXPECT_EQ(attempt(QStringLiteral("0420")).message,
            QStringLiteral("여러 번 틀려 잠시 막혔습니다. 30초 뒤 다시 시도해 주세요."));
  clock.advance(30'000);
  EXPECT_EQ(attempt(QStringLiteral("1111")).message,
            QStringLiteral("PIN이 맞지 않습니다. 1분 뒤 다시 시도할 수 있습니다. 4번 더 틀리면 "
                           "로그아웃됩니다."));
  EXPECT_EQ(failures(), 6);
}

// The entry is the right PIN each time, so only the damaged configuration can make it fail. The
// three copies are passed in directly while the stored one stays intact, and they share one count:
// it runs from 1 to 3, below the five that would start a wait.
TEST_F(LockAttemptTest, SaltOrHashThatIsNoBase64CountsAsWrong) {
  const AppLockConfig stored = *lock->readAppLockConfig();
  AppLockConfig badSalt = stored;
  badSalt.salt = "AAECAwQFBgcICQoLDA0ODw";  // padding missing
  AppLockConfig badHash = stored;
  badHash.hash = "not base64!";
  AppLockConfig noHash = stored;
  noHash.hash.reset();
  int expected = 0;
  for (const AppLockConfig& config : {badSalt, badHash, noHash}) {
    const LockAttemptResult result =
        awaitTask(lock->checkAppLockAttempt(config, QStringLiteral("0420")));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, QStringLiteral("PIN이 맞지 않습니다."));
    EXPECT_EQ(failures(), ++expected);
  }
}

// A retry time 86,400,000 ms ahead is cut to the longest wait of 480,000 ms, and the shorter time
// is written back. Without that write the second entry, 240,000 ms later, would again be told
// eight minutes instead of four. No failures are stored here, so the retry time alone is enough to
// refuse an entry.
TEST_F(LockAttemptTest, RetryTimeFarAheadCountsAsTheLongestWait) {
  // The system clock was set back a day after the ninth wrong entry.
  ASSERT_TRUE(prefs.set("app_lock_retry_at:u1", wallNow() + 86'400'000).ok());
  EXPECT_EQ(attempt(QStringLiteral("0420")).message,
            QStringLiteral("여러 번 틀려 잠시 막혔습니다. 8분 뒤 다시 시도해 주세요."));
  EXPECT_EQ(retryAt(), wallNow() + 480'000);
  clock.advance(240'000);
  EXPECT_EQ(attempt(QStringLiteral("0420")).message,
            QStringLiteral("여러 번 틀려 잠시 막혔습니다. 4분 뒤 다시 시도해 주세요."));
  clock.advance(240'000);
  EXPECT_TRUE(attempt(QStringLiteral("0420")).ok);
}

// The count has to be stored before the hash runs. When that write fails, even the right PIN ends
// in an exception and not in an unlock, and no count is left behind.
TEST_F(LockAttemptTest, AnEntryThatCannotBeCountedIsNotChecked) {
  prefs.failAfter(0);
  const auto config = lock->readAppLockConfig();
  EXPECT_THROW(awaitTask(lock->checkAppLockAttempt(*config, QStringLiteral("0420"))), StorageError);
  prefs.stopFailing();
  EXPECT_FALSE(failures().has_value());
}

TEST_F(LockAttemptTest, ClearRemovesConfigurationAndCountersAndTellsListeners) {
  // Leaves a failure count behind, so that the clearing has a counter to remove.
  attempt(QStringLiteral("1111"));
  int seen = 0;
  QObject::connect(lock.get(), &AppLock::revisionChanged, lock.get(), [&seen] { ++seen; });
  lock->clearAppLockData();
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(lock->readAppLockConfig().has_value());
  EXPECT_FALSE(failures().has_value());
}

// Checks only the session and the reason, since the lock entry may well remain when its removal is
// refused. A storage failure must neither stop the sign-out nor escape as an exception, which
// would fail the test at the await.
TEST_F(LockAttemptTest, ForcedSignOutHappensEvenWhenTheStoreRefusesTheRemoval) {
  store.failAfter(0);
  awaitTask(lock->signOutAfterLockFailures());
  store.stopFailing();
  EXPECT_FALSE(api->accessToken().has_value());
  EXPECT_EQ(api->signOutReason(), lockSignOutReason());
}

}  // namespace
}  // namespace qela::app
