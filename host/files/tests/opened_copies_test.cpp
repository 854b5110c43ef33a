/*
 * Runs OpenedCopies against real folders and files in a home made for each test, and checks the
 * modes, ACLs and refusals that keep a copy to its user. A copy sits in a folder named after its
 * edit id, under the opened folder. The tests write one through the object, change the disk behind
 * its back with chmod, setfacl, chown or a link, and then ask again. The home's launcher lists the
 * paths it was given, so a refused launch shows as an empty list.
 */
#include "qela/host/files/opened_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_operations_kit.h"

namespace qela::host {
namespace {

namespace fs = std::filesystem;
using testkit::bytesOf;
using testkit::modeOf;

// 32 lower-case hex digits; the refusal test spoils this form with upper case and with 31 digits.
const std::string kEdit = "0123456789abcdef0123456789abcdef";

// With a null buffer and size 0, lgetxattr returns only the attribute's length, or -1 when it is
// absent, so 0 or more means an ACL is present. The l form looks at a link itself, not its target.
bool hasAcl(const fs::path& p) {
  return ::lgetxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
         ::lgetxattr(p.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

// ASSERT_EQ needs a void function and leaves only this helper, so the calling test runs on after a
// failure. The path is put in single quotes for the shell and must not contain one.
void setfacl(const std::string& arguments, const fs::path& p) {
  const std::string command = "setfacl " + arguments + " '" + p.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class OpenedCopiesTest : public ::testing::Test {
 protected:
  fs::path opened() const { return m_home.folders.dataHome / "QELA" / "SCR" / "opened"; }

  // Must stay above m_copies, which is built from its members: fields are initialized in the order
  // they are declared.
  testkit::FilesHome m_home;
  OpenedCopies m_copies{m_home.fileSystem, m_home.launcher, m_home.folders};
};

TEST_F(OpenedCopiesTest, MakesTheFolderChainWithAUserOnlyOpenedFolder) {
  auto folder = m_copies.openedDirectory();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, opened().string());
  EXPECT_EQ(modeOf(opened()), 0700U);
  EXPECT_FALSE(hasAcl(opened()));
  // Asked again, the same folder is taken as it is.
  EXPECT_EQ(m_copies.openedDirectory(), folder);
}

TEST_F(OpenedCopiesTest, RefusesNamesAndEditIdsThatWouldLeaveTheEditFolder) {
  // The first seven rows pair a good id with a bad name, the last two a bad id with a good name,
  // so each refusal has one cause. The byte 0xff never occurs in valid UTF-8.
  const struct {
    std::string editId;
    std::string name;
  } refused[] = {
      {kEdit, ""},
      {kEdit, "."},
      {kEdit, ".."},
      {kEdit, "a/b"},
      {kEdit, "a\\b"},
      {kEdit, "c:x"},
      {kEdit, "a\xff"},
      {"0123456789ABCDEF0123456789abcdef", "a.txt"},
      {kEdit.substr(1), "a.txt"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(m_copies.openedCopyPath(c.editId, c.name, true).has_value()) << c.name;
  }
  // The accepted pair shows that the refusals above came from the names and ids, not from the
  // folder.
  EXPECT_EQ(m_copies.openedCopyPath(kEdit, "a.txt", true), (opened() / kEdit / "a.txt").string());
}

TEST_F(OpenedCopiesTest, WritesACopyOnlyAsANewUserOnlyFile) {
  // Without creation, a missing edit folder is no place for a copy.
  EXPECT_FALSE(m_copies.readOpenedCopy(kEdit, "a.txt").has_value());
  ASSERT_TRUE(m_copies.writeOpenedCopy(kEdit, "a.txt", bytesOf("first")));
  EXPECT_EQ(modeOf(opened() / kEdit), 0700U);
  EXPECT_EQ(modeOf(opened() / kEdit / "a.txt"), 0600U);
  // A name already taken is refused, and the read below still gives the first bytes, so nothing
  // was overwritten.
  EXPECT_FALSE(m_copies.writeOpenedCopy(kEdit, "a.txt", bytesOf("second")));
  auto read = m_copies.readOpenedCopy(kEdit, "a.txt");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->span().begin(), read->span().end()), "first");
  ASSERT_TRUE(m_copies.shellOpen(kEdit, "a.txt"));
  EXPECT_EQ(m_home.launcher.opened, std::vector<fs::path>{opened() / kEdit / "a.txt"});
}

TEST_F(OpenedCopiesTest, UnderADefaultAclCopiesAre0600AndFolders0700WithoutAcl) {
  fs::create_directories(m_home.folders.dataHome);
  // Entries created in a folder inherit its default ACL, so this has to be set before the first
  // write makes the chain. Without countermeasures the new folders would carry the entry for user
  // 65534.
  setfacl("-d -m u::rwx,g::rwx,o::rwx,u:65534:rwx", m_home.folders.dataHome);
  ASSERT_TRUE(m_copies.writeOpenedCopy(kEdit, "a.txt", bytesOf("plain")));
  for (const fs::path& folder : {opened(), opened() / kEdit}) {
    EXPECT_EQ(modeOf(folder), 0700U) << folder;
    EXPECT_FALSE(hasAcl(folder)) << folder;
  }
  EXPECT_EQ(modeOf(opened() / kEdit / "a.txt"), 0600U);
  EXPECT_FALSE(hasAcl(opened() / kEdit / "a.txt"));
}

TEST_F(OpenedCopiesTest, AWidenedCopyIsNeitherReadNorLaunched) {
  ASSERT_TRUE(m_copies.writeOpenedCopy(kEdit, "a.txt", bytesOf("plain")));
  const fs::path copy = opened() / kEdit / "a.txt";
  // Each row is undone before the next, so a refusal belongs to that row alone. The ACL row also
  // turns the mode into 0640, because the group bits show the ACL mask. In the last row the copy
  // itself stays 0600 and only its folder is wider.
  const struct {
    const char* what;
    std::function<void()> widen;
    std::function<void()> undo;
  } cases[] = {
      {"group-readable", [&] { ::chmod(copy.c_str(), 0640); },
       [&] { ::chmod(copy.c_str(), 0600); }},
      {"an ACL entry for another user", [&] { setfacl("-m u:65534:r", copy); },
       [&] { setfacl("-b", copy); }},
      {"the edit folder opened to others", [&] { ::chmod((opened() / kEdit).c_str(), 0755); },
       [&] { ::chmod((opened() / kEdit).c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    c.widen();
    EXPECT_FALSE(m_copies.readOpenedCopy(kEdit, "a.txt").has_value()) << c.what;
    EXPECT_FALSE(m_copies.shellOpen(kEdit, "a.txt")) << c.what;
    EXPECT_TRUE(m_home.launcher.opened.empty()) << c.what;
    c.undo();
  }
  // Reading works again once all is undone, so the refusals came from the widening and did not
  // spoil the copy.
  EXPECT_TRUE(m_copies.readOpenedCopy(kEdit, "a.txt").has_value());
}

TEST_F(OpenedCopiesTest, ADesktopEntryOrExecutableCopyIsNotLaunched) {
  ASSERT_TRUE(m_copies.writeOpenedCopy(kEdit, "evil.desktop", bytesOf("[Desktop Entry]")));
  EXPECT_FALSE(m_copies.shellOpen(kEdit, "evil.desktop"));
  // Mode 0700 gives group and others nothing, so this refusal cannot come from the copy being
  // shared.
  ASSERT_TRUE(m_copies.writeOpenedCopy(kEdit, "run.pdf", bytesOf("#!/bin/sh")));
  ::chmod((opened() / kEdit / "run.pdf").c_str(), 0700);
  EXPECT_FALSE(m_copies.shellOpen(kEdit, "run.pdf"));
  EXPECT_TRUE(m_home.launcher.opened.empty());
}

TEST_F(OpenedCopiesTest, RefusesAParentThatIsALinkOrAnothersFolder) {
  // The link's target already has an SCR folder, so following the link would leave only the opened
  // folder to make; its absence below shows that nothing was created there.
  fs::create_directories(m_home.root / "elsewhere" / "SCR");
  fs::create_directories(m_home.folders.dataHome);
  fs::create_symlink(m_home.root / "elsewhere", m_home.folders.dataHome / "QELA");
  EXPECT_FALSE(m_copies.openedDirectory().has_value());
  EXPECT_FALSE(fs::exists(m_home.root / "elsewhere" / "SCR" / "opened"));
  fs::remove(m_home.folders.dataHome / "QELA");

  // Giving a folder to another user takes root, so other users test with a folder that is already
  // foreign.
  if (::geteuid() == 0) {
    fs::create_directories(m_home.folders.dataHome / "QELA" / "SCR");
    ASSERT_EQ(::chown((m_home.folders.dataHome / "QELA" / "SCR").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(m_copies.openedDirectory().has_value());
  } else {
    // Root's folders are the foreign ones here.
    ScrFileFolders foreign{"/var", {}, {}};
    OpenedCopies copies(m_home.fileSystem, m_home.launcher, foreign);
    EXPECT_FALSE(copies.openedDirectory().has_value());
  }
}

}  // namespace
}  // namespace qela::host
