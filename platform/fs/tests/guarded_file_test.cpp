/*
 * Runs the guarded file operations (path checks, stable reads, hash-checked deletion, new files,
 * copies and replacements) on real files through a recorder. The recorder's call list proves the
 * order of writes, flushes and renames; its hook changes a file at a named point in an operation;
 * its stop name ends an operation at such a point. Within a test the shared recorder keeps its
 * calls, hook and stop name until they are cleared, so they are reset before a part that must not
 * see the earlier ones. Cases about network shares, or about file systems without hard links or
 * settable bits, build a recorder of their own.
 */
#include "qela/fs/guarded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "file_checks.h"
#include "qela/fs/recording_file_system.h"
#include "qela/hex.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

// Computes the expected hash directly with OpenSSL, so the code under test is not checked against
// itself. SHA-256 always yields 32 bytes, which is why the returned length is not looked at.
std::string sha256Hex(const std::string& text) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(digest);
}

// A zero size asks only whether the attribute exists. A false answer also covers a path that is
// not there, so the ACL test first shows a true one on a file that inherited an ACL. Links are not
// followed.
bool hasAcl(const fs::path& p, const char* name) {
  return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0;
}

// Runs setfacl from the acl package; the cases need it, so its absence fails them.
void setfacl(const std::string& arguments, const fs::path& p) {
  // The single quotes work because the paths used here contain none. The assertion below leaves
  // only this helper, so a caller goes on after a failed setfacl with the test already marked
  // failed.
  const std::string command = "setfacl " + arguments + " '" + p.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class GuardedFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place and creates the folder with mode 0700, owned by the user.
  void SetUp() override {
    char pattern[] = "/tmp/qela-guarded-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // The stream creates the file under the current umask, so the bits are set explicitly
  // afterwards. An existing file of that name is truncated and keeps its inode.
  fs::path file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const fs::path p = m_dir / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // Tests branch on this because only root can hand a file to another uid, while an ordinary user
  // can use root's files as foreign ones.
  static bool root() { return ::geteuid() == 0; }

  fs::path m_dir;
  // gtest builds a new fixture for each test, so nothing recorded here reaches the next one.
  RecordingFileSystem m_fs;
};

TEST_F(GuardedFileTest, PathsAreStrictUtf8WithoutNulAndAtMost4095Bytes) {
  // The slash counts towards the length: 1 + 4094 is the longest path taken, 1 + 4095 is refused.
  // The malformed rows decode to what UTF-8 forbids: C0 AF is '/' in two bytes, ED A0 80 is
  // U+D800, and F4 90 80 80 is U+110000. In the long-run rows the first non-ASCII byte stands at
  // offset 22, 18, 24 or 16, so in steps of eight bytes it falls both inside a step and at the
  // start of one.
  const struct {
    const char* what;
    std::string path;
    bool valid;
  } cases[] = {
      {"plain", "/tmp/a.txt", true},
      {"Korean", "/tmp/\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.pdf", true},
      {"4,095 bytes", "/" + std::string(4094, 'a'), true},
      {"4,096 bytes", "/" + std::string(4095, 'a'), false},
      {"empty", "", false},
      {"NUL inside", std::string("/tmp/a\0b", 8), false},
      {"lone continuation byte", "/tmp/\x80", false},
      {"overlong slash", "/tmp/\xC0\xAF", false},
      {"UTF-16 surrogate", "/tmp/\xED\xA0\x80", false},
      {"above U+10FFFF", "/tmp/\xF4\x90\x80\x80", false},
      {"truncated sequence", "/tmp/\xEB\xB3", false},
      // Long ASCII runs are checked a word at a time; what follows them still counts.
      {"Korean after a long run", "/" + std::string(21, 'a') + "\xEB\xB3\xB4" + std::string(9, 'b'),
       true},
      {"lone continuation byte after a long run",
       "/" + std::string(17, 'a') + "\x80" + std::string(8, 'b'), false},
      {"surrogate after a long run", "/" + std::string(23, 'a') + "\xED\xA0\x80", false},
      {"truncated at the end of a long run", "/" + std::string(15, 'a') + "\xEB", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPath(c.path), c.valid) << c.what;
}

TEST_F(GuardedFileTest, SamePathTellsLetterCaseApart) {
  EXPECT_TRUE(samePath("/tmp/A/b.txt", "/tmp/A/b.txt"));
  EXPECT_FALSE(samePath("/tmp/A/b.txt", "/tmp/a/B.TXT"));
  // Two empty strings are equal but name no file, so they do not count as the same path.
  EXPECT_FALSE(samePath("", ""));
}

TEST_F(GuardedFileTest, ReaderRefusesWhatIsNotOneStableLocalRegularFile) {
  const fs::path document = file("doc.bin", "0123456789");
  fs::create_symlink(document, m_dir / "link.bin");
  ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(m_dir / "folder");
  // Calls every descriptor a network one, so a local document can stand in for a file on a share.
  RecordingFileSystem network;
  network.network = [](int) { return true; };
  // Cut to exactly 4096 bytes, one more than a path may have, however long the temporary folder's
  // own name is.
  const std::string longPath = (m_dir / std::string(4096, 'x')).string().substr(0, 4096);

  // The document is 10 bytes long, so a limit of 10 just admits it and 9 does not. The rows share
  // it where they can, which leaves one reason for each refusal.
  const struct {
    const char* what;
    std::string path;
    std::uint64_t limit;
    FileSystem* fileSystem;
    bool reads;
  } cases[] = {
      {"the document", document.string(), 10, &m_fs, true},
      {"a symbolic link to it", (m_dir / "link.bin").string(), 10, &m_fs, false},
      {"a FIFO", (m_dir / "fifo").string(), 10, &m_fs, false},
      {"a folder", (m_dir / "folder").string(), 10, &m_fs, false},
      {"on a network file system", document.string(), 10, &network, false},
      {"one byte over the limit", document.string(), 9, &m_fs, false},
      {"a 4,096-byte path", longPath, 10, &m_fs, false},
      {"a path that is not UTF-8", (m_dir / "doc\xff.bin").string(), 10, &m_fs, false},
  };
  for (const auto& c : cases) {
    auto read = fileIdentity(*c.fileSystem, c.path, c.limit);
    // An assertion, not an expectation: the lines below dereference the result, which is allowed
    // only when the read succeeded.
    ASSERT_EQ(read.ok(), c.reads) << c.what;
    if (c.reads) {
      EXPECT_EQ(std::string(read->bytes.span().begin(), read->bytes.span().end()), "0123456789");
      // Compared with the canonical path because the temporary folder may itself be reached
      // through a link.
      EXPECT_EQ(read->finalPath, fs::canonical(document).string());
    }
  }
  // The size check comes before any read.
  auto over = fileIdentity(m_fs, document.string(), 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), FileError::tooLarge);
}

TEST_F(GuardedFileTest, ReaderTakesAnEmptyFileAndReportsTheFinalPathOfTheDescriptor) {
  const fs::path empty = file("empty", "");
  fs::create_directory(m_dir / "sub");
  // A limit of 0 still admits a file of 0 bytes. The detour through sub/.. must not show in the
  // reported path.
  auto read = fileIdentity(m_fs, (m_dir / "sub" / ".." / "empty").string(), 0);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->bytes.empty());
  EXPECT_EQ(read->finalPath, empty.string());
}

