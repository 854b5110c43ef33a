/*
 * Exercises the key-set check and the three conversions, mostly through tables of accepted and
 * refused inputs whose name or text is printed on failure. JSON inputs are parsed from text first,
 * so those tests also depend on parseJson accepting them. The encodableToJson cases start from one
 * valid target map and change a single thing in each copy, so a refusal can be tied to that
 * change.
 */
#include "qela/host/channels/channel_arguments.h"

#include <gtest/gtest.h>

namespace qela::host {
namespace {

using channels::ChannelBytes;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;

// A map that encodableToJson accepts: five members, all text but for a 32-bit integer revision. It
// is built anew on each call, so tests can alter their copy freely.
ChannelValue target() {
  return ChannelMap{{"file_id", "f"},
                    {"revision", std::int32_t{3}},
                    {"body_hash", "b"},
                    {"access_manifest_hash", "m"},
                    {"file_sha256", "s"}};
}

TEST(HasExactKeys, MatchesExactlyTheListedKeys) {
  const ChannelValue twoKeys = ChannelMap{{"a", 1}, {"b", 2}};
  // The key lists stay valid for the whole test: initializing an initializer_list member as part
  // of an aggregate extends the life of its backing array to that of the cases array.
  const struct {
    const char* name;
    ChannelValue args;
    std::initializer_list<std::string_view> keys;
    bool matches;
  } cases[] = {
      {"absent argument, no keys", ChannelValue(), {}, true},
      {"empty map, no keys", ChannelMap{}, {}, true},
      {"map with a key, no keys", ChannelMap{{"a", 1}}, {}, false},
      {"string argument, no keys", "x", {}, false},
      {"list argument, no keys", ChannelList{}, {}, false},
      {"null argument, one key", ChannelValue(), {"a"}, false},
      {"exact keys", twoKeys, {"a", "b"}, true},
      {"exact keys in another order", twoKeys, {"b", "a"}, true},
      {"one key missing", twoKeys, {"a", "b", "c"}, false},
      {"one key extra", twoKeys, {"a"}, false},
      {"same count, other key", twoKeys, {"a", "c"}, false},
      {"keys are case-sensitive", twoKeys, {"A", "b"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasExactKeys(c.args, c.keys), c.matches) << c.name;
  }
}

TEST(ResultToEncodable, DeliversTheSignedActionAsBytesAtAnyDepth) {
  auto json = parseJson(
      R"({"expiresMs":1,"inner":[{"signedActionBase64":"AQI"}],"signedActionBase64":"_w"})");
  ASSERT_TRUE(json.has_value());
  auto value = resultToEncodable(*json);
  ASSERT_TRUE(value.has_value());
  // The text key must be gone, not merely joined by the bytes under the new name.
  EXPECT_EQ(value->find("signedActionBase64"), nullptr);
  ASSERT_NE(value->find("signedAction"), nullptr);
  // Two Base64 characters carry 12 bits: 8 form the one byte expected here and the last 4 must be
  // zero.
  EXPECT_EQ(*value->find("signedAction"), ChannelValue(ChannelBytes{0xFF}));
  EXPECT_EQ(value->find("expiresMs")->kind(), ChannelValue::Kind::int64);
  const auto& inner = (*value->find("inner")->asList())[0];
  EXPECT_EQ(*inner.find("signedAction"), ChannelValue(ChannelBytes{0x01, 0x02}));
}

TEST(ResultToEncodable, FailsWhenTheSignedActionDoesNotDecode) {
  // Success with a missing signed action would let the caller register nothing and believe
  // it had; each of these must fail as a whole.
  const char* cases[] = {
      R"({"signedActionBase64":"AR"})",        // leftover bits
      R"({"signedActionBase64":"AQ=="})",      // padding
      R"({"signedActionBase64":"A"})",         // length
      R"({"signedActionBase64":"+/"})",        // standard alphabet
      R"({"signedActionBase64":5})",           // not text
      R"({"a":{"signedActionBase64":null}})",  // nested, not text
  };
  for (const char* text : cases) {
    auto json = parseJson(text);
    ASSERT_TRUE(json.has_value()) << text;
    EXPECT_FALSE(resultToEncodable(*json).has_value()) << text;
  }
  JsonValue tooLong;
  tooLong.kind = JsonKind::Object;
  JsonValue member;
  member.kind = JsonKind::String;
  // The size follows from 4 characters per 3 bytes: 87383 is 21845 groups of 4 plus 3 characters,
  // so 65535 + 2 = 65537 bytes. The 87382 characters used below leave 2 over, giving 65535 + 1 =
  // 65536, the largest size accepted. A run of 'A' is all zero bits, so leftover bits cannot be
  // the cause of the refusal.
  member.stringValue = std::string(87383, 'A');  // 65537 bytes
  tooLong.objectValue.emplace("signedActionBase64", member);
  EXPECT_FALSE(resultToEncodable(tooLong).has_value());
  tooLong.objectValue["signedActionBase64"].stringValue = std::string(87382, 'A');
  EXPECT_TRUE(resultToEncodable(tooLong).has_value());
}

TEST(JsonToEncodable, WritesEveryIntegerAsTheWideKind) {
  // The values 0 and 1 would fit 32 bits and must still come out as int64, so the receiver meets
  // one integer kind whatever the size. The third number is 2^53 - 1, the top of the parser's
  // range.
  auto json = parseJson(R"({"n":[0,1,9007199254740991],"b":true,"z":null,"s":"x"})");
  ASSERT_TRUE(json.has_value());
  const ChannelValue v = jsonToEncodable(*json);
  for (const auto& n : *v.find("n")->asList()) EXPECT_EQ(n.kind(), ChannelValue::Kind::int64);
  EXPECT_EQ(*v.find("b"), ChannelValue(true));
  EXPECT_TRUE(v.find("z")->isNull());
  EXPECT_EQ(*v.find("s"), ChannelValue("x"));
}

TEST(EncodableToJson, AcceptsOnlyTheShapeOfAFileTarget) {
  ChannelMap four = *target().asMap();
  four.erase("file_id");
  ChannelMap six = *target().asMap();
  six.emplace("extra", "x");
  ChannelMap negative = *target().asMap();
  negative["revision"] = std::int64_t{-1};
  ChannelMap listMember = *target().asMap();
  listMember["revision"] = ChannelList{};
  ChannelMap boolMember = *target().asMap();
  boolMember["revision"] = true;
  // Shows that a 64-bit revision is taken as well as the 32-bit one in target().
  ChannelMap wide = *target().asMap();
  wide["revision"] = std::int64_t{9007199254740991};
  // A bare string or integer converts at the top level too, because the function calls itself for
  // map members and makes no difference between the two. Booleans, null, bytes, lists and doubles
  // have no accepted form, whether alone or, as the list and boolean members show, inside a map.
  const struct {
    const char* name;
    ChannelValue value;
    bool converts;
  } cases[] = {
      {"five members", target(), true},
      {"wide integer member", wide, true},
      {"plain string", "text", true},
      {"zero", std::int32_t{0}, true},
      {"four members", four, false},
      {"six members", six, false},
      {"negative revision", negative, false},
      {"list member", listMember, false},
      {"boolean member", boolMember, false},
      {"null", ChannelValue(), false},
      {"boolean", true, false},
      {"bytes", ChannelBytes{1}, false},
      {"list", ChannelList{}, false},
      {"double", 1.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodableToJson(c.value).has_value(), c.converts) << c.name;
  }
  auto json = encodableToJson(target());
  ASSERT_TRUE(json.has_value());
  // The keys come out sorted, not in the order target() lists them: access_manifest_hash is first
  // although file_id was written first. Comparing the whole text also shows that revision stays a
  // number without quotes.
  EXPECT_EQ(serializeJson(*json),
            R"({"access_manifest_hash":"m","body_hash":"b","file_id":"f","file_sha256":"s",)"
            R"("revision":3})");
}

}  // namespace
}  // namespace qela::host
