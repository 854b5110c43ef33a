// The context document of every core call, the shape of an inspection, the description of a
// protected file and the receipt reader, against texts written by hand.

#include "qela/host/files/protocol_context.h"

#include <gtest/gtest.h>

namespace qela::host {
namespace {

// Checks four functions by comparing their results with JSON written out by hand.
// buildProtocolContext splices the snapshot's trust roots and pin, and the optional texts, into a
// fixed member order, with null for a text that is not given. isInspection and parseReceipt run
// over tables that pair an input with whether it is accepted. describeProtectedFile is compared as
// one whole string, so member order and escaping count too.
TEST(ProtocolContext, IsTheEightMembersInTheirOrderWithTheCallersTextsAsTheyStand) {
  BindingSnapshot snapshot;
  snapshot.trustRoots = R"({"t":1})";
  snapshot.pinJson = stringToBytes(R"({"p":2})");
  EXPECT_EQ(buildProtocolContext(snapshot, 1800000000000),
            R"({"version":1,"now_ms":1800000000000,"trust":{"t":1},"pin":{"p":2},)"
            R"("pair_expected":null,"action_expected":null,"approval_nonce":null,)"
            R"("confirmation_nonce":null})");
  // The optional arguments are JSON texts, not plain strings: the nonce arrives with its own
  // quotes, "n1", and is inserted unchanged.
  EXPECT_EQ(buildProtocolContext(snapshot, 5, R"({"a":1})", R"("n1")", R"("n2")"),
            R"({"version":1,"now_ms":5,"trust":{"t":1},"pin":{"p":2},"pair_expected":null,)"
            R"("action_expected":{"a":1},"approval_nonce":"n1","confirmation_nonce":"n2"})");
}

TEST(ProtocolContext, AnInspectionHasExactlyItsThreeObjects) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"header":{},"target":{},"manifest":{}})", true},
      {R"({"header":{},"target":{}})", false},
      {R"({"header":{},"target":{},"manifest":{},"extra":{}})", false},
      {R"({"header":{},"target":{},"manifest":"m"})", false},
      {R"([{"header":{}}])", false},
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(isInspection(*value), c.accepted) << c.text;
  }
  // The members arrive as manifest, target, header and must leave as target, header, manifest. The
  // expected text has no outer braces, so it is a run of members rather than a complete object.
  auto inspection = parseJson(R"({"manifest":{"m":1},"target":{"t":2},"header":{"h":3}})");
  EXPECT_EQ(describeProtectedFile("/home/u/a \"b\".qela", *inspection),
            R"("protectedPath":"/home/u/a \"b\".qela","target":{"t":2},"header":{"h":3},)"
            R"("manifest":{"m":1})");
}

// The same padded payload is refused when the payload is wanted and accepted when it is not, so
// its encoding matters only in the first case. An extra member is refused even without the
// payload.
TEST(ProtocolContext, AReceiptIsItsTwoMembersAndAStrictPayload) {
  // {"a":1} as unpadded base64url is eyJhIjoxfQ.
  const struct {
    const char* text;
    bool withPayload;
    bool accepted;
  } cases[] = {
      {R"({"payload_bytes":"eyJhIjoxfQ","signature":"c2ln"})", true, true},
      {R"({"payload_bytes":"eyJhIjoxfQ==","signature":"c2ln"})", true, false},
      {R"({"payload_bytes":"eyJhIjoxfQ==","signature":"c2ln"})", false, true},
      {R"({"payload_bytes":"eyJhIjoxfQ","signature":"c2ln","x":1})", false, false},
      {R"({"payload_bytes":"bm90IGpzb24","signature":"c2ln"})", true, false},
      {R"({"payload_bytes":1,"signature":"c2ln"})", true, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseReceipt(c.text, c.withPayload);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    // The payload is read only when it was asked for, and the one accepted row of that kind
    // carries a = 1.
    if (parsed && c.withPayload) {
      EXPECT_EQ(parsed->payload->intMember("a"), 1u);
    }
  }
}

}  // namespace
}  // namespace qela::host