TEST_F(GuardedFileTest, ReaderRefusesAFileChangedWhileItWasRead) {
  // Three MiB and five bytes, well under the 4 MiB limit passed below, so size cannot be the
  // reason for the refusal.
  const fs::path document = file("doc.bin", std::string(3 * 1048576 + 5, 'a'));
  m_fs.atPoint = [&](std::string_view point) {
    if (point != "read") return;
    // The same size and another modification time: only the identity re-check tells.
    std::fstream out(document, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both input and output does not truncate, so overwriting byte 7 changes the
    // contents and leaves the size alone.
    out.seekp(7);
    out << 'b';
    // Closed before the time is set, since a write flushed later would move the modification time
    // again.
    out.close();
    // The access time is left alone and the modification time becomes 12345 seconds after the
    // epoch. That differs from the time of a file just made, however coarse the file system's
    // clock is.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::utimensat(AT_FDCWD, document.c_str(), times, 0);
  };
  EXPECT_FALSE(fileIdentity(m_fs, document.string(), 4 * 1048576).ok());
}

TEST_F(GuardedFileTest, HashReaderGivesTheContentsHashOnlyForAStableRegularFile) {
  const std::string content(3 * 1048576 + 5, 'q');
  const fs::path document = file("doc.bin", content);
  auto hashed = fileIdentityHash(m_fs, document.string(), content.size());
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed.value(), sha256Hex(content));
  // One byte below the file's size is already too small a limit.
  EXPECT_EQ(fileIdentityHash(m_fs, document.string(), content.size() - 1).error(),
            FileError::tooLarge);
  fs::create_symlink(document, m_dir / "link");
  EXPECT_FALSE(fileIdentityHash(m_fs, (m_dir / "link").string(), content.size()).ok());
  EXPECT_FALSE(fileIdentityHash(m_fs, m_dir.string(), content.size()).ok());
  m_fs.atPoint = [&](std::string_view point) {
    if (point != "read") return;
    // Only the modification time changes here. The contents, and so the hash, are still right, yet
    // the file no longer counts as stable.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::utimensat(AT_FDCWD, document.c_str(), times, 0);
  };
  EXPECT_FALSE(fileIdentityHash(m_fs, document.string(), content.size()).ok());
}

// One case of the hash-checked delete: what happens to the file before and during the call.
struct DeleteCase {
  const char* what;
  // Called when the file exists and before the delete starts, so a case can also use it to set the
  // scene, such as opening a writer.
  std::function<std::string(GuardedFileTest&, const fs::path&)> hashOf;  // expected value
  // Runs at each point the delete passes, with the file's path and the point's name; null means
  // the file is left alone.
  std::function<void(const fs::path&, std::string_view)> atPoint;
  // Stands for both the return value and whether the file is gone.
  bool deleted;
};

