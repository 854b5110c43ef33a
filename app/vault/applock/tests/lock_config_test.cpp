// The stored configuration, byte for byte against an independent writer, and the rules of
// secrets, stored values, waits and their texts.

#include <QFile>

#include "app_lock_fixture.h"
#include "qela/app/applock/lock_method.h"

namespace qela::app {
namespace {

// Opened without text mode, so the bytes come back untranslated and even a trailing newline in the
// file counts in the comparison. A file that does not open is recorded as a failure but does not
// stop here; the caller then compares against an empty string.
std::string readGolden(const char* name) {
  QFile file(QString::fromUtf8(QELA_APP_LOCK_GOLDEN_DIR) + QStringLiteral("/") +
             QString::fromUtf8(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll().toStdString();
}

// The salt is fixed per case because the stored hash depends on it: the golden file and the lock
// must start from the same 16 bytes.
struct GoldenCase {
  const char* file;
  AppLockMethod method;
  const char* secret;  // UTF-8
  std::array<std::uint8_t, 16> salt;
};

// Byte i is first + step * i, cut to eight bits. filled(0xF0, 1) runs from F0 to FF without
// wrapping, and a step of 0 repeats the first byte 16 times.
std::array<std::uint8_t, 16> filled(std::uint8_t first, std::uint8_t step) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + step * i);
  return out;
}

class LockConfigGolden : public AppLockFixture, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(LockConfigGolden, StoredJsonEqualsIndependentWriterAndUnlocks) {
  const GoldenCase& c = GetParam();
  // Replaces the fixture's lock with one whose salt comes from the case. With a random salt the
  // stored text would differ on each run and could not equal a file.
  lock = std::make_unique<AppLock>(*api, prefs, store, clock,
                                   [salt = c.salt](std::span<std::uint8_t> out) {
                                     // Checked before the copy, because a shorter request would be
                                     // written past its end and a longer one left partly unfilled.
                                     ASSERT_EQ(out.size(), salt.size());
                                     std::copy(salt.begin(), salt.end(), out.begin());
                                   });
  const QString secret = QString::fromUtf8(c.secret);
  awaitTask(lock->saveAppLock(c.method, secret));
  const std::string golden = readGolden(c.file);
  // The whole text is compared, so member order, spacing and number format all count, not just the
  // values.
  ASSERT_EQ(store.values().at("app_lock:u1"), golden);

