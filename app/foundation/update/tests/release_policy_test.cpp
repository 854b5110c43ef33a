/*
 * Checks the release policy from its JSON text up to the decision whether an update is required or
 * only available. Plain tests call the parsing, URL and decoding functions directly, while the
 * fixtures run real GETs against a scripted local service and share its clock and in-memory
 * preferences. Deadlines and retry pauses run on the fake clock; the QTest waits only turn the
 * real event loop so that replies can arrive. A route has to be scripted before the request that
 * uses it, and scripting it again changes the answer for later requests.
 */
#include "qela/app/update/release_policy.h"

#include "qela/app/update/update_controller.h"
#include "update_fixture.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// The cache test compares releasePolicyJsonText's output with this text byte for byte, so the
// order of the members and the absence of spaces matter here, not only the values.
const char* const kFull =
    R"({"platform":"windows","minimum_version_code":12,"minimum_version_name":"1.2",)"
    R"("latest_version_code":13,"latest_version_name":"1.3.0","store_url":"s","message":"m",)"
    R"("download_url":"d","sha256":"h"})";

struct PolicyCase {
  const char* name;
  const char* json;
  // False means that readReleasePolicy gives an empty optional; an exception would fail the test
  // as well.
  bool present;
};

// The JSON type decides, not the numeric value: 7.0 and 5e0 are whole numbers, but the parser
// stores them as floating point, so they are refused. 18446744073709551615 is 2^64 - 1, which the
// parser does store as an integer, yet it does not fit int64 and a plain cast would turn it into
// -1. A wrong type costs the whole policy only in a required member; "message":5 still leaves a
// policy.
TEST(ReleasePolicyTest, ReadsOnlyIntegersWrittenAsIntegers) {
  const PolicyCase cases[] = {
      {"every member", kFull, true},
      {"required members only",
       R"({"platform":"windows","minimum_version_code":1,"latest_version_code":2})", true},
      {"optional member of another type",
       R"({"platform":"w","minimum_version_code":1,"latest_version_code":2,"message":5})", true},
      {"minimum 7.0", R"({"platform":"w","minimum_version_code":7.0,"latest_version_code":8})",
       false},
      {"minimum 5e0", R"({"platform":"w","minimum_version_code":5e0,"latest_version_code":8})",
       false},
      {"minimum \"7\"", R"({"platform":"w","minimum_version_code":"7","latest_version_code":8})",
       false},
      {"latest 8.5", R"({"platform":"w","minimum_version_code":7,"latest_version_code":8.5})",
       false},
      {"beyond int64",
       R"({"platform":"w","minimum_version_code":18446744073709551615,"latest_version_code":8})",
       false},
      {"no platform", R"({"minimum_version_code":7,"latest_version_code":8})", false},
      {"platform not text", R"({"platform":1,"minimum_version_code":7,"latest_version_code":8})",
       false},
      {"an array", R"([1,2])", false},
      {"a text", R"("windows")", false},
  };
  // Each text is valid JSON, so parse() does not throw and every refusal comes from
  // readReleasePolicy.
  for (const PolicyCase& c : cases) {
    const auto policy = readReleasePolicy(nlohmann::json::parse(c.json));
    EXPECT_EQ(policy.has_value(), c.present) << c.name;
  }
  const auto full = readReleasePolicy(nlohmann::json::parse(kFull));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->minimumVersionCode, 12);
  EXPECT_EQ(full->latestVersionName, QStringLiteral("1.3.0"));
  EXPECT_EQ(full->sha256, QStringLiteral("h"));
}

TEST(ReleasePolicyTest, CacheTextKeepsTheNineKeysInOrderAndReadsBack) {
  const auto policy = readReleasePolicy(nlohmann::json::parse(kFull));
  ASSERT_TRUE(policy);
  const std::string text = releasePolicyJsonText(*policy);
  EXPECT_EQ(text, std::string(kFull));
  // Both sides are optionals, so a text that fails to read back shows up as a mismatch instead of
  // a dereference of an empty value.
  EXPECT_EQ(readReleasePolicy(nlohmann::json::parse(text)), policy);
}

