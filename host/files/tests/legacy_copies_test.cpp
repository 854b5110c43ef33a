// The three helpers of the app's server-mode copies, through the file channel on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_operations_kit.h"
#include "qela/hex.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/files/file_channel.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

namespace fs = std::filesystem;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

// Gives the 64 lower-case hex digits that the calls expect;
// KeepsACopyThatChangedOrIsHeldForWriting shows that the same digest in upper case does not match.
std::string sha256Hex(const std::string& text) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(digest);
}

void writeText(const fs::path& p, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A stream
  // still open here would hold the file for writing, which is a reason for closeLegacyEdit to
  // refuse it.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

// The tests compare whole maps with these answers, so an extra, missing or renamed key fails them
// as surely as a wrong value.
const ChannelValue kNotClosed(ChannelMap{{"closed", false}, {"reason", "CHANGED_OR_IN_USE"}});
const ChannelValue kClosed(ChannelMap{{"closed", true}, {"cleanupPending", false}});
const ChannelValue kClosedWithLeftovers(ChannelMap{{"closed", true}, {"cleanupPending", true}});

class LegacyCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This makes the temporary folder on the way to the root. Both then get 0700 explicitly,
    // because the mode of a new folder depends on the umask of whoever runs the tests.
    fs::create_directories(root());
    ::chmod(temporary().c_str(), 0700);
    ::chmod(root().c_str(), 0700);
  }

  fs::path temporary() const { return m_home.folders.cacheHome / "QELA" / "tmp"; }
  fs::path root() const { return temporary() / "qela_open"; }

  // A session folder as the app makes it: the copy and its record.
  fs::path session(const std::string& name = "doc.txt", const std::string& content = "plain",
                   const std::string& folder = "opened_abc-1") {
    const fs::path dir = root() / folder;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    writeText(dir / name, content);
    // The record takes the dotted name only when the copy is called exactly session.json, since
    // both could not share one name. The comparison is case-sensitive, so a copy named
    // Session.JSON gets a plain session.json beside it.
    writeText(dir / (name == "session.json" ? ".session.json" : "session.json"), "{}");
    return dir / name;
  }

  MethodResult call(std::string_view method, ChannelMap args) {
    return handleFileCall(*m_operations, method, ChannelValue(std::move(args)));
  }
  ChannelValue closeLegacy(const std::string& path, const std::string& hash) {
    // A copy that may not be closed is still a successful reply, with closed set to false. The
    // helper therefore expects success each time and leaves the verdict to the caller.
    const MethodResult r = call("closeLegacyEdit", {{"tempPath", path}, {"expectedSHA256", hash}});
    EXPECT_TRUE(r.isSuccess());
    return r.value();
  }
  ChannelValue removeOriginal(const std::string& path, const std::string& hash) {
    const MethodResult r =
        call("removeProtectedOriginal", {{"sourcePath", path}, {"expectedSHA256", hash}});
    EXPECT_TRUE(r.isSuccess());
    return r.value();
  }
  MethodResult protectRoot() {
    return handleFileCall(*m_operations, "protectLegacyOpenedDirectory", ChannelValue());
  }

  // Not to be confused with root(), the folder. Only root can hand a file to another user, so the
  // steps that need chown depend on this.
  static bool root_() { return ::geteuid() == 0; }

  testkit::FilesHome m_home;
  // Built from m_home, so it must stay declared after it: members are initialised in declaration
  // order, and destroyed in reverse, which ends the operations before their folders are removed.
  std::unique_ptr<ScrFileOperations> m_operations = m_home.operations();
};

