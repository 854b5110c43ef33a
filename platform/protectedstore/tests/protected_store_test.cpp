/*
 * Runs FileProtectedStore with a real file and key in a temporary folder made for each test. Most
 * steps take a new store from store(), so values pass through the sealed file and not through one
 * object. The remaining tests damage the file, change its mode or open it with another key, and
 * expect a specific error; after damage or a mode change they also check that a write left the
 * bytes alone.
 */
#include "qela/protectedstore/protected_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

class FileProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qela-pstore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_file = m_root / "QELA" / "protected-store.bin";
  }
  void TearDown() override { fs::remove_all(m_root); }
  // Each call builds a separate store on the same file and key path, as a restarted program would.
  FileProtectedStore store() {
    return FileProtectedStore(m_file, UserProtect(m_root / "QELA" / "user-protect.key"));
  }
  std::string fileText() {
    std::ifstream in(m_file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path m_root;
  fs::path m_file;
};

TEST_F(FileProtectedStoreTest, WritesReadsRemovesAcrossInstances) {
  ASSERT_TRUE(store().write("token", "tok-AAAA").ok());
  ASSERT_TRUE(store().write("scr_credentials", R"({"user_id":"u"})").ok());
  ASSERT_TRUE(store().write("token", "tok-BBBB").ok());
  auto s = store();
  EXPECT_EQ(*s.read("token"), std::optional<std::string>("tok-BBBB"));
  EXPECT_EQ(*s.read("scr_credentials"), std::optional<std::string>(R"({"user_id":"u"})"));
  // A missing key is a successful read of nothing, unlike a store that fails to open.
  EXPECT_EQ(*s.read("missing"), std::nullopt);
  ASSERT_TRUE(s.remove("token").ok());
  ASSERT_TRUE(s.remove("token").ok()) << "removing an absent key";
  EXPECT_EQ(*store().read("token"), std::nullopt);

  // Both token values begin with "tok-", so this search covers the replaced one too.
  EXPECT_EQ(fileText().find("tok-"), std::string::npos) << "value stored in the clear";
  EXPECT_EQ(fileText().find("user_id"), std::string::npos) << "value stored in the clear";
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileProtectedStoreTest, DamagedFileIsAnErrorNotAnEmptyStore) {
  ASSERT_TRUE(store().write("token", "t").ok());
  std::string bytes = fileText();
  // Flips the lowest bit of the middle byte, so the length stays the same and only the content is
  // wrong.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  // Truncating keeps the existing file and its 0600 mode, so the read fails for its content and
  // not for its permissions.
  std::ofstream(m_file, std::ios::binary | std::ios::trunc) << bytes;
  auto s = store();
  auto r = s.read("token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtectedStoreError::corrupt);
  // A write must not replace the damaged file with a store that has lost the other entries.
  ASSERT_FALSE(s.write("other", "x").ok());
  EXPECT_EQ(fileText(), bytes);
}

// A store others could have read or written is refused, and a write does not replace it with
// a store that has lost its entries.
TEST_F(FileProtectedStoreTest, StoreFileOthersCouldTouchIsAPermissionError) {
  struct Case {
    const char* what;
    mode_t mode;
    bool unprivilegedOnly;  // root reads past the mode
  };
  // 0640 lets the group read, 0602 lets others write, and 0200 takes the owner's own read right
  // away.
  const Case cases[] = {
      {"readable by the group", 0640, false},
      {"writable by others", 0602, false},
      {"not readable by the user", 0200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unprivilegedOnly && ::geteuid() == 0) continue;
    // Each round seals a new file, so no mode or content carries over from the case before; the
    // key file stays.
    fs::remove(m_file);
    ASSERT_TRUE(store().write("token", "t").ok());
    const std::string before = fileText();
    ASSERT_EQ(::chmod(m_file.c_str(), c.mode), 0);
    auto s = store();
    auto r = s.read("token");
    Status<ProtectedStoreError> w = s.write("other", "x");
    // Both results are already held, so the mode can go back before the checks. fileText could not
    // read the file at 0200 and would return an empty text.
    ASSERT_EQ(::chmod(m_file.c_str(), 0600), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProtectedStoreError::permission);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), ProtectedStoreError::permission);
    EXPECT_EQ(fileText(), before);
  }
}

TEST_F(FileProtectedStoreTest, FileFromAnotherUsersKeyIsRefused) {
  ASSERT_TRUE(store().write("token", "t").ok());
  // Same file, still private to the user, but a protector with a different key path. Only the key
  // can be the reason for the refusal, and it counts as corrupt, not as a permission error.
  FileProtectedStore foreign(m_file, UserProtect(m_root / "other" / "user-protect.key"));
  auto r = foreign.read("token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtectedStoreError::corrupt);
}

}  // namespace
}  // namespace qela::platform