TEST_F(GuardedFileTest, DeletesOnlyAnIntactFileThatNobodyWrites) {
  const std::string content = "plaintext copy";
  const auto right = [content](GuardedFileTest&, const fs::path&) { return sha256Hex(content); };
  // Lives outside the table because the descriptor must stay open from hashOf until the delete has
  // returned.
  UniqueFd writer;  // the case of a writer that holds the file open
  const DeleteCase cases[] = {
      {"intact", right, nullptr, true},
      {"content changed before it was hashed",
       [](GuardedFileTest&, const fs::path&) { return sha256Hex("something else"); }, nullptr,
       false},
      {"upper-case expected hash",
       [content](GuardedFileTest&, const fs::path&) {
         // The digits are right and only their case differs, so the expected hash is compared
         // exactly as it is written.
         std::string h = sha256Hex(content);
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       },
       nullptr, false},
      {"a writer holds it open",
       [&writer, content](GuardedFileTest&, const fs::path& p) {
         writer.reset(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         return sha256Hex(content);
       },
       nullptr, false},
      {"a writer opens it while it is hashed", right,
       [](const fs::path& p, std::string_view point) {
         if (point != "leased") return;
         // The open is refused at once (O_NONBLOCK) but starts breaking the lease.
         UniqueFd late(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
         EXPECT_FALSE(late.valid());
         EXPECT_EQ(errno, EWOULDBLOCK);
       },
       false},
      {"the name moved to another inode after hashing", right,
       [content](const fs::path& p, std::string_view point) {
         if (point != "hashed") return;
         // The new file has the same contents, so its hash would match as well. Only a check that
         // the name still leads to the hashed inode can refuse it.
         const fs::path other = p.parent_path() / "other";
         std::ofstream(other) << content;
         fs::rename(other, p);
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path p = file("copy.txt", content);
    const std::string expected = c.hashOf(*this, p);
    struct stat before {};
    ::lstat(p.c_str(), &before);
    // The unlink check below must see this round's calls only.
    m_fs.calls.clear();
    // The hook holds references to this round's path and case, so it is taken out before they go
    // out of scope.
    m_fs.atPoint = [&](std::string_view point) {
      if (c.atPoint) c.atPoint(p, point);
    };
    EXPECT_EQ(deleteIfHashMatches(m_fs, p.string(), expected, DeleteGuard::owned), c.deleted)
        << c.what;
    EXPECT_EQ(fs::exists(p), !c.deleted) << c.what;
    if (!c.deleted) {
      // The refusal has to come before the unlink: a file that survives because the unlink itself
      // failed would not pass.
      EXPECT_TRUE(m_fs.only("unlink").empty()) << c.what;
    }
    // Closes the writer, if the case opened one, so it cannot touch the next round.
    writer.reset();
    m_fs.atPoint = nullptr;
    std::error_code ec;
    // A refused case leaves its file behind; removing it gives the next round a new inode with
    // known contents.
    fs::remove(p, ec);
  }
}

TEST_F(GuardedFileTest, DeleteRefusesAPathThatIsNotTheFinalOneAndALink) {
  const fs::path p = file("copy.txt", "x");
  fs::create_directory(m_dir / "sub");
  fs::create_symlink(p, m_dir / "link.txt");
  // Both paths lead to the right file with the right hash and are still refused, because the path
  // given must be the one the file really has.
  EXPECT_FALSE(deleteIfHashMatches(m_fs, (m_dir / "sub" / ".." / "copy.txt").string(),
                                   sha256Hex("x"), DeleteGuard::owned));
  EXPECT_FALSE(
      deleteIfHashMatches(m_fs, (m_dir / "link.txt").string(), sha256Hex("x"), DeleteGuard::owned));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(fs::is_symlink(m_dir / "link.txt"));
}

TEST_F(GuardedFileTest, DeleteRefusesAForeignFile) {
  // As root a file handed to uid 65534; as an ordinary user a file of root's.
  fs::path foreign;
  std::string content;
  if (root()) {
    content = "copy";
    foreign = file("foreign.txt", content);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    // Any user can read this file, so its true hash can be given and the refusal cannot be put
    // down to a wrong one.
    foreign = "/etc/passwd";
    content = readText(foreign);
    ASSERT_FALSE(content.empty());
  }
  // Both guards are tried, since user-only must not be laxer about the owner than the plain
  // ownership check.
  EXPECT_FALSE(deleteIfHashMatches(m_fs, foreign.string(), sha256Hex(content), DeleteGuard::owned));
  EXPECT_FALSE(
      deleteIfHashMatches(m_fs, foreign.string(), sha256Hex(content), DeleteGuard::userOnly));
  EXPECT_TRUE(m_fs.only("unlink").empty());
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(isOwnedPath(foreign.string()));
  EXPECT_FALSE(isUserOnlyFile(foreign.string()));
}

TEST_F(GuardedFileTest, UserOnlyGuardRefusesAWidenedFile) {
  const fs::path widened = file("wide.txt", "x", 0640);
  EXPECT_FALSE(deleteIfHashMatches(m_fs, widened.string(), sha256Hex("x"), DeleteGuard::userOnly));
  const fs::path acl = file("acl.txt", "x", 0600);
  // Adding a named user gives the file a mask, which stat shows as its group bits, so the 0600
  // file now reads as 0640.
  setfacl("-m u:65534:r", acl);
  EXPECT_FALSE(deleteIfHashMatches(m_fs, acl.string(), sha256Hex("x"), DeleteGuard::userOnly));
  EXPECT_TRUE(fs::exists(widened));
  EXPECT_TRUE(fs::exists(acl));
  // The control: the same contents and the same guard on a file that only the user can reach are
  // deleted.
  const fs::path tight = file("tight.txt", "x", 0600);
  EXPECT_TRUE(deleteIfHashMatches(m_fs, tight.string(), sha256Hex("x"), DeleteGuard::userOnly));
}

TEST_F(GuardedFileTest, NewFileAppearsOnlyCompleteAndNeverReplaces) {
  // Two full pieces of 1 MiB and a third of 3 bytes, which gives the write lines expected below.
  const std::string content(2 * 1048576 + 3, 'z');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  // Both points come before the file gets its name, so a stop at either must leave no name in the
  // folder, not even a temporary one.
  for (const char* stop : {"written", "synced"}) {
    m_fs.stopAt = stop;
    EXPECT_FALSE(writeNewFile(m_fs, (m_dir / "new.bin").string(), bytes, true).ok()) << stop;
    EXPECT_FALSE(fs::exists(m_dir / "new.bin")) << stop;
    EXPECT_TRUE(fs::is_empty(m_dir)) << stop;
  }
  // The stop name stays in force until it is cleared, and the next write has to run to its end.
  m_fs.stopAt.clear();
  m_fs.calls.clear();
  ASSERT_TRUE(writeNewFile(m_fs, (m_dir / "new.bin").string(), bytes, true).ok());
  EXPECT_EQ(readText(m_dir / "new.bin"), content);
  // Pieces of at most 1 MiB, the file flushed before it is named, the folder after.
  const std::vector<std::string> expected = {"write 1048576", "write 1048576", "write 3",
                                             "point written", "fsync",         "point synced",
                                             "link new.bin",  "point linked",  "fsync"};
  // Keeps only the kinds of line whose order matters here. Making the file private may record mode
  // or attribute calls as well, and their place is not tested. The file's and the folder's flush
  // are recorded alike, so their position is what tells them apart.
  std::vector<std::string> got;
  for (const auto& c : m_fs.calls) {
    if (c.rfind("write", 0) == 0 || c.rfind("fsync", 0) == 0 || c.rfind("link", 0) == 0 ||
        c.rfind("point", 0) == 0) {
      got.push_back(c);
    }
  }
  EXPECT_EQ(got, expected);

  const fs::path taken = file("taken.bin", "old");
  auto again = writeNewFile(m_fs, taken.string(), bytes, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FileError::exists);
  EXPECT_EQ(readText(taken), "old");
  // A link that leads nowhere still takes the name, and the write must not go through it to create
  // the target.
  fs::create_symlink(m_dir / "nowhere", m_dir / "dangling");
  EXPECT_FALSE(writeNewFile(m_fs, (m_dir / "dangling").string(), bytes, false).ok());
  EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
}

TEST_F(GuardedFileTest, ADeferredNameIsLeftForOneSyncOfItsFolder) {
  const std::string content = "container";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  // Two files go into one folder with the folder's flush put off, which is the use the option
  // serves: one flush afterwards covers both names.
  for (const char* name : {"a.qela", "b.qela"}) {
    ASSERT_TRUE(writeNewFileReadBack(m_fs, (m_dir / name).string(), bytes, PermissionBits{0600},
                                     NameSync::deferred)
                    .ok());
    EXPECT_EQ(readText(m_dir / name), content);
  }
  // Each file's own fsync, and none of the folder until it is asked for.
  EXPECT_EQ(std::count(m_fs.calls.begin(), m_fs.calls.end(), "fsync"), 2);
  m_fs.calls.clear();
  ASSERT_TRUE(syncFolder(m_fs, m_dir.string()).ok());
  // The whole list is compared, so the flush must be the only change recorded.
  EXPECT_EQ(m_fs.calls, std::vector<std::string>{"fsync"});

  fs::create_directory(m_dir / "real");
  fs::create_symlink(m_dir / "real", m_dir / "link");
  EXPECT_EQ(syncFolder(m_fs, (m_dir / "gone").string()).error(), FileError::io);
  // The link leads to a real folder and is still refused; so is a regular file in the folder's
  // place.
  EXPECT_FALSE(syncFolder(m_fs, (m_dir / "link").string()).ok());
  EXPECT_FALSE(syncFolder(m_fs, (m_dir / "a.qela").string()).ok());
}

TEST_F(GuardedFileTest, ACopyIsANewFileOfTheSourceNamedOnlyComplete) {
  const std::string content(1048576 + 5, 'c');
  const fs::path source = file("source.bin", content);
  // Stops after the contents are flushed and before the name is given, so the copy must not be
  // visible yet.
  m_fs.stopAt = "synced";
  EXPECT_FALSE(copyToNewFile(m_fs, source.string(), (m_dir / "copy.bin").string(), 1 << 21).ok());
  EXPECT_FALSE(fs::exists(m_dir / "copy.bin"));
  m_fs.stopAt.clear();
  m_fs.calls.clear();
  ASSERT_TRUE(copyToNewFile(m_fs, source.string(), (m_dir / "copy.bin").string(), 1 << 21).ok());
  EXPECT_EQ(readText(m_dir / "copy.bin"), content);
  // Copied in the kernel here, and flushed before it is named.
  EXPECT_EQ(m_fs.only("copy").front(), "copy 1048576");
  const auto link = std::find(m_fs.calls.begin(), m_fs.calls.end(), "link copy.bin");
  ASSERT_NE(link, m_fs.calls.end());
  // The search ends at the link line, so getting that position back would mean no flush came
  // before it.
  EXPECT_NE(std::find(m_fs.calls.begin(), link, "fsync"), link);

  // A taken name, a larger source, a link and a folder are refused.
  EXPECT_EQ(copyToNewFile(m_fs, source.string(), (m_dir / "copy.bin").string(), 1 << 21).error(),
            FileError::exists);
  // The limit is 1 MiB and the source is five bytes longer.
  EXPECT_EQ(copyToNewFile(m_fs, source.string(), (m_dir / "small.bin").string(), 1048576).error(),
            FileError::tooLarge);
  fs::create_symlink(source, m_dir / "link.bin");
  EXPECT_FALSE(
      copyToNewFile(m_fs, (m_dir / "link.bin").string(), (m_dir / "l.bin").string(), 1 << 21).ok());
  EXPECT_FALSE(copyToNewFile(m_fs, m_dir.string(), (m_dir / "d.bin").string(), 1 << 21).ok());
  EXPECT_FALSE(fs::exists(m_dir / "small.bin"));
  EXPECT_FALSE(fs::exists(m_dir / "l.bin"));
}

TEST_F(GuardedFileTest, UnderADefaultAclFilesAre0600AndFolders0700WithoutAcl) {
  const fs::path parent = m_dir / "shared";
  fs::create_directory(parent);
  // The default ACL is what new entries inherit: everything for everyone, and a further entry for
  // uid 65534. This is the worst folder in which to create a private file.
  setfacl("-d -m u::rwx,g::rwx,o::rwx,u:65534:rwx", parent);
  // This entry applies to the folder itself, so the restriction at the end has an access ACL and a
  // default one to remove.
  setfacl("-m u:65534:rwx", parent);
  const std::string content = "secret";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());

  // What the folder's default would give without the guard.
  ASSERT_TRUE(writeNewFile(m_fs, (parent / "plain.bin").string(), bytes, false).ok());
  // The control: without the private flag the entry is inherited, which shows that the setup works
  // and that the lookup finds an ACL when there is one.
  EXPECT_TRUE(hasAcl(parent / "plain.bin", "system.posix_acl_access"));
  EXPECT_FALSE(isUserOnlyFile((parent / "plain.bin").string()));

  ASSERT_TRUE(writeNewFile(m_fs, (parent / "private.bin").string(), bytes, true).ok());
  EXPECT_EQ(modeOf(parent / "private.bin"), 0600U);
  EXPECT_FALSE(hasAcl(parent / "private.bin", "system.posix_acl_access"));
  EXPECT_TRUE(isUserOnlyFile((parent / "private.bin").string()));

  ASSERT_TRUE(createUserOnlyDirectory(m_fs, (parent / "edit").string()).ok());
  EXPECT_EQ(modeOf(parent / "edit"), 0700U);
  EXPECT_FALSE(hasAcl(parent / "edit", "system.posix_acl_access"));
  // A new folder inherits the parent's default ACL twice, as its own access ACL and as its own
  // default. Leaving the second would open files created in it later.
  EXPECT_FALSE(hasAcl(parent / "edit", "system.posix_acl_default"));
  EXPECT_TRUE(isUserOnlyFile((parent / "edit").string()));

  // An existing folder is taken as it is, so a widened one is refused.
  fs::create_directory(parent / "wide");
  EXPECT_FALSE(createUserOnlyDirectory(m_fs, (parent / "wide").string()).ok());
  // Restricting it: 0700 and both ACLs gone.
  ASSERT_TRUE(restrictFolderToUser(m_fs, parent.string()).ok());
  EXPECT_EQ(modeOf(parent), 0700U);
  EXPECT_FALSE(hasAcl(parent, "system.posix_acl_access"));
  EXPECT_FALSE(hasAcl(parent, "system.posix_acl_default"));
  EXPECT_TRUE(isUserOnlyFile(parent.string()));
}

TEST_F(GuardedFileTest, UserOnlyMeansTheUsersOwnWithoutGroupOtherOrAcl) {
  fs::create_directory(m_dir / "folder");
  ::chmod((m_dir / "folder").c_str(), 0700);
  fs::create_symlink(m_dir / "folder", m_dir / "link");
  const fs::path withAcl = file("acl.txt", "x");
  setfacl("-m u:65534:r", withAcl);
  const fs::path defaultAcl = m_dir / "defaulted";
  // A default ACL does not change the folder's own bits, which still read 0700. A check of the
  // mode alone would accept it.
  fs::create_directory(defaultAcl);
  ::chmod(defaultAcl.c_str(), 0700);
  setfacl("-d -m u:65534:r", defaultAcl);
  // The link row points at a folder that passes under its own name, so the link is what is
  // refused. A path that does not exist counts as not user-only.
  const struct {
    const char* what;
    fs::path path;
    bool userOnly;
  } cases[] = {
      {"a 0600 file", file("a.txt", "x", 0600), true},
      {"a 0700 folder", m_dir / "folder", true},
      {"group-readable", file("g.txt", "x", 0640), false},
      {"other-readable", file("o.txt", "x", 0604), false},
      {"an ACL entry for another user", withAcl, false},
      {"a folder with a default ACL", defaultAcl, false},
      {"a link to a user-only folder", m_dir / "link", false},
      {"missing", m_dir / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUserOnlyFile(c.path.string()), c.userOnly) << c.what;
}

TEST_F(GuardedFileTest, ForeignFilesAndFoldersAreNotOwned) {
  // An ordinary user cannot give files away, so system folders owned by root serve as the foreign
  // ones.
  if (!root()) {
    EXPECT_FALSE(isOwnedDirectory("/root"));
    EXPECT_FALSE(isOwnedPath("/etc"));
    EXPECT_TRUE(isOwnedDirectory(m_dir.string()));
    return;
  }
  const fs::path folder = m_dir / "theirs";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path f = file("theirs.txt", "x");
  // The bits are private before the owner changes, so the owner is the only thing wrong with
  // either entry.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(isOwnedDirectory(folder.string()));
  EXPECT_FALSE(isUserOnlyFile(folder.string()));
  EXPECT_FALSE(isOwnedPath(f.string()));
  EXPECT_FALSE(isUserOnlyFile(f.string()));
  EXPECT_FALSE(createUserOnlyDirectory(m_fs, folder.string()).ok());
  // Root would be able to change this folder, so the refusal has to come from the ownership check
  // and not from the kernel.
  EXPECT_FALSE(restrictFolderToUser(m_fs, folder.string()).ok());
  EXPECT_TRUE(isOwnedDirectory(m_dir.string()));
}

TEST_F(GuardedFileTest, MovesNeverReplaceAndAReplacementKeepsTheOldRevision) {
  const fs::path target = file("doc.qela", "revision 1");
  const fs::path apply = file("doc.qela.apply.1", "revision 2");
  const fs::path backup = m_dir / "doc.qela.backup.1";

  // The target exists, so the move must fail and leave both files where they were.
  auto taken = moveNoReplace(m_fs, apply.string(), target.string());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), FileError::exists);
  EXPECT_EQ(readText(target), "revision 1");

  // Stopped after the backup link: the protected file is still there, unchanged.
  m_fs.stopAt = "backup-linked";
  EXPECT_FALSE(replaceKeepingBackup(m_fs, target.string(), apply.string(), backup.string()).ok());
  EXPECT_EQ(readText(target), "revision 1");
  // The backup name is now taken, so the next attempt is refused and changes nothing.
  m_fs.stopAt.clear();
  auto again = replaceKeepingBackup(m_fs, target.string(), apply.string(), backup.string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FileError::exists);
  EXPECT_EQ(readText(target), "revision 1");

  // Removes only the second name of the old revision; the target keeps the contents.
  fs::remove(backup);
  // The list below is compared in full, so calls from the earlier attempts must not be in it.
  m_fs.calls.clear();
  ASSERT_TRUE(replaceKeepingBackup(m_fs, target.string(), apply.string(), backup.string()).ok());
  // The backup's name is durable before the rename, which is durable before the answer.
  const std::vector<std::string> durable = {"link doc.qela.backup.1", "fsync",
                                            "point backup-linked",
                                            "rename doc.qela.apply.1 doc.qela", "fsync"};
  EXPECT_EQ(m_fs.calls, durable);
  EXPECT_EQ(readText(target), "revision 2");
  // The backup is another link to the old inode. The rename moves the target's name to the new
  // file and does not touch that inode.
  EXPECT_EQ(readText(backup), "revision 1");
  EXPECT_FALSE(fs::exists(apply));

  ASSERT_TRUE(moveNoReplace(m_fs, backup.string(), (m_dir / "moved").string()).ok());
  EXPECT_EQ(readText(m_dir / "moved"), "revision 1");
}

TEST_F(GuardedFileTest, WithoutHardLinksANewFileIsNamedByARenameThatNeverReplaces) {
  const std::string content(1048576 + 9, 'n');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  // Each refusal that means "no hard links here"; another error stays a failure.
  const struct {
    const char* what;
    int linkError;
    bool writes;
  } cases[] = {
      {"EPERM, as FAT and exFAT answer", EPERM, true},
      {"EOPNOTSUPP, as some shares answer", EOPNOTSUPP, true},
      {"EIO, a failing disk", EIO, false},
  };
  for (const auto& c : cases) {
    // Each case has a folder of its own, named after its errno value, so the listing at the end
    // shows this case's files only.
    const fs::path folder = m_dir / std::to_string(c.linkError);
    fs::create_directory(folder);
    RecordingFileSystem noLinks;
    // Without unnamed files the contents must be written under a temporary name first, which is
    // what could be left behind.
    noLinks.unnamedFiles = false;
    noLinks.linkError = c.linkError;
    EXPECT_EQ(writeNewFile(noLinks, (folder / "new.bin").string(), bytes, false).ok(), c.writes)
        << c.what;
    if (c.writes) {
      EXPECT_EQ(readText(folder / "new.bin"), content) << c.what;
      // The temporary is flushed before the rename gives it its name.
      const auto rename =
          std::find_if(noLinks.calls.begin(), noLinks.calls.end(),
                       [](const std::string& l) { return l.rfind("rename", 0) == 0; });
      ASSERT_NE(rename, noLinks.calls.end()) << c.what;
      // The search stops at the rename, so finding nothing would mean the file was named before
      // its flush was complete.
      EXPECT_NE(std::find(noLinks.calls.begin(), rename, "point synced"), rename) << c.what;
    }
    // Nothing but the new file stands in the folder: no temporary is left on either way out.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // After a write that works the listing holds the file alone; after EIO it must be empty, so
    // the temporary is removed on failure too.
    EXPECT_EQ(names, c.writes ? std::vector<std::string>{"new.bin"} : std::vector<std::string>{})
        << c.what;
  }

  // A taken name stays as it was, and so does a name taken while the temporary was written.
  RecordingFileSystem noLinks;
  noLinks.withoutHardLinks();
  const fs::path taken = file("taken.bin", "old");
  EXPECT_EQ(writeNewFile(noLinks, taken.string(), bytes, false).error(), FileError::exists);
  // The name is taken after the contents are flushed and just before the file is named. A check
  // made at the start would have found it free, so the naming step itself must refuse.
  noLinks.atPoint = [&](std::string_view point) {
    if (point == "synced") std::ofstream(m_dir / "late.bin") << "late";
  };
  EXPECT_EQ(writeNewFile(noLinks, (m_dir / "late.bin").string(), bytes, false).error(),
            FileError::exists);
  EXPECT_EQ(readText(taken), "old");
  EXPECT_EQ(readText(m_dir / "late.bin"), "late");
  for (const auto& e : fs::directory_iterator(m_dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(GuardedFileTest, WithoutHardLinksTheBackupIsAFlushedCopyMadeBeforeTheRename) {
  const std::string old(1048576 + 3, 'o');
  // 0640 differs from the 0600 that files get here otherwise, so the check on the backup's bits
  // shows that they were taken from the target.
  const fs::path target = file("doc.qela", old, 0640);
  const fs::path apply = file("doc.qela.new.1", "revision 2");
  const fs::path backup = m_dir / "doc.qela.replace-backup.1";
  RecordingFileSystem noLinks;
  noLinks.withoutHardLinks();
  ASSERT_TRUE(replaceKeepingBackup(noLinks, target.string(), apply.string(), backup.string()).ok());
  EXPECT_EQ(readText(target), "revision 2");
  EXPECT_EQ(readText(backup), old);
  EXPECT_EQ(modeOf(backup), 0640U);
  EXPECT_FALSE(fs::exists(apply));
  // The copy's content and its name reach the disk before the rename may replace the target.
  const auto rename =
      std::find(noLinks.calls.begin(), noLinks.calls.end(), "rename doc.qela.new.1 doc.qela");
  ASSERT_NE(rename, noLinks.calls.end());
  // Searched only up to the rename, so the assertion below also proves that the copy came first.
  const auto copied = std::find(noLinks.calls.begin(), rename, "point backup-copied");
  ASSERT_NE(copied, rename);
  // At least two flushes before that point: one for the copy's contents and one for the folder
  // that holds its name. The single flush after the rename makes the new name durable.
  EXPECT_GE(std::count(noLinks.calls.begin(), copied, "fsync"), 2);
  EXPECT_EQ(std::count(rename, noLinks.calls.end(), "fsync"), 1);

  // A taken backup name is refused before anything changes; so is another link error.
  const fs::path apply3 = file("doc.qela.new.3", "revision 3");
  auto taken = replaceKeepingBackup(noLinks, target.string(), apply3.string(), backup.string());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), FileError::exists);
  RecordingFileSystem failing;
  // EIO does not mean that links are unsupported, so it must end the replacement instead of
  // leading to a copy.
  failing.linkError = EIO;
  EXPECT_FALSE(replaceKeepingBackup(failing, target.string(), apply3.string(),
                                    (m_dir / "doc.qela.replace-backup.3").string())
                   .ok());
  EXPECT_EQ(readText(target), "revision 2");
  EXPECT_EQ(readText(apply3), "revision 3");
  EXPECT_FALSE(fs::exists(m_dir / "doc.qela.replace-backup.3"));
}

TEST_F(GuardedFileTest, EveryPointOfAReplacementWithoutHardLinksLeavesTheOldOrTheNewFile) {
  // The points of a whole replacement, then each one as the end of a run.
  std::vector<std::string> points;
  {
    const fs::path folder = m_dir / "whole";
    fs::create_directory(folder);
    std::ofstream(folder / "doc.qela") << "old";
    std::ofstream(folder / "doc.qela.new") << "new";
    RecordingFileSystem noLinks;
    noLinks.withoutHardLinks();
    // This run stops nowhere and only collects the names, so a point added to the operation later
    // is tested without a change here.
    noLinks.atPoint = [&](std::string_view point) { points.emplace_back(point); };
    ASSERT_TRUE(replaceKeepingBackup(noLinks, (folder / "doc.qela").string(),
                                     (folder / "doc.qela.new").string(),
                                     (folder / "doc.qela.backup").string())
                    .ok());
  }
  ASSERT_NE(std::find(points.begin(), points.end(), "backup-copied"), points.end());
  // Each point is passed once, so its name stops a run there.
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_EQ(std::count(points.begin(), points.end(), points[i]), 1) << points[i];
    // Folders at0, at1 and so on keep the runs apart, each starting from the same two files.
    const fs::path folder = m_dir / ("at" + std::to_string(i));
    fs::create_directory(folder);
    std::ofstream(folder / "doc.qela") << "old";
    std::ofstream(folder / "doc.qela.new") << "new";
    RecordingFileSystem noLinks;
    noLinks.withoutHardLinks();
    // A stop leaves the disk as that point left it, as a crash there would.
    noLinks.stopAt = points[i];
    (void)replaceKeepingBackup(noLinks, (folder / "doc.qela").string(),
                               (folder / "doc.qela.new").string(),
                               (folder / "doc.qela.backup").string());
    // A target that is gone would read as an empty string, which is neither of the accepted texts,
    // so that fails as well.
    const std::string now = readText(folder / "doc.qela");
    EXPECT_TRUE(now == "old" || now == "new") << points[i] << ": " << now;
    // Before the copy is named there is no backup, which is allowed. Once the name exists it must
    // hold the whole old file.
    if (fs::exists(folder / "doc.qela.backup")) {
      EXPECT_EQ(readText(folder / "doc.qela.backup"), "old") << points[i];
    }
  }
}

TEST_F(GuardedFileTest, NetworkFilesAreReadOnlyForACallerThatTakesThem) {
  const fs::path document = file("doc.bin", "shared");
  RecordingFileSystem network;
  network.network = [](int) { return true; };
  // Without the extra argument a network file is refused for both readers, so a caller has to ask
  // for it.
  EXPECT_EQ(fileIdentity(network, document.string(), 10).error(), FileError::permission);
  EXPECT_EQ(fileIdentityHash(network, document.string(), 10).error(), FileError::permission);
  auto read = fileIdentity(network, document.string(), 10, NetworkFiles::accept);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read->bytes.span().begin(), read->bytes.span().end()), "shared");
  auto hashed = fileIdentityHash(network, document.string(), 10, NetworkFiles::accept);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed.value(), sha256Hex("shared"));
  // Every other check stays: a link is still refused, and so is a larger file.
  fs::create_symlink(document, m_dir / "link.bin");
  EXPECT_FALSE(fileIdentity(network, (m_dir / "link.bin").string(), 10, NetworkFiles::accept).ok());
  // "shared" has six bytes, one more than this limit.
  EXPECT_EQ(fileIdentity(network, document.string(), 5, NetworkFiles::accept).error(),
            FileError::tooLarge);
}

