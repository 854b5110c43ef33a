// The local path registry over the preferences, and its file-record calls against the fake
// service.

#include "qela/app/files/local_path_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "api_client_fixture.h"
#include "container_test_support.h"
#include "hooked_preferences.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/container_v2.h"

namespace qela::app {
namespace {

using testkit::HookedPreferences;

// The registry here works over a hooked wrapper around `m_prefs`, so a test can run code right
// after one of the registry's own writes. The helpers below use `m_prefs` directly and so set up
// or read values without setting off the hook.
class LocalPathRegistryTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    // Replaces the client with one over the hooked preferences. It has to exist before the
    // registry, which is built on it.
    m_client = std::make_unique<ApiClient>(config(), m_hooked, m_store, *m_channel, m_clock);
    m_registry = std::make_unique<LocalPathRegistry>(*m_client);
  }
  // Builds the key by hand, as the prefix and a compact JSON array of service address and user, so
  // the test pins the stored form instead of repeating the registry's own function. It does no
  // escaping, so it suits only users without quotes or backslashes.
  std::string accountKey(const std::string& user) {
    return "desktop_paths:[\"" + m_service.baseUrl() + "\",\"" + user + "\"]";
  }
  void store(const std::string& key, const Json& map) {
    // An assertion in a helper ends only the helper, not the test that called it.
    ASSERT_TRUE(m_prefs.set(key, map.dump()).ok());
  }
  Json stored(const std::string& key) { return Json::parse(text(key.c_str())); }

  HookedPreferences m_hooked{m_prefs};
  std::unique_ptr<LocalPathRegistry> m_registry;
};

TEST_F(LocalPathRegistryTest, WithoutAUserOnlyThePcMapIsWrittenAndSyncDoesNothing) {
  m_registry->recordLocalPath("A", "/home/u/a.qela");
  EXPECT_EQ(stored("paths"), Json({{"A", "/home/u/a.qela"}}));
  run(m_registry->syncLocalPaths());
  // The exact key list shows that no account map was made under some other key.
  EXPECT_EQ(m_prefs.keys(), std::vector<std::string>{"paths"});
}

TEST_F(LocalPathRegistryTest, RecordWritesTheAccountCopyUnderItsScopeKey) {
  ASSERT_TRUE(m_prefs.set("user_id", "u_1").ok());
  // The key is part of the stored format: if it changed, maps saved under the old key would no
  // longer be found.
  EXPECT_EQ(m_registry->desktopPathsKey("u_1").toStdString(), accountKey("u_1"));
  m_registry->recordLocalPath("A", "/p/a.qela");
  EXPECT_EQ(stored(accountKey("u_1")), Json({{"A", "/p/a.qela"}}));
  EXPECT_EQ(stored("paths"), Json({{"A", "/p/a.qela"}}));
  // Forgetting touches the PC's map only, so the next sync brings the entry back.
  m_registry->forgetLocalPath("A");
  EXPECT_EQ(stored("paths"), Json::object());
  run(m_registry->syncLocalPaths());
  EXPECT_EQ(stored("paths"), Json({{"A", "/p/a.qela"}}));
}

TEST_F(LocalPathRegistryTest, SyncGivesBothMapsTheUnionWithThePcWinning) {
  ASSERT_TRUE(m_prefs.set("user_id", "u_1").ok());
  store("paths", {{"A", "p1"}});
  store(accountKey("u_1"), {{"A", "p2"}, {"B", "p3"}});
  run(m_registry->syncLocalPaths());
  // "A" is in both maps and keeps the PC's "p1" over the account's "p2". "B" was only in the
  // account's map and is added to the PC's.
  const Json expected = {{"A", "p1"}, {"B", "p3"}};
  EXPECT_EQ(stored("paths"), expected);
  EXPECT_EQ(stored(accountKey("u_1")), expected);
}

TEST_F(LocalPathRegistryTest, ASignOutOrNewSessionMidSyncStopsTheCopying) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"sign-out", [&] { (void)m_prefs.remove("user_id"); }},
      {"session tick", [&] { m_client->raiseSessionTick(); }},
  };
  for (const auto& [what, change] : changes) {
    // Set again for each case, because the sign-out case removes the user. The PC's map is removed
    // as well, so that every run starts with three entries to copy.
    ASSERT_TRUE(m_prefs.set("user_id", "u_1").ok());
    (void)m_prefs.remove("paths");
    store(accountKey("u_1"), {{"A", "a"}, {"B", "b"}, {"C", "c"}});
    // The change happens right after the first write of "paths". The sync writes one entry at a
    // time, so "A" is already stored, while "B" and "C" must not follow once the user or the
    // session is another. The account's map keeps its three entries.
    m_hooked.afterSet = [&, change = change](std::string_view key) {
      if (key == "paths") change();
    };
    run(m_registry->syncLocalPaths());
    // The hook refers to variables of this test, so it is taken off before the results are read
    // and the next case is set up.
    m_hooked.afterSet = nullptr;
    EXPECT_EQ(stored("paths"), Json({{"A", "a"}})) << what;
    EXPECT_EQ(stored(accountKey("u_1")).size(), 3u) << what;
  }
}

