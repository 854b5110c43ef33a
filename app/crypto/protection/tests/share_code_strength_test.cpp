// The weak-value test that share codes and new protection passphrases share.

#include "qela/app/protection/share_code_strength.h"

#include <gtest/gtest.h>

namespace qela::app {
namespace {

const QString kRepeated =
    QStringLiteral("같은 문자를 반복한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");
const QString kSequence =
    QStringLiteral("연속된 문자나 흔한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");

TEST(CheckShareCodeStrength, FollowsItsFourStepsOnTheLowerCasedText) {
  const struct {
    QString text;
    std::optional<QString> expected;
  } kCases[] = {
      {QStringLiteral("aaaaaaaa"), kRepeated},
      {QStringLiteral("abABabAB"), kRepeated},  // two units once lower-cased
      {QStringLiteral("12121212"), kRepeated},
      {QStringLiteral("가나가나가나가나"), kRepeated},
      {QStringLiteral(""), kRepeated},
      {QStringLiteral("ab"), kRepeated},
      {QStringLiteral("abcdefgh"), kSequence},
      {QStringLiteral("HGFEDCBA"), kSequence},
      {QStringLiteral("12345678"), kSequence},
      {QStringLiteral("98765432"), kSequence},
      {QStringLiteral("abc"), kSequence},
      {QStringLiteral("abcdefgi"), std::nullopt},  // the run breaks at the end
      {QStringLiteral("acegikmo"), std::nullopt},  // a step of 2
      {QStringLiteral("Password"), kSequence},
      {QStringLiteral("PASSW0RD"), kSequence},
      {QStringLiteral("QELA1234"), kSequence},
      {QStringLiteral("1q2w3e4r"), kSequence},
      {QStringLiteral("qelaqela "), std::nullopt},  // not exactly a common value
      {QStringLiteral("Kx7mQ2vR9p"), std::nullopt},
      {QStringLiteral("봄날의 보호 암호"), std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(checkShareCodeStrength(c.text), c.expected) << c.text.toStdString();
  }
}

TEST(CheckShareCodeStrength, KnowsAllTwelveCommonValues) {
  for (const char* common :
       {"password", "password1", "passw0rd", "qwertyui", "qwerty123", "asdfghjk", "iloveyou",
        "1q2w3e4r", "1qaz2wsx", "abcd1234", "qela1234", "qelaqela"}) {
    EXPECT_EQ(checkShareCodeStrength(QString::fromLatin1(common).toUpper()), kSequence) << common;
  }
}

TEST(CheckShareCodeStrength, CountsUtf16CodeUnits) {
  // One character outside the BMP is two code units: with "a" that makes three distinct units,
  // and the surrogates do not step by one.
  const QString text = QStringLiteral("a\U0001F600a\U0001F600");
  EXPECT_EQ(text.size(), 6);
  EXPECT_EQ(checkShareCodeStrength(text), std::nullopt);
  EXPECT_EQ(checkShareCodeStrength(QStringLiteral("\U0001F600\U0001F600\U0001F600")), kRepeated);
}

}  // namespace
}  // namespace qela::app
