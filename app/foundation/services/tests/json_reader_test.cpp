// The app's JSON reader: what nlohmann-json reads, plus strings holding surrogates without their
// partner, kept as the code units they were; and a service reply that holds one.

#include "qela/app/services/json_reader.h"

#include <gtest/gtest.h>

#include "api_client_fixture.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// The three-byte generalised UTF-8 form of a code unit, as the reader keeps a lone surrogate.
std::string unit(char32_t u) {
  return {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
          static_cast<char>(0x80 | (u & 0x3F))};
}

TEST(ReadJsonText, KeepsUnpairedSurrogatesAndEverythingElseAsNlohmannReadsIt) {
  const std::string mark = "\xEF\xBF\xBF";  // U+FFFF, which the reader uses inside
  const std::string privateUse = "\xEE\x80\x80";  // U+E000, the first stand-in
  const struct {
    const char* name;
    std::string text;
    Json value;
  } cases[] = {
      {"alone", R"("\ud800")", unit(0xD800)},
      {"low alone, upper-case digits", R"("a\uDC00b")", "a" + unit(0xDC00) + "b"},
      {"a pair stays one code point", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"two highs before a pair", R"("\udbff\ud800\udc00")", unit(0xDBFF) + "\xF0\x90\x80\x80"},
      {"low then high", R"("\ude00\ud83d")", unit(0xDE00) + unit(0xD83D)},
      {"high before a short escape", R"("\ud800\n")", unit(0xD800) + "\n"},
      {"U+FFFF escaped and raw beside one", "[\"\\uffff\\udfff\", \"" + mark + "\\ud800\"]",
       Json::array({mark + unit(0xDFFF), mark + unit(0xD800)})},
      {"private use beside one", "[\"\\ue000\\ud800\", \"" + privateUse + "\"]",
       Json::array({privateUse + unit(0xD800), privateUse})},
      {"in a key, among others",
       R"({"\ud800": 1, "k": {"\udfff\uffff": ["\ud800"]}, "\ue000": 2})",
       Json{{unit(0xD800), 1},
            {"k", {{unit(0xDFFF) + mark, Json::array({unit(0xD800)})}}},
            {privateUse, 2}}},
      {"escaped quote and backslash before one", R"(["\"\\", "\\\ud800"])",
       Json::array({"\"\\", "\\" + unit(0xD800)})},
      {"none: read as it is", R"({"a": [1, 2.5, "\u00e9\uffff"]})",
       Json{{"a", {1, 2.5, "\xC3\xA9" + mark}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> read = readJsonText(c.text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.value);
  }
}

TEST(ReadJsonText, WhatIsNoJsonStaysRefused) {
  for (const std::string text :
       {R"("\ud800)", R"("\ud8")", R"({"\ud800"})", R"("\ud800" x)", R"(["\ud800",])", "",
        R"("\ud800\)", "[\"\\ud800\", \"\x01\"]", R"(\ud800)", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readJsonText(text));
  }
}

TEST(ReadJsonText, DeepNestingAroundASurrogateIsRead) {
  constexpr int kDepth = 20000;
  const std::string text =
      std::string(kDepth, '[') + R"("\ud800")" + std::string(kDepth, ']');
  const std::optional<Json> read = readJsonText(text);
  ASSERT_TRUE(read);
  const Json* inner = &*read;
  for (int i = 0; i < kDepth; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, unit(0xD800));
}

// A reply of the service that holds one is delivered, not refused as no JSON.
TEST_F(ApiClientFixture, ReplyHoldingAnUnpairedSurrogateIsRead) {
  m_service.script("GET", "/v1/things",
                   ScriptedReply::json(200, R"({"evidence": {"device_name": "Galaxy \udbff"}})"));
  const Json reply = run(m_client->requestJson(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  EXPECT_EQ(reply.at("evidence").at("device_name"), "Galaxy " + unit(0xDBFF));
}

}  // namespace
}  // namespace qela::app
