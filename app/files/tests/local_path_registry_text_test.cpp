// The stored texts of the local path registry: what it writes after each change is the compact
// JSON of the map, whatever the registry kept from earlier reads, and a value someone else wrote
// meanwhile is what the next change starts from.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api_client_fixture.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/preferences/preferences.h"

namespace qela::app {
namespace {

// The registry works directly over the fixture's `m_prefs`, so the tests can count its writes,
// make them fail, and change a stored value without the registry being told.
class LocalPathRegistryTextTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_client = std::make_unique<ApiClient>(config(), m_prefs, m_store, *m_channel, m_clock);
    m_registry = std::make_unique<LocalPathRegistry>(*m_client);
  }
  std::unique_ptr<LocalPathRegistry> m_registry;
};

TEST_F(LocalPathRegistryTextTest, EveryChangeStoresTheCompactJsonOfTheWholeMap) {
  struct Step {
    const char* what;
    std::string fileId;
    std::optional<std::string> path;  // none forgets
    // The JSON library keeps object members sorted by key, so `dump()` gives one fixed text for a
    // map, whatever the order in which entries were added.
    Json expected;
  };
  // The steps form a chain: each starts from the map that the one before it stored, so they can't
  // be reordered or left out singly. Together they add, replace and forget at the front, in the
  // middle and at the end. The path of "z" holds quotes, a backslash, a line feed and a control
  // character, which must be escaped exactly as the library does it.
  const std::vector<Step> steps = {
      {"first entry", "m", "/home/u/m.qela", {{"m", "/home/u/m.qela"}}},
      {"before it", "a", "/home/u/a.qela", {{"a", "/home/u/a.qela"}, {"m", "/home/u/m.qela"}}},
      {"after it, with text to escape",
       "z",
       "/h/\"q\"\\b\n\x01 문서.qela",
       {{"a", "/home/u/a.qela"}, {"m", "/home/u/m.qela"}, {"z", "/h/\"q\"\\b\n\x01 문서.qela"}}},
      {"replaced",
       "m",
       "/new/m.qela",
       {{"a", "/home/u/a.qela"}, {"m", "/new/m.qela"}, {"z", "/h/\"q\"\\b\n\x01 문서.qela"}}},
      {"the same again",
       "m",
       "/new/m.qela",
       {{"a", "/home/u/a.qela"}, {"m", "/new/m.qela"}, {"z", "/h/\"q\"\\b\n\x01 문서.qela"}}},
      {"between",
       "k",
       "/k",
       {{"a", "/home/u/a.qela"},
        {"k", "/k"},
        {"m", "/new/m.qela"},
        {"z", "/h/\"q\"\\b\n\x01 문서.qela"}}},
      {"the first replaced",
       "a",
       "/a",
       {{"a", "/a"}, {"k", "/k"}, {"m", "/new/m.qela"}, {"z", "/h/\"q\"\\b\n\x01 문서.qela"}}},
      {"the last replaced",
       "z",
       "/z",
       {{"a", "/a"}, {"k", "/k"}, {"m", "/new/m.qela"}, {"z", "/z"}}},
      {"one between forgotten",
       "k",
       std::nullopt,
       {{"a", "/a"}, {"m", "/new/m.qela"}, {"z", "/z"}}},
      {"forgotten", "a", std::nullopt, {{"m", "/new/m.qela"}, {"z", "/z"}}},
      {"forgotten though absent", "b", std::nullopt, {{"m", "/new/m.qela"}, {"z", "/z"}}},
      {"the last ones", "z", std::nullopt, {{"m", "/new/m.qela"}}},
      {"and the only one", "m", std::nullopt, Json::object()},
  };
  for (const Step& step : steps) {
    if (step.path) {
      m_registry->rememberLocalPath(step.fileId, *step.path);
    } else {
      m_registry->forgetLocalPath(step.fileId);
    }
    // Compares the stored text itself, so a stray space or another order of keys fails even where
    // the map is equal. The next line checks the same map as read back through the registry.
    EXPECT_EQ(text("paths"), step.expected.dump()) << step.what;
    EXPECT_EQ(Json(m_registry->loadLocalPaths()), step.expected) << step.what;
  }
}