TEST(ReleasePolicyTest, TrailingSlashesOfTheBaseUrlGiveOneUrl) {
  const char* const bases[] = {"https://api.test", "https://api.test/", "https://api.test///"};
  for (const char* base : bases) {
    EXPECT_EQ(releasePolicyUrl(QString::fromUtf8(base), QStringLiteral("windows")).toString(),
              QStringLiteral("https://api.test/v1/app/releases/windows"))
        << base;
  }
}

TEST(ReleasePolicyTest, DecodesTheBodyByItsCharset) {
  // The byte e9 is é in Latin-1. In UTF-8 it would open a three-byte sequence, and the quote after
  // it cannot continue one, so the same bytes tell the two charsets apart.
  const QByteArray latin1("{\"message\":\"caf\xe9\"}");
  EXPECT_EQ(decodePolicyBody(latin1, "text/plain"), QStringLiteral("{\"message\":\"café\"}"));
  EXPECT_EQ(decodePolicyBody(latin1, "application/json; charset=ISO-8859-1"),
            QStringLiteral("{\"message\":\"café\"}"));
  // UTF-8 when JSON names no charset: a Latin-1 byte is then no text at all.
  EXPECT_FALSE(decodePolicyBody(latin1, "application/json"));
  // The three bytes ea b0 80 are one UTF-8 character, U+AC00; read as Latin-1 they would become
  // three.
  EXPECT_EQ(decodePolicyBody(QByteArray("{\"m\":\"\xea\xb0\x80\"}"), "application/json"),
            QStringLiteral("{\"m\":\"가\"}"));
  // The body is plain ASCII and would decode under nearly any charset, so the refusal comes from
  // the unknown name alone: there is no fallback.
  EXPECT_FALSE(decodePolicyBody(QByteArray("{}"), "application/json; charset=no-such-set"));
}

class FetchPolicyTest : public UpdateFixture {
 protected:
  // The outer optional is empty when the fetch threw or never ended; the inner one is empty when
  // it ended normally without a usable policy. Callers must test both levels before reading a
  // member.
  std::optional<std::optional<ReleasePolicy>> fetch(std::exception_ptr& error) {
    std::optional<std::optional<ReleasePolicy>> result;
    EXPECT_TRUE(
        runToEnd(fetchReleasePolicy(settings, clock, QStringLiteral("windows")), result, error));
    return result;
  }
};

TEST_F(FetchPolicyTest, SendsOneGetWithoutTokenToTheSameUrlWithOrWithoutSlashes) {
  service.script("GET", "/v1/app/releases/windows", ScriptedReply::json(200, kFull));
  for (const QString& suffix : {QString(), QStringLiteral("/"), QStringLiteral("//")}) {
    settings.serviceBaseUrl = QString::fromStdString(service.baseUrl()) + suffix;
    std::exception_ptr error;
    const auto result = fetch(error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->latestVersionCode, 13);
  }
  const auto log = service.requests();
  // Three fetches leave exactly three requests, so no base URL needed a redirect or a second try.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/app/releases/windows");
    EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(r.header("cookie"), "");
  }
}

TEST_F(FetchPolicyTest, NotFoundAndWrongShapeGiveNoneOtherFailuresThrow) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool throws;
  };
  // The target of the redirect serves a good policy, so a client that followed it would succeed
  // instead of throwing. The request count at the end confirms that the target was never asked.
  ScriptedReply redirect = ScriptedReply::json(302, "{}");
  redirect.headers = {{"Location", service.baseUrl() + "/elsewhere"}};
  service.script("GET", "/elsewhere", ScriptedReply::json(200, kFull));
  // The first two replies are answers that mean "no policy"; the others are failures and must
  // reach the caller as exceptions. The last body has 64 * 1024 + 1 = 65537 bytes, one over the
  // limit.
  const Case cases[] = {
      {"404", ScriptedReply::json(404, "{}"), false},
      {"wrong shape", ScriptedReply::json(200, R"({"platform":"windows"})"), false},
      {"500", ScriptedReply::json(500, "{}"), true},
      {"redirect is not followed", redirect, true},
      {"not JSON", ScriptedReply::json(200, "<html>"), true},
      {"body over 64 KiB", ScriptedReply::json(200, std::string(65537, ' ')), true},
  };
  for (const Case& c : cases) {
    service.script("GET", "/v1/app/releases/windows", c.reply);
    std::exception_ptr error;
    const auto result = fetch(error);
    EXPECT_EQ(static_cast<bool>(error), c.throws) << c.name;
    if (!c.throws) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_FALSE(*result) << c.name;
    }
  }
  EXPECT_EQ(service.requestCount("/elsewhere"), 0u);
}

