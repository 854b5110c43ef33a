/*
 * Tests sealing and opening against real key files, in a fresh folder under /tmp for each fixture
 * test. The refusal cases spoil one thing, be it the blob, the associated data, the key file or
 * its folder, and check that the call fails, mostly also with which error. Where a test takes away
 * its own access, it puts the mode back before the assertions that could end it early.
 */
#include "qela/userprotect/user_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class UserProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/qela-userprotect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    // The QELA folder is not made here, so a first protect has to create both it and the key.
    m_keyFile = m_root / "QELA" / "user-protect.key";
  }
  void TearDown() override { fs::remove_all(m_root); }

  fs::path m_root;
  fs::path m_keyFile;
};

TEST_F(UserProtectTest, RoundTripsAndCreatesPrivateKeyFile) {
  UserProtect up(m_keyFile);
  const auto plain = bytes("state file contents");
  auto blob = up.protect(plain, bytes("purpose-a"));
  ASSERT_TRUE(blob.ok());
  // A second object opens the blob, which shows that the key comes from the file and not from the
  // first object.
  auto back = UserProtect(m_keyFile).unprotect(*blob, bytes("purpose-a"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(back->span().begin(), back->span().end()), plain);

  struct stat st {};
  ASSERT_EQ(::stat(m_keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(m_keyFile.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The blob is then header and tag alone, 29 bytes; the text calls are skipped on both sides, yet
// the tag is still made and checked.
TEST_F(UserProtectTest, EmptyPlaintextRoundTrips) {
  UserProtect up(m_keyFile);
  auto blob = up.protect({}, {});
  ASSERT_TRUE(blob.ok());
  auto back = up.unprotect(*blob, {});
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST_F(UserProtectTest, RefusesEveryChangedByteOfBlob) {
  UserProtect up(m_keyFile);
  auto blob = up.protect(bytes("secret"), bytes("ad"));
  ASSERT_TRUE(blob.ok());
  // The blob has 35 bytes. Flipping the low bit turns version 1 into 0, refused before any
  // decryption; in nonce, ciphertext or tag it makes the tag check fail.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto changed = *blob;
    changed[i] ^= 0x01;
    auto r = up.unprotect(changed, bytes("ad"));
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), ProtectError::corrupt);
  }
  auto truncated = *blob;
  // At 34 bytes the blob still passes the length check, so it is the shifted tag that gives it
  // away.
  truncated.pop_back();
  EXPECT_FALSE(up.unprotect(truncated, bytes("ad")).ok());
  // Each byte is 1, so the version is right and the length alone causes the refusal.
  EXPECT_FALSE(up.unprotect(std::vector<std::uint8_t>(5, 1), bytes("ad")).ok());
}

TEST_F(UserProtectTest, RefusesWrongAssociatedData) {
  UserProtect up(m_keyFile);
  auto blob = up.protect(bytes("secret"), bytes("QELA state"));
  ASSERT_TRUE(blob.ok());
  for (auto ad : {std::string(""), std::string("QELA statf"), std::string("QELA state ")}) {
    auto r = up.unprotect(*blob, bytes(ad));
    ASSERT_FALSE(r.ok()) << ad;
    EXPECT_EQ(r.error(), ProtectError::corrupt);
  }
}

TEST_F(UserProtectTest, BlobDoesNotOpenUnderAnotherUsersKey) {
  auto blob = UserProtect(m_keyFile).protect(bytes("secret"), {});
  ASSERT_TRUE(blob.ok());
  // No key exists at this path, so unprotect makes one first; the blob then fails its tag as
  // corrupt rather than as a missing file.
  auto other = UserProtect(m_root / "other" / "user-protect.key").unprotect(*blob, {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), ProtectError::corrupt);
}

// One way to spoil a good key file. With symlink set, mode and owner are not applied.
struct BadKeyFileCase {
  const char* name;
  mode_t mode;
  uid_t owner;  // 0 keeps the creator
  bool symlink;
};

class UserProtectKeyFileTest : public UserProtectTest,
                               public ::testing::WithParamInterface<BadKeyFileCase> {};

TEST_P(UserProtectKeyFileTest, RefusesKeyFileNotOwnedByUserAlone) {
  const auto& c = GetParam();
  // Root can still open a file it gave away, so this case reaches the owner comparison in readKey.
  if (c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  UserProtect up(m_keyFile);
  auto blob = up.protect(bytes("secret"), {});
  ASSERT_TRUE(blob.ok());
  // The link leads to the genuine key with its good mode, so nothing but the link itself can cause
  // the refusal.
  if (c.symlink) {
    const fs::path real = m_root / "elsewhere.key";
    fs::rename(m_keyFile, real);
    fs::create_symlink(real, m_keyFile);
  } else {
    ASSERT_EQ(::chmod(m_keyFile.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(m_keyFile.c_str(), c.owner, c.owner), 0);
    }
  }
  auto r = up.unprotect(*blob, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtectError::permission);
  // Sealing must fail too: making a new key here would hide the problem and strand the existing
  // blob.
  auto p = up.protect(bytes("x"), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), ProtectError::permission);
}

INSTANTIATE_TEST_SUITE_P(Modes, UserProtectKeyFileTest,
                         ::testing::Values(BadKeyFileCase{"GroupRead", 0640, 0, false},
                                           BadKeyFileCase{"GroupWrite", 0620, 0, false},
                                           BadKeyFileCase{"OtherRead", 0604, 0, false},
                                           BadKeyFileCase{"ForeignOwner", 0600, 65534, false},
                                           BadKeyFileCase{"Symlink", 0600, 0, true}),
                         [](const ::testing::TestParamInfo<BadKeyFileCase>& p) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, hence the style of the case names.
                           return std::string(p.param.name);
                         });

TEST_F(UserProtectTest, RefusesFolderOpenToOthers) {
  fs::create_directories(m_keyFile.parent_path());
  // Set by chmod because the umask would strip bits from the mode given at creation.
  ASSERT_EQ(::chmod(m_keyFile.parent_path().c_str(), 0777), 0);
  auto r = UserProtect(m_keyFile).protect(bytes("x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtectError::permission);
  // The folder is checked before the key file is opened or made, so no key may appear.
  EXPECT_FALSE(fs::exists(m_keyFile));
}

// Root reads and writes past every mode; an ordinary user meets EACCES, which must be
// `permission` and must never lead to a new key being made in place of the one it cannot read.
TEST_F(UserProtectTest, KeyFileOrFolderTheUserCannotUseIsAPermissionError) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root passes every access check; the unprivileged rerun runs it";
  const fs::path folder = m_keyFile.parent_path();
  fs::create_directories(folder);
  // 0500 shuts others out but also denies the owner writing, so no key can be placed.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  auto first = UserProtect(m_keyFile).protect(bytes("x"), {});
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), ProtectError::permission);
  EXPECT_TRUE(fs::is_empty(folder)) << "a key or a temporary was left behind";

  UserProtect up(m_keyFile);
  auto blob = up.protect(bytes("secret"), {});
  ASSERT_TRUE(blob.ok());
  struct stat before {};
  ASSERT_EQ(::stat(m_keyFile.c_str(), &before), 0);
  // 0200 passes the test for group and other bits; it is the open for reading that fails, with
  // EACCES.
  ASSERT_EQ(::chmod(m_keyFile.c_str(), 0200), 0);
  auto opened = up.unprotect(*blob, {});
  auto sealed = up.protect(bytes("x"), {});
  ASSERT_EQ(::chmod(m_keyFile.c_str(), 0600), 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), ProtectError::permission);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), ProtectError::permission);
  struct stat after {};
  ASSERT_EQ(::stat(m_keyFile.c_str(), &after), 0);
  // A key put in place anew would be another file with its own inode; the last check shows that
  // the content still fits too.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the key was replaced";
  EXPECT_TRUE(up.unprotect(*blob, {}).ok());
}

