#include "qela/host/files/opened_copies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

bool isPlainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos && platform::isValidPath(name);
}

// A folder of the user's beneath the opened-copy folder: made 0700 when missing, otherwise
// taken when it is the user's and not a link.
bool ownedFolder(platform::FileSystem& fs, const std::string& path) {
  if (fs.mkdirat(AT_FDCWD, path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return platform::isOwnedDirectory(path);
}

// Not on a network file system: every read of a copy or a record refuses one, so nothing may
// be written there that could never be read back, saved or closed.
bool isLocalFolder(platform::FileSystem& fs, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && !fs.onNetworkFileSystem(fd.get());
}

}  // namespace

ScrFileFolders ScrFileFolders::forUser(const platform::XdgPaths& paths) {
  return ScrFileFolders{paths.dataHome(), paths.cacheHome(),
                        paths.configHome() / "QELA" / "user-protect.key"};
}

OpenedCopies::OpenedCopies(platform::FileSystem& fileSystem, platform::Launcher& launcher,
                           const ScrFileFolders& folders)
    : m_fs(fileSystem), m_launcher(launcher), m_folders(folders) {}

std::optional<std::string> OpenedCopies::openedDirectory() {
  if (m_folders.dataHome.empty() || !m_folders.dataHome.is_absolute()) return std::nullopt;
  // The data home may not exist yet on a fresh account; what is missing is made 0700, as the
  // state store makes it.
  std::filesystem::path partial;
  for (const auto& part : m_folders.dataHome.lexically_normal()) {
    if (part.empty()) continue;
    partial /= part;
    if (m_fs.mkdirat(AT_FDCWD, partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::nullopt;
    }
  }
  // The folder as the kernel names it: a link above it (a home on another disk) is resolved,
  // so every path built from here is the final path the guarded primitives compare with. The
  // folder itself must still be no link.
  auto data = platform::finalPath(partial.string());
  if (!data || !platform::isOwnedDirectory(*data) || !isLocalFolder(m_fs, *data)) {
    return std::nullopt;
  }
  const std::string qela = *data + "/QELA";
  const std::string scr = qela + "/SCR";
  if (!ownedFolder(m_fs, qela) || !ownedFolder(m_fs, scr)) return std::nullopt;
  const std::string opened = scr + "/opened";
  if (!platform::createUserOnlyDirectory(m_fs, opened).ok() || !isLocalFolder(m_fs, opened)) {
    return std::nullopt;
  }
  return opened;
}

std::optional<std::string> OpenedCopies::openedCopyPath(std::string_view editId,
                                                        std::string_view name, bool create) {
  if (!isLowerHex(editId, 32) || !isPlainComponent(name)) return std::nullopt;
  auto opened = openedDirectory();
  if (!opened) return std::nullopt;
  const std::string folder = *opened + "/" + std::string(editId);
  if (create ? !platform::createUserOnlyDirectory(m_fs, folder).ok()
             : !platform::isUserOnlyFile(folder)) {
    return std::nullopt;
  }
  std::string path = folder + "/" + std::string(name);
  if (!platform::isValidPath(path)) return std::nullopt;
  return path;
}

bool OpenedCopies::copyPathFits(std::string_view name) {
  if (!isPlainComponent(name)) return false;
  auto opened = openedDirectory();
  return opened &&
         platform::isValidPath(*opened + "/" + std::string(32, '0') + "/" + std::string(name));
}

bool OpenedCopies::writeOpenedCopy(std::string_view editId, std::string_view name,
                                   std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kOpenedCopyMax) return false;
  auto path = openedCopyPath(editId, name, true);
  return path && platform::writeNewFile(m_fs, *path, plaintext, true).ok() &&
         platform::isUserOnlyFile(*path);
}

std::optional<SecretBytes> OpenedCopies::readOpenedCopy(std::string_view editId,
                                                        std::string_view name) {
  auto path = openedCopyPath(editId, name, false);
  if (!path || !platform::isUserOnlyFile(*path)) return std::nullopt;
  auto read = platform::fileIdentity(m_fs, *path, kOpenedCopyMax);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

bool OpenedCopies::shellOpen(std::string_view editId, std::string_view name) {
  auto path = openedCopyPath(editId, name, false);
  if (!path || !platform::isUserOnlyFile(*path)) return false;
  return m_launcher.open(*path).ok();
}

bool OpenedCopies::discardUnfinishedCopy(std::string_view editId, std::string_view name,
                                         std::string_view expectedSha256) {
  if (!isLowerHex(editId, 32) || !isPlainComponent(name)) return false;
  auto opened = openedDirectory();
  if (!opened) return false;
  const std::string path = *opened + "/" + std::string(editId) + "/" + std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return platform::deleteIfHashMatches(m_fs, path, expectedSha256, platform::DeleteGuard::userOnly);
}

bool OpenedCopies::deleteOpenedCopy(std::string_view editId, std::string_view name,
                                    std::string_view expectedSha256) {
  auto path = openedCopyPath(editId, name, false);
  return path && platform::deleteIfHashMatches(m_fs, *path, expectedSha256,
                                               platform::DeleteGuard::userOnly);
}

}  // namespace qela::host