  // The independent file read back opens with its secret, and not with another.
  const auto parsed = parseAppLockConfig(golden);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(lock->readAppLockConfig(), parsed);
  EXPECT_TRUE(awaitTask(lock->checkAppLockAttempt(*parsed, secret)).ok);
  EXPECT_FALSE(awaitTask(lock->checkAppLockAttempt(*parsed, secret + QStringLiteral("0"))).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LockConfigGolden,
    ::testing::Values(GoldenCase{"pin_0420.json", AppLockMethod::pin, "0420", filled(0, 1)},
                      GoldenCase{"password_korean.json", AppLockMethod::password, "비밀번호한글",
                                 filled(0xF0, 1)},
                      GoldenCase{"pattern_0-1-2-5-8.json", AppLockMethod::pattern, "0-1-2-5-8",
                                 filled(0x5A, 0)}));

TEST_F(AppLockFixture, StoredPinHasExactlyFourMembersInOrder) {
  lock = std::make_unique<AppLock>(*api, prefs, store, clock);  // the secure random source
  setUpPin();
  const std::string stored = store.values().at("app_lock:u1");
  // ordered_json keeps the members in the order of the text. Plain nlohmann::json sorts its keys,
  // which would make the order check below meaningless.
  const auto json = nlohmann::ordered_json::parse(stored);
  ASSERT_EQ(json.size(), 4u);
  std::vector<std::string> members;
  for (const auto& [key, value] : json.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"method", "salt", "hash", "iterations"}));
  EXPECT_EQ(json["method"], "pin");
  EXPECT_EQ(json["iterations"], 50000);
  // Base64 turns each started group of three bytes into four characters: 16 salt bytes make 6
  // groups and 24 characters, and a 32-byte hash makes 11 groups and 44.
  EXPECT_EQ(json["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(json["hash"].get<std::string>().size(), 44u);
  EXPECT_EQ(stored.find("0420"), std::string::npos);
  EXPECT_EQ(lock->revision(), 1);
}

TEST_F(AppLockFixture, SaveRefusesABadSecretBeforeWriting) {
  // The refusal has to travel out of the task through awaitTask as std::invalid_argument; another
  // exception type passes this catch and fails the test. Its text is shown to the user, so it is
  // compared too.
  try {
    awaitTask(lock->saveAppLock(AppLockMethod::pin, QStringLiteral("042")));
    ADD_FAILURE() << "a three-digit PIN was saved";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("PIN은 숫자 4~12자리로 정해 주세요."));
  }
  // Neither the store nor the revision may move: a refused secret must leave an earlier lock as it
  // was.
  EXPECT_TRUE(store.values().empty());
  EXPECT_EQ(lock->revision(), 0);
}

TEST_F(AppLockFixture, ANewConfigurationClearsTheCounters) {
  setUpPin();
  EXPECT_FALSE(attempt(QStringLiteral("1111")).ok);
  ASSERT_EQ(failures(), 1);
  setUpPin(QStringLiteral("5678"));
  // The count is gone, not zero: failures() is an empty optional once a new configuration is
  // saved. Otherwise the wrong entries against the old PIN would count towards the limit of the
  // new one.
  EXPECT_FALSE(failures().has_value());
  EXPECT_TRUE(attempt(QStringLiteral("5678")).ok);
}

struct SecretCase {
  AppLockMethod method;
  const char* text;
  bool accepted;
};

TEST(LockSecretRules, Table) {
  // The rows sit on both sides of each limit: PINs of 3, 4, 12 and 13 digits, passwords of 5 and 6
  // letters, patterns of 3, 4, 9 and 10 points. Password length counts UTF-16 units, so three
  // emoji make 6 and pass while two make 4 and fail. The rows ending in a newline matter because a
  // regular expression's $ also matches before a final newline.
  const SecretCase cases[] = {
      {AppLockMethod::pin, "0420", true},
      {AppLockMethod::pin, "042", false},
      {AppLockMethod::pin, "123456789012", true},
      {AppLockMethod::pin, "1234567890123", false},
      {AppLockMethod::pin, "04a0", false},
      {AppLockMethod::pin, "１２３４", false},  // full-width digits are no ASCII digits
      {AppLockMethod::pin, "0420\n", false},
      {AppLockMethod::password, "abcdef", true},
      {AppLockMethod::password, "abcde", false},
      {AppLockMethod::password, "비밀번호한글", true},
      {AppLockMethod::password, "😀😀😀", true},  // six UTF-16 units
      {AppLockMethod::password, "😀😀", false},
      {AppLockMethod::pattern, "0-1-2-5", true},
      {AppLockMethod::pattern, "0-1-2", false},
      {AppLockMethod::pattern, "0-1-2-3-4-5-6-7-8", true},
      {AppLockMethod::pattern, "0-1-2-3-4-5-6-7-8-0", false},
      {AppLockMethod::pattern, "0-1-2-9", false},
      {AppLockMethod::pattern, "0-1-2-5-", false},
      {AppLockMethod::pattern, "0,1,2,5", false},
      {AppLockMethod::pattern, "0-1-2-5\n", false},
      {AppLockMethod::device, "", true},
  };
  // The validator returns the message of a refusal and nothing for an accepted secret, hence the
  // negation.
  for (const SecretCase& c : cases) {
    EXPECT_EQ(!validateLockSecret(c.method, QString::fromUtf8(c.text)).has_value(), c.accepted)
        << lockMethodName(c.method) << " " << c.text;
  }
  EXPECT_EQ(validateLockSecret(AppLockMethod::password, QString(65, QLatin1Char('a'))),
            QStringLiteral("비밀번호는 6~64자로 정해 주세요."));
  EXPECT_FALSE(validateLockSecret(AppLockMethod::password, QString(64, QLatin1Char('a'))));
  EXPECT_EQ(validateLockSecret(AppLockMethod::pattern, QStringLiteral("0-1-2")),
            QStringLiteral("점을 4개 이상 이어 주세요."));
}

TEST(StoredLockConfig, DefectsReadAsNone) {
  // Each text has one defect: a missing member, a wrong type, an unknown method, a count out of
  // range or broken JSON. 99999999999 is more than 32 bits hold, so it must be refused and not cut
  // down, and 50000.0 is refused because it is no integer.
  const char* none[] = {
      R"({"method":"pin","salt":"AAECAwQFBgcICQoLDA0ODw==","hash":"x","iterations":0})",
      R"({"method":"pin","hash":"x","iterations":50000})",
      R"({"method":"pin","salt":"s","iterations":50000})",
      R"({"method":"pin","salt":"s","hash":"x"})",
      R"({"method":"face","salt":"s","hash":"x","iterations":50000})",
      R"({"salt":"s","hash":"x","iterations":50000})",
      R"({"method":"pin","salt":"s","hash":"x","iterations":50000.0})",
      R"({"method":"pin","salt":"s","hash":"x","iterations":"50000"})",
      R"({"method":"pin","salt":"s","hash":"x","iterations":-1})",
      R"({"method":"pin","salt":"s","hash":"x","iterations":99999999999})",
      R"({"method":"pin","salt":1,"hash":"x","iterations":50000})",
      R"(["pin"])",
      R"({"method":"pin")",
      "",
  };
  for (const char* text : none) EXPECT_FALSE(parseAppLockConfig(text).has_value()) << text;

  const auto device = parseAppLockConfig(R"({"method":"device"})");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->method, AppLockMethod::device);
  EXPECT_FALSE(device->salt || device->hash);
  EXPECT_EQ(device->iterations, 0);
  // Written back, the device method has its one member again, without null or zero entries for the
  // unset fields.
  EXPECT_EQ(appLockConfigJson(*device), R"({"method":"device"})");

