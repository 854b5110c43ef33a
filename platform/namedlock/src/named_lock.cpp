/*
 * Takes the lock in two stages. openLockFile() creates the folder and file as needed and checks
 * type, owner and mode on the open descriptors; acquire() then tries flock without blocking,
 * pausing between attempts until the clock reaches the bound. The descriptor moves into m_fd only
 * on success, so a valid m_fd means the lock is held, and every failed attempt closes its file on
 * return.
 */
#include "qela/namedlock/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace qela::platform {
namespace {

constexpr std::size_t kNameMax = 100;
// Short enough that a lock freed by a dying holder is taken at once, long enough not to spin.
constexpr std::uint64_t kPollMs = 10;

bool isPrivateTo(const struct stat& st) noexcept {
  // No bit for group or others may be set: 0700 and 0600 pass, 0640 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

NamedLockError errnoKind(int e) noexcept {
  // With O_NOFOLLOW a link in the last place gives ELOOP, or ENOTDIR when O_DIRECTORY is also set,
  // so both count as permission.
  return (e == EACCES || e == EPERM || e == ELOOP || e == ENOTDIR) ? NamedLockError::permission
                                                                   : NamedLockError::io;
}

bool isValidName(std::string_view name) noexcept {
  // Neither '/' nor '.' is accepted, so the name cannot lead out of the folder.
  if (name.empty() || name.size() > kNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void sleepMs(std::uint64_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  // nanosleep writes the time left back into t, so an interrupted sleep resumes instead of
  // starting over.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

NamedLock::NamedLock(std::filesystem::path folder, std::string_view name, const Clock& clock,
                     std::uint64_t maxWaitMs, Pause pause)
    : m_folder(std::move(folder)),
      m_name(name),
      m_clock(clock),
      m_maxWaitMs(maxWaitMs),
      m_pause(pause ? std::move(pause) : Pause(sleepMs)) {}

NamedLock::~NamedLock() { release(); }

std::filesystem::path NamedLock::folderFor(const XdgPaths& paths,
                                           const std::filesystem::path& fallback) {
  if (paths.runtimeDir()) return *paths.runtimeDir() / "qela";
  return fallback;
}

Result<UniqueFd, NamedLockError> NamedLock::openLockFile() const {
  if (!isValidName(m_name) || !m_folder.is_absolute()) return Err{NamedLockError::io};
  std::filesystem::path partial;
  // Makes each level in turn: for /a/b that is /, /a and /a/b. Levels that exist are kept with the
  // mode they have.
  for (const auto& part : m_folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err{errnoKind(errno)};
  }
  // The checks and the openat below all use this descriptor, so swapping the path afterwards
  // cannot redirect them.
  const UniqueFd dir(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Err{errnoKind(errno)};
  struct stat st {};
  // Another user who could replace the lock file could also take our lock away.
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivateTo(st)) {
    return Err{NamedLockError::permission};
  }
  const std::string file = m_name + ".lock";
  UniqueFd fd(::openat(dir.get(), file.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return Err{errnoKind(errno)};
  // The 0600 above applies only to a new file; one that was already there has to be checked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isPrivateTo(st)) {
    return Err{NamedLockError::permission};
  }
  return fd;
}

Status<NamedLockError> NamedLock::acquire() {
  if (held()) return {};
  QELA_TRY_ASSIGN(fd, openLockFile());
  // Read after the file is open, so only the wait for the lock counts towards the bound.
  const std::uint64_t start = m_clock.ticksMs();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      m_fd = std::move(fd);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Err{NamedLockError::io};
    const std::uint64_t waited = m_clock.ticksMs() - start;
    if (waited >= m_maxWaitMs) return Err{NamedLockError::timedOut};
    // The last pause is cut to fit. With a bound of 25 the pauses are 10, 10 and 5, followed by
    // one more attempt before timedOut. A bound of 0 gives a single attempt and no pause.
    m_pause(std::min(kPollMs, m_maxWaitMs - waited));
  }
}

void NamedLock::release() noexcept {
  // Closing the only descriptor of this open file releases the lock.
  m_fd.reset();
}

}  // namespace qela::platform
