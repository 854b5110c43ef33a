/*
 * Turns environment variables into base folders in two steps. `current` takes a snapshot of the
 * process's environment, and `resolve` works on the snapshot it is given, so it can run on made-up
 * values. Both judge a value with `absolute`, so one rule decides what counts as set.
 */
#include "qela/paths/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qela::platform {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Relative values are invalid under the XDG base-directory rules and must be ignored, or a
// folder would depend on the program's working directory.
std::optional<std::filesystem::path> absolute(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  // Folded as text, without asking the disk: "/home/u/../v" becomes "/home/v" even where u is a
  // symbolic link.
  return std::filesystem::path(*v).lexically_normal();
}

std::optional<std::string> homeFromPasswordDatabase() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it states no limit. The entry's strings lie in this buffer, so the
  // folder is copied out before returning.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error: the call gives 0 and leaves `found` null.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

XdgEnvironment XdgEnvironment::current() {
  XdgEnvironment env;
  env.home = variable("HOME");
  if (!absolute(env.home)) env.home = homeFromPasswordDatabase();
  env.dataHome = variable("XDG_DATA_HOME");
  env.configHome = variable("XDG_CONFIG_HOME");
  env.cacheHome = variable("XDG_CACHE_HOME");
  env.runtimeDir = variable("XDG_RUNTIME_DIR");
  return env;
}

Result<XdgPaths, PathsError> XdgPaths::resolve(const XdgEnvironment& env) {
  const auto home = absolute(env.home);
  auto pick = [&](const std::optional<std::string>& value,
                  const char* defaultBelowHome) -> std::optional<std::filesystem::path> {
    if (auto p = absolute(value)) return p;
    if (!home) return std::nullopt;
    return *home / defaultBelowHome;
  };

  XdgPaths paths;
  auto data = pick(env.dataHome, ".local/share");
  auto config = pick(env.configHome, ".config");
  auto cache = pick(env.cacheHome, ".cache");
  if (!data || !config || !cache) return Err{PathsError::noHome};
  paths.m_dataHome = std::move(*data);
  paths.m_configHome = std::move(*config);
  paths.m_cacheHome = std::move(*cache);
  paths.m_runtimeDir = absolute(env.runtimeDir);
  return paths;
}

}  // namespace qela::platform
