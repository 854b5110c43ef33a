#include "qela/shell/launcher.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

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

Status<LaunchError> XdgOpenLauncher::open(const std::filesystem::path& file) {
  QELA_TRY(checkOpenable(file));
  std::string program = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    return Err{LaunchError::spawn};
  }
  // xdg-open may stay in the foreground as long as the program it started; waiting for it here
  // would block the caller, and not waiting would leave a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status<LaunchError>::success();
}

}  // namespace qela::platform
