/*
 * Makes, lists and removes the folders that hold opened copies, and tells whether a copy can be
 * read or is still in use. ensureOpenRoot has to succeed before makeOpenedFolder puts a new folder
 * in the root; listRoot later finds those folders again. The folder checks use lstat, so a link is
 * not taken for the folder it points to.
 */
#include "qela/app/files/opened_copy_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/atomic_file.h"
#include "qela/fs/guarded_file.h"
#include "qela/unique_fd.h"

namespace qela::app {

bool isPlainFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ensureOpenRoot(platform::FileSystem& fs, const std::string& temporaryFolder,
                    const std::string& root) {
  if (root.empty()) throw FileSystemError(std::string(kRootInvalid), root);
  struct stat st {};
  // Only a missing root is made. Another lstat failure falls through to the last check and throws
  // there.
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) {
    const std::filesystem::path tmp(temporaryFolder);
    // Neither this result nor mkdir's is looked at: the folders may already exist, and the test
    // that follows decides.
    std::error_code ec;
    std::filesystem::create_directories(tmp.parent_path().parent_path(), ec);
    // The program's folder in the cache may be shared with others' files; its tmp is the user's.
    const std::string program = tmp.parent_path().string();
    (void)::mkdir(program.c_str(), 0700);
    if (!platform::isOwnedDirectory(program) || !platform::ensurePrivateFolder(tmp).ok()) {
      throw FileSystemError(std::string(kRootInvalid), temporaryFolder);
    }
    // The root appears complete or not at all: made under another name, then moved.
    std::string made = temporaryFolder + "/qela_open_XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
      throw FileSystemError(std::string(kRootInvalid), temporaryFolder, errno);
    }
    // RENAME_NOREPLACE fails if the root has appeared meanwhile. The spare folder is then removed,
    // and the root that is there is taken if it is a plain folder.
    if (fs.renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
      // Saved first, as unlinkat may overwrite errno.
      const int error = errno;
      (void)fs.unlinkat(AT_FDCWD, made.c_str(), AT_REMOVEDIR);
      if (!isPlainFolder(root)) throw FileSystemError(std::string(kRootInvalid), root, error);
    }
  }
  if (!isPlainFolder(root)) throw FileSystemError(std::string(kRootInvalid), root);
}

std::string makeOpenedFolder(const std::string& root) {
  // mkdtemp draws six letters and digits and makes the folder 0700.
  std::string made = root + "/opened_XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    throw FileSystemError("Cannot make the copy folder", root, errno);
  }
  return made;
}

// A root that cannot be opened gives an empty list, just as an empty one does.
std::vector<RootEntry> listRoot(const std::string& root) {
  std::vector<RootEntry> out;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return out;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return out;
  // The stream owns the descriptor from here and closedir closes it; without release it would be
  // closed twice. The number stays usable for fstatat until then.
  const int folder = fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool isFolder =
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({root + "/" + name, isFolder});
  }
  ::closedir(dir);
  return out;
}

// Judges by whether the path is gone, not by remove_all's error, so a path that never existed
// counts as removed.
bool removeTree(const std::string& path) {
  std::error_code ec;
  // remove_all removes a link itself and never descends through one.
  std::filesystem::remove_all(path, ec);
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<CopyState> readCopyState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The time is in nanoseconds: 2 s and 5 ns give 2000000005. The cast comes first so that the
  // product is formed in 64 bits.
  return CopyState{
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_size)};
}

// A failed read and a thrown error both come back as no copy. The worker uses fs by reference, so
// it must outlive the read.
QCoro::Task<std::optional<StableCopy>> readStableFile(platform::FileSystem& fs, std::string path,
                                                      std::uint64_t limit) {
  auto future = startOnWorker([&fs, path = std::move(path), limit]() -> std::optional<StableCopy> {
    auto read = platform::fileIdentity(fs, path, limit, platform::NetworkFiles::accept);
    if (!read.ok()) return std::nullopt;
    StableCopy copy{std::move(read.value().bytes), std::string()};
    // Hashed from the bytes just read, so the two belong together even if the file changes
    // afterwards.
    copy.sha256 = sha256Hex(copy.bytes.span());
    return copy;
  });
  const auto outcome = co_await future;
  try {
    co_return takeOutcome(outcome);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// In doubt the copy counts as held: a lock file, a failed open or a refused lease each give true.
// A false holds only for that moment, as the lease is given back at once.
bool isCopyStillHeld(const std::string& path) {
  const std::filesystem::path copy(path);
  struct stat st {};
  // For report.odt this is .~lock.report.odt#, the name LibreOffice uses beside an open document.
  const std::string lockFile =
      (copy.parent_path() / (".~lock." + copy.filename().string() + "#")).string();
  if (::lstat(lockFile.c_str(), &st) == 0) return true;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return true;
  // A lease break would send SIGIO, whose default ends the process; SIGURG is ignored.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return true;
  // The kernel grants a write lease only while no other descriptor has the file open.
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) return true;
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return false;
}

}  // namespace qela::app
