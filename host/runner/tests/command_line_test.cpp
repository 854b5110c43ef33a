/*
 * Checks commandLineArguments on hand-made argv arrays: the program's path is dropped, order and
 * empty arguments are kept, and text that is not UTF-8 turns empty.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace qela::host {
namespace {

TEST(CommandLineArguments, PassesEveryArgumentButTheProgramsPathInOrder) {
  const char* argv[] = {"/usr/bin/qela", "a", "b c", "", "-platform", nullptr};
  EXPECT_EQ(commandLineArguments(5, argv), (std::vector<std::string>{"a", "b c", "", "-platform"}));
  const char* alone[] = {"/usr/bin/qela", nullptr};
  EXPECT_TRUE(commandLineArguments(1, alone).empty());
  EXPECT_TRUE(commandLineArguments(0, alone).empty());
}

TEST(CommandLineArguments, AnArgumentThatIsNoUtf8BecomesEmptyAndKeepsItsPlace) {
  // 0xFF can start no UTF-8 sequence, and ED A0 80 would encode the surrogate U+D800, which UTF-8
  // forbids; C3 A9 is a valid two-byte character.
  const char* argv[] = {"qela", "\xC3\xA9t\xC3\xA9", "bad\xFF", "\xED\xA0\x80", "z", nullptr};
  EXPECT_EQ(commandLineArguments(5, argv),
            (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "", "", "z"}));
}

}  // namespace
}  // namespace qela::host
