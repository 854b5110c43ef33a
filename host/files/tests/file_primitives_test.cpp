/*
 * Checks three helpers by their results alone: which file names are accepted, what remains of a
 * path after its last separator, and the form of fresh handle ids. The tests share no state and
 * touch no folder on disk.
 */
#include "qela/host/files/file_primitives.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qela/hex.h"

namespace qela::host {
namespace {

TEST(FilePrimitives, SafeFileNamesStayPortable) {
  // Device names are refused in either letter case and with an extension too, so com1.txt fails
  // while COM0 passes. One byte that is not UTF-8 is enough to refuse a whole name.
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"report.pdf", true},
      {"COM0", true},
      {"LPT0.txt", true},
      {"my report .pdf", true},
      {"\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.hwp", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      // 100 characters above U+FFFF are 200 UTF-16 code units; one more is over.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       true},
      {[] {
         std::string s = "a";
         for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       false},
      {"", false},
      {"com1.txt", false},
      {"LPT9", false},
      {"aux", false},
      {"con.d", false},
      {"name.", false},
      {"name ", false},
      {".hidden", false},
      {"a|b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeFileName(c.name), c.safe) << c.name;
}

TEST(FilePrimitives, BaseNameTakesTheLastComponentOfEitherSeparator) {
  EXPECT_EQ(baseName("/home/u/dir\\file.txt"), "file.txt");
  EXPECT_EQ(baseName("C:\\dir/file.txt"), "file.txt");
  EXPECT_EQ(baseName("file.txt"), "file.txt");
  EXPECT_EQ(baseName(""), "");
  // A path that ends in a separator gives an empty name, not the folder in front of it.
  EXPECT_EQ(baseName("/dir/"), "");
}

TEST(FilePrimitives, HandleIdsAre32LowerHexCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = newHandleId();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(isLowerHex(*id, 32)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 16 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 16U);
}

}  // namespace
}  // namespace qela::host
