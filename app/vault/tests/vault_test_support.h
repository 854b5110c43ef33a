#pragma once
// Helpers of the vault tests: the golden files, the golden script run on values of ours, and
// byte views.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "qela/hex.h"
#include "qela/secret_bytes.h"

namespace qela::app::vault_testing {

inline const std::filesystem::path kGolden = QELA_GOLDEN_VAULT_DIR;
inline const std::filesystem::path kCsvFixtures = QELA_CSV_FIXTURE_DIR;

inline nlohmann::json goldenJson() {
  std::ifstream in(kGolden / "vault.json");
  return nlohmann::json::parse(in);
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string textOf(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline SecretBytes keyFromHex(const std::string& hex) {
  const auto bytes = fromHex(hex);
  if (!bytes) throw std::runtime_error("bad hex");
  return SecretBytes(std::span<const std::uint8_t>(*bytes));
}

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs the golden script with its arguments; its output, or none when it failed.
inline std::optional<std::string> runScript(const std::vector<std::string>& args) {
  std::string command =
      std::string(QELA_PYTHON3) + " '" + (kGolden / "vault_golden.py").string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A folder of its own under the test's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qela-vault-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace qela::app::vault_testing
