/*
 * Closes copies left in the older folder layout, root/opened_xxx/file, and removes a protected
 * original. A path from the caller is first resolved and checked against that layout; only then is
 * the copy deleted, and only when its hash matches. The session record and the folder are cleaned
 * up afterwards, and what could not be removed is reported, not treated as a failure. Nothing is
 * cached, so the folders are checked again on each call.
 */
#include "qela/host/files/legacy_copies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/file_primitives.h"
#include "qela/paths/opened_copy_root.h"

namespace qela::host {
namespace {

// One answer for every refusal before the copy is deleted, whether the hash, the path or the file
// did not fit.
constexpr std::string_view kChangedOrInUse = R"({"closed":false,"reason":"CHANGED_OR_IN_USE"})";

// The prefix has 7 characters, so 8 to 71 leaves 1 to 64 after it. "opened_a-1" passes; "opened_"
// and "opened_a_b" do not.
bool isSessionFolderName(std::string_view name) {
  constexpr std::string_view kPrefix = "opened_";
  if (name.size() < 8 || name.size() > 71 || name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size())) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Compares without regard to ASCII case, so "Session.JSON" matches too.
bool isSessionJsonName(std::string_view name) {
  constexpr std::string_view kRecord = "session.json";
  if (name.size() != kRecord.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRecord[i]) return false;
  }
  return true;
}

}  // namespace

LegacyCopies::LegacyCopies(platform::FileSystem& fileSystem, const ScrFileFolders& folders)
    : m_fs(fileSystem), m_folders(folders) {}

std::string LegacyCopies::temporaryFolder() const {
  return platform::openedCopyTemporaryFolder(m_folders.cacheHome).string();
}

std::string LegacyCopies::rootFolder() const {
  return platform::openedCopyRoot(m_folders.cacheHome).string();
}

bool LegacyCopies::protectLegacyOpenedDirectory() {
  const std::string root = rootFolder();
  // The root is the app's to make; this only closes it.
  if (!platform::isOwnedDirectory(temporaryFolder()) || !platform::isOwnedDirectory(root)) {
    return false;
  }
  // The result is checked on disk after the change, so success means the folder really is the
  // user's alone.
  return platform::restrictFolderToUser(m_fs, root).ok() && platform::isUserOnlyFile(root);
}

std::optional<LegacySession> LegacyCopies::validateLegacySessionPath(std::string_view tempPath) {
  if (!platform::isValidPath(tempPath)) return std::nullopt;
  const std::string root = rootFolder();
  if (!platform::isOwnedDirectory(temporaryFolder()) || !platform::isOwnedDirectory(root)) {
    return std::nullopt;
  }
  // Absolute and already normal: no ".", "..", doubled or trailing '/'.
  const std::filesystem::path given{std::string(tempPath)};
  if (!given.is_absolute() || given.lexically_normal().string() != tempPath) return std::nullopt;

  // Both sides are resolved before they are compared, so a link cannot make an outside path look
  // like one beneath the root. The prefix ends in '/', which keeps a sibling such as "root2/x"
  // from matching "root".
  auto rootFinal = platform::finalPath(root);
  auto copyFinal = platform::finalPath(tempPath);
  if (!rootFinal || !copyFinal) return std::nullopt;
  const std::string prefix = *rootFinal + "/";
  if (copyFinal->size() <= prefix.size() || copyFinal->compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  // Exactly one session folder, then the copy.
  const std::string_view rest = std::string_view(*copyFinal).substr(prefix.size());
  // "opened_ab/x.txt" passes; "x.txt" has no slash and "opened_ab/sub/x.txt" has a second one, so
  // both are refused.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view folderName = rest.substr(0, slash);
  const std::string_view fileName = rest.substr(slash + 1);
  if (!isSessionFolderName(folderName) || !isSafeFileName(fileName)) return std::nullopt;

  LegacySession session;
  // The resolved path is kept, not the one given, so later steps act on the file that was checked.
  session.copyPath = *copyFinal;
  session.sessionFolder = prefix + std::string(folderName);
  session.fileName = std::string(fileName);
  // A file named session.json is normally the record itself. It is taken for a copy only when
  // ".session.json" exists to be the record in its place.
  if (isSessionJsonName(fileName) &&
      !platform::isOwnedPath(session.sessionFolder + "/.session.json")) {
    return std::nullopt;
  }
  if (!platform::isOwnedDirectory(session.sessionFolder) ||
      !platform::isOwnedPath(session.copyPath)) {
    return std::nullopt;
  }
  return session;
}

// Deletes the copy first, then its record, then the folder. The order matters: the folder can go
// only when empty, and a refused copy must keep its record.
std::string LegacyCopies::closeLegacyEdit(std::string_view tempPath,
                                          std::string_view expectedSHA256) {
  if (!isLowerHex(expectedSHA256, 64)) return std::string(kChangedOrInUse);
  auto session = validateLegacySessionPath(tempPath);
  if (!session || !platform::deleteIfHashMatches(m_fs, session->copyPath, expectedSHA256,
                                                 platform::DeleteGuard::owned)) {
    return std::string(kChangedOrInUse);
  }
  // The copy is gone; what is left is only its record and the folder.
  const std::string record =
      session->sessionFolder +
      (isSessionJsonName(session->fileName) ? "/.session.json" : "/session.json");
  bool recordRemoved = false;
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0) {
    // A record that is already missing counts as removed. Any other lstat error, or something that
    // is not a regular file of the user's, leaves cleanup pending.
    recordRemoved = errno == ENOENT;
  } else if (S_ISREG(st.st_mode) && platform::isOwnedPath(record)) {
    recordRemoved = m_fs.unlinkat(AT_FDCWD, record.c_str(), 0) == 0;
  }
  // Removed only when empty: a file the app did not put there stays, and is reported.
  const bool folderRemoved =
      m_fs.unlinkat(AT_FDCWD, session->sessionFolder.c_str(), AT_REMOVEDIR) == 0;
  // Closed is true either way, because the copy itself is already deleted.
  return recordRemoved && folderRemoved ? R"({"closed":true,"cleanupPending":false})"
                                        : R"({"closed":true,"cleanupPending":true})";
}

// Not tied to the opened-copy root: the file may lie anywhere, and the owner and hash conditions
// passed to the delete decide. False covers an unusable path as well as a refused deletion.
bool LegacyCopies::removeProtectedOriginal(std::string_view sourcePath,
                                           std::string_view expectedSHA256) {
  if (!platform::isValidPath(sourcePath)) return false;
  auto final = platform::finalPath(sourcePath);
  return final &&
         platform::deleteIfHashMatches(m_fs, *final, expectedSHA256, platform::DeleteGuard::owned);
}

}  // namespace qela::host
