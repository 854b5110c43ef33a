#pragma once
// Runs a golden-file script of testing/golden under the build's Python (QELA_PYTHON3).

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qela::app::testing {

// The script's exit status and its standard output without the closing line ends.
inline std::pair<int, std::string> runPythonScript(const std::filesystem::path& script,
                                                   const std::vector<std::string>& args) {
  std::string command = std::string("'") + QELA_PYTHON3 + "' '" + script.string() + "'";
  for (const auto& a : args) command += " '" + a + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace qela::app::testing
