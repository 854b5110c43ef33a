/*
 * Runs FilePreferences against a real file in a temporary folder that each test gets for itself.
 * The tests change values through one store and then open the same file with a second one, so what
 * they compare came from disk and not from memory. Failures are provoked by opening the folder's
 * mode to others or by passing values that JSON cannot hold; memory and file are then checked
 * separately. Background changes add a third state, accepted and readable but not yet written,
 * which waitWritten, a waiting set or the store's destruction brings to disk.
 */
#include "qela/preferences/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

// Only paths are held here, no open store, so a test decides itself when a store opens and goes.
// The QELA folder is not created in advance: a test that starts with openOk and set also covers a
// store with neither folder nor file.
class FilePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qela-prefs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_file = m_root / "QELA" / "preferences.json";
  }
  void TearDown() override { fs::remove_all(m_root); }

  // A function that returns a value cannot use ASSERT, so a failed open is recorded with EXPECT
  // and gives null; callers check the pointer before they go on.
  std::unique_ptr<FilePreferences> openOk() {
    auto r = FilePreferences::open(m_file);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // Puts text on disk without going through the store. Both modes are set explicitly because the
  // umask could leave the file readable by others, and open would then report permission before a
  // test for corrupt content gets its answer.
  void writeRaw(const std::string& text) {
    fs::create_directories(m_file.parent_path());
    ::chmod(m_file.parent_path().c_str(), 0700);
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes and the store opens it.
    std::ofstream(m_file) << text;
    ::chmod(m_file.c_str(), 0600);
  }

  fs::path m_root;
  fs::path m_file;
};

TEST_F(FilePreferencesTest, EveryTypeSurvivesReopenWithColonAndSlashKeys) {
  const std::string scoped = R"(phone_pins:["https://api.example","u/1"])";
  {
    // The inner scope ends the first store, so the values checked below can only have come from
    // the file.
    auto p = openOk();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->set("signed_out", true).ok());
    // 1734300000123 is far above 2147483647, so a store that narrowed integers to 32 bits would
    // fail here.
    ASSERT_TRUE(p->set("code_sent:VERIFY_EMAIL:u1", std::int64_t{1734300000123}).ok());
    ASSERT_TRUE(p->set("ratio", 1.0).ok());
    ASSERT_TRUE(p->set(scoped, std::string("a\"b\\c")).ok());
    ASSERT_TRUE(p->set("list", std::vector<std::string>{"x", "", "한글"}).ok());
    ASSERT_TRUE(p->set("gone", std::string("v")).ok());
    ASSERT_TRUE(p->remove("gone").ok());
  }
  auto p = openOk();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->getBool("signed_out"), true);
  EXPECT_EQ(p->getInt("code_sent:VERIFY_EMAIL:u1"), 1734300000123);
  // 1.0 must stay a double, not turn into the integer 1.
  EXPECT_EQ(p->getDouble("ratio"), 1.0);
  EXPECT_FALSE(p->getInt("ratio").has_value());
  EXPECT_EQ(p->getString(scoped), "a\"b\\c");
  EXPECT_EQ(p->getStringList("list"), (std::vector<std::string>{"x", "", "한글"}));
  EXPECT_FALSE(p->contains("gone"));
  EXPECT_FALSE(p->getString("signed_out").has_value()) << "a bool read as text";

  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry expected is the preferences file itself, so a leftover from any of the seven
  // changes above would raise the count.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "temporary files left behind";
}

TEST_F(FilePreferencesTest, MalformedFileIsAnErrorAndStaysUntouched) {
  struct Case {
    const char* text;
  };
  // The first text is not complete JSON. The others parse, but hold something preferences have no
  // type for: a list at the top, a null, a list of numbers, a nested object.
  for (const Case c : {Case{"{"}, Case{"[]"}, Case{R"({"a":null})"}, Case{R"({"a":[1]})"},
                       Case{R"({"a":{"b":1}})"}}) {
    writeRaw(c.text);
    auto r = FilePreferences::open(m_file);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), PreferencesError::corrupt);
    // Read straight from disk, as the refused open must not have replaced the text with an empty
    // store.
    std::ifstream in(m_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  }
}

TEST_F(FilePreferencesTest, RefusesFileReadableByOthers) {
  writeRaw(R"({"a":true})");
  // The content is well formed, so the read bits for group and others in 0644 are the only reason
  // left to refuse it.
  ASSERT_EQ(::chmod(m_file.c_str(), 0644), 0);
  auto r = FilePreferences::open(m_file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PreferencesError::permission);
}

TEST_F(FilePreferencesTest, FailedWriteKeepsOldValueInMemoryAndOnDisk) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("k", std::string("old")).ok());
  // A folder others can write to is refused, so the write fails after the change was asked for.
  ASSERT_EQ(::chmod(m_file.parent_path().c_str(), 0777), 0);
  auto s = p->set("k", std::string("new"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), PreferencesError::permission);
  EXPECT_EQ(p->getString("k"), "old");
  // Removing goes through the same refused write, so the entry has to come back in memory too.
  ASSERT_FALSE(p->remove("k").ok());
  EXPECT_EQ(p->getString("k"), "old");
  ASSERT_EQ(::chmod(m_file.parent_path().c_str(), 0700), 0);
  EXPECT_EQ(openOk()->getString("k"), "old");
}

