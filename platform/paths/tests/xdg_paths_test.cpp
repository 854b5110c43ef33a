/*
 * Checks `resolve` with hand-made environments, so the outcome does not depend on who runs the
 * tests, and `current` against the real process. Two tables cover `resolve`: one of environments
 * that must give folders, one of those that must fail for want of a home.
 */
#include "qela/paths/xdg_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qela::platform {
namespace {

// One environment and the folders expected of it; `env` is filled in member order: home, data,
// config, cache, runtime.
struct ResolveCase {
  const char* name;
  XdgEnvironment env;
  const char* data;
  const char* config;
  const char* cache;
  const char* runtime;  // nullptr: none
};

TEST(XdgPaths, UsesAbsoluteVariablesAndIgnoresEmptyOrRelativeOnes) {
  const ResolveCase cases[] = {
      {"defaults under home",
       {"/home/u", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "/home/u/.local/share",
       "/home/u/.config",
       "/home/u/.cache",
       nullptr},
      {"absolute variables win",
       {"/home/u", "/x/data", "/x/config", "/x/cache", "/run/user/1000"},
       "/x/data",
       "/x/config",
       "/x/cache",
       "/run/user/1000"},
      {"empty variables count as unset",
       {"/home/u", "", "", "", ""},
       "/home/u/.local/share",
       "/home/u/.config",
       "/home/u/.cache",
       nullptr},
      {"relative variables are ignored",
       {"/home/u", "data", "./config", "../cache", "run"},
       "/home/u/.local/share",
       "/home/u/.config",
       "/home/u/.cache",
       nullptr},
      {"dot segments are folded",
       {"/home/u/../v", "/x/./data/", std::nullopt, std::nullopt, std::nullopt},
       "/x/data/",
       "/home/v/.config",
       "/home/v/.cache",
       nullptr},
      {"no home needed when every variable is set",
       {std::nullopt, "/x/data", "/x/config", "/x/cache", std::nullopt},
       "/x/data",
       "/x/config",
       "/x/cache",
       nullptr},
  };
  // Paths compare element by element and a trailing slash counts as an empty last element, so
  // "/x/./data/" must give "/x/data/", not "/x/data".
  for (const auto& c : cases) {
    auto paths = XdgPaths::resolve(c.env);
    // Fatal, because the lines below read the value; a failure here also ends the cases after it,
    // and the name tells which one it was.
    ASSERT_TRUE(paths.ok()) << c.name;
    EXPECT_EQ(paths->dataHome(), c.data) << c.name;
    EXPECT_EQ(paths->configHome(), c.config) << c.name;
    EXPECT_EQ(paths->cacheHome(), c.cache) << c.name;
    if (c.runtime == nullptr) {
      EXPECT_FALSE(paths->runtimeDir().has_value()) << c.name;
    } else {
      ASSERT_TRUE(paths->runtimeDir().has_value()) << c.name;
      EXPECT_EQ(*paths->runtimeDir(), c.runtime) << c.name;
    }
  }
}

TEST(XdgPaths, RefusesADefaultWithoutAnAbsoluteHome) {
  // The last case sets data and config, yet the cache still needs its default: one missing folder
  // fails the whole result.
  const XdgEnvironment cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relative/home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "/x/data", "/x/config", std::nullopt, std::nullopt},
  };
  for (const auto& env : cases) {
    auto paths = XdgPaths::resolve(env);
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error(), PathsError::noHome);
  }
}

TEST(XdgEnvironment, CurrentAlwaysKnowsAnAbsoluteHome) {
  // Even with HOME unset the password database names the user's home folder, so the program's
  // folders never land relative to its working directory.
  auto env = XdgEnvironment::current();
  // Runs on the real environment: the password database is asked only when HOME is not absolute.
  ASSERT_TRUE(env.home.has_value());
  EXPECT_EQ(env.home->front(), '/');
}

}  // namespace
}  // namespace qela::platform
