/*
 * Pins down the JSON reader and writer and, through the same kind of tables, the base64url and hex
 * codecs used beside them. Reader cases sit on both sides of a limit where there is one, so a
 * shift by one shows up as a failing row. Writer tests compare exact text, and two of them feed
 * the output back through the parser or start from parsed text. Table rows carry a name or their
 * input into the failure message. Assertions guard the places where a later line dereferences a
 * result.
 */
#include "qela/host/json/json_value.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qela/base64url.h"
#include "qela/hex.h"

namespace qela::host {
namespace {

// The innermost array has depth levels - 1 and holds inner at depth levels. With 24 levels a
// number sits at depth 24, the deepest allowed.
std::string nested(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The array itself is a value too, so the document holds count + 1 values: 4095 ones make exactly
// 4096.
std::string numberArray(std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += i == 0 ? "1" : ",1";
  return s + "]";
}

// A valid document of exactly `size` bytes: a string padded to length.
std::string stringDocumentOfSize(std::size_t size) {
  // The two quotes take the other two bytes, so size must be at least 2 or the subtraction wraps.
  return "\"" + std::string(size - 2, 'a') + "\"";
}

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST(ParseJson, AcceptsOnlyTheNarrowGrammarWithinItsLimits) {
  const ParseCase cases[] = {
      {"lone number", "7", true},
      {"lone string", "\"s\"", true},
      {"true", "true", true},
      {"null", "null", true},
      {"empty array in spaces", "  [ ]  ", true},
      {"all four whitespace bytes", " \t\r\n{}\n", true},
      {"empty text", "", false},
      {"only spaces", "   ", false},
      {"form feed is no whitespace", "\f1", false},
      {"exactly 65536 bytes", stringDocumentOfSize(65536), true},
      {"65537 bytes", stringDocumentOfSize(65537), false},
      {"2^53-1", "9007199254740991", true},
      {"2^53", "9007199254740992", false},
      {"far too large", "99999999999999999999", false},
      {"zero", "0", true},
      {"double zero", "00", false},
      {"leading zero", "01", false},
      {"minus zero", "-0", false},
      {"minus one", "-1", false},
      {"fraction", "1.0", false},
      {"exponent", "1e2", false},
      {"capital exponent", "1E2", false},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"duplicate key through an escape", R"({"a":1,"\u0061":2})", false},
      {"keys differing in case", R"({"a":1,"A":2})", true},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,]", false},
      {"empty object", "{}", true},
      {"missing colon", R"({"a" 1})", false},
      {"key not a string", "{a:1}", false},
      {"unterminated object", R"({"a":1)", false},
      {"unterminated array", "[1", false},
      {"raw tab in string", "\"a\tb\"", false},
      {"escaped tab", R"("a\tb")", true},
      {"raw line feed in string", "\"a\nb\"", false},
      {"raw DEL byte", "\"\x7f\"", true},
      {"lone high surrogate", R"("\uD83D")", false},
      {"lone low surrogate", R"("\uDE00")", false},
      {"high surrogate then a letter", R"("\uD83Dx")", false},
      {"high surrogate then a non-low escape", R"("\uD83D\u0041")", false},
      {"backslash x", R"("\x41")", false},
      {"short unicode escape", R"("\u00e")", false},
      {"unterminated string", "\"abc", false},
      {"overlong zero", "\"\xC0\x80\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"lone continuation byte", "\"\x80\"", false},
      {"truncated sequence", "\"\xE2\x82\"", false},
      {"valid four-byte sequence", "\"\xF0\x9F\x98\x80\"", true},
      {"true followed by a letter", "truex", false},
      {"true followed by a letter in an array", "[truex]", false},
      {"literal case", "True", false},
      {"truncated literal", "nul", false},
      {"two documents", "1 2", false},
      {"24 nested arrays around a number", nested(24, "1"), true},
      {"25 nested arrays, innermost empty", nested(25, ""), true},
      {"25 nested arrays, innermost holding a value", nested(25, "1"), false},
      {"26 nested arrays", nested(26, ""), false},
      {"4096 values", numberArray(4095), true},
      {"4097 values", numberArray(4096), false},
  };
  // Expectations let the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.name;
  }
}