// Returns the file byte for byte, for comparisons that must notice a change in order or spacing. A
// file that cannot be opened gives an empty text.
std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FilePreferencesTest, ABatchIsStoredAsTheSameChangesOneByOneWouldBe) {
  // The key "paths" comes first and last, so the batch has to apply its changes in order: the long
  // text is replaced by "{}".
  const PreferenceChanges changes = {{"paths", std::string(R"({"f1":"/a b/\"x\".qela"})")},
                                     {"desktop_paths:[\"u\",\"1\"]", std::string("{}")},
                                     {"n", std::int64_t{7}},
                                     {"paths", std::string("{}")}};
  auto batch = openOk();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->set("kept", true).ok());
  ASSERT_TRUE(batch->setValues(changes).ok());
  const std::string batchText = fileText(m_file);

  // With the folder gone, the second store starts from nothing and its file owes nothing to the
  // batch. The first store is not used after this.
  fs::remove_all(m_file.parent_path());
  auto single = openOk();
  ASSERT_TRUE(single);
  ASSERT_TRUE(single->set("kept", true).ok());
  for (const auto& [key, value] : changes) ASSERT_TRUE(single->set(key, value).ok());
  EXPECT_EQ(fileText(m_file), batchText);

  auto again = openOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getString("paths"), "{}") << "the later value of a key given twice";
  EXPECT_EQ(again->getInt("n"), 7);
  EXPECT_EQ(again->getBool("kept"), true);
}

TEST_F(FilePreferencesTest, AFailedBatchChangesNoneOfItsKeys) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->setValues({{"a", std::string("old a")}, {"b", std::string("old b")}}).ok());
  const std::string before = fileText(m_file);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> restore;
    PreferencesError error;
  };
  const fs::path folder = m_file.parent_path();
  // The two cases fail at different points: the first has storable values but a refused folder,
  // the second a good folder but a text that is not UTF-8.
  const Case cases[] = {
      {"folder open to others", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0700); }, PreferencesError::permission},
      {"one value not storable", [] {}, [] {}, PreferencesError::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The bad value stands last, after good changes to a and b, so a store that applied changes as
    // it checked them would be caught with "new a" in memory.
    const PreferenceValue last = c.error == PreferencesError::invalid
                                     ? PreferenceValue(std::string("\xff"))
                                     : PreferenceValue(std::string("new c"));
    auto s = p->setValues({{"a", std::string("new a")}, {"b", std::string("new b")}, {"c", last}});
    // Comes before the checks because a failing ASSERT leaves the test at once, and because the
    // next case needs the folder at 0700 again.
    c.restore();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(p->getString("a"), "old a");
    EXPECT_EQ(p->getString("b"), "old b");
    EXPECT_FALSE(p->contains("c"));
    EXPECT_EQ(fileText(m_file), before);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1) << "temporary files left behind";
  }
}

TEST_F(FilePreferencesTest, RefusesValuesThatCannotBeReadBack) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("keep", true).ok());
  // JSON has no way to write NaN or infinity. The JSON library would write null for them, and a
  // file holding a null is refused as corrupt on the next open.
  EXPECT_EQ(p->set("nan", std::nan("")).error(), PreferencesError::invalid);
  EXPECT_EQ(p->set("inf", HUGE_VAL).error(), PreferencesError::invalid);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, which JSON text has to be.
  EXPECT_EQ(p->set("bad", std::string("\xff\xfe")).error(), PreferencesError::invalid);
  EXPECT_FALSE(p->contains("bad"));
  auto again = openOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getBool("keep"), true);
}

// The file is the compact JSON the JSON library itself writes for the same object, whatever the
// texts hold: quotes, backslashes, control bytes, DEL, text beyond ASCII, lists.
TEST_F(FilePreferencesTest, TheFileIsTheLibrarysCompactDumpOfTheValues) {
  const PreferenceChanges values = {
      {"paths", std::string(R"({"f1":"/a b/\"x\".qela","f2":"C:\\dir\\y"})")},
      {"control", std::string("tab\tnew\nline\x01\x1f\x7f end")},
      {"문서:[\"u\",\"1\"]", std::string("보고서 ✓ 𝄞")},
      {"list", std::vector<std::string>{"a\"b", "", "\\", "é"}},
      {"empty list", std::vector<std::string>{}},
      {"flag", false},
      {"count", std::int64_t{-42}},
      {"ratio", 0.1},
  };
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->setValues(values).ok());
  // The library's default object sorts its keys, so the expected text does not depend on the order
  // of the list above.
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    // visit hands over the held type itself, so a bool, an integer and a list each become their
    // own JSON kind. The key is copied into the capture by name because a structured binding
    // cannot be captured directly before C++20.
    std::visit([&, k = key](const auto& v) { expected[k] = v; }, value);
  }
  EXPECT_EQ(fileText(m_file), expected.dump());
  auto again = openOk();
  ASSERT_TRUE(again);
  // Compares whole variants, so a value that came back equal but as another type would fail too.
  for (const auto& [key, value] : values) EXPECT_EQ(again->get(key), value) << key;
}

