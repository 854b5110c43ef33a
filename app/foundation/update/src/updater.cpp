/*
 * Does the file-system, network and process steps of a self-update on a POSIX system.
 * createWorkFolder makes a private folder and opens its descriptor, downloadUpdate adds an open
 * descriptor for the package, and fileSha256 and unpackUpdate then read the package through that
 * same descriptor, never by name. writeInstallScript and startInstallScript hand over to a shell
 * script, and removeWorkFolder closes both descriptors and deletes everything. The
 * UpdateWorkFolder is the state these steps share, so they depend on that order. Failures come out
 * as UpdateError, as a plain std::runtime_error, or as a false or empty result.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "http_get.h"
#include "qela/app/update/install_script.h"
#include "qela/app/update/update_error.h"
#include "qela/app/update/update_installer.h"
#include "qela/fs/atomic_file.h"
#include "qela/unique_fd.h"

extern char** environ;

Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

namespace qela::app {

namespace {

constexpr const char* kPackageName = "update.zip";
constexpr const char* kReleaseName = "release";
constexpr const char* kProgramName = "qela";
constexpr const char* kScriptName = "install.sh";

// Reads errno, so it has to be called before anything else that may change it.
[[noreturn]] void systemFailure(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A write may take only part of the data, so the loop moves on by what was taken: with 100 bytes
// and a first write of 60, the second asks for 40. False means an error or a write that made no
// progress; size 0 succeeds without a call.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes everything inside an open folder without following a link.
void removeContents(int dirFd) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // dirFd stays open. The duplicate shares its read position with dirFd, hence the rewind before
  // reading.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return;
  }
  ::rewinddir(listing);
  // Names are collected first because deleting entries while readdir is still walking the folder
  // can change what it returns. It also closes the listing before the recursion, so each level
  // down holds only one more descriptor.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  // Errors are passed over so that one stubborn entry does not keep the rest. Whatever is left
  // makes the final rmdir in removeWorkFolder fail, and that is where it is logged.
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removeContents(sub.get());
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// The entry's path split into its components; none when it is absolute, climbs with "..", or
// names nothing.
std::optional<std::vector<std::string>> safeComponents(const char* raw) {
  if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  // "docs//./readme.txt" gives {"docs", "readme.txt"}: empty and "." parts are dropped. "a/../b"
  // is refused although it would stay inside, since no attempt is made to resolve "..". "./"
  // leaves no parts and is refused too, which makes unpackInto fail.
  std::string_view rest(raw);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens (making it when missing) each folder of `parts` below `base`; a link is never followed.
UniqueFd openFolders(int base, const std::vector<std::string>& parts, std::size_t count) {
  // Starting from a duplicate lets the result be owned and closed without touching base. With
  // count 0, as for a file at the top of the archive, that duplicate is the answer.
  UniqueFd current(::dup(base));
  for (std::size_t i = 0; i < count && current; ++i) {
    const char* name = parts[i].c_str();
    // EEXIST only says that the name is taken, perhaps by a file or a link. The openat that
    // follows settles it, because O_DIRECTORY and O_NOFOLLOW make it fail on both.
    if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return UniqueFd();
    current =
        UniqueFd(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Runs on a worker. Only plain files and folders are made, each by openat below release/, so
// no entry can reach outside it; set-id and sticky bits are never given.
bool unpackInto(int packageFd, int workFd) {
  // The download left the file position at the end. The duplicate handed to libarchive further
  // down shares that position, so this rewind is what makes the archive read from its first byte.
  if (::lseek(packageFd, 0, SEEK_SET) != 0) return false;
  // Fails when release already exists, so a work folder can be unpacked into only once.
  if (::mkdirat(workFd, kReleaseName, 0700) != 0) return false;
  UniqueFd release(::openat(workFd, kReleaseName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!release) return false;
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader || archive_read_support_format_zip(reader.get()) != ARCHIVE_OK) return false;
  // libarchive reads through its own descriptor; the package stays the one hashed.
  UniqueFd readFd(::dup(packageFd));
  if (!readFd || archive_read_open_fd(reader.get(), readFd.get(), 1 << 16) != ARCHIVE_OK) {
    return false;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Even ARCHIVE_WARN counts as failure here; an archive is taken whole or not at all. Files
    // already written stay behind for removeWorkFolder.
    if (r != ARCHIVE_OK) return false;
    const auto parts = safeComponents(archive_entry_pathname(entry));
    if (!parts) return false;
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return false;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (!openFolders(release.get(), *parts, parts->size())) return false;
        continue;
      case AE_IFREG:
        break;
      default:
        return false;
    }
    // The last component is the file itself, so only those before it are opened: "docs/readme.txt"
    // has two parts and opens one folder.
    UniqueFd parent = openFolders(release.get(), *parts, parts->size() - 1);
    if (!parent) return false;
    // A stored mode of 04755 becomes 0755. An entry with no permission bits gets 0644, as
    // otherwise the file could not be read by its owner. The umask still applies on creation.
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (mode == 0) mode = 0644;
    // O_EXCL makes a second entry with the same path fail the whole unpack, while a folder named
    // twice is accepted by openFolders.
    UniqueFd out(::openat(parent.get(), parts->back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return false;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
      const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return false;
      // A sparse entry leaves a hole; the file is grown to the block's offset.
      if (offset != written && ::lseek(out.get(), offset, SEEK_SET) != offset) return false;
      if (!writeAll(out.get(), static_cast<const char*>(block), size)) return false;
      // Marks where the next block is expected. After a block of 4096 bytes at offset 0, a block
      // at 4096 needs no seek, but one at 8192 does.
      written = offset + static_cast<la_int64_t>(size);
    }
    if (::ftruncate(out.get(), written) != 0 || ::fsync(out.get()) != 0) return false;
  }
  struct stat st {};
  // An archive without a regular file named qela at its top level is refused, even if everything
  // in it unpacked. A link or folder of that name does not count.
  return ::fstatat(release.get(), kProgramName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// pread takes its own offset, so the shared file position is not moved. The digest comes out as 64
// lower-case hex digits, which matters to whoever compares it as text.
std::optional<QString> hashFile(int fd) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.addData(QByteArrayView(buffer.data(), n));
    offset += n;
  }
  return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

Updater::Updater(UpdateSettings settings, const platform::Clock& clock)
    : m_settings(std::move(settings)), m_clock(clock) {}

Updater::~Updater() = default;

QCoro::Task<bool> Updater::canWriteInstallFolder() {
  // An unknown program path must not turn into a probe in the working folder.
  if (!m_settings.installFolder.is_absolute()) co_return false;
  // Really making a folder answers the question better than reading permission bits, which miss
  // cases such as a read-only mount. mkdtemp writes the chosen name into probe, so rmdir removes
  // exactly that folder.
  std::string probe = (m_settings.installFolder / ".qela-update-XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr) co_return false;
  co_return ::rmdir(probe.c_str()) == 0;
}

// An empty result means the server has no signature file (404), which the caller can tell apart
// from a failed fetch. A body over the limit counts as a bad signature, not as a network failure.
QCoro::Task<std::optional<QString>> Updater::downloadSignature(QUrl url) {
  HttpGetLimits limits;
  limits.head = m_settings.connectTimeout;
  limits.idle = m_settings.connectTimeout;
  limits.maxBody = m_settings.maxSignatureBytes;
  QCoro::Task<HttpGetOutcome> get = httpGet(m_clock, url, m_settings.caCertificates, limits);
  const HttpGetOutcome outcome = co_await std::move(get);
  switch (outcome.kind) {
    case HttpGetOutcome::Kind::complete:
      break;
    case HttpGetOutcome::Kind::tooLarge:
      throw UpdateError::signature(m_settings.makerDomain);
    case HttpGetOutcome::Kind::timeout:
    case HttpGetOutcome::Kind::transport:
    case HttpGetOutcome::Kind::sinkFailed:
      throw std::runtime_error("the signature file could not be fetched");
  }
  if (outcome.status == 404) co_return std::nullopt;
  if (outcome.status != 200) throw UpdateError::signatureDownload();
  for (const char c : outcome.body) {
    // The cast is needed where char is signed: there a byte such as 0xC3 would be negative and
    // slip past the comparison.
    if (static_cast<unsigned char>(c) > 127) throw UpdateError::signature(m_settings.makerDomain);
  }
  co_return QString::fromLatin1(outcome.body);
}

std::unique_ptr<UpdateWorkFolder> Updater::createWorkFolder() {
  if (!m_settings.workRoot.is_absolute() ||
      !platform::ensurePrivateFolder(m_settings.workRoot).ok()) {
    throw std::runtime_error("the update work root is not the user's private folder");
  }
  std::string path = (m_settings.workRoot / "qela-update-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) systemFailure("mkdtemp");
  auto folder = std::make_unique<UpdateWorkFolder>();
  folder->path = path;
  folder->dir = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The checks go through the open descriptor, so they hold for the very folder later steps use.
  // Any group or other bit is refused: 0700 & 077 is 0, but 0750 & 077 is 050.
  if (!folder->dir || ::fstat(folder->dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::rmdir(path.c_str());
    throw std::runtime_error("the update work folder is not the user's alone");
  }
  return folder;
}

QCoro::Task<> Updater::downloadUpdate(QUrl url, UpdateWorkFolder& folder,
                                      std::function<void(std::optional<double>)> progress) {
  // Opened for reading as well, since hashing and unpacking use this descriptor later. O_EXCL
  // means a second download into the same folder fails.
  folder.package = UniqueFd(::openat(folder.dir.get(), kPackageName,
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!folder.package) systemFailure("update.zip");
  const int fd = folder.package.get();
  HttpGetLimits limits;
  limits.head = m_settings.connectTimeout;
  limits.idle = m_settings.idleTimeout;
  limits.maxBody = m_settings.maxPackageBytes;
  // Each piece goes straight to disk, so the package is never held whole by this code. With 50 of
  // 200 declared bytes received, progress gets 0.25; with no declared length it gets an empty
  // value.
  auto sink = [fd, progress](QByteArrayView piece, std::int64_t received,
                             std::optional<std::int64_t> declared) {
    if (!writeAll(fd, piece.data(), static_cast<std::size_t>(piece.size()))) return false;
    if (progress) {
      progress(declared
                   ? std::optional<double>(std::clamp(
                         static_cast<double>(received) / static_cast<double>(*declared), 0.0, 1.0))
                   : std::nullopt);
    }
    return true;
  };
  QCoro::Task<HttpGetOutcome> get = httpGet(m_clock, url, m_settings.caCertificates, limits, sink);
  const HttpGetOutcome outcome = co_await std::move(get);
  switch (outcome.kind) {
    case HttpGetOutcome::Kind::complete:
      break;
    case HttpGetOutcome::Kind::tooLarge:
      throw UpdateError::packageDownload();
    case HttpGetOutcome::Kind::timeout:
    case HttpGetOutcome::Kind::transport:
      throw std::runtime_error("the update package could not be fetched");
    case HttpGetOutcome::Kind::sinkFailed:
      systemFailure("writing update.zip");
  }
  if (outcome.status != 200) throw UpdateError::packageDownload();
  // The data is forced to disk before the caller goes on to hash and unpack it.
  if (::fsync(fd) != 0) systemFailure("fsync update.zip");
}

QCoro::Task<QString> Updater::fileSha256(UpdateWorkFolder& folder) {
  // Only the bare descriptor number goes to the worker, so the folder must keep the package open
  // until this task has finished. Calling removeWorkFolder earlier would close it under the
  // reader.
  const int fd = folder.package.get();
  QFuture<std::optional<QString>> hashing = QtConcurrent::run([fd] { return hashFile(fd); });
  const std::optional<QString> digest = co_await hashing;
  if (!digest) throw std::runtime_error("update.zip could not be read");
  co_return *digest;
}

QCoro::Task<bool> Updater::unpackUpdate(UpdateWorkFolder& folder) {
  const int packageFd = folder.package.get();
  const int workFd = folder.dir.get();
  // The same holds for both descriptors here: neither may be closed while the worker runs.
  QFuture<bool> unpacking =
      QtConcurrent::run([packageFd, workFd] { return unpackInto(packageFd, workFd); });
  co_return co_await unpacking;
}

void Updater::writeInstallScript(UpdateWorkFolder& folder) {
  InstallScriptInputs inputs;
  // This process's own id, which the script waits on before it touches the installed program.
  inputs.processId = static_cast<long>(::getpid());
  inputs.releaseFolder = (folder.path / kReleaseName).string();
  inputs.installFolder = m_settings.installFolder.string();
  inputs.programPath = m_settings.programPath.string();
  inputs.workFolder = folder.path.string();
  const std::string text = installScript(inputs);
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Written relative to the open folder and with noReplace, so an existing install.sh is an error
  // and is not overwritten.
  if (!platform::writeFileAtomicallyAt(folder.dir.get(), kScriptName, bytes,
                                       {platform::WriteMode::noReplace, 0700})
           .ok()) {
    throw std::runtime_error("install.sh could not be written");
  }
}

bool Updater::startInstallScript(UpdateWorkFolder& folder) {
  // False when no starter is configured as well as when the starter reports failure.
  return m_settings.startScript && m_settings.startScript(folder.path / kScriptName);
}

void Updater::removeWorkFolder(UpdateWorkFolder& folder) {
  // The descriptor is reset below, which makes a second call do nothing.
  if (!folder.dir) return;
  folder.package.reset();
  removeContents(folder.dir.get());
  folder.dir.reset();
  // The folder itself has to go by path, as rmdir works on a name, and only once it is empty.
  // Failure is logged and not thrown, so cleaning up cannot hide the error that led to it.
  if (::rmdir(folder.path.c_str()) != 0) {
    qCWarning(lcUpdate) << "the update work folder could not be removed";
  }
}

// True means only that the shell was started; nothing here waits for the script or learns its
// outcome.
bool startDetachedScript(const std::filesystem::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The script outlives the app, so it gets /dev/null for its three standard streams and a session
  // of its own, which keeps a closing terminal from ending it.
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = 0;
  std::string path = script.string();
  char shell[] = "/bin/sh";
  char* argv[] = {shell, path.data(), nullptr};
  ok = ok && ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ) == 0;
  // Reached whether or not the spawn worked, so both objects are released on each path after their
  // set-up.
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace qela::app
