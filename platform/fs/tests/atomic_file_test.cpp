/*
 * Runs the atomic file writer and the private-file reader against the real file system. The
 * fixture makes a new private folder with a target path in it; a case plants something at that
 * path or spoils the folder, calls the writer by path or through a folder descriptor, and reads
 * back text, mode bits and the folder's listing. Comparing the listing as a whole makes a leftover
 * temporary fail a case just as wrong contents do. Table-driven cases rebuild the folder at the
 * start of each round, since a round leaves its plants behind. Some rows need root to give a file
 * away, and one test needs an ordinary user whom the kernel refuses.
 */
#include "qela/fs/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_checks.h"
#include "qela/unique_fd.h"

namespace qela::platform {
namespace {

namespace fs = std::filesystem;

// Takes the view's full length, so a NUL inside the text is kept.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes the text and sets 0600 whatever the umask is. The stream is a temporary, closed at the
// end of its statement, so the bytes are in the file before the chmod. A failed assertion here
// returns from this helper only: the calling test is marked failed but runs on.
void writeText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
}

// Names come in the order the directory yields them, which is unspecified. Callers therefore
// compare the whole list only when they expect at most one name, and otherwise compare its size.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

// Every case makes its own folder under /tmp, so the suite also runs as an ordinary user.
class AtomicFileTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. A
  // failed assertion here makes gtest skip the test body, while TearDown still runs.
  void SetUp() override {
    char tmpl[] = "/tmp/qela-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_folder = m_root / "private";
    ASSERT_TRUE(ensurePrivateFolder(m_folder).ok());
    m_file = m_folder / "state.bin";
  }
  void TearDown() override {
    std::error_code ec;
    // One case leaves the folder at 0500, and an ordinary user cannot delete entries from such a
    // folder, so the owner's bits come back first. The error code keeps a failure here from
    // throwing.
    fs::permissions(m_folder, fs::perms::owner_all, ec);
    fs::remove_all(m_root, ec);
  }
  // The open can fail, so callers assert the result before they use its descriptor.
  UniqueFd openFolder() const {
    return UniqueFd(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Files planted directly here lie outside the private folder, which lets a case see whether a
  // write escaped through a link or a name.
  fs::path m_root;
  fs::path m_folder;
  fs::path m_file;
};

// The first write meets a free name and the second a taken one, so both ways of putting the file
// in place are run.
TEST_F(AtomicFileTest, ReplaceLeavesOnlyTheNewBytesPrivateToTheUser) {
  ASSERT_TRUE(writeFileAtomically(m_file, bytes("old")).ok());
  ASSERT_TRUE(writeFileAtomically(m_file, bytes("new bytes")).ok());
  EXPECT_EQ(readText(m_file), "new bytes");
  EXPECT_EQ(modeOf(m_file), 0600u);
  EXPECT_EQ(modeOf(m_folder), 0700u);
  EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"}) << "temporary left behind";
}

// Three levels are absent here: a, b and QELA. Only the innermost is required to be 0700; the
// modes of the two above it are not checked.
TEST_F(AtomicFileTest, MissingFoldersAreMadeAndTheLastOnePrivate) {
  const fs::path file = m_root / "a" / "b" / "QELA" / "prefs.json";
  ASSERT_TRUE(writeFileAtomically(file, bytes("{}")).ok());
  EXPECT_EQ(readText(file), "{}");
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

// The check is on the name, not on what it leads to: a link that points nowhere counts as taken
// just like a regular file.
TEST_F(AtomicFileTest, NoReplaceRefusesAnyTakenNameAndLeavesItUntouched) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& target, const fs::path& outside);
    const char* expectedText;  // what the target reads as afterwards; null: not a file
  };
  // The plants capture nothing, so they convert to plain function pointers. The dangling link
  // points at a path that does not exist, where a writer that followed the link would create a
  // file.
  const Case cases[] = {
      {"regular file", [](const fs::path& t, const fs::path&) { writeText(t, "kept"); }, "kept"},
      {"link to a file",
       [](const fs::path& t, const fs::path& o) {
         writeText(o, "outside");
         fs::create_symlink(o, t);
       },
       "outside"},
      {"dangling link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); },
       nullptr},
      {"folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_folder);
    ASSERT_TRUE(ensurePrivateFolder(m_folder).ok());
    const fs::path outside = m_root / "outside";
    // The earlier link row leaves this file behind. If it stayed, the dangling row's link would
    // have a real target and would test nothing new.
    fs::remove(outside);
    c.plant(m_file, outside);

    // Both entry points are tried on the same plant. The first must change nothing, or the second
    // would no longer meet the planted state.
    Status<FileError> byPath =
        writeFileAtomically(m_file, bytes("new"), WriteOptions{WriteMode::noReplace});
    ASSERT_FALSE(byPath.ok());
    EXPECT_EQ(byPath.error(), FileError::exists);
    UniqueFd folder = openFolder();
    ASSERT_TRUE(folder);
    Status<FileError> byFolder = writeFileAtomicallyAt(folder.get(), "state.bin", bytes("new"),
                                                       WriteOptions{WriteMode::noReplace});
    ASSERT_FALSE(byFolder.ok());
    EXPECT_EQ(byFolder.error(), FileError::exists);

    // A null text means the target cannot be read as a file, so only the checks below apply to
    // that row.
    if (c.expectedText != nullptr) {
      EXPECT_EQ(readText(m_file), c.expectedText);
    }
    // Passes when the outside file is absent, as in the dangling row, or still holds its own text.
    // Only the new bytes there show that a link was followed.
    EXPECT_FALSE(fs::exists(outside) && readText(outside) == "new") << "a link was followed";
    EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"}) << "temporary left";
  }
}

// The first call asks for 0644 and the second gives no mode, so the second shows that a file is
// private unless the caller says otherwise.
TEST_F(AtomicFileTest, NoReplaceCreatesAFreeNameWithTheAskedMode) {
  // The umask belongs to the whole process. Setting 022 makes the outcome independent of the shell
  // that started the test, and it takes nothing away from 0644.
  const mode_t oldMask = ::umask(022);
  UniqueFd folder = openFolder();
  ASSERT_TRUE(folder);
  const Status<FileError> shared = writeFileAtomicallyAt(folder.get(), "plain.txt", bytes("copy"),
                                                         WriteOptions{WriteMode::noReplace, 0644});
  const Status<FileError> private_ = writeFileAtomicallyAt(
      folder.get(), "secret.txt", bytes("copy"), WriteOptions{WriteMode::noReplace});
  ::umask(oldMask);
  ASSERT_TRUE(shared.ok());
  ASSERT_TRUE(private_.ok());
  EXPECT_EQ(readText(m_folder / "plain.txt"), "copy");
  EXPECT_EQ(modeOf(m_folder / "plain.txt"), 0644u);
  EXPECT_EQ(modeOf(m_folder / "secret.txt"), 0600u);
  EXPECT_EQ(entries(m_folder).size(), 2u) << "temporary left behind";
}

// Writers racing for one free name: exactly one wins, and the file holds its bytes whole.
TEST_F(AtomicFileTest, NoReplaceRaceHasOneWinner) {
  constexpr int kWriters = 8;
  // Sized before any thread starts, so each writer stores into its own element and no lock is
  // needed.
  std::vector<Status<FileError>> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each writer fills 4096 bytes with its own letter, 'a' + i, so writer 3 writes only 'd'. A
      // file mixed from two writers would match no single letter.
      const std::string text(4096, static_cast<char>('a' + i));
      results[static_cast<std::size_t>(i)] =
          writeFileAtomically(m_file, bytes(text), WriteOptions{WriteMode::noReplace});
    });
  }
  // Joining makes the results written by the threads visible here; they must not be read earlier.
  for (auto& t : threads) t.join();
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    if (r.ok()) {
      ++winners;
      winner = i;
    } else {
      EXPECT_EQ(r.error(), FileError::exists) << i;
    }
  }
  // Has to be asserted before the contents are compared: with no winner the index is still -1, and
  // with several it names only the last.
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(readText(m_file), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"}) << "temporary left";
}