TEST_F(LegacyCopiesTest, ProtectsTheExistingRootFolderForTheUserAlone) {
  ::chmod(root().c_str(), 0777);
  // Adds a named user both to the folder's own list and to the default list that new entries
  // inherit. The test needs the setfacl program and a file system with ACLs, and stops here
  // without them.
  ASSERT_EQ(
      std::system(("setfacl -m u:65534:rwx -d -m u:65534:rwx '" + root().string() + "'").c_str()),
      0);
  const MethodResult r = protectRoot();
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.value(), ChannelValue(ChannelMap{{"ready", true}}));
  struct stat st {};
  ASSERT_EQ(::lstat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // With a size of 0 the call would return the attribute's length if it existed, so a negative
  // result means the list is gone. The mode bits alone would not show this, as 0700 can stand
  // beside a leftover entry.
  EXPECT_LT(::lgetxattr(root().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_LT(::lgetxattr(root().c_str(), "system.posix_acl_default", nullptr, 0), 0);
}

TEST_F(LegacyCopiesTest, RefusesToProtectAMissingLinkedOrForeignRoot) {
  // The ASSERT in the lambda leaves only the lambda, so the cases after a failed one still run;
  // the text passed in tells them apart.
  const auto refused = [&](const char* what) {
    const MethodResult r = protectRoot();
    ASSERT_EQ(r.kind(), MethodResult::Kind::error) << what;
    EXPECT_EQ(r.errorCode(), "SCR_INPUT") << what;
  };
  fs::remove(root());
  refused("missing: this call does not make it");
  EXPECT_FALSE(fs::exists(root()));
  fs::create_directory(m_home.root / "elsewhere");
  // The link leads to a real folder owned by the user, so a check that followed links would find
  // nothing to refuse.
  fs::create_directory_symlink(m_home.root / "elsewhere", root());
  refused("a link");
  // Removes the link itself and not the folder it points to, which frees the name for the next
  // case.
  fs::remove(root());
  if (root_()) {
    fs::create_directory(root());
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    refused("another user's");
  }
}

TEST_F(LegacyCopiesTest, ClosesAnUnchangedCopyWithItsRecordAndFolder) {
  const fs::path copy = session();
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kClosed);
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  // Only the session folder goes; the root stays for the other sessions.
  EXPECT_TRUE(fs::exists(root()));
}

TEST_F(LegacyCopiesTest, AnotherFileInTheSessionFolderLeavesCleanupPending) {
  const fs::path copy = session();
  writeText(copy.parent_path() / "notes.txt", "mine");
  // The copy and its record are removed although the folder cannot be, so the call still reports
  // closed and says through cleanupPending that something remains.
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kClosedWithLeftovers);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path() / "session.json"));
  EXPECT_TRUE(fs::exists(copy.parent_path() / "notes.txt"));
}

TEST_F(LegacyCopiesTest, ACopyNamedSessionJsonNeedsAndTakesTheDottedRecord) {
  // The helper writes session.json for this spelling, while the call wants .session.json, so it
  // treats the copy's name without regard to case.
  const fs::path copy = session("Session.JSON");
  fs::rename(copy.parent_path() / "session.json", copy.parent_path() / "elsewhere.json");
  // Without .session.json the copy is not the app's.
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kNotClosed);
  EXPECT_TRUE(fs::exists(copy));
  writeText(copy.parent_path() / ".session.json", "{}");
  // Now the copy and the dotted record go, but elsewhere.json, the renamed first record, keeps the
  // folder from being empty. That is why cleanup is pending here.
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kClosedWithLeftovers);
  EXPECT_FALSE(fs::exists(copy.parent_path() / ".session.json"));
  EXPECT_TRUE(fs::exists(copy.parent_path() / "elsewhere.json"));

  // Any other name succeeds without a record.
  const fs::path other = session("doc.txt", "plain", "opened_b");
  fs::remove(other.parent_path() / "session.json");
  EXPECT_EQ(closeLegacy(other.string(), sha256Hex("plain")), kClosed);
}

