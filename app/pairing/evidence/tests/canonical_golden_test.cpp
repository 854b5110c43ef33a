// The canonical JSON, action digests and statements against the values of an independent
// writer (testing/golden/approval), and the phone signatures made there.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "memory_preferences.h"
#include "qela/app/crypto/phone_signatures.h"
#include "qela/app/evidence/approval_evidence.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/services/json_reader.h"
#include "qela/evidence/approval_phone.h"

namespace qela::app {
namespace {

std::string goldenText(const char* name) {
  std::ifstream in(std::string(QELA_APPROVAL_GOLDEN_DIR) + "/" + name);
  // A missing file throws, so a wrong directory shows up under the file's name and not as a JSON
  // parse error on empty text.
  if (!in) throw std::runtime_error(std::string(name) + " missing");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json golden() { return Json::parse(goldenText("approval.json")); }

// Read as the app reads the service's replies.
Json appRead(const std::string& text) {
  std::optional<Json> value = readJsonText(text);
  if (!value) throw std::runtime_error("not JSON: " + text);
  return std::move(*value);
}

TEST(CanonicalJsonGolden, MatchesIndependentWriterForEveryCase) {
  // The array is copied because golden() returns a temporary; a reference into it would dangle
  // after this statement.
  const Json cases = golden().at("canonical");
  // The lower bound keeps a shortened or empty golden file from passing through a loop that
  // compares nothing.
  ASSERT_GE(cases.size(), 15u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Each input is JSON text held inside a string, so the parser sees its numbers exactly as
    // written, 24 and 24.0 included.
    const Json value = Json::parse(c.at("json").get<std::string>());
    const std::string expected = c.at("canonical").get<std::string>();
    EXPECT_EQ(canonicalJson(value), expected);
    // The kit's phone hashes with a writer of its own; it must agree too, or kit-made evidence
    // would prove nothing.
    EXPECT_EQ(evidence::appCanonicalJson(value), expected);
  }
}

// The parser makes 24 an integer and 24.0 a float, and the writer has a branch for each:
// std::to_string gives "24", appendDouble gives "24.0". Merging them would change the hashed text,
// and so the digest, of a share.
TEST(CanonicalJsonGolden, KeepsIntegerAndFloatHoursApart) {
  EXPECT_EQ(canonicalJson(Json::parse(R"({"hours": 24})")), R"({"hours": 24})");
  EXPECT_EQ(canonicalJson(Json::parse(R"({"hours": 24.0})")), R"({"hours": 24.0})");
}

TEST(CanonicalJsonGolden, RefusesValuesNestedBeyondTheBound) {
  Json deep = 1;
  // The loop runs once more than the limit. With a limit of 2 it would wrap the number in three
  // arrays at depths 0, 1 and 2, leaving the number itself at depth 3, the first depth that
  // write() refuses.
  for (int i = 0; i <= kMaxCanonicalDepth; ++i) deep = Json::array({deep});
  EXPECT_THROW(canonicalJson(deep), std::invalid_argument);
  // Binary is a type that no JSON text produces; it reaches write() only from code and ends in
  // unsupported().
  EXPECT_THROW(canonicalJson(Json::binary({1, 2})), std::invalid_argument);
}

TEST(ActionDigestGolden, MatchesIndependentDigests) {
  const Json cases = golden().at("digests");
  ASSERT_EQ(cases.size(), 5u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // A null share becomes a null pointer, meaning an action without a share. Any other is parsed
    // from its own text, so that its hours keep their integer or float form in the digest.
    const Json share =
        c.at("share").is_null() ? Json() : Json::parse(c.at("share").get<std::string>());
    EXPECT_EQ(
        actionDigest(c.at("action_type").get<std::string>(), c.at("file_id").get<std::string>(),
                     c.at("file_hash").get<std::string>(), share.is_null() ? nullptr : &share),
        c.at("digest").get<std::string>());
  }
}

TEST(StatementGolden, BuildsTheSignedTextAndVerifiesItsSignatures) {
  const Json cases = golden().at("statements");
  ASSERT_EQ(cases.size(), 4u);
  // Counting the cases with a post-quantum key proves that the branch below has run; if the member
  // were renamed in the golden file, the signature check would otherwise be skipped unnoticed.
  int hybrids = 0;
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Json& ev = c.at("evidence");
    const std::string statement = buildA1Message(ev);
    EXPECT_EQ(statement, c.at("statement").get<std::string>());
    EXPECT_EQ(evidence::a1Statement(ev), statement);
    // The signature was made elsewhere over the golden text, so it holds only if the statement
    // built here agrees byte for byte.
    EXPECT_TRUE(verifyPhoneSignature(ev.at("public_key").get<std::string>(), statement,
                                     ev.at("proof").get<std::string>()));
    if (ev.contains("pq_public_key")) {
      ++hybrids;
      EXPECT_TRUE(verifyPqApprovalText(ev.at("pq_public_key").get<std::string>(), statement,
                                       ev.at("pq_proof").get<std::string>()));
    }
  }
  EXPECT_EQ(hybrids, 2);
}

// The whole check over evidence the independent phone made: a pinned phone passes and the
// code is the one computed there.
TEST(StatementGolden, PinnedIndependentEvidencePassesAllChecks) {
  const Json all = golden();
  for (const Json& c : all.at("statements")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Json& ev = c.at("evidence");
    // Fresh preferences for each case keep a nonce spent by one from turning the next into a
    // replay.
    platform::MemoryPreferences prefs;
    PhoneKeyPins pins(prefs, QStringLiteral("https://service.test"), std::string("user-7"));
    const std::optional<std::string> pq =
        ev.contains("pq_public_key") ? std::optional(ev.at("pq_public_key").get<std::string>())
                                     : std::nullopt;
    // Pinning the evidence's own keys stands for a phone the user has already confirmed; without
    // it the check would stop at PIN_REQUIRED.
    pins.pinPhoneKeys(ev.at("device_id").get<std::string>(), ev.at("public_key").get<std::string>(),
                      pq);
    ApprovalExpectation expected;
    expected.actionType = ev.at("action_type").get<std::string>();
    expected.fileId = ev.at("file_id").get<std::string>();
    expected.acceptableHashes = {
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
    expected.relyingNonce = ev.at("relying_nonce").get<std::string>();
    expected.sessionId = ev.at("session_id").get<std::string>();
    expected.userId = "user-7";
    // The expected share must be present exactly when the evidence has one, as a share on one side
    // alone is refused. Reading hours as a double accepts an integer 24 as well.
    if (ev.contains("share_request")) {
      const Json& s = ev.at("share_request");
      expected.share =
          ShareRequest{s.at("email").get<std::string>(), s.at("hours").get<double>(), std::nullopt};
    }
    EXPECT_EQ(verifyApprovalEvidence(expected, &ev, pins),
              c.at("confirmation_code").get<std::string>());
  }
}

// A surrogate without its partner is one code unit of the text: the app's reader keeps it, and
// the canonical form escapes it as the independent writer does.
TEST(CanonicalJsonGolden, UnpairedSurrogatesAreKeptAndEscapedAsTheyCame) {
  const Json all = appRead(goldenText("surrogates.json"));
  ASSERT_EQ(all.at("canonical").size(), 2u);
  for (const Json& c : all.at("canonical")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Json value = appRead(c.at("json").get<std::string>());
    const std::string expected = c.at("canonical").get<std::string>();
    EXPECT_EQ(canonicalJson(value), expected);
    EXPECT_EQ(evidence::appCanonicalJson(value), expected);
  }
}

TEST(StatementGolden, EvidenceHoldingUnpairedSurrogatesVerifies) {
  const Json all = appRead(goldenText("surrogates.json"));
  ASSERT_EQ(all.at("statements").size(), 1u);
  const Json& c = all.at("statements").at(0);
  const Json& ev = c.at("evidence");
  const Json* share = &ev.at("share_request");
  // The share is taken over as read, so its strings and number forms stay untouched. The order of
  // members here does not matter, because canonicalJson() sorts them.
  Json action{{"action_type", "SHARE_GRANT"}, {"file_id", "file-05"},
              {"file_hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
              {"share", *share}};
  // Comparing the action text and the statement separately shows which stage broke, where the
  // final check would just refuse.
  EXPECT_EQ(canonicalJson(action), c.at("action_canonical").get<std::string>());
  EXPECT_EQ(buildA1Message(ev), c.at("statement").get<std::string>());

  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, QStringLiteral("https://service.test"), std::string("user-7"));
  // No post-quantum key is pinned, so this passes only for evidence without one; a key added to a
  // pinned phone would ask for a new comparison.
  pins.pinPhoneKeys(ev.at("device_id").get<std::string>(), ev.at("public_key").get<std::string>(),
                    std::nullopt);
  ApprovalExpectation expected;
  expected.actionType = "SHARE_GRANT";
  expected.fileId = "file-05";
  expected.acceptableHashes = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
  expected.relyingNonce = ev.at("relying_nonce").get<std::string>();
  expected.sessionId = ev.at("session_id").get<std::string>();
  expected.userId = "user-7";
  expected.share = ShareRequest{"kim@example.com", 24.0, std::nullopt};
  EXPECT_EQ(verifyApprovalEvidence(expected, &ev, pins), c.at("confirmation_code").get<std::string>());
}

}  // namespace
}  // namespace qela::app