TEST_F(FilePreferencesTest, BackgroundChangesAreReadAtOnceAndStoredInTheirOrder) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("kept", true).ok());
  // A growing value, as a path map grows while a folder is protected.
  std::string map;
  PreferencesWrite last;
  for (int i = 0; i < 300; ++i) {
    map += "/folder/file " + std::to_string(i) + ".qela;";
    auto write = p->setValuesInBackground({{"map", map}, {"count", std::int64_t{i}}});
    ASSERT_TRUE(write.ok());
    // Only the newest handle is kept: waiting for it must be enough to find the result of all 300
    // changes on disk, with count at 299, the last i.
    last = *write;
    ASSERT_EQ(p->getString("map"), map) << "read at once, before it is written";
  }
  ASSERT_TRUE(p->waitWritten(last).ok());
  auto again = openOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getString("map"), map);
  EXPECT_EQ(again->getInt("count"), 299);
  EXPECT_EQ(again->getBool("kept"), true);

  // A change that waits comes after those handed over before it, whatever their timing.
  ASSERT_TRUE(p->setValuesInBackground({{"count", std::int64_t{1000}}}).ok());
  // set returns after its own write, so the file must hold 7; a 1000 would mean the earlier
  // background change was stored after it.
  ASSERT_TRUE(p->set("count", std::int64_t{7}).ok());
  EXPECT_EQ(openOk()->getInt("count"), 7);
}

TEST_F(FilePreferencesTest, TheStoreWritesWhatIsStillToBeWrittenBeforeItGoes) {
  {
    // Nothing waits for these writes, so the store's destruction at the end of the scope has to
    // bring the last one, 49, to disk.
    auto p = openOk();
    ASSERT_TRUE(p);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(p->setValuesInBackground({{"n", std::int64_t{i}}}).ok());
    }
  }
  EXPECT_EQ(openOk()->getInt("n"), 49);
}

TEST_F(FilePreferencesTest, AFailedBackgroundWriteIsReportedAndStoredByTheNextWrite) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("a", std::string("old")).ok());
  const fs::path folder = m_file.parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto write = p->setValuesInBackground({{"a", std::string("new")}});
  // Success here only means the change was accepted; the refused folder shows up in waitWritten.
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(p->waitWritten(*write).error(), PreferencesError::permission);
  EXPECT_EQ(p->getString("a"), "new") << "kept in memory for the next write";
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(openOk()->getString("a"), "old");

  // Changes only b, yet the write must also carry the value of a that the failed one left in
  // memory.
  ASSERT_TRUE(p->set("b", true).ok());
  auto again = openOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getString("a"), "new");
  EXPECT_EQ(again->getBool("b"), true);
}

// The writer takes a background change and a waited one of the same key into one write; when
// that write fails, only the waited one is taken back.
TEST_F(FilePreferencesTest, AFailedWaitedChangeKeepsTheBackgroundValueItFollowed) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("a", std::string("old")).ok());
  const fs::path folder = m_file.parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // Leaves a at "second" and b at "b1" in memory, with "old" still on disk. The failed setValues
  // below must go back to exactly that state, not to the one on disk.
  auto first = p->setValuesInBackground({{"a", std::string("first")}, {"b", std::string("b1")}});
  auto second = p->setValuesInBackground({{"a", std::string("second")}});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(p->setValues({{"a", std::string("waited")}, {"c", true}}).error(),
            PreferencesError::permission);
  EXPECT_EQ(p->getString("a"), "second");
  EXPECT_FALSE(p->getBool("c"));
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  // An unrelated change after the folder is private again; its write has to store the kept a and b
  // as well.
  ASSERT_TRUE(p->set("d", true).ok());
  auto again = openOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getString("a"), "second");
  EXPECT_EQ(again->getString("b"), "b1");
  EXPECT_FALSE(again->getBool("c"));
  EXPECT_EQ(again->getBool("d"), true);
}

TEST_F(FilePreferencesTest, ABackgroundValueThatCannotBeStoredIsRefusedAtOnce) {
  auto p = openOk();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set("a", std::string("old")).ok());
  // Each batch opens with a good change to a, which must be dropped along with the bad one. The
  // bad parts are a text, a number, a list element and a key; "\xc0\x80" is an overlong form of
  // the zero byte, which UTF-8 forbids.
  const PreferenceChanges refused[] = {
      {{"a", std::string("new")}, {"bad", std::string("\xff")}},
      {{"a", std::string("new")}, {"nan", std::nan("")}},
      {{"a", std::string("new")}, {"list", std::vector<std::string>{"ok", "\xc0\x80"}}},
      {{"a", std::string("new")}, {"\xfe", true}},
  };
  for (const PreferenceChanges& changes : refused) {
    auto write = p->setValuesInBackground(changes);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), PreferencesError::invalid);
    EXPECT_EQ(p->getString("a"), "old");
  }
  // Checks the whole key list, so none of the refused keys may have stayed behind in memory.
  EXPECT_EQ(p->keys(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qela::platform
