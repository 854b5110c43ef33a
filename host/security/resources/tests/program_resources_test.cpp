// The embedding of the program's resources, compiled here from test files: the bytes come out
// exactly as the files hold them, zero bytes and the largest size included.

#include "qela/host/resources/program_resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qela::host {
namespace {

std::string readFile(const char* name) {
  std::ifstream in(std::string(QELA_RESOURCE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ProgramResourcesTest, EmbeddedBytesEqualTheFilesIncludingZeroBytesAndTheLargestSize) {
  const std::string allBytes = readFile("all_bytes.bin");
  const std::string largest = readFile("largest.json");
  ASSERT_EQ(allBytes.size(), 768u);
  ASSERT_EQ(largest.size(), kProgramResourceMax);
  EXPECT_EQ(programTrustRoots(), allBytes);
  EXPECT_EQ(programActionPolicy(), largest);
}

}  // namespace
}  // namespace qela::host