TEST_F(FetchPolicyTest, GivesUpAfterEightSecondsOnTheClock) {
  ScriptedReply stalled = ScriptedReply::json(200, kFull);
  stalled.stallBodyAfter = 10;
  service.script("GET", "/v1/app/releases/windows", stalled);
  std::optional<std::optional<ReleasePolicy>> result;
  std::exception_ptr error;
  bool done = false;
  // The lambda captures nothing on purpose: the closure is gone at the end of this statement,
  // while the coroutine goes on. Parameters live in the coroutine's own frame, so the task is
  // moved in and the results go out through references to locals of the test. The exception is
  // caught here because nobody awaits the outer task.
  [](auto task, auto& r, auto& e, bool& d) -> QCoro::Task<> {
    try {
      r.emplace(co_await std::move(task));
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(fetchReleasePolicy(settings, clock, QStringLiteral("windows")), result, error, done);
  // The clock may move only once the service has seen the request; otherwise the test would not
  // show that a fetch under way is cut off.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return service.requestCount("/v1/app/releases/windows") > 0; }, 10000));
  clock.advance(7900);
  // Gives the event loop real time to deliver whatever the advance set off. Without it, done would
  // be false just because nothing had been processed yet.
  QTest::qWait(300);
  EXPECT_FALSE(done);
  // 7900 + 100 = 8000 ms, so the limit is reached exactly here.
  clock.advance(100);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  EXPECT_TRUE(error);
}

// --- UpdateController -------------------------------------------------------------------------

class ControllerTest : public UpdateFixture {
 protected:
  // The controller gets its fetch, its version lookup and its pause as callbacks that use this
  // fixture, so it must not outlive the fixture. The flags and scripts are read when a callback
  // runs, not when the controller is made.
  std::unique_ptr<UpdateController> makeController(std::int64_t build = 12) {
    return std::make_unique<UpdateController>(
        prefs, QStringLiteral("windows"),
        [this](QString platform) -> QCoro::Task<std::optional<ReleasePolicy>> {
          // Noted before the request starts. In these tests only the pause callback moves the
          // clock, so the difference between two entries is exactly the pause between them.
          attempts.push_back(clock.ticksMs());
          QCoro::Task<std::optional<ReleasePolicy>> fetch =
              fetchReleasePolicy(settings, clock, platform);
          co_return co_await std::move(fetch);
        },
        [this, build]() -> QCoro::Task<std::optional<InstalledVersion>> {
          if (!versionReadable) co_return std::nullopt;
          co_return parseInstalledVersion(QStringLiteral("1.0.0"), QString::number(build));
        },
        [this](std::chrono::milliseconds wait) -> QCoro::Task<> {
          // Does not really wait: it records the pause and moves the fake clock by the same
          // amount, so retries cost no test time.
          pauses.push_back(wait);
          clock.advance(static_cast<std::uint64_t>(wait.count()));
          co_return;
        });
  }

  void refresh(UpdateController& c, bool force) {
    bool done = false;
    [](UpdateController& ctl, bool f, bool& d) -> QCoro::Task<> {
      co_await ctl.refreshReleasePolicy(f);
      d = true;
    }(c, force, done);
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
  }

  void scriptPolicy(std::int64_t minimum, std::int64_t latest) {
    service.script("GET", "/v1/app/releases/windows",
                   ScriptedReply::json(
                       200, R"({"platform":"windows","minimum_version_code":)" +
                                std::to_string(minimum) + R"(,"latest_version_code":)" +
                                std::to_string(latest) + R"(,"latest_version_name":"1.3.0"})"));
  }

  std::vector<std::uint64_t> attempts;
  std::vector<std::chrono::milliseconds> pauses;
  bool versionReadable = true;
};

// An update is required when the build is below the minimum, and available when it is below the
// latest but not required. With build 12, minimum 12 and latest 13, 12 < 12 is false and 12 < 13
// is true. Raising the minimum to 13 makes it required, and available turns false although 13 is
// still newer.
TEST_F(ControllerTest, BuildTwelveWithMinimumTwelveAndLatestThirteenIsAvailableOnly) {
  scriptPolicy(12, 13);
  auto c = makeController(12);
  refresh(*c, false);
  EXPECT_TRUE(c->firstCheckDone());
  EXPECT_FALSE(c->isUpdateRequired());
  EXPECT_TRUE(c->isUpdateAvailable());
  EXPECT_EQ(c->versionLine(), QStringLiteral("현재 1.0.0 (12) · 최신 1.3.0"));
  scriptPolicy(13, 13);
  refresh(*c, false);
  EXPECT_TRUE(c->isUpdateRequired());
  EXPECT_FALSE(c->isUpdateAvailable());
  // Cached with the nine keys, under the platform's key.
  const auto cached = prefs.getString("app_release_policy:windows");
  ASSERT_TRUE(cached);
  EXPECT_EQ(readReleasePolicy(nlohmann::json::parse(*cached)), c->policy());
}

TEST_F(ControllerTest, CachedPolicyAndNotFoundKeepTheGateClosed) {
  ReleasePolicy held;
  held.platform = QStringLiteral("windows");
  held.minimumVersionCode = 13;
  held.latestVersionCode = 13;
  ASSERT_TRUE(prefs.set("app_release_policy:windows", releasePolicyJsonText(held)).ok());
  // A 404 gives no policy, and that must not wipe the cached one: with minimum 13 and build 12 the
  // update stays required.
  service.script("GET", "/v1/app/releases/windows", ScriptedReply::json(404, "{}"));
  auto c = makeController(12);
  bool loaded = false;
  [](UpdateController& ctl, bool& d) -> QCoro::Task<> {
    co_await ctl.loadCachedReleasePolicy();
    d = true;
  }(*c, loaded);
  // Checked without turning the event loop, so the cache read has to finish within the call.
  ASSERT_TRUE(loaded);
  refresh(*c, false);
  EXPECT_EQ(c->policy(), held);
  EXPECT_TRUE(c->isUpdateRequired());
}

TEST_F(ControllerTest, UnusablePolicyKeepsTheHeldOne) {
  scriptPolicy(12, 13);
  auto c = makeController(12);
  refresh(*c, false);
  const auto held = c->policy();
  ASSERT_TRUE(held);
  // Each minimum here is below build 12, so the replies would look harmless if they were accepted.
  // They count as no policy, and both the held policy and its cached text must stay untouched.
  for (const char* body :
       {R"({"platform":"windows","minimum_version_code":7.0,"latest_version_code":8})",
        R"({"platform":"windows","minimum_version_code":5e0,"latest_version_code":8})",
        R"({"platform":"windows","minimum_version_code":"7","latest_version_code":8})"}) {
    service.script("GET", "/v1/app/releases/windows", ScriptedReply::json(200, body));
    refresh(*c, false);
    EXPECT_EQ(c->policy(), held) << body;
    EXPECT_EQ(prefs.getString("app_release_policy:windows"),
              std::optional<std::string>(releasePolicyJsonText(*held)))
        << body;
  }
}

TEST_F(ControllerTest, ForcedCheckOfADeadServiceMakesThreeAttemptsTwoAndFourSecondsApart) {
  scriptPolicy(13, 13);
  auto c = makeController(12);
  refresh(*c, false);
  ASSERT_TRUE(c->isUpdateRequired());
  service.stop();
  // Drops the attempt of the first, successful refresh so that the indexes below count only the
  // forced check.
  attempts.clear();
  refresh(*c, true);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[1] - attempts[0], 2000u);
  EXPECT_EQ(attempts[2] - attempts[1], 4000u);
  // Two pauses for three attempts: there is none after the last failure.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000),
                                                            std::chrono::milliseconds(4000)}));
  // Everything as it was.
  EXPECT_TRUE(c->isUpdateRequired());
  EXPECT_FALSE(c->checking());
  // An unforced check of the same service tries once.
  attempts.clear();
  refresh(*c, false);
  EXPECT_EQ(attempts.size(), 1u);
}

