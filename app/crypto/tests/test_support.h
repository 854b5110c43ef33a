/*
 * Gives a test a scratch folder and turns files, text and JSON fields into bytes. Trouble with
 * ordinary files and folders throws std::runtime_error, while an unreadable vector file or bad hex
 * records a gtest failure and yields an empty value, so the test runs on with nothing to check.
 */
#pragma once
// Small helpers shared by the app cryptography tests: temporary folders, file bytes and the
// published vector files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/hex.h"

namespace qela::app::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qela-standalone-XXXXXX");
    // mkdtemp fills in the six X characters in place, so it needs a writable string, which then
    // holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not throw; a
    // folder that cannot be removed simply stays behind.
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string file(std::string_view name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The span borrows the text's storage, so the text must outlive it.
inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A passphrase long enough for protecting (UTF-8, 20 code points).
inline constexpr std::string_view kPassphrase = "이 파일의 보호 암호는 스무 자입니다";

// A Wycheproof file of ../shared/testdata; an unreadable one fails the test.
inline nlohmann::json loadWycheproof(const std::string& name) {
  const std::string path = std::string(QELA_TESTDATA_DIR) + "/wycheproof/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

// A missing key or a value that is not a string throws from the JSON library instead of recording
// a failure.
inline std::vector<std::uint8_t> hexOf(const nlohmann::json& object, const char* key) {
  auto bytes = ::qela::fromHex(object.at(key).get<std::string>());
  if (!bytes) {
    ADD_FAILURE() << "not lower-case hex in " << key;
    return {};
  }
  return std::move(bytes).value();
}

}  // namespace qela::app::testing
