/*
 * Exercises AnchorStore against real files in a fresh temporary folder per test. Values are stored
 * through the store or laid down raw, then modes, owners or links are altered and the outcome of
 * the next call is checked. The cases keep three outcomes apart: a value, an absent value, and an
 * error of a given kind. Some depend on who runs them, since root passes access checks that stop
 * an ordinary user, and only root can give a file away.
 */
#include "qela/anchor/anchor_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

// The mode is set to 0600 so that the store's privacy check passes and the size alone decides the
// result.
void writeRaw(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

class AnchorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qela-anchor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    // Neither level exists yet, so a first write has to create both.
    m_folder = m_root / "QELA" / "registry";
  }
  void TearDown() override { fs::remove_all(m_root); }

  fs::path m_root;
  fs::path m_folder;
};

TEST_F(AnchorStoreTest, ValueSurvivesANewStoreAndIsReplacedWhole) {
  ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 1)).ok());
  ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 2)).ok());
  auto back = AnchorStore(m_folder).read("state", 32);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, filled(32, 2));

  struct stat st {};
  ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((m_folder / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left beside the value.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
}

TEST_F(AnchorStoreTest, MissingOrMisSizedValueReadsAsAbsent) {
  struct Case {
    const char* what;
    std::size_t stored;  // 0: nothing stored
  };
  const Case cases[] = {{"no folder", 0}, {"31 bytes", 31}, {"33 bytes", 33}, {"empty", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_folder);
    // The label, not `stored`, separates the two zero cases: "empty" leaves a zero-length file in
    // a folder, "no folder" leaves nothing at all.
    if (std::string(c.what) != "no folder") {
      fs::create_directories(m_folder);
      fs::permissions(m_folder, fs::perms::owner_all);
      writeRaw(m_folder / "state", filled(c.stored, 7));
    }
    auto back = AnchorStore(m_folder).read("state", 32);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->has_value());
  }
}

TEST_F(AnchorStoreTest, RefusesValuesAndFoldersOthersCouldHaveChanged) {
  ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 1)).ok());
  struct Case {
    const char* what;
    bool needsRoot;  // giving a file away; the unprivileged rerun leaves it out
    // A plain function pointer, so the lambdas below can capture nothing; they return void because
    // ASSERT_ macros need that.
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"value owned by another user", true,
       [](const fs::path& f) { ASSERT_EQ(::chown((f / "state").c_str(), 65534, 65534), 0); }},
      {"value readable by the group", false,
       [](const fs::path& f) { ASSERT_EQ(::chmod((f / "state").c_str(), 0640), 0); }},
      {"value is a link", false,
       [](const fs::path& f) {
         // The target stays private and of the right size, so the link itself is what gets
         // refused.
         fs::rename(f / "state", f / "real");
         fs::create_symlink(f / "real", f / "state");
       }},
      {"folder open to others", false,
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0755), 0); }},
      {"folder is a link", false,
       [](const fs::path& f) {
         // The moved folder keeps its mode 0700 and its value, leaving the link as the sole reason
         // to refuse.
         fs::rename(f, f.parent_path() / "elsewhere");
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Clears the whole parent, since a spoiled case can leave a link or the "elsewhere" folder
    // behind that the next write would meet.
    fs::remove_all(m_root / "QELA");
    ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 1)).ok());
    c.spoil(m_folder);
    auto back = AnchorStore(m_folder).read("state", 32);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), AnchorError::permission);
  }
}

// Root reads and writes past every mode; an ordinary user meets EACCES, which must surface as
// `permission`, never as an absent value or a write that seemed to work.
TEST_F(AnchorStoreTest, AccessTheUserLacksIsAPermissionError) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root passes every access check; the unprivileged rerun runs it";
  ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 1)).ok());

  // Mode 0200 has no group or other bits, so the privacy check would pass it; the error has to
  // come from opening the file.
  ASSERT_EQ(::chmod((m_folder / "state").c_str(), 0200), 0);
  auto unreadable = AnchorStore(m_folder).read("state", 32);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), AnchorError::permission);
  ASSERT_EQ(::chmod((m_folder / "state").c_str(), 0600), 0);

  // Mode 0500 still lets the folder be opened and checked, so the write fails later, when it tries
  // to create its temporary.
  ASSERT_EQ(::chmod(m_folder.c_str(), 0500), 0);
  Status<AnchorError> written = AnchorStore(m_folder).write("state", filled(32, 2));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), AnchorError::permission);
  ASSERT_EQ(::chmod(m_folder.c_str(), 0700), 0);
  auto back = AnchorStore(m_folder).read("state", 32);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  // The refused write must leave the earlier value whole, and the count below shows that no
  // temporary stayed behind.
  EXPECT_EQ(**back, filled(32, 1));
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);

  // Here the failure comes earlier, from mkdir: "other" cannot be created in a root folder without
  // write permission.
  ASSERT_EQ(::chmod(m_root.c_str(), 0500), 0);
  Status<AnchorError> noFolder =
      AnchorStore(m_root / "other" / "registry").write("state", filled(32, 3));
  // Restored before the assertions, because a failed ASSERT leaves the test at once and TearDown
  // needs write access to clear the folder.
  ASSERT_EQ(::chmod(m_root.c_str(), 0700), 0);
  ASSERT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.error(), AnchorError::permission);
}

TEST_F(AnchorStoreTest, NamesCannotLeaveTheFolder) {
  // The folder is never created, so read has to check the name before it looks for the folder;
  // otherwise it would report an absent value instead of invalidName.
  AnchorStore store(m_folder);
  for (const char* name : {"", "../state", "a/b", ".hidden", "state.bin"}) {
    SCOPED_TRACE(name);
    Status<AnchorError> written = store.write(name, filled(32, 1));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), AnchorError::invalidName);
    auto read = store.read(name, 32);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), AnchorError::invalidName);
  }
  EXPECT_FALSE(fs::exists(m_root / "state"));
}

}  // namespace
}  // namespace qela::platform