TEST(ParseJson, ObjectKeysDoNotCountAsValues) {
  // 1 object + 4095 members = 4096 values, whatever the number of keys.
  std::string text = "{";
  // The text comes to 39841 bytes, well under the size limit, so the value count is the limit at
  // work. The first member takes no comma.
  for (int i = 0; i < 4095; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  EXPECT_TRUE(parseJson(text).has_value());
}

// text is the JSON source with its quotes; bytes is the decoded content expected from it.
struct StringCase {
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(ParseJson, DecodesEscapesToUtf8) {
  const StringCase cases[] = {
      {"e acute", R"("\u00e9")", "\xC3\xA9"},
      {"surrogate pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"upper-case hex digits", R"("\u00E9")", "\xC3\xA9"},
      {"U+0000", R"("\u0000")", std::string(1, '\0')},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"three-byte", R"("\u20ac")", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    // Ends the test at a failed parse, since the next lines dereference the result.
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(v->kind, JsonKind::String) << c.name;
    EXPECT_EQ(v->stringValue, c.bytes) << c.name;
  }
}

// The integer is the largest the reader takes, so the value is shown to survive parsing without
// loss.
TEST(ParseJson, BuildsValuesOfEveryKind) {
  auto v = parseJson(R"({"b":[true,false,null],"i":9007199254740991,"s":"x"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->kind, JsonKind::Object);
  const JsonValue* b = v->member("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->kind, JsonKind::Array);
  ASSERT_EQ(b->arrayValue.size(), 3u);
  EXPECT_TRUE(b->arrayValue[0].boolValue);
  // The kind has to be checked as well: boolValue is false by default, so a null element would
  // pass the next line too.
  EXPECT_EQ(b->arrayValue[1].kind, JsonKind::Bool);
  EXPECT_FALSE(b->arrayValue[1].boolValue);
  EXPECT_EQ(b->arrayValue[2].kind, JsonKind::Null);
  EXPECT_EQ(v->intMember("i"), 9007199254740991u);
  EXPECT_EQ(v->stringMember("s"), "x");
}

TEST(JsonValue, AccessorsGiveNothingForAbsentOrMistypedMembers) {
  auto v = parseJson(R"({"n":5,"s":"text"})");
  ASSERT_TRUE(v.has_value());
  // The members exist but have the other kind, so these two lines exercise the kind check rather
  // than the lookup.
  EXPECT_EQ(v->intMember("s"), 0u);
  EXPECT_EQ(v->stringMember("n"), "");
  EXPECT_EQ(v->intMember("missing"), 0u);
  EXPECT_EQ(v->member("missing"), nullptr);
  // A root that is no object must answer like an object without the member.
  auto notObject = parseJson("[1]");
  ASSERT_TRUE(notObject.has_value());
  EXPECT_EQ(notObject->member("n"), nullptr);
  EXPECT_EQ(notObject->intMember("n"), 0u);
  EXPECT_EQ(notObject->stringMember("n"), "");
}

TEST(SerializeJson, WritesCompactTextInByteOrderOfKeys) {
  JsonValue obj;
  obj.kind = JsonKind::Object;
  // Inserted out of order on purpose; the map sorts them by byte as 0x42, 0x61, 0x61 0x61, 0x62,
  // 0xC3. "a" comes before "aa" because it is a prefix of it.
  for (const char* key : {"b", "a", "aa", "\xC3\xA9", "B"}) {
    JsonValue one;
    one.kind = JsonKind::Int;
    one.intValue = 1;
    obj.objectValue.emplace(key, one);
  }
  JsonValue s;
  s.kind = JsonKind::String;
  // Nine bytes. The line feed, quote, backslash and 0x1B must come out escaped, while the slash
  // and 0x7F are written as they are.
  s.stringValue = std::string("l\nq\"b\\/\x1B\x7F", 9);
  JsonValue arr;
  arr.kind = JsonKind::Array;
  // The default JsonValue in the middle has kind Null and is written as null.
  arr.arrayValue = {s, JsonValue{}, obj};
  // Upper-case sorts before lower-case and UTF-8 lead bytes after all ASCII.
  EXPECT_EQ(
      serializeJson(arr),
      "[\"l\\nq\\\"b\\\\/\\u001b\x7F\",null,{\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xC3\xA9\":1}]");
  JsonValue empty;
  empty.kind = JsonKind::Object;
  EXPECT_EQ(serializeJson(empty), "{}");
  // Changing only the kind is enough, because the serializer looks at the field that kind names
  // and both containers are empty.
  empty.kind = JsonKind::Array;
  EXPECT_EQ(serializeJson(empty), "[]");
}

TEST(SerializeJson, RoundTripsWhatTheReaderAccepts) {
  const std::string text = R"({"a":[0,9007199254740991,true,false,null,{}],"b":"\u0000\u001f"})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(serializeJson(*v), text);
}

TEST(QuoteJsonString, EscapesEveryControlByteAndNothingElse) {
  for (int b = 0; b < 0x20; ++b) {
    const std::string quoted = quoteJsonString(std::string(1, static_cast<char>(b)));
    // The parser refuses raw bytes below 0x20 inside a string, so a successful parse proves that
    // the byte was escaped, and the comparison proves that it was escaped to the right value.
    auto back = parseJson(quoted);
    ASSERT_TRUE(back.has_value()) << b;
    EXPECT_EQ(back->stringValue, std::string(1, static_cast<char>(b))) << b;
  }
  EXPECT_EQ(quoteJsonString("\x1f"), "\"\\u001f\"");
  EXPECT_EQ(quoteJsonString("\x08\x0c\x0a\x0d\x09"), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(quoteJsonString("/\x7f\xff"), "\"/\x7f\xff\"");  // not checked for UTF-8
}

// decodedSize is compared only for accepted rows; refused rows leave it at 0.
struct Base64Case {
  const char* name;
  std::string text;
  std::size_t maxBytes;
  bool accepted;
  std::size_t decodedSize;
};

// The host reads every base64url and hex member of its documents with the toolbox's codecs;
// these cases hold them to the bounds and the strictness the host's documents rely on.
TEST(DecodeBase64Url, IsStrictAndBounded) {
  // Holds 42 characters; the rows add one or two. 43 characters carry 258 bits, which is 32 bytes
  // and 2 spare bits, and 44 carry 264 bits, exactly 33 bytes.
  const std::string a43(42, 'A');
  // "AQ" and "AR" both carry 12 bits for one byte; the spare four are 0000 in the first and 0001
  // in the second, so just the first is accepted. At the large end, 87382 characters hold 65536
  // bytes and 4 spare bits, while 87383 already hold 65537 bytes.
  const Base64Case cases[] = {
      {"empty", "", 0, true, 0},
      {"one byte", "AQ", 1, true, 1},
      {"leftover bits set", "AR", 1, false, 0},
      {"padding", "AQ==", 1, false, 0},
      {"single character", "A", 10, false, 0},
      {"five characters", "AAAAA", 10, false, 0},
      {"standard alphabet plus", "+w", 1, false, 0},
      {"standard alphabet slash", "/w", 1, false, 0},
      {"url alphabet", "-_8", 2, true, 2},
      {"white space", "AQ ", 2, false, 0},
      {"43 characters, 32-byte maximum", a43 + "A", 32, true, 32},
      {"44 characters decoding to 33 bytes, 32-byte maximum", a43 + "AA", 32, false, 0},
      {"44 characters, 33-byte maximum", a43 + "AA", 33, true, 33},
      {"one byte over a 1-byte maximum", "AAA", 1, false, 0},
      {"at the 65536-byte maximum", std::string(87382, 'A'), 65536, true, 65536},
      {"one byte over the 65536-byte maximum", std::string(87383, 'A'), 65536, false, 0},
      {"longest text the maximum admits", std::string(87384, 'A'), 65536, false, 0},
      {"longer than the maximum allows", std::string(87388, 'A'), 65536, false, 0},
  };
  for (const auto& c : cases) {
    auto bytes = decodeBase64Url(c.text, c.maxBytes);
    // Must stop on a mismatch: an accepted row reads the size through the optional just below.
    ASSERT_EQ(bytes.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(bytes->size(), c.decodedSize) << c.name;
    }
  }
  // The table compares sizes alone, so one decoded value is checked here.
  auto one = decodeBase64Url("AQ", 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, std::vector<std::uint8_t>{0x01});
}

TEST(EncodeBase64Url, MatchesRfc4648VectorsWithoutPadding) {
  // RFC 4648 section 10, padding removed; plus bytes that hit both URL-safe characters.
  const struct {
    std::string input;
    const char* encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    const auto bytes = stringToBytes(c.input);
    EXPECT_EQ(encodeBase64Url(bytes), c.encoded) << c.input;
    // The bound of 16 is well above the longest input, six bytes, so it plays no part in the
    // result.
    auto back = decodeBase64Url(c.encoded, 16);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(bytesToString(*back), c.input);
  }
}

TEST(Hex, WritesLowerCaseAndRefusesUpperCase) {
  std::array<std::uint8_t, 32> zeros{};
  // Leading zeros are kept: 32 bytes give 64 digits whatever their values.
  EXPECT_EQ(toHex(zeros), std::string(64, '0'));
  std::array<std::uint8_t, 32> bytes{};
  // The cast wraps after 0xFF, so the bytes run F0 to FF and then 00 to 0F, which puts all sixteen
  // digits in the low half of a byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string hex = toHex(bytes);
  EXPECT_EQ(hex.substr(0, 6), "f0f1f2");
  EXPECT_TRUE(isLowerHex(hex, 64));
  // The rest vary one property at a time: letter case, one digit short, one digit over, and a
  // letter past 'f' at the right length.
  EXPECT_FALSE(isLowerHex(std::string(64, 'A'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(65, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "g", 64));
}

TEST(FormatUnsigned, WritesPlainDecimal) {
  EXPECT_EQ(formatUnsigned(0), "0");
  EXPECT_EQ(formatUnsigned(10), "10");
  // The largest 64-bit value, far above the reader's integer limit, which does not apply to this
  // helper.
  EXPECT_EQ(formatUnsigned(18446744073709551615u), "18446744073709551615");
}

}  // namespace
}  // namespace qela::host