// A 404 is an answer and not a failure, so even a forced check, which would repeat a failed one,
// stops after one attempt.
TEST_F(ControllerTest, NotFoundIsNotRetried) {
  service.script("GET", "/v1/app/releases/windows", ScriptedReply::json(404, "{}"));
  auto c = makeController(12);
  refresh(*c, true);
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_FALSE(c->policy());
}

TEST_F(ControllerTest, ARefreshAskedForWhileOneRunsIsDropped) {
  ScriptedReply slow = ScriptedReply::json(404, "{}");
  // Keeps the first check open in real time long enough for the second refresh to come in between.
  slow.headerDelay = std::chrono::milliseconds(300);
  service.script("GET", "/v1/app/releases/windows", slow);
  auto c = makeController(12);
  int changes = 0;
  QObject::connect(c.get(), &UpdateController::changed, c.get(), [&] { ++changes; });
  bool first = false;
  [](UpdateController& ctl, bool& d) -> QCoro::Task<> {
    co_await ctl.refreshReleasePolicy(false);
    d = true;
  }(*c, first);
  // The coroutine has already run to its first suspension when control comes back, so the flag
  // must be set before the reply is awaited.
  EXPECT_TRUE(c->checking());
  refresh(*c, false);  // returns at once
  EXPECT_FALSE(first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first; }, 10000));
  EXPECT_EQ(attempts.size(), 1u);
  // One check accounts for both signals; the dropped refresh adds none.
  EXPECT_EQ(changes, 2);
}

