#pragma once
// The editor's password generator and strength rating. Generated passwords draw from lower-case
// letters without "l", upper-case letters without "I" and "O", digits without "0" and "1", and
// "!@#$%^&*-_=+?", always with one character of each set in use, every draw uniform from the
// secure random source, then shuffled.

#include <QString>
#include <cstdint>

namespace qela::app {

inline constexpr int kGeneratorMinLength = 12;
inline constexpr int kGeneratorMaxLength = 40;
inline constexpr int kGeneratorDefaultLength = 20;

// A length below the number of sets in use still gives one character of each.
QString generatePassword(bool digits, int length, bool symbols);

// 0, 1 or 2 over the UTF-16 length and the classes present (lower, upper, digit, other): 2 for
// 14 or more units with 3 classes or 20 or more whatever the classes, 1 for 10 or more with 2.
int passwordStrength(const QString& text);

// The helper text under the editor's password field: "약함 · 더 길게 만들어 보세요", "보통",
// "강함".
QString passwordStrengthLabel(int strength);

// A uniform draw below `bound` (at least 1) from the secure random source.
std::uint32_t secureRandomBelow(std::uint32_t bound);

}  // namespace qela::app