// The new file takes the place of the link itself, so the file the link pointed to keeps its text.
TEST_F(AtomicFileTest, ReplaceSwapsALinkAtTheTargetInsteadOfFollowingIt) {
  const fs::path outside = m_root / "outside";
  writeText(outside, "outside");
  fs::create_symlink(outside, m_file);
  ASSERT_TRUE(writeFileAtomically(m_file, bytes("new")).ok());
  EXPECT_EQ(readText(outside), "outside");
  EXPECT_FALSE(fs::is_symlink(m_file));
  EXPECT_EQ(readText(m_file), "new");
}

// Sets a file size limit for the scope, so a write fails part-way as on a full disk.
class FileSizeLimit {
 public:
  // Going over the limit raises SIGXFSZ, which ends the process by default. It is ignored before
  // the limit drops, so that write fails with an error instead. Limit and handler are both
  // process-wide.
  explicit FileSizeLimit(rlim_t bytes) {
    m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit lower = m_old;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, which the destructor relies on.
    lower.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  // Undone in reverse order: the limit is lifted while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    ::signal(SIGXFSZ, m_oldHandler);
  }
  // A copy would restore the old limit a second time, perhaps while another scope still needs the
  // lower one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return m_set; }

 private:
  rlimit m_old{};
  sighandler_t m_oldHandler{};
  bool m_set = false;
};

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    WriteMode mode;
    bool byFolder;
    bool folderAtTarget;  // else: the write itself is cut short
  };
  const Case cases[] = {
      {"write cut short, replace by path", WriteMode::replace, false, false},
      {"write cut short, replace in folder", WriteMode::replace, true, false},
      {"write cut short, new file by path", WriteMode::noReplace, false, false},
      {"rename refused by a folder at the target", WriteMode::replace, false, true},
      {"rename refused by a folder at the target, in folder", WriteMode::replace, true, true},
  };
  // 64 KiB is sixteen times the 4096-byte limit, so the file can take some of the data but never
  // all of it.
  const std::vector<std::uint8_t> big(64 * 1024, 0x5a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_folder);
    ASSERT_TRUE(ensurePrivateFolder(m_folder).ok());
    if (c.folderAtTarget) {
      // A file cannot be renamed onto a folder, so the failure comes after the temporary has been
      // written in full. The file inside shows that the folder was not emptied to make room.
      fs::create_directory(m_file);
      writeText(m_file / "inside", "kept");
    } else if (c.mode == WriteMode::replace) {
      writeText(m_file, "old");
    }
    // Starts as success, so if the call below were not reached the ASSERT_FALSE would fail.
    Status<FileError> r = Status<FileError>::success();
    {
      // Infinity lets the write finish in the rows where the rename must fail. The inner scope
      // lifts the limit before the checks, whose report may itself go to a file.
      FileSizeLimit limit(c.folderAtTarget ? RLIM_INFINITY : 4096);
      ASSERT_TRUE(limit.set());
      if (c.byFolder) {
        UniqueFd folder = openFolder();
        ASSERT_TRUE(folder);
        r = writeFileAtomicallyAt(folder.get(), "state.bin", big, WriteOptions{c.mode});
      } else {
        r = writeFileAtomically(m_file, big, WriteOptions{c.mode});
      }
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FileError::io);
    if (c.folderAtTarget) {
      EXPECT_EQ(readText(m_file / "inside"), "kept");
      EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"}) << "temporary left";
    } else if (c.mode == WriteMode::replace) {
      EXPECT_EQ(readText(m_file), "old");
      EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"}) << "temporary left";
    } else {
      EXPECT_TRUE(entries(m_folder).empty()) << "a half-written file appeared";
    }
  }
}