TEST_F(ControllerTest, ACacheReadAfterAFetchNeverReplacesTheFetchedPolicy) {
  scriptPolicy(12, 13);
  auto c = makeController(12);
  refresh(*c, false);
  ReleasePolicy older;
  older.platform = QStringLiteral("windows");
  // With build 12 a minimum of 99 would make the update required, so wrongly taking the cached
  // policy would show in both checks below.
  older.minimumVersionCode = 99;
  older.latestVersionCode = 99;
  ASSERT_TRUE(prefs.set("app_release_policy:windows", releasePolicyJsonText(older)).ok());
  bool loaded = false;
  [](UpdateController& ctl, bool& d) -> QCoro::Task<> {
    co_await ctl.loadCachedReleasePolicy();
    d = true;
  }(*c, loaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(c->policy()->minimumVersionCode, 12);
  EXPECT_FALSE(c->isUpdateRequired());
}

// The stored text parses as JSON but is no policy. Loading must still end normally, leaving the
// controller without a policy.
TEST_F(ControllerTest, ACachedTextThatNoLongerReadsClearsTheHeldPolicy) {
  ASSERT_TRUE(prefs.set("app_release_policy:windows", std::string("{\"platform\":1}")).ok());
  auto c = makeController(12);
  bool loaded = false;
  [](UpdateController& ctl, bool& d) -> QCoro::Task<> {
    co_await ctl.loadCachedReleasePolicy();
    d = true;
  }(*c, loaded);
  EXPECT_FALSE(c->policy());
}

// The build passed to makeController plays no part, because the version callback gives nothing.
// Build 0 is below the minimum of 1, so an unknown version leads to a required update rather than
// to none.
TEST_F(ControllerTest, AnUnreadableVersionCountsAsBuildZero) {
  versionReadable = false;
  scriptPolicy(1, 1);
  auto c = makeController(12);
  refresh(*c, false);
  EXPECT_EQ(c->installedBuild(), 0);
  EXPECT_TRUE(c->isUpdateRequired());
}

TEST(InstalledVersionTest, TheBuildNumberMustBeDecimal) {
  EXPECT_EQ(parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("12"))->label,
            QStringLiteral("1.0.0 (12)"));
  EXPECT_FALSE(parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("12a")));
  EXPECT_FALSE(parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("")));
  // Common number parsers accept a leading plus sign, so this pins the stricter rule of digits
  // only.
  EXPECT_FALSE(parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("+1")));
  ASSERT_TRUE(installedVersion());
}

}  // namespace
}  // namespace qela::app