TEST_F(LocalPathRegistryTextTest, AValueWrittenElsewhereIsTheBaseOfTheNextChange) {
  m_registry->rememberLocalPath("A", "a");
  // Written past the registry, which last stored "A". The space after the colon also differs from
  // the registry's own form, so the next change has to write the whole text anew.
  ASSERT_TRUE(m_prefs.set("paths", std::string(R"({"Z": "z"})")).ok());  // not in compact form
  EXPECT_EQ(Json(m_registry->loadLocalPaths()), Json({{"Z", "z"}}));
  m_registry->rememberLocalPath("B", "b");
  // "A" is gone and "Z" stays: the change was applied to the value now stored, not to the map the
  // registry last wrote.
  EXPECT_EQ(text("paths"), Json({{"B", "b"}, {"Z", "z"}}).dump());
  m_registry->rememberLocalPath("Y", "y");
  EXPECT_EQ(text("paths"), Json({{"B", "b"}, {"Y", "y"}, {"Z", "z"}}).dump());

  // A sign-out's clean-up removes the map; the next change starts from nothing.
  ASSERT_TRUE(m_prefs.remove("paths").ok());
  m_registry->rememberLocalPath("C", "c");
  EXPECT_EQ(text("paths"), Json({{"C", "c"}}).dump());

  ASSERT_TRUE(m_prefs.set("paths", std::string("[1]")).ok());
  // The registry managed to read this key a moment ago, but the value stored now decides. It can't
  // be read as a map, so the change fails and the value is left alone.
  EXPECT_THROW(m_registry->rememberLocalPath("D", "d"), StorageError);
  EXPECT_EQ(text("paths"), "[1]");
}

TEST_F(LocalPathRegistryTextTest, AFailedWriteLeavesTheStoredMapAndTheNextChangeAsBefore) {
  m_registry->rememberLocalPath("A", "a");
  // Writes fail from the next one on until `stopFailing`, so both calls below meet the failure.
  m_prefs.failAfter(0);
  EXPECT_THROW(m_registry->rememberLocalPath("B", "b"), StorageError);
  EXPECT_THROW(m_registry->forgetLocalPath("A"), StorageError);
  m_prefs.stopFailing();
  // Neither failed change may linger in what the registry keeps in memory: "B" must not appear
  // here and "A" must not be missing. Otherwise the next successful write would store a change
  // whose caller was told that it failed.
  EXPECT_EQ(Json(m_registry->loadLocalPaths()), Json({{"A", "a"}}));
  m_registry->rememberLocalPath("C", "c");
  EXPECT_EQ(text("paths"), Json({{"A", "a"}, {"C", "c"}}).dump());
}

TEST_F(LocalPathRegistryTextTest, RecordingAPathStoresBothMapsInOneWriteOrNeither) {
  // Without a signed-in user only the PC's map would be written, and there would be no second map
  // to keep in step.
  ASSERT_TRUE(m_prefs.set("user_id", "u1").ok());
  const std::string account = m_registry->desktopPathsKey("u1").toStdString();
  int writes = m_prefs.writes();
  m_registry->recordLocalPath("A", "a");
  // Two keys change but the counter rises by one, so no state in between, with only one map
  // updated, can be stored.
  EXPECT_EQ(m_prefs.writes(), writes + 1);
  m_prefs.failAfter(0);
  EXPECT_THROW(m_registry->recordLocalPath("B", "b"), StorageError);
  m_prefs.stopFailing();
  EXPECT_EQ(text("paths"), Json({{"A", "a"}}).dump());
  EXPECT_EQ(m_prefs.getString(account), Json({{"A", "a"}}).dump());
  // Taken afresh, so that the count below does not depend on whether the refused attempt was
  // counted.
  writes = m_prefs.writes();
  m_registry->recordLocalPath("C", "c");
  EXPECT_EQ(m_prefs.writes(), writes + 1);
  const std::string both = Json({{"A", "a"}, {"C", "c"}}).dump();
  EXPECT_EQ(text("paths"), both);
  EXPECT_EQ(m_prefs.getString(account), both);
}

// The registry over the app's preferences file in a folder of its own, for user "u1"; a write is
// made to fail by opening that folder to others.
class LocalPathRegistryOnDiskTest : public LocalPathRegistryTextTest {
 protected:
  void SetUp() override {
    LocalPathRegistryTextTest::SetUp();
    // `mkdtemp` writes the folder's real name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/qela-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    auto opened = platform::FilePreferences::open(file());
    ASSERT_TRUE(opened.ok());
    m_file = std::move(opened).value();
    // The user has to be set for records to go to the account's map as well as the PC's.
    ASSERT_TRUE(m_file->set("user_id", "u1").ok());
    m_onDisk = std::make_unique<ApiClient>(config(), *m_file, m_store, *m_channel, m_clock);
    m_paths = std::make_unique<LocalPathRegistry>(*m_onDisk);
    m_account = m_paths->desktopPathsKey("u1").toStdString();
  }
  void TearDown() override {
    // Released in reverse order of use: the registry works through the client, and the client over
    // the preferences. The folder goes last, when none of them can still write to it.
    m_paths.reset();
    m_onDisk.reset();
    m_file.reset();
    std::filesystem::remove_all(m_root);
  }
  std::filesystem::path file() const { return m_root / "QELA" / "preferences.json"; }
  // The preferences refuse to write while others have access to their folder. Unlike taking away
  // write permission, this also works when the tests run as root. A test that opens the folder
  // closes it again before it needs a successful write.
  void openFolderToOthers(bool open) {
    ASSERT_EQ(::chmod(file().parent_path().c_str(), open ? 0777 : 0700), 0);
  }
  // Opens the file a second time, so the result shows what is on disk and not what `m_file` holds
  // in memory. It is null when opening failed, so callers assert before use.
  std::unique_ptr<platform::FilePreferences> reopened() const {
    auto again = platform::FilePreferences::open(file());
    EXPECT_TRUE(again.ok());
    return again.ok() ? std::move(again).value() : nullptr;
  }

