/*
 * Generates random passwords and rates typed ones. Every random choice in generatePassword, both
 * picking characters and shuffling them, goes through secureRandomBelow, so the evenness of the
 * result rests on that one function. The rating is separate: it looks only at length and character
 * classes, and its number selects the label text.
 */
#include "qela/app/items/password_generator.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "qela/app/crypto/sealed_string.h"

namespace qela::app {
namespace {

constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*-_=+?";

}  // namespace

// The limit is the largest draw that completes a whole span of the bound. For 24, 2^32 leaves a
// remainder of 16, so the top 16 draws are thrown away and repeated; for 8 the remainder is 0 and
// no draw is rejected.
std::uint32_t secureRandomBelow(std::uint32_t bound) {
  if (bound == 0) throw std::invalid_argument("secureRandomBelow needs a bound of at least 1");
  // Rejection sampling: draws in the last partial span of 2^32 would favour small values.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                              (std::numeric_limits<std::uint32_t>::max() % bound + 1) % bound;
  for (;;) {
    const SecretBytes raw = secureRandomBytes(4);
    const std::uint32_t v = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                            (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    if (v <= limit) return v % bound;
  }
}

QString generatePassword(bool digits, int length, bool symbols) {
  std::vector<std::string_view> sets{kLower, kUpper};
  if (digits) sets.push_back(kDigits);
  if (symbols) sets.push_back(kSymbols);
  std::string pool;
  for (const std::string_view set : sets) pool += set;

  std::string chars;
  for (const std::string_view set : sets) {
    chars += set[secureRandomBelow(static_cast<std::uint32_t>(set.size()))];
  }
  // The cast keeps the comparison signed, so a negative length adds nothing instead of turning
  // into a huge one. With all four sets in use, length 3 still gives 4 characters.
  while (static_cast<int>(chars.size()) < length) {
    chars += pool[secureRandomBelow(static_cast<std::uint32_t>(pool.size()))];
  }
  // Fisher-Yates, so the one-per-set characters do not sit at the front.
  for (std::size_t i = chars.size(); i >= 2; --i) {
    // j may equal i - 1, leaving a character in place; excluding that would make some orders
    // impossible.
    const std::size_t j = secureRandomBelow(static_cast<std::uint32_t>(i));
    std::swap(chars[i - 1], chars[j]);
  }
  QString password = QString::fromLatin1(chars);
  secureWipe(chars.data(), chars.size());
  return password;
}

int passwordStrength(const QString& text) {
  if (text.isEmpty()) return 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') {
      lower = true;
    } else if (u >= u'A' && u <= u'Z') {
      upper = true;
    } else if (u >= u'0' && u <= u'9') {
      digit = true;
    } else {
      // Spaces, Hangul and accented letters land here too.
      other = true;
    }
  }
  const int classes = int{lower} + int{upper} + int{digit} + int{other};
  const qsizetype length = text.size();
  // Twenty lower-case letters rate 2, yet nineteen rate 0, since a single class fails both other
  // tests.
  if ((length >= 14 && classes >= 3) || length >= 20) return 2;
  if (length >= 10 && classes >= 2) return 1;
  return 0;
}

QString passwordStrengthLabel(int strength) {
  switch (strength) {
    case 2:
      return QStringLiteral("강함");
    case 1:
      return QStringLiteral("보통");
    default:
      return QStringLiteral("약함 · 더 길게 만들어 보세요");
  }
}

}  // namespace qela::app