TEST_F(AtomicFileTest, RefusesAFolderThatIsNotTheUsersAlone) {
  struct Case {
    const char* what;
    bool needsRoot;
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"open to the group", false,
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0770), 0); }},
      {"readable by others", false,
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0705), 0); }},
      {"owned by another user", true,
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
      {"a link to a private folder", false,
       [](const fs::path& f) {
         // The real folder is private and owned by the user, so the link in its place is the only
         // reason to refuse it.
         fs::rename(f, f.parent_path() / "real");
         fs::create_directory_symlink(f.parent_path() / "real", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root may give a folder to another user; that row is passed over otherwise.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Removing a link does not remove what it points to, so the moved folder needs a removal of
    // its own.
    fs::remove_all(m_root / "real");
    fs::remove_all(m_folder);
    ASSERT_TRUE(ensurePrivateFolder(m_folder).ok());
    c.spoil(m_folder);
    // The folder already exists, and a wrong mode is reported, not corrected.
    Status<FileError> ensured = ensurePrivateFolder(m_folder);
    ASSERT_FALSE(ensured.ok());
    EXPECT_EQ(ensured.error(), FileError::permission);
    for (WriteMode mode : {WriteMode::replace, WriteMode::noReplace}) {
      Status<FileError> r = writeFileAtomically(m_file, bytes("x"), WriteOptions{mode});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), FileError::permission);
    }
    EXPECT_FALSE(fs::exists(m_file));
    EXPECT_FALSE(fs::exists(m_root / "real" / "state.bin"));
  }
}

