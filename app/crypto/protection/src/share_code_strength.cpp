/*
 * Refuses texts that are easy to guess and returns the message to show, or nothing if the text
 * passes. After lower-casing, it tests for too few distinct characters, then for a run, then for a
 * listed common value. Length is left to the caller.
 */
#include "qela/app/protection/share_code_strength.h"

#include <QSet>
#include <array>

namespace qela::app {
namespace {

constexpr std::array<const char16_t*, 12> kCommonValues = {
    u"password", u"password1", u"passw0rd", u"qwertyui", u"qwerty123", u"asdfghjk",
    u"iloveyou", u"1q2w3e4r",  u"1qaz2wsx", u"abcd1234", u"qela1234",  u"qelaqela"};

QString repeatedMessage() {
  return QStringLiteral("같은 문자를 반복한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");
}

QString sequenceMessage() {
  return QStringLiteral("연속된 문자나 흔한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");
}

}  // namespace

std::optional<QString> checkShareCodeStrength(const QString& text) {
  const QString lower = text.toLower();
  // Counts distinct code units, not length: "abababab" has two and is refused, however often the
  // pair repeats.
  QSet<char16_t> distinct;
  for (const QChar c : lower) distinct.insert(c.unicode());
  // Every text of fewer than three units stops here, so lower[1] exists below.
  if (distinct.size() <= 2) return repeatedMessage();
  // The first pair sets the direction and every later pair must repeat it: "abcdefgh" steps by 1
  // and "87654321" by -1 throughout, while "abcdefgi" ends with a step of 2 and passes this test.
  const int step = lower[1].unicode() - lower[0].unicode();
  if (step == 1 || step == -1) {
    bool run = true;
    for (qsizetype i = 2; i < lower.size() && run; ++i) {
      run = lower[i].unicode() - lower[i - 1].unicode() == step;
    }
    if (run) return sequenceMessage();
  }
  // Only the whole text is compared, so "Password" is refused but "password12" is not.
  for (const char16_t* common : kCommonValues) {
    if (lower == QString::fromUtf16(common)) return sequenceMessage();
  }
  return std::nullopt;
}

}  // namespace qela::app
