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
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"value owned by another user",
       [](const fs::path& f) { ASSERT_EQ(::chown((f / "state").c_str(), 65534, 65534), 0); }},
      {"value readable by the group",
       [](const fs::path& f) { ASSERT_EQ(::chmod((f / "state").c_str(), 0640), 0); }},
      {"value is a link",
       [](const fs::path& f) {
         fs::rename(f / "state", f / "real");
         fs::create_symlink(f / "real", f / "state");
       }},
      {"folder open to others", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0755), 0); }},
      {"folder is a link",
       [](const fs::path& f) {
         fs::rename(f, f.parent_path() / "elsewhere");
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_root / "QELA");
    ASSERT_TRUE(AnchorStore(m_folder).write("state", filled(32, 1)).ok());
    c.spoil(m_folder);
    auto back = AnchorStore(m_folder).read("state", 32);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), AnchorError::permission);
  }
}

TEST_F(AnchorStoreTest, NamesCannotLeaveTheFolder) {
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
