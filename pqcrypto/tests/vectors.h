#pragma once
// Helpers of the post-quantum tests: hex text and the published vector files, read from the
// shared test-data folder at run time.

#include <gtest/gtest.h>
#include <qela/hex.h>
#include <qela/pq/errors.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qela::pq::testing {

using ::qela::toHex;

// The error a result holds; none for a success.
template <typename R>
std::optional<PqError> errorOf(const R& result) {
  if (result.ok()) return std::nullopt;
  return result.error();
}

// The vector files write their bytes in lower-case hex; anything else fails the test.
inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
  auto bytes = ::qela::fromHex(hex);
  if (!bytes) {
    ADD_FAILURE() << "not lower-case hex: " << hex.substr(0, 64);
    return {};
  }
  return std::move(bytes).value();
}

inline std::vector<std::uint8_t> hexField(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return {};
  return fromHex(object.at(key).get<std::string>());
}

inline nlohmann::json loadWycheproof(const std::string& name) {
  const std::string path = std::string(QELA_TESTDATA_DIR) + "/wycheproof/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

inline bool hasFlag(const nlohmann::json& test, const std::string& flag) {
  if (!test.contains("flags")) return false;
  for (const auto& f : test.at("flags"))
    if (f.get<std::string>() == flag) return true;
  return false;
}

// Counts the cases of one vector file; every case must be run, none skipped.
struct CaseTally {
  int run = 0;
  int skipped = 0;
  void expectComplete(const nlohmann::json& file) const {
    EXPECT_EQ(skipped, 0) << "vector cases were skipped";
    EXPECT_EQ(run, file.value("numberOfTests", -1)) << "not every vector case was run";
  }
};

}  // namespace qela::pq::testing
