#include "qela/shell/launcher.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace qela::platform {
namespace {

bool endsWithDesktop(const std::string& name) {
  static constexpr std::string_view kSuffix = ".desktop";
  if (name.size() < kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = name[name.size() - kSuffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

Status<LaunchError> checkOpenable(const std::filesystem::path& file) {
  const std::string text = file.string();
  if (text.empty() || text.front() != '/') return Err{LaunchError::refused};
  if (endsWithDesktop(file.filename().string())) return Err{LaunchError::refused};
  // lstat: a link is judged as a link, so it cannot point the check at one file and the
  // program at another.
  struct stat st {};
  if (lstat(text.c_str(), &st) != 0) return Err{LaunchError::refused};
  if (!S_ISREG(st.st_mode)) return Err{LaunchError::refused};
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return Err{LaunchError::refused};
  return Status<LaunchError>::success();
}

LaunchedProgram LaunchedProgram::finished(int code) {
  LaunchedProgram program;
  program.m_code = code;
  return program;
}

LaunchedProgram::LaunchedProgram(pid_t pid, UniqueFd pidfd)
    : m_pid(pid), m_pidfd(std::move(pidfd)) {}

LaunchedProgram::LaunchedProgram(LaunchedProgram&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_code(std::exchange(other.m_code, std::nullopt)) {}

LaunchedProgram& LaunchedProgram::operator=(LaunchedProgram&& other) noexcept {
  if (this != &other) {
    reapInBackground();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::move(other.m_pidfd);
    m_code = std::exchange(other.m_code, std::nullopt);
  }
  return *this;
}

LaunchedProgram::~LaunchedProgram() { reapInBackground(); }

void LaunchedProgram::reapInBackground() {
  m_pidfd.reset();
  if (m_pid <= 0) return;
  // xdg-open may stay in the foreground as long as the program it started; waiting for it here
  // would block the owner, and not waiting would leave a zombie.
  std::thread([pid = m_pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  m_pid = -1;
}

std::optional<int> LaunchedProgram::exitCode() {
  if (m_code) return m_code;
  if (m_pid <= 0) return std::nullopt;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(m_pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return std::nullopt;
  m_pid = -1;
  m_pidfd.reset();
  if (reaped < 0) {
    m_code = 127;  // nobody's child any more: its end cannot be told
  } else if (WIFEXITED(status)) {
    m_code = WEXITSTATUS(status);
  } else {
    m_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return m_code;
}

Result<LaunchedProgram, LaunchError> XdgOpenLauncher::open(const std::filesystem::path& file) {
  QELA_TRY(checkOpenable(file));
  std::string program = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    return Err{LaunchError::spawn};
  }
  // The child stays unreaped until the handle reaps it, so its pid cannot name another process
  // yet and the pidfd is sure to be its own.
  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return LaunchedProgram(pid, std::move(pidfd));
}

}  // namespace qela::platform