  std::filesystem::path m_root;
  std::unique_ptr<platform::FilePreferences> m_file;
  std::unique_ptr<ApiClient> m_onDisk;
  std::unique_ptr<LocalPathRegistry> m_paths;
  std::string m_account;
};

TEST_F(LocalPathRegistryOnDiskTest, AFailedRecordLeavesBothMapsAsTheyWere) {
  m_paths->recordLocalPath("A", "a");
  openFolderToOthers(true);
  EXPECT_THROW(m_paths->recordLocalPath("B", "b"), StorageError);
  openFolderToOthers(false);
  const std::string one = Json({{"A", "a"}}).dump();
  EXPECT_EQ(m_file->getString("paths"), one);
  EXPECT_EQ(m_file->getString(m_account), one);
  m_paths->recordLocalPath("C", "c");
  // The first checks read from `m_file`; this one shows that the record made after the failure
  // also reached the disk, without "B".
  const auto again = reopened();
  ASSERT_TRUE(again);
  const std::string both = Json({{"A", "a"}, {"C", "c"}}).dump();
  EXPECT_EQ(again->getString("paths"), both);
  EXPECT_EQ(again->getString(m_account), both);
}

// A run of records left to the preferences' writer, as a protected folder makes them, one file
// or a group of files at a time (groups also changing paths both maps hold, in any key order):
// each is read at once, and after one wait for the last the file holds them all, as the JSON
// library dumps the same object; a write that fails is told to whoever waits for it.
TEST_F(LocalPathRegistryOnDiskTest, RecordsLeftToTheWriterAreOnDiskOnceTheLastIsWaitedFor) {
  Json expected = Json::object();
  std::optional<platform::PreferencesWrite> last;
  int next = 0;
  // Group sizes run 1 to 7 and start over, 28 records a round. Seven rounds make 196, then groups
  // of 1, 2 and 3 end the loop at 202 records, F0 to F201. Sorted as text, F10 stands before F2,
  // so new entries often land in the middle of the stored map.
  for (int group = 1; next < 200; group = group % 7 + 1) {
    LocalPaths paths;
    for (int i = 0; i < group; ++i, ++next) {
      const std::string id = "F" + std::to_string(next);
      paths[id] = "/home/u/folder/" + std::to_string(next) + " \"x\".txt.qela";
    }
    // Also changes an entry from F0 to F19, which exist by then. The first time is at 21 records:
    // 21 * 7 % 20 is 7, so F7 becomes "/moved/21".
    if (next > 20) paths["F" + std::to_string(next * 7 % 20)] = "/moved/" + std::to_string(next);
    last = m_paths->recordLocalPathsInBackground(paths);
    ASSERT_TRUE(last);
    for (const auto& [id, path] : paths) {
      expected[id] = path;
      ASSERT_EQ(m_paths->loadLocalPaths().at(id), path) << "read at once";
    }
  }
  // The paths come from `expected`, since these entries may have moved: F0, for one, is changed at
  // 140 records. Both maps already hold these values, so no write is handed back to wait for.
  EXPECT_FALSE(m_paths->recordLocalPathsInBackground(
      {{"F0", expected["F0"].get<std::string>()}, {"F1", expected["F1"].get<std::string>()}}))
      << "nothing to write for paths both maps hold";
  // Waits only for the last write. The earlier ones are not waited for singly, yet their records
  // must be in the file too.
  run(m_paths->pathsWritten(*last));
  {
    const auto again = reopened();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getString("paths"), expected.dump());
    EXPECT_EQ(again->getString(m_account), expected.dump());
  }

  openFolderToOthers(true);
  // The call itself does not fail, as the write is still to come; the refusal shows only when
  // someone waits for it.
  const auto refused = m_paths->recordLocalPathsInBackground({{"G", "g"}});
  ASSERT_TRUE(refused);
  EXPECT_THROW(run(m_paths->pathsWritten(*refused)), StorageError);
  // The failure is still reported after the first wait has told it, and by the form that is not
  // run as a task too.
  EXPECT_THROW(m_paths->requirePathsWritten(*refused), StorageError);
  openFolderToOthers(false);
}

}  // namespace
}  // namespace qela::app
