#pragma once
// XdgPaths: the user's data, config, cache and runtime base folders (XDG Base Directory
// Specification 0.8). A variable that is unset, empty or not an absolute path is ignored and
// the default under the home folder is used; the runtime folder has no default.
// Callers build their own folders beneath these; nothing here creates or checks a folder.

#include <filesystem>
#include <optional>
#include <string>

#include "qela/result.h"

namespace qela::platform {

// The variables the folders are resolved from. Tests fill one in; the program takes the
// process's own with `current`.
struct XdgEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> dataHome;    // XDG_DATA_HOME
  std::optional<std::string> configHome;  // XDG_CONFIG_HOME
  std::optional<std::string> cacheHome;   // XDG_CACHE_HOME
  std::optional<std::string> runtimeDir;  // XDG_RUNTIME_DIR

  // HOME falls back to the password database entry of the effective user.
  static XdgEnvironment current();
};

enum class PathsError {
  noHome,  // a folder needs its default, and no absolute home folder is known
};

class XdgPaths {
 public:
  static Result<XdgPaths, PathsError> resolve(const XdgEnvironment& env);

  // $XDG_DATA_HOME, default ~/.local/share
  const std::filesystem::path& dataHome() const noexcept { return m_dataHome; }
  // $XDG_CONFIG_HOME, default ~/.config
  const std::filesystem::path& configHome() const noexcept { return m_configHome; }
  // $XDG_CACHE_HOME, default ~/.cache
  const std::filesystem::path& cacheHome() const noexcept { return m_cacheHome; }
  // $XDG_RUNTIME_DIR; none when it is not set to an absolute path.
  const std::optional<std::filesystem::path>& runtimeDir() const noexcept { return m_runtimeDir; }

 private:
  XdgPaths() = default;

  std::filesystem::path m_dataHome;
  std::filesystem::path m_configHome;
  std::filesystem::path m_cacheHome;
  std::optional<std::filesystem::path> m_runtimeDir;
};

}  // namespace qela::platform
