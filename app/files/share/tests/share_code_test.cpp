// The share code's generator: its alphabet, its rejection of the bytes that would bias it, and a
// chi-squared test over 100,000 characters that a modulo draw fails by far.

#include <gtest/gtest.h>

#include <QSet>
#include <array>
#include <cstring>
#include <deque>
#include <random>

#include "qela/app/share/share_service.h"

namespace qela::app {
namespace {

constexpr std::size_t kAlphabetSize = 56;

// The chi-squared statistic of character counts against the uniform distribution.
double chiSquared(const std::array<std::size_t, kAlphabetSize>& counts, std::size_t total) {
  const double expected = static_cast<double>(total) / kAlphabetSize;
  double sum = 0;
  for (const std::size_t c : counts) {
    const double d = static_cast<double>(c) - expected;
    sum += d * d / expected;
  }
  return sum;
}

// With 55 degrees of freedom, P(chi2 > 135) is about 1e-8: a uniform generator fails this about
// once in a hundred million runs. A draw of byte % 56 gives 5/256 to the first 32 characters and
// 4/256 to the rest, which over 100,000 characters makes about 1,170.
constexpr double kChiSquaredLimit = 135.0;
constexpr int kCodes = 10'000;  // 100,000 characters

std::size_t indexOf(QChar c) {
  const char* at = std::strchr(kShareCodeAlphabet, c.toLatin1());
  EXPECT_NE(at, nullptr) << "outside the alphabet: " << c.toLatin1();
  return at == nullptr ? 0 : static_cast<std::size_t>(at - kShareCodeAlphabet);
}

template <typename Draw>
double chiSquaredOf(Draw draw) {
  std::array<std::size_t, kAlphabetSize> counts{};
  std::size_t total = 0;
  for (int i = 0; i < kCodes; ++i) {
    const QString code = draw();
    EXPECT_EQ(code.size(), kShareCodeLength);
    for (const QChar c : code) {
      ++counts[indexOf(c)];
      ++total;
    }
  }
  EXPECT_EQ(total, 100'000u);
  return chiSquared(counts, total);
}

TEST(ShareCodeAlphabet, HoldsTheFiftySixUnambiguousCharactersInOrder) {
  const QString alphabet = QString::fromLatin1(kShareCodeAlphabet);
  EXPECT_EQ(alphabet.size(), 56);
  EXPECT_EQ(QSet<QChar>(alphabet.begin(), alphabet.end()).size(), 56);
  for (const char* absent : {"I", "O", "l", "o", "0", "1"}) {
    EXPECT_FALSE(alphabet.contains(QLatin1String(absent))) << absent;
  }
  EXPECT_TRUE(alphabet.startsWith(QLatin1String("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnp")));
  EXPECT_TRUE(alphabet.endsWith(QLatin1String("xyz23456789")));
}

TEST(GenerateShareCode, DrawsTheBytesThatWouldBiasItAgain) {
  // 224..255 are refused; 223 is the last accepted byte (223 % 56 = 55, '9').
  std::deque<std::uint8_t> bytes = {224, 255, 0, 230, 55, 56, 223, 111, 112, 250,
                                    1,   2,   3, 4,   5,  6,  7,   8,   9,   10};
  const QString code = generateShareCode([&](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      b = bytes.empty() ? 255 : bytes.front();
      if (!bytes.empty()) bytes.pop_front();
    }
  });
  EXPECT_EQ(code, QStringLiteral("A9A99ABCDE"));
}

TEST(GenerateShareCode, IsUniformOverAHundredThousandCharacters) {
  // A fixed seed keeps this run the same every time; the secure source follows below.
  std::mt19937 engine(20261216);
  const auto seeded = [&](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(engine() & 0xFF);
  };
  EXPECT_LT(chiSquaredOf([&] { return generateShareCode(seeded); }), kChiSquaredLimit);
  EXPECT_LT(chiSquaredOf([] { return generateShareCode(); }), kChiSquaredLimit);
}

TEST(GenerateShareCode, TheStatisticCatchesAModuloDraw) {
  std::mt19937 engine(7);
  const double biased = chiSquaredOf([&] {
    QString code;
    for (int i = 0; i < kShareCodeLength; ++i) {
      code.append(QLatin1Char(kShareCodeAlphabet[(engine() & 0xFF) % kAlphabetSize]));
    }
    return code;
  });
  EXPECT_GT(biased, 5 * kChiSquaredLimit);
}

}  // namespace
}  // namespace qela::app