TEST_F(LegacyCopiesTest, KeepsACopyThatChangedOrIsHeldForWriting) {
  const fs::path copy = session("doc.txt", "plain");
  std::string upper = sha256Hex("plain");
  // The cast keeps toupper within its defined range, as a negative char would be outside it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash of a text one letter off stands in for a copy that was edited after the app noted its
  // hash.
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plaim")), kNotClosed);
  EXPECT_EQ(closeLegacy(copy.string(), upper), kNotClosed);
  {
    // Nothing is written through this descriptor: having it open for writing is enough. It closes
    // at the end of the block, before the last attempt.
    UniqueFd writer(::open(copy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kNotClosed);
  }
  // A reader does not count as in use.
  UniqueFd reader(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kClosed);
}

TEST_F(LegacyCopiesTest, RefusesPathsOutsideExactlyOneSessionFolder) {
  // Every file made in this test holds "plain" and the hash passed is the right one, so the
  // content gives no ground for refusal and the path has to.
  const fs::path copy = session();
  fs::create_directories(root() / "opened_abc-1" / "inner");
  writeText(root() / "opened_abc-1" / "inner" / "deep.txt", "plain");
  const fs::path bare = session("doc.txt", "plain", "opened_");
  const fs::path underscore = session("doc.txt", "plain", "opened_a_b");
  writeText(root() / "loose.txt", "plain");
  const std::string r = root().string();
  // In order: a relative path, a parent step, a doubled slash, a dot step, a file one folder too
  // deep, a folder with nothing after opened_, one with a second underscore, a file directly in
  // the root, and a trailing slash. Several of them lead to a real copy but are not its plain
  // spelling.
  const std::string cases[] = {
      "opened_abc-1/doc.txt",
      r + "/opened_abc-1/../opened_abc-1/doc.txt",
      r + "//opened_abc-1/doc.txt",
      r + "/./opened_abc-1/doc.txt",
      r + "/opened_abc-1/inner/deep.txt",
      bare.string(),
      underscore.string(),
      r + "/loose.txt",
      r + "/opened_abc-1/doc.txt/",
  };
  for (const auto& path : cases) {
    EXPECT_EQ(closeLegacy(path, sha256Hex("plain")), kNotClosed) << path;
  }
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(underscore));
  EXPECT_TRUE(fs::exists(root() / "loose.txt"));
  EXPECT_TRUE(fs::exists(root() / "opened_abc-1" / "inner" / "deep.txt"));
}

TEST_F(LegacyCopiesTest, KeepsACopyOfAnotherUser) {
  if (!root_()) GTEST_SKIP() << "handing a file to another user needs root";
  const fs::path copy = session();
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  // Root could read and delete this file, so neither access nor the hash stops the call; the owner
  // does.
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kNotClosed);
  EXPECT_TRUE(fs::exists(copy));
  // The copy goes back to root before the folder is handed away, so the second refusal can rest on
  // the folder's owner alone.
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(copy.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(closeLegacy(copy.string(), sha256Hex("plain")), kNotClosed);
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(LegacyCopiesTest, RemovesOnlyAnUnchangedOriginalOfTheUsers) {
  const fs::path original = m_home.root / "report.pdf";
  writeText(original, "original");
  fs::create_symlink(original, m_home.root / "link.pdf");
  EXPECT_EQ(removeOriginal(original.string(), sha256Hex("changed")),
            ChannelValue(ChannelMap{{"deleted", false}}));
  // The hash fits the file behind the link, so it is the link that is refused, and the original
  // must survive as well.
  EXPECT_EQ(removeOriginal((m_home.root / "link.pdf").string(), sha256Hex("original")),
            ChannelValue(ChannelMap{{"deleted", false}}));
  EXPECT_TRUE(fs::exists(original));

  // Another user's file: as root one handed to uid 65534, as an ordinary user one of root's.
  fs::path foreign = "/etc/passwd";
  std::string content;
  if (root_()) {
    foreign = m_home.root / "theirs.pdf";
    writeText(foreign, "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    content = "theirs";
  } else {
    // The file is read for its true hash, which leaves its owner as the reason for the refusal.
    std::ifstream in(foreign, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(removeOriginal(foreign.string(), sha256Hex(content)),
            ChannelValue(ChannelMap{{"deleted", false}}));
  EXPECT_TRUE(fs::exists(foreign));

  // Comes last because it removes the file that the refusals above had to leave in place.
  EXPECT_EQ(removeOriginal(original.string(), sha256Hex("original")),
            ChannelValue(ChannelMap{{"deleted", true}}));
  EXPECT_FALSE(fs::exists(original));
}

}  // namespace
}  // namespace qela::host