TEST_F(UserProtectTest, RefusesKeyFileOfWrongSize) {
  fs::create_directories(m_keyFile.parent_path());
  ASSERT_EQ(::chmod(m_keyFile.parent_path().c_str(), 0700), 0);
  {
    FILE* f = std::fopen(m_keyFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("short", f);
    std::fclose(f);
  }
  // fopen leaves a mode such as 0644 under umask 022, which would be reported as permission before
  // the size is looked at.
  ASSERT_EQ(::chmod(m_keyFile.c_str(), 0600), 0);
  auto r = UserProtect(m_keyFile).protect(bytes("x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtectError::corrupt);
}

// Several first uses at once must settle on one key, or blobs sealed by one would not open.
TEST_F(UserProtectTest, ConcurrentFirstUseEndsWithOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> blobs(kThreads);
  // Not vector<bool>: its elements share words, so threads setting their own would race.
  std::vector<char> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value since the loop goes on changing it; each thread writes only its own
    // slot of the presized vectors.
    threads.emplace_back([&, i] {
      auto r = UserProtect(m_keyFile).protect(bytes("shared"), {});
      ok[static_cast<std::size_t>(i)] = r.ok();
      if (r.ok()) blobs[static_cast<std::size_t>(i)] = *r;
    });
  }
  for (auto& t : threads) t.join();
  UserProtect up(m_keyFile);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[static_cast<std::size_t>(i)]);
    // A thread that lost the race but sealed under its own key instead of the placed one would
    // fail here.
    EXPECT_TRUE(up.unprotect(blobs[static_cast<std::size_t>(i)], {}).ok()) << i;
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_keyFile.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "temporary key files left behind";
}

TEST(UserProtectDefaultKeyFile, FollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  // EXPECT rather than ASSERT: a failure must not skip the lines that restore the environment for
  // later tests.
  EXPECT_EQ(UserProtect::defaultKeyFile(), fs::path("/x/cfg/QELA/user-protect.key"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserProtect::defaultKeyFile(), fs::path("/home/u/.config/QELA/user-protect.key"));
  ::setenv("HOME", savedHome.c_str(), 1);
  // saved is empty both for an unset and for an empty variable, so the old pointer decides between
  // setting and unsetting.
  if (old != nullptr)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qela::platform