TEST_F(AtomicFileTest, NamesThatAreNotOnePlainComponentAreRefused) {
  UniqueFd folder = openFolder();
  ASSERT_TRUE(folder);
  fs::create_directory(m_folder / "sub");
  // The last name is built with its length, 3, because a C string would end at the NUL. Cut there,
  // it would become the valid name "a", which is looked for below.
  const std::string_view names[] = {"",      ".",         "..",
                                    "sub/x", "../escape", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    Status<FileError> r = writeFileAtomicallyAt(folder.get(), name, bytes("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FileError::io);
  }
  EXPECT_TRUE(fs::is_empty(m_folder / "sub"));
  EXPECT_FALSE(fs::exists(m_root / "escape"));
  EXPECT_FALSE(fs::exists(m_folder / "a"));
  EXPECT_EQ(entries(m_folder), std::vector<std::string>{"sub"});
}

// Root writes into any folder; an ordinary user meets EACCES, which must not be taken for
// success, and nothing may be left behind.
TEST_F(AtomicFileTest, FolderTheUserCannotWriteIsAPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere; the unprivileged rerun runs it";
  writeText(m_file, "old");
  // With 0500 the folder can still be listed and entered, so the later checks work, but no entry
  // can be created, renamed or removed.
  ASSERT_EQ(::chmod(m_folder.c_str(), 0500), 0);
  for (WriteMode mode : {WriteMode::replace, WriteMode::noReplace}) {
    // The no-replace mode gets a free name, so its refusal cannot be the one for a taken name.
    const fs::path target = mode == WriteMode::replace ? m_file : m_folder / "new.bin";
    Status<FileError> r = writeFileAtomically(target, bytes("new"), WriteOptions{mode});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FileError::permission);
  }
  EXPECT_EQ(readText(m_file), "old");
  EXPECT_EQ(entries(m_folder), std::vector<std::string>{"state.bin"});

  Status<FileError> nested = ensurePrivateFolder(m_folder / "child");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), FileError::permission);
}

TEST_F(AtomicFileTest, ReadPrivateFileRefusesWhatOthersCouldHaveWritten) {
  struct Case {
    const char* what;
    bool needsRoot;
    void (*prepare)(const fs::path& file);
    std::optional<FileError> expected;  // none: reads as "no file"
  };
  const Case cases[] = {
      {"missing", false, [](const fs::path&) {}, std::nullopt},
      {"readable by the group", false,
       [](const fs::path& f) {
         writeText(f, "x");
         ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
       },
       FileError::permission},
      {"owned by another user", true,
       [](const fs::path& f) {
         writeText(f, "x");
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       FileError::permission},
      {"a link", false,
       [](const fs::path& f) {
         // The link leads to a file that would be accepted under its own name, so the link alone
         // is what gets refused.
         writeText(f.parent_path() / "real", "x");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       FileError::permission},
      {"a folder", false, [](const fs::path& f) { fs::create_directory(f); },
       FileError::permission},
      // Opening a FIFO for reading waits for a writer: the read would hang instead of refusing.
      {"a FIFO", false, [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       FileError::permission},
      {"larger than the bound", false, [](const fs::path& f) { writeText(f, "12345"); },
       FileError::tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::remove_all(m_folder);
    ASSERT_TRUE(ensurePrivateFolder(m_folder).ok());
    c.prepare(m_file);
    // The bound is 4 bytes. The other files hold one byte, so size plays no part in their refusal;
    // "12345" is one byte over.
    auto r = readPrivateFile(m_file, 4);
    if (c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.expected);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
    }
  }
  // Reuses the path from the last row, which left a regular 0600 file there. Four bytes meet the
  // bound exactly and must be read whole.
  writeText(m_file, "1234");
  auto whole = readPrivateFile(m_file, 4);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(**whole, bytes("1234"));
}

}  // namespace
}  // namespace qela::platform
