#pragma once
// Launchers that start nothing (tests and benchmarks only): one refuses every hand-off, the
// other answers each as a program that has ended at once with code 0.

#include <filesystem>

#include "qela/shell/launcher.h"

namespace qela::platform {

class RefusingLauncher final : public Launcher {
 public:
  Result<LaunchedProgram, LaunchError> open(const std::filesystem::path&) override {
    return Err{LaunchError::refused};
  }
};

class AcceptingLauncher final : public Launcher {
 public:
  Result<LaunchedProgram, LaunchError> open(const std::filesystem::path&) override {
    return LaunchedProgram::finished(0);
  }
};

}  // namespace qela::platform