TEST_F(LocalPathRegistryTest, AStoredValueThatIsNotAMapOfTextsFails) {
  // An array, a map with a number as value, and text that is not JSON.
  for (const char* bad : {"[1]", "{\"A\":1}", "not json"}) {
    ASSERT_TRUE(m_prefs.set("paths", std::string(bad)).ok());
    EXPECT_THROW((void)m_registry->loadLocalPaths(), StorageError) << bad;
    EXPECT_THROW(m_registry->rememberLocalPath("B", "x"), StorageError) << bad;
    // The unreadable value is still there: a change that can't read the old map fails instead of
    // replacing it with a new one.
    EXPECT_EQ(text("paths"), bad);
  }
}

TEST_F(LocalPathRegistryTest, FileRecordCalls) {
  m_service.script("GET", "/v1/files",
                   qela::testing::ScriptedReply::json(200, "[{\"file_id\":\"f1\"}]"));
  EXPECT_EQ(run(m_registry->listFiles()).size(), 1u);
  // The same call with status 200 but an object in place of the list: a successful status is not
  // enough, the shape is checked too.
  m_service.script("GET", "/v1/files", qela::testing::ScriptedReply::json(200, "{}"));
  EXPECT_EQ(errorOf(m_registry->listFiles())->code(), QStringLiteral("INVALID_RESPONSE"));

  m_service.script("DELETE", "/v1/files/f_1-x", qela::testing::ScriptedReply::json(200, "{}"));
  run(m_registry->deleteFileRecord(QStringLiteral("f_1-x")));
  EXPECT_EQ(m_service.requestCount("/v1/files/f_1-x"), 1u);
  // Empties the request log, so that the check at the end speaks only about the ids below.
  m_service.clearLog();
  // These ids would change the request's path or query, or are empty or too long at 101
  // characters. Each must be refused before a request goes out.
  for (const QString& bad : {QStringLiteral("../devices"), QStringLiteral("a/b"), QString(),
                             QString(101, QLatin1Char('a')), QStringLiteral("a?x=1")}) {
    auto p = start(m_registry->deleteFileRecord(bad));
    ASSERT_TRUE(finish(p));
    // The refusal arrives as the task's error, not as an exception from the call that starts it.
    ASSERT_TRUE(p->error);
    EXPECT_THROW(std::rethrow_exception(p->error), FormatError);
  }
  EXPECT_TRUE(m_service.requests().empty());
}

// The worker forms give the same results and the same error kinds as the direct calls.
TEST(LocalPathRegistryFilesTest, OnlyAReadableFileIsOnThisPc) {
  files_testing::TempDir dir;
  const std::string container = dir.file("a.qela");
  files_testing::writeBytes(container, files_testing::bytesOf("QELA"));
  const std::string folder = dir.file("folder.qela");
  std::filesystem::create_directory(folder);
  const std::string fifo = dir.file("pipe.qela");
  // The mode lets the owner read it, so only its kind can rule it out. Opening a FIFO for reading
  // normally waits for a writer, and there is none here, so a check that simply opened the path
  // would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string path;
    bool exists;
  } cases[] = {
      {"a readable file", container, true},
      {"a folder of that name", folder, false},
      {"a FIFO of that name", fifo, false},
      {"nothing there", dir.file("gone.qela"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalPathRegistry::fileExists(c.path), c.exists) << c.what;
  // Root reads every file, so the refusal is seen only as another user.
  if (::geteuid() != 0) {
    ::chmod(container.c_str(), 0);
    // The file is still there, but without read permission it counts as not on this PC.
    EXPECT_FALSE(LocalPathRegistry::fileExists(container));
  }
}

TEST_F(LocalPathRegistryTest, ContainerPassesOnAWorkerKeepTheirResultsAndErrors) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Makes a new `SecretBytes` for each call. The key is passed as the characters of its text, not
  // in decoded form.
  const auto keyBytes = [&] {
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  };
  const std::vector<std::uint8_t> plain(100000, 0x42);
  const ContainerHeader header = buildContainerHeader({.fileId = "f",
                                                       .name = "n",
                                                       .owner = "",
                                                       .sha256 = sha256Hex(plain),
                                                       .size = plain.size(),
                                                       .createdAt = std::nullopt,
                                                       .revision = 1});
  const auto container = run(encryptContainerV2OnWorker(SecretBytes(plain), header, keyBytes()));
  const SecretBytes back = run(decryptContainerV2OnWorker(container, keyBytes()));
  EXPECT_TRUE(std::equal(back.span().begin(), back.span().end(), plain.begin(), plain.end()));
  auto damaged = container;
  // One changed byte near the start has to be reported as a damaged header, a `FormatError`, and
  // not as a failed authentication. The undamaged copy was opened with the same key just before.
  damaged[5] = 0xff;
  try {
    (void)run(decryptContainerV2OnWorker(damaged, keyBytes()));
    ADD_FAILURE() << "a damaged container opened";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), kHeaderDamaged);
  }
  // The parent folder does not exist, so the file can't be created, and the error must reach the
  // caller with its type kept.
  EXPECT_THROW((void)run(writeFileExclusiveOnWorker("/nonexistent-folder/x", container)),
               FileSystemError);
}

}  // namespace
}  // namespace qela::app
