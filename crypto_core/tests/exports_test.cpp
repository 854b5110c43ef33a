// The built library must offer its fifteen C entrances and no other symbol, so no internal
// C++ name becomes an interface that a caller could come to rely on.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> definedDynamicSymbols(const std::string& library, int& status) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return names;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  status = pclose(pipe);
  return names;
}

TEST(LibraryExports, AreExactlyTheFifteenEntrances) {
  const std::set<std::string> expected = {
      "scr_json",
      "scr_free",
      "scr_encrypt",
      "scr_kem_keygen",
      "scr_session_open",
      "scr_ceremony_abort_verify",
      "scr_protocol_verify",
      "scr_v3_inspect",
      "scr_v3_verify",
      "scr_v3_release",
      "scr_v3_writer_begin",
      "scr_v3_writer_finish",
      "scr_v3_open_prepare",
      "scr_v3_open",
      "scr_v3_bytes_free",
  };
  int status = 0;
  const auto names = definedDynamicSymbols(std::string(QELA_BIN_DIR) + "/libqela_scr.so", status);
  ASSERT_EQ(status, 0) << "nm failed";
  EXPECT_EQ(names, expected);
}

}  // namespace
