// The generator's sets and guarantees, and the strength table.

#include "qela/app/items/password_generator.h"

#include <gtest/gtest.h>

#include <map>

namespace qela::app {
namespace {

// Meant for ASCII text only: the cast keeps the low byte, so U+0141 would count as 'A', and a NUL
// character would match the end of the set.
bool hasAny(const QString& s, const char* set) {
  for (const QChar c : s) {
    if (std::strchr(set, static_cast<char>(c.unicode())) != nullptr) return true;
  }
  return false;
}

// Chance alone would soon fail this. The four sets hold 25, 24, 8 and 13 characters, and 12 even
// draws from those 70 would miss the digits in about 23 of 100 passwords, so 2000 rounds show that
// each set is really guaranteed.
TEST(PasswordGeneratorTest, TwelveCharactersAlwaysHoldEveryClassAndNoLookAlikes) {
  for (int i = 0; i < 2000; ++i) {
    const QString p = generatePassword(true, 12, true);
    ASSERT_EQ(p.size(), 12);
    ASSERT_TRUE(hasAny(p, "abcdefghijkmnopqrstuvwxyz")) << p.toStdString();
    ASSERT_TRUE(hasAny(p, "ABCDEFGHJKLMNPQRSTUVWXYZ")) << p.toStdString();
    ASSERT_TRUE(hasAny(p, "23456789")) << p.toStdString();
    ASSERT_TRUE(hasAny(p, "!@#$%^&*-_=+?")) << p.toStdString();
    ASSERT_FALSE(hasAny(p, "lIO01")) << p.toStdString();
  }
}

// The guarantee wins over the length: asked for 2 characters with all four sets on, the generator
// returns 4, one for each set.
TEST(PasswordGeneratorTest, SwitchedOffSetsNeverAppearAndShortLengthsKeepOnePerSet) {
  for (int i = 0; i < 500; ++i) {
    const QString p = generatePassword(false, 12, false);
    ASSERT_FALSE(hasAny(p, "0123456789!@#$%^&*-_=+?")) << p.toStdString();
  }
  EXPECT_EQ(generatePassword(true, 2, true).size(), 4);
  EXPECT_EQ(generatePassword(false, 40, true).size(), 40);
}

TEST(PasswordGeneratorTest, EveryPositionDrawsFromTheWholePool) {
  // The one-per-set characters are shuffled: the first position is not always lower case.
  std::map<int, int> upperAt;
  for (int i = 0; i < 400; ++i) {
    // About 31 of 100 characters at a position should be upper case, some 125 in 400 passwords, so
    // a limit of 10 leaves ample room for chance.
    const QString p = generatePassword(true, 12, true);
    for (int k = 0; k < 12; ++k) {
      if (p[k].isUpper()) ++upperAt[k];
    }
  }
  // Reading a position that was not counted yields 0 from the map, so it fails the check as it
  // should.
  for (int k = 0; k < 12; ++k) EXPECT_GT(upperAt[k], 10) << k;
}

// Bound 1 leaves 0 as the only answer, and 0x80000001 does not fit a signed 32-bit number. A bound
// of 0 has no valid answer and throws.
TEST(PasswordGeneratorTest, RandomDrawsStayBelowTheirBound) {
  for (const std::uint32_t bound : {1u, 2u, 7u, 85u, 0x80000001u}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(secureRandomBelow(bound), bound);
  }
  EXPECT_THROW(secureRandomBelow(0), std::invalid_argument);
}

// The cases sit on both sides of each limit, for example 13 and 14 characters of three classes,
// which rate 1 and 2.
TEST(PasswordStrengthTest, RatesByLengthAndClasses) {
  struct Case {
    QString text;
    int strength;
  } cases[] = {
      {QString(), 0},
      {QStringLiteral("abcdefgh12ab"), 1},            // 12, two classes
      {QString(25, u'a'), 2},                         // 20 or more whatever the classes
      {QStringLiteral("aB3!aB3!a"), 0},               // 9 characters of all four
      {QStringLiteral("abcdefghijklmnopqrs"), 0},     // 19, one class
      {QStringLiteral("abcdefghij"), 0},              // 10, one class
      {QStringLiteral("abcdefghi1"), 1},              // 10, two classes
      {QStringLiteral("abcdefghijk1A"), 1},           // 13, three classes
      {QStringLiteral("abcdefghijkl1A"), 2},          // 14, three classes
      {QStringLiteral("비밀번호비밀번호abcd12"), 2},  // 14: non-ASCII counts as other
  };
  for (const Case& c : cases)
    EXPECT_EQ(passwordStrength(c.text), c.strength) << c.text.toStdString();
  // Twenty characters reach the top rating by length alone, so this holds for whatever is drawn.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(passwordStrength(generatePassword(true, 20, true)), 2);
  EXPECT_EQ(passwordStrengthLabel(0), QStringLiteral("약함 · 더 길게 만들어 보세요"));
}

}  // namespace
}  // namespace qela::app
