/*
 * Drives the strict JSON reader, the canonical writer, the framing function and the hash with
 * fixed inputs and compares exact bytes or error codes. Text enters as bytes through bytesOf;
 * decodeJSON yields a value or an error, canonical yields the rewritten text, and domain yields
 * that text behind a prefix, a tag and a length. The larger sets are tables that GoogleTest
 * expands into one named test per row. The accepting and refusing tables share their limits, so a
 * changed limit has to be changed in both.
 */
#include "canonical.h"

#include <gtest/gtest.h>
#include <qela/hex.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace qela::scr {
namespace {

using test::bytesOf;

// Builds the string from the iterator range, so its length comes from the vector and a zero byte
// inside the data does not cut it short.
std::string textOf(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Hex keeps control bytes and non-ASCII bytes readable in a failure message, where two different
// strings could otherwise print alike.
std::string hex(std::string_view s) { return qela::toHex(bytesOf(s)); }

// Wraps inner in depth arrays: nested(2, "7") gives [[7]], and an empty inner leaves the innermost
// array empty. depth must not be negative, because the cast to size_t would turn it into a huge
// length.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Accepted {
  const char* name;
  std::string input;
  std::string canonical;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Accepted. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. On depth, a value may have at most 32 arrays around it: 33 empty arrays pass
// because the innermost has 32 around it, and so does a 7 inside 32 arrays. In the supplementary
// key row, U+1F600 starts with the UTF-16 unit D83D and sorts before FF61, although its first
// UTF-8 byte, F0, is above EF.
const Accepted kAccepted[] = {
    {"WhitespaceDroppedAndKeysSorted", " { \"b\": 1, \"a\": [true, null] } \n",
     "{\"a\":[true,null],\"b\":1}"},
    {"LargestNumberKept", "9007199254740991", "9007199254740991"},
    {"Zero", "0", "0"},
    {"EmptyString", "\"\"", "\"\""},
    {"SurrogatePairBecomesUtf8", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
    {"UpperCaseSurrogatePair", "\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
    {"EscapedEAcuteBecomesUtf8", "\"\\u00e9\"", "\"\xC3\xA9\""},
    {"EscapedSolidusBecomesBare", "\"\\/\"", "\"/\""},
    {"ControlEscapeLowerCased", "\"\\u001F\"", "\"\\u001f\""},
    {"TabWrittenShort", "\"\\u0009\"", "\"\\t\""},
    {"ShortEscapesKept", "\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
    {"NulEscapeKept", "\"a\\u0000b\"", "\"a\\u0000b\""},
    {"DeleteAndLineSeparatorUnescaped", "\"\\u007f\\u2028\"", "\"\x7F\xE2\x80\xA8\""},
    {"RawUtf8Kept", "\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\"", "\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\""},
    {"SupplementaryKeyBeforeHalfwidthKey", "{\"\xEF\xBD\xA1\":1,\"\\ud83d\\ude00\":2}",
     "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\xA1\":1}"},
    {"PrefixKeySortsFirst", "{\"ab\":0,\"b\":0,\"a\":0,\"\":0}",
     "{\"\":0,\"a\":0,\"ab\":0,\"b\":0}"},
    {"TrailingSpacesAndLineFeed", "{}   \n", "{}"},
    {"NestedObjectsSorted", "{\"z\":{\"y\":1,\"x\":[{\"b\":0,\"a\":0}]}}",
     "{\"z\":{\"x\":[{\"a\":0,\"b\":0}],\"y\":1}}"},
    {"ThirtyThreeNestedArrays", nested(33, ""), nested(33, "")},
    {"NumberInsideThirtyTwoArrays", nested(32, "7"), nested(32, "7")},
};

class StrictReaderAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(StrictReaderAccepts, WritesTheCanonicalText) {
  // Reads and rewrites in one call, so a row covers both the reader's acceptance and the writer's
  // output form.
  const auto out = canonical(bytesOf(GetParam().input));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(hex(textOf(*out)), hex(GetParam().canonical));
}

INSTANTIATE_TEST_SUITE_P(Table, StrictReaderAccepts, ::testing::ValuesIn(kAccepted),
                         [](const auto& p) { return std::string(p.param.name); });

struct Refused {
  const char* name;
  std::string input;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

const Refused kRefused[] = {
    {"Empty", ""},
    {"OnlyWhitespace", " \n"},
    {"TwoToTheFiftyThree", "9007199254740992"},
    {"TwentyDigits", "18446744073709551616"},
    {"MinusOne", "-1"},
    {"NegativeZero", "-0"},
    {"Fraction", "1.0"},
    {"LowerExponent", "1e3"},
    {"UpperExponent", "1E3"},
    {"LeadingPlus", "+1"},
    {"LeadingZero", "01"},
    {"NumberInArrayWithFraction", "[1.5]"},
    {"DuplicateKeyAfterUnescaping", "{\"a\":1,\"\\u0061\":2}"},
    {"DuplicateKeyPlain", "{\"a\":1,\"a\":1}"},
    {"LoneHighSurrogate", "\"\\ud800\""},
    {"LoneLowSurrogate", "\"\\udc00\""},
    {"HighSurrogateThenLetterEscape", "\"\\ud800\\u0041\""},
    {"HighSurrogateThenRawText", "\"\\ud800x\""},
    {"SwappedSurrogates", "\"\\ude00\\ud83d\""},
    {"ThirtyFourNestedArrays", nested(34, "")},
    {"NumberInsideThirtyThreeArrays", nested(33, "7")},
    {"ObjectThenLetter", "{} x"},
    {"TwoNumbers", "1 2"},
    {"RawControlInString", "\"a\x01z\""},
    {"RawTabInString", "\"a\tz\""},
    {"OverlongNul", "\"\xC0\x80\""},
    {"OverlongSlash", "\"\xE0\x80\xAF\""},
    {"EncodedSurrogate", "\"\xED\xA0\x80\""},
    {"AboveUnicodeRange", "\"\xF4\x90\x80\x80\""},
    {"LoneContinuationByte", "\"\x80\""},
    {"TruncatedSequence", "\"\xE2\x82\""},
    {"InvalidUtf8OutsideString", "[1]\xFF"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}"},
    {"UnknownEscape", "\"\\x41\""},
    {"ShortUnicodeEscape", "\"\\u12\""},
    {"NonHexUnicodeEscape", "\"\\u12g4\""},
    {"UnterminatedString", "\"abc"},
    {"EndsInsideEscape", "\"ab\\"},
    {"TrailingCommaArray", "[1,]"},
    {"TrailingCommaObject", "{\"a\":1,}"},
    {"MissingValue", "{\"a\"}"},
    {"NumberKey", "{1:2}"},
    {"UnclosedArray", "["},
    {"SingleQuotes", "'a'"},
    {"ShortLiteral", "nul"},
    {"CapitalisedLiteral", "True"},
    {"NotANumber", "NaN"},
    {"FormFeedWhitespace", "\f1"},
};

class StrictReaderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(StrictReaderRefuses, AsInputError) {
  const auto v = decodeJSON(bytesOf(GetParam().input));
  ASSERT_FALSE(v.ok());
  // Checks the kind of failure as well as the failure: 1 is the code that error_test.cpp expects
  // for errInput.
  EXPECT_EQ(code(v.error()), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictReaderRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

// A string value padded so the whole text is exactly `size` bytes.
std::string paddedText(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

TEST(StrictReader, AcceptsExactlyTheSizeLimit) {
  // The limit counts the whole text with its two quotes, so this string holds 65534 letters; one
  // more letter tips it over.
  EXPECT_TRUE(decodeJSON(bytesOf(paddedText(65536))).ok());
  EXPECT_FALSE(decodeJSON(bytesOf(paddedText(65537))).ok());
}

// Keys sort by UTF-16 code units (RFC 8785, section 3.2.3).
TEST(CanonicalWriter, SortsKeysByUtf16CodeUnits) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      // The RFC's own example, an independent vector.
      {"rfc8785",
       "{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\","
       "\"\\ufb33\":\"Hebrew Letter Dalet With Dagesh\",\"1\":\"One\","
       "\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
       "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\",\"</script>\":\"Browser Challenge\"}",
       "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"</script>\":\"Browser Challenge\","
       "\"\xC2\x80\":\"Control\",\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\","
       "\"\xE2\x82\xAC\":\"Euro Sign\",\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
       "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}"},
      // Keys that share a prefix and differ after it: in ASCII, inside a multi-byte character,
      // or where UTF-16 order and code-point order disagree (U+FB33 after U+1F600).
      {"shared prefix",
       "{\"ab\\ufb33\":4,\"ab\\ud83d\\ude00\":3,\"ab\\u00f6\":2,\"abc\":1,\"ab\":0,\"a\":5}",
       "{\"a\":5,\"ab\":0,\"abc\":1,\"ab\xC3\xB6\":2,\"ab\xF0\x9F\x98\x80\":3,"
       "\"ab\xEF\xAC\xB3\":4}"},
  };
  // Inputs spell many keys as escapes while the expected text has them as raw UTF-8, so these
  // cases also show that sorting works on the unescaped key.
  for (const auto& c : cases) {
    const auto out = canonical(bytesOf(c.input));
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(textOf(*out), c.expected) << c.name;
  }
}

// Strings are read and written a word at a time: a byte that ends a plain run must be found at
// every offset within and across words.
TEST(CanonicalWriter, KeepsAnEscapeOrAPlainByteAtEveryOffset) {
  // Each piece is already in canonical form, with short escapes where they exist and lower-case
  // hex elsewhere, so the output must equal the input and no separate expected text is needed.
  const std::string_view kept[] = {"\\\"", "\\\\", "\\n", "\\u0001", "\\u001f", "\x7f", "\xC3\xB6"};
  for (const std::string_view piece : kept) {
    // The filler always adds up to 17 letters, so the length stays fixed while the piece slides.
    // After the opening quote it starts at bytes 1 to 18 of the text, which spans more than two
    // eight-byte words.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text =
          "\"" + std::string(at, 'a') + std::string(piece) + std::string(17 - at, 'b') + "\"";
      const auto out = canonical(bytesOf(text));
      ASSERT_TRUE(out.ok()) << text;
      EXPECT_EQ(textOf(*out), text);
    }
  }
  // A raw control byte is refused wherever it stands.
  for (const char bad : {'\x01', '\x1f', '\n'}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + bad + std::string(17 - at, 'b') + "\"";
      // The cast to int prints the byte's number, since the control character itself would not
      // show in the message.
      EXPECT_FALSE(decodeJSON(bytesOf(text)).ok()) << at << " " << int{bad};
    }
  }
}

TEST(StrictReader, KeepsTheSourceTextOfEveryValue) {
  // The uneven spacing and the unsorted y and x make the source text differ from its canonical
  // form, so a span taken from rewritten text would fail here.
  const std::string input = "{ \"raw\" : { \"y\" : 2 ,\"x\":1 } , \"n\":12 }";
  const auto v = decodeJSON(bytesOf(input));
  ASSERT_TRUE(v.ok());
  const auto sourceOf = [&](const JsonValue& value) {
    // Offsets count from the start of the bytes given to decodeJSON, which are the same as those
    // of input, so they can index it directly.
    return input.substr(value.source().offset, value.source().length);
  };
  // The outer object runs from the first byte to the last, so its span is the entire input, inner
  // spaces included.
  EXPECT_EQ(sourceOf(*v), input.substr(0, input.size()));
  ASSERT_NE(v->member("raw"), nullptr);
  EXPECT_EQ(sourceOf(*v->member("raw")), "{ \"y\" : 2 ,\"x\":1 }");
  EXPECT_EQ(sourceOf(*v->member("n")), "12");
  EXPECT_EQ(v->member("n")->asUnsigned(), 12U);
}

TEST(JsonValueObject, RefusesARepeatedKeyBuiltInCode) {
  JsonValue::Object members;
  // The list itself takes the same key twice; the check comes when object() turns it into a value.
  // This path does not go through the reader, so it needs its own test.
  members.emplace_back("k", JsonValue::boolean(true));
  members.emplace_back("k", JsonValue());
  EXPECT_FALSE(JsonValue::object(std::move(members)).ok());
}

TEST(JsonValueObject, ExactKeysNeedsEveryKeyAndNoOther) {
  const auto v = decodeJSON(bytesOf("{\"a\":1,\"b\":2}"));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->hasExactKeys({"a", "b"}));
  // The refusals cover a key left unnamed, a wrong name with the right count, and a name too many.
  EXPECT_FALSE(v->hasExactKeys({"a"}));
  EXPECT_FALSE(v->hasExactKeys({"a", "c"}));
  EXPECT_FALSE(v->hasExactKeys({"a", "b", "c"}));
}

TEST(JsonValueNumber, RefusesTwoToTheFiftyThree) {
  // Numbers built in code have the same ceiling as parsed ones, 2^53 - 1.
  EXPECT_TRUE(JsonValue::number(9007199254740991ULL).ok());
  EXPECT_FALSE(JsonValue::number(9007199254740992ULL).ok());
}

// Framing of {"b":1,"a":2} under "pair", byte by byte.
TEST(Domain, FramesPrefixTagZeroLengthAndCanonicalText) {
  // The keys go in as b, a and must come out as a, b, so the frame is shown to hold the canonical
  // text and not the caller's bytes.
  const auto framed = domain("pair", bytesOf("{\"b\":1,\"a\":2}"));
  ASSERT_TRUE(framed.ok());
  const std::vector<std::uint8_t> expected = {
      'Q',  'E',  'L',  'A',  '/', 'S', 'C', 'R', '/', '1', '/',  // prefix, 11 bytes
      'p',  'a',  'i',  'r',                                      // tag
      0x00,                                                       // separator
      0x00, 0x00, 0x00, 0x0D,                                     // 13, big-endian
      '{',  '"',  'a',  '"',  ':', '2', ',', '"', 'b', '"', ':', '1', '}'};
  EXPECT_EQ(*framed, expected);
}

struct TagCase {
  const char* name;
  std::string tag;
  bool accepted;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

// Together the rows pin the rule: 1 to 64 characters, a lower-case letter first, then letters,
// digits or hyphens. The zero byte row passes its length of 3 explicitly, because a plain literal
// would stop at the zero and become the accepted tag "a". Such a byte would also be confused with
// the separator that ends the tag in the frame.
const TagCase kTags[] = {
    {"OneLetter", "a", true},
    {"LetterHyphenDigit", "a-1", true},
    {"SixtyFourLetters", std::string(64, 'q'), true},
    {"Empty", "", false},
    {"LeadingDigit", "1a", false},
    {"LeadingHyphen", "-a", false},
    {"UpperCase", "aB", false},
    {"Underscore", "a_b", false},
    {"SixtyFiveLetters", std::string(65, 'q'), false},
    {"ZeroByte", std::string("a\0b", 3), false},
};

class DomainTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(DomainTag, FollowsTheTagRule) {
  // The payload {} is valid JSON, so the outcome depends on the tag alone.
  EXPECT_EQ(domain(GetParam().tag, bytesOf("{}")).ok(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, DomainTag, ::testing::ValuesIn(kTags),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Domain, RefusesJsonTheStrictReaderRefuses) {
  // The tag is one accepted above, which leaves the repeated key as the cause of the refusal.
  EXPECT_FALSE(domain("pair", bytesOf("{\"a\":1,\"a\":2}")).ok());
}

// FIPS 180-2, appendix B.1.
TEST(Hash, IsLowerCaseHexSha256) {
  EXPECT_EQ(hash(bytesOf("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qela::scr