  // Salt and hash are kept as stored, even when they are no base64: the check refuses them.
  const auto odd = parseAppLockConfig(R"({"method":"pin","salt":"s","hash":"x","iterations":7})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->salt, "s");
  EXPECT_EQ(odd->iterations, 7);
}

TEST(LockWaits, BackoffAndItsText) {
  // The wait starts at 30 seconds with the fifth failure and doubles with each further one: the
  // eighth gives 30000 * 2 * 2 * 2 = 240000. It stops growing at 960000, 16 minutes, so 12
  // failures wait as long as 10.
  const std::pair<int, std::int64_t> backoff[] = {{0, 0},      {4, 0},       {5, 30000},
                                                  {6, 60000},  {7, 120000},  {8, 240000},
                                                  {9, 480000}, {10, 960000}, {12, 960000}};
  for (const auto& [failures, ms] : backoff) {
    EXPECT_EQ(lockBackoff(failures).count(), ms) << failures;
  }
  // Both units round up, so the text does not promise less than the real wait. 59001 ms becomes 60
  // seconds and is shown as one minute; 61000 ms is 61 seconds and is shown as two.
  const std::pair<std::int64_t, const char*> texts[] = {
      {1, "1초"},     {999, "1초"},   {1000, "1초"},  {59000, "59초"},
      {59001, "1분"}, {60000, "1분"}, {61000, "2분"}, {480000, "8분"},
  };
  for (const auto& [ms, text] : texts) EXPECT_EQ(formatWaitTime(ms), QString::fromUtf8(text)) << ms;
}

TEST(LockGraceChoices, LabelsAndIdleMinutes) {
  EXPECT_EQ(graceLabel(0), QStringLiteral("즉시"));
  EXPECT_EQ(graceLabel(900), QStringLiteral("15분"));
  // The argument is the grace in seconds and the result is minutes, with a floor of five: 30
  // seconds still gives 5, while 900 gives 15.
  EXPECT_EQ(idleLockMinutes(30), 5);
  EXPECT_EQ(idleLockMinutes(300), 5);
  EXPECT_EQ(idleLockMinutes(900), 15);
}

TEST_F(AppLockFixture, GracePeriodReadsOnlyTheFiveChoices) {
  EXPECT_EQ(lock->appLockGraceDuration().count(), 30);
  ASSERT_TRUE(prefs.set("app_lock_grace_seconds", std::int64_t{900}).ok());
  EXPECT_EQ(lock->appLockGraceDuration().count(), 900);
  // Written past the setter, as a damaged or foreign value would be. The reader falls back to the
  // default of 30 and the setter below throws for the same number. The preference is read on each
  // call, so the change shows at once.
  ASSERT_TRUE(prefs.set("app_lock_grace_seconds", std::int64_t{45}).ok());
  EXPECT_EQ(lock->appLockGraceDuration().count(), 30);
  EXPECT_THROW(lock->setAppLockGrace(45), std::invalid_argument);
  lock->setAppLockGrace(0);
  EXPECT_EQ(prefs.getInt("app_lock_grace_seconds"), 0);
  EXPECT_EQ(lock->appLockGraceDuration().count(), 0);
}

TEST_F(AppLockFixture, UnreadableStoreIsAnErrorNotNoLock) {
  setUpPin();
  store.failReads();
  // An empty result would mean that no lock is set up, and a failed read must not be taken for
  // that. So it throws, and the caller has to tell the two apart.
  EXPECT_THROW(lock->readAppLockConfig(), StorageError);
  store.stopFailing();
  EXPECT_TRUE(lock->readAppLockConfig().has_value());
}

}  // namespace
}  // namespace qela::app
