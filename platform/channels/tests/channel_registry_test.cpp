/*
 * Checks the registry's dispatch and bookkeeping with small lambda handlers, then the integer
 * width and the map lookup of the values they exchange. Each test builds its own registry or
 * values, so the tests can run in any order. Handlers return distinct numbers or codes, which
 * shows which one answered.
 */
#include "qela/channels/channel_registry.h"

#include <gtest/gtest.h>

namespace qela::channels {
namespace {

TEST(ChannelRegistry, UnregisteredChannelAnswersNotImplemented) {
  ChannelRegistry registry;
  auto r = registry.invoke("qela/app_lock", "status", {});
  EXPECT_EQ(r.kind(), MethodResult::Kind::notImplemented);
}

TEST(ChannelRegistry, KeepsFirstRegistrationOrderAcrossReplacement) {
  ChannelRegistry registry;
  registry.setHandler("b", [](std::string_view, const ChannelValue&) {
    return MethodResult::success(1);
  });
  registry.setHandler("a", [](std::string_view, const ChannelValue&) {
    return MethodResult::success(2);
  });
  // Replaces the first handler of "b": the name keeps its place before "a", and the call below
  // answers 3, not 1.
  registry.setHandler("b", [](std::string_view, const ChannelValue&) {
    return MethodResult::success(3);
  });
  EXPECT_EQ(registry.registrationOrder(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(registry.invoke("b", "m", {}).value(), ChannelValue(3));
}

TEST(ChannelRegistry, RemovedHandlerAnswersNotImplemented) {
  ChannelRegistry registry;
  registry.setHandler("c", [](std::string_view, const ChannelValue&) {
    return MethodResult::error("SCR_INPUT", "x");
  });
  // Shows that the handler was reachable, so the later "not implemented" comes from the removal.
  EXPECT_EQ(registry.invoke("c", "m", {}).errorCode(), "SCR_INPUT");
  registry.removeHandler("c");
  EXPECT_EQ(registry.invoke("c", "m", {}).kind(), MethodResult::Kind::notImplemented);
}

TEST(ChannelValue, IntegerPicksTheCodecWidth) {
  EXPECT_EQ(ChannelValue::integer(5).kind(), ChannelValue::Kind::int32);
  EXPECT_EQ(ChannelValue::integer(std::int64_t{1} << 40).kind(), ChannelValue::Kind::int64);
  EXPECT_EQ(ChannelValue::integer(std::int64_t{1} << 40).asInteger(), std::int64_t{1} << 40);
  // A double is not converted, even when it holds a whole number.
  EXPECT_FALSE(ChannelValue(1.0).asInteger().has_value());
}

TEST(ChannelValue, FindLooksUpMapMembersOnly) {
  ChannelValue m(ChannelMap{{"k", ChannelValue("v")}});
  ASSERT_NE(m.find("k"), nullptr);
  EXPECT_EQ(*m.find("k")->asString(), "v");
  EXPECT_EQ(m.find("x"), nullptr);
  // A string value has no members, so the lookup gives nullptr instead of failing.
  EXPECT_EQ(ChannelValue("s").find("k"), nullptr);
}

}  // namespace
}  // namespace qela::channels