TEST_F(GuardedFileTest, NewFilesGetExactlyTheirBitsOrTheOnesAFatMountFixes) {
  const std::string content = "container";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  // This umask would turn 0640 and 0644 into 0600, so a file created without setting its bits
  // afterwards would fail the check.
  const mode_t umask = ::umask(077);
  // The umask does not cut them; an ACL the folder would hand down is not inherited.
  fs::create_directory(m_dir / "acl");
  setfacl("-d -m u:65534:rw", m_dir / "acl");
  for (const mode_t bits : {0600U, 0640U, 0644U}) {
    // The number is printed in decimal, so 0600, 0640 and 0644 give doc384, doc416 and doc420.
    const fs::path p = m_dir / "acl" / ("doc" + std::to_string(bits));
    ASSERT_TRUE(writeNewFileReadBack(m_fs, p.string(), bytes, PermissionBits{bits}).ok()) << bits;
    EXPECT_EQ(modeOf(p), bits);
    EXPECT_FALSE(hasAcl(p, "system.posix_acl_access")) << bits;
    EXPECT_EQ(readText(p), content);
  }
  ::umask(umask);

  // Where the mount fixes every file's bits, the bits it gives stand; a user-only file is
  // still refused there, and nothing of it is left.
  RecordingFileSystem fixed;
  fixed.withoutHardLinks();
  fixed.chmodError = EPERM;
  ASSERT_TRUE(
      writeNewFileReadBack(fixed, (m_dir / "fat.qela").string(), bytes, PermissionBits{0600}).ok());
  EXPECT_EQ(readText(m_dir / "fat.qela"), content);
  // The same refused chmod has two outcomes: bits that were only asked for may give way to the
  // mount's, but a promise of user-only access cannot be kept, so that write fails.
  EXPECT_EQ(writeNewFileReadBack(fixed, (m_dir / "secret").string(), bytes, true).error(),
            FileError::permission);
  EXPECT_FALSE(fs::exists(m_dir / "secret"));
  for (const auto& e : fs::directory_iterator(m_dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(NetworkFileSystems, AreToldByTheKernelsTypeAndForFuseByItsSubtype) {
  // Rows for kernel types other than FUSE pass no mount type. FUSE uses one number for local and
  // remote file systems alike, so there the subtype decides, and a type that could not be found
  // out counts as network, the stricter answer.
  const struct {
    unsigned long type;
    const char* mountType;
    bool network;
  } cases[] = {
      {0xEF53, "", false},      // ext4
      {0x01021994, "", false},  // tmpfs
      {0x9123683E, "", false},  // btrfs
      {0x6969, "", true},       // NFS
      {0xFF534D42, "", true},   // CIFS
      {0xFE534D42, "", true},   // SMB2
      {0x01021997, "", true},   // 9P
      {0x00C36400, "", true},   // Ceph
      {kFuseSuperMagic, "fuse.sshfs", true},
      {kFuseSuperMagic, "fuse.rclone", true},
      {kFuseSuperMagic, "fuse.s3fs", true},
      {kFuseSuperMagic, "fuseblk", false},  // ntfs-3g and other local block devices
      {kFuseSuperMagic, "fuse.ntfs-3g", false},
      {kFuseSuperMagic, "fuse", false},
      {kFuseSuperMagic, "", true},  // a mount that could not be read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNetworkFileSystemType(c.type, c.mountType), c.network)
        << std::hex << c.type << " " << c.mountType;
  }
}

TEST_F(GuardedFileTest, ALocalFileSystemIsNotANetworkOne) {
  // Asks the real check directly, because the recorder would answer from its predicate. It expects
  // /tmp to be on a local file system.
  UniqueFd fd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(isNetworkFileSystem(fd.get()));
}

}  // namespace
}  // namespace qela::platform
