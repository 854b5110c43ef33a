/*
 * Drives the JSON entry point with request texts and compares the exact result text or the error
 * code. A wrapper gives the operations one shared registry, and a table covers the form of
 * requests and the canonical encoding. Further tests rebuild the framed bytes, the hash and the
 * key answers by other means: a separate base64url decoder, OpenSSL's SHA-256 and a signature
 * altered by hand. Results are compared as text and not parsed, so a change in member order or
 * spacing fails too.
 */
#include "json_api.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <qela/hex.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_clock.h"
#include "hybrid.h"
#include "scheduler.h"
#include "session.h"
#include "test_util.h"

namespace qela::scr {
namespace {

using test::bytesOf;

// The stateless operations never touch the registry; one that is never driven serves them.
ScrResult<std::vector<std::uint8_t>> jsonOperation(std::span<const std::uint8_t> request) {
  // Built once, on the first call, and in this order because each object needs the ones before it.
  // The scheduler and the registry are never deleted, so their destructors do not run at exit.
  static test::FakeClock clock;
  static Scheduler* const scheduler = new Scheduler(clock);
  static SessionRegistry* const sessions = new SessionRegistry(clock, *scheduler);
  return scr::jsonOperation(request, *sessions);
}

// An unpadded base64url decoder of the test's own, so results are not read back with the
// encoder that wrote them.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::string out;
  // Old bits run off the top of the unsigned accumulator without harm, as only the lowest `bits`
  // bits are still wanted. For "bn" the values 27 and 39 make 1767 in 12 bits; shifting right by 4
  // gives 110, the letter n, and 4 bits wait for the next character.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    // Padding is no digit either, so a result that ends in an equals sign is rejected.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Fewer than eight bits may be left over here; they are dropped without a check that they are
  // zero.
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return qela::toHex(d);
}

// The text of a string member of a one-member result such as {"bytes":"..."}.
std::string resultMember(const std::vector<std::uint8_t>& result, std::string_view key) {
  const std::string text(result.begin(), result.end());
  const std::string prefix = "{\"" + std::string(key) + "\":\"";
  // The length is tested before the last two characters are taken, so a short text cannot make the
  // position wrap around. The value is returned without unescaping, which suits the base64url and
  // hex texts it is used for.
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 2 ||
      text.substr(text.size() - 2) != "\"}") {
    ADD_FAILURE() << "unexpected result " << text;
    return {};
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - 2);
}

struct RequestCase {
  const char* name;
  std::string request;
  int code;            // 0 for success
  std::string result;  // exact result text on success
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Arrays inside one another, the innermost empty: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The expected results are written out: bnVsbA is the text null, and eyJhIjoyLCJiIjoxfQ is
// {"a":2,"b":1}, with the members sorted and the spaces gone. A repeated member is refused even
// when both copies are equal. Depth 32 passes and 33 does not.
const RequestCase kRequests[] = {
    {"TopLevelArray", "[\"canonical\"]", 1, ""},
    {"NoOp", "{\"value\":1}", 1, ""},
    {"NumberOp", "{\"op\":1,\"value\":1}", 1, ""},
    {"UnknownOp", "{\"op\":\"nope\",\"value\":1}", 1, ""},
    {"OpOfOtherCase", "{\"op\":\"Canonical\",\"value\":1}", 1, ""},
    {"NotStrictJson", "{\"op\":\"canonical\",\"value\":1.5}", 1, ""},
    {"RepeatedOp", "{\"op\":\"canonical\",\"op\":\"canonical\",\"value\":1}", 1, ""},
    {"CanonicalExtraMember", "{\"op\":\"canonical\",\"value\":1,\"tag\":\"a\"}", 1, ""},
    {"CanonicalWithoutValue", "{\"op\":\"canonical\"}", 1, ""},
    {"CanonicalOfNull", "{\"op\":\"canonical\",\"value\":null}", 0, "{\"bytes\":\"bnVsbA\"}"},
    {"CanonicalSortsAndStrips", "{ \"value\" : {\"b\":1, \"a\":2}, \"op\":\"canonical\" }", 0,
     "{\"bytes\":\"eyJhIjoyLCJiIjoxfQ\"}"},
    // The value's nesting counts from depth 1 of the request.
    {"CanonicalValueThirtyTwoDeep", "{\"op\":\"canonical\",\"value\":" + nested(32) + "}", 0,
     "{\"bytes\":\"W1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1td"
     "XV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXQ\"}"},
    {"CanonicalValueThirtyThreeDeep", "{\"op\":\"canonical\",\"value\":" + nested(33) + "}", 1, ""},
    {"DomainNumberTag", "{\"op\":\"domain\",\"tag\":7,\"value\":{}}", 1, ""},
    {"DomainBadTag", "{\"op\":\"domain\",\"tag\":\"Pair\",\"value\":{}}", 1, ""},
    {"DomainWithoutTag", "{\"op\":\"domain\",\"value\":{}}", 1, ""},
    {"HashEmptyTag", "{\"op\":\"hash\",\"tag\":\"\",\"value\":{}}", 1, ""},
    {"HashExtraMember", "{\"op\":\"hash\",\"tag\":\"a\",\"value\":{},\"x\":0}", 1, ""},
};

class JsonOperation : public ::testing::TestWithParam<RequestCase> {};

TEST_P(JsonOperation, AnswersWithTheOperationsCodeAndResult) {
  const auto& c = GetParam();
  const auto r = jsonOperation(bytesOf(c.request));
  if (c.code == 0) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), c.result);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(code(r.error()), c.code);
  }
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, JsonOperation, ::testing::ValuesIn(kRequests),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(JsonOperationDomain, FramesTheValueByHand) {
  const auto r =
      jsonOperation(bytesOf("{\"op\":\"domain\",\"tag\":\"pair\",\"value\":{\"b\":1,\"a\":2}}"));
  ASSERT_TRUE(r.ok());
  const auto framed = decodeBase64Url(resultMember(*r, "bytes"));
  ASSERT_TRUE(framed.has_value());
  // The frame is the 15-byte prefix with the tag, a zero byte, the length 13 as four bytes with
  // the highest first, and 13 bytes of sorted JSON: 15 + 1 + 4 + 13 = 33. The explicit count is
  // needed because the text contains zero bytes.
  EXPECT_EQ(*framed, std::string("QELA/SCR/1/pair\0\0\0\0\x0D{\"a\":2,\"b\":1}", 33));
}

TEST(JsonOperationHash, IsTheSha256OfTheDomainBytes) {
  // The members are out of order and one character is escaped, so the text sent is not yet
  // canonical.
  const std::string value = "{\"k\":[\"\\u20ac\",0,true],\"a\":{}}";
  const auto d = jsonOperation(
      bytesOf("{\"op\":\"domain\",\"tag\":\"transition-commit\",\"value\":" + value + "}"));
  const auto h = jsonOperation(
      bytesOf("{\"op\":\"hash\",\"tag\":\"transition-commit\",\"value\":" + value + "}"));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(h.ok());
  const auto framed = decodeBase64Url(resultMember(*d, "bytes"));
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(resultMember(*h, "hash"), sha256Hex(*framed));
}

// Joins the parts without escaping, so they must not contain quotes or backslashes.
std::string request2(const std::string& op, const std::string& k1, const std::string& v1) {
  return "{\"op\":\"" + op + "\",\"" + k1 + "\":\"" + v1 + "\"}";
}

TEST(JsonOperationKeys, SpkiVerifyAndDerConversionAnswerWithTheirCodes) {
  const test::TestSigner signer;
  const test::Bytes spki = signer.spki();
  const test::Bytes point(spki.end() - 65, spki.end());
  // The hybrid key is made from the signer's own point. Both kinds of key must then report the
  // same sec1, while key_hash differs because it covers the whole key as sent.
  auto pair = kemKeygen(point);
  ASSERT_TRUE(pair.ok());
  const test::Bytes& hybrid = pair->blob;
  test::Bytes other = hybrid;
  other[1] = 0x51;
  test::Bytes badHybrid = hybrid;
  badHybrid.back() ^= 1;
  const std::string message = "QELA/SCR/1/x";
  const test::Bytes sig = signer.sign(test::bytesOf(message));
  // A well-formed signature over another message, which has to fail in the verification and not in
  // the checks of form.
  test::Bytes wrongSig = signer.sign(test::bytesOf(message + "y"));
  const auto verifyRequest = [&](const std::string& msg, const test::Bytes& signature) {
    return "{\"op\":\"verify\",\"spki\":\"" + signer.spkiText() + "\",\"message\":\"" +
           test::b64url(msg) + "\",\"signature\":\"" + test::b64url(signature) + "\"}";
  };
  // Replaces s with the group order minus s. By the mathematics of ECDSA that pair verifies too,
  // so only the rule that s must be in the lower half can refuse it.
  test::Bytes highS = sig;
  {
    const test::Bytes order =
        test::unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    int borrow = 0;
    // Subtracts from the last byte to the first, as the numbers are stored highest byte first. If
    // the last byte of s is 0x60, then 0x51 - 0x60 is -15, so 241 is stored and 1 is borrowed from
    // the next byte.
    for (int i = 31; i >= 0; --i) {
      const auto u = static_cast<std::size_t>(i);
      const int d = order[u] - sig[32 + u] - borrow;
      borrow = d < 0 ? 1 : 0;
      highS[32 + u] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
  }
  // Code 4 marks a key of another kind, 1 input of the wrong form, and 2 a signature that does not
  // verify. A DER signature for P-256 has at most 72 bytes, so 73 is one too many.
  const struct {
    const char* name;
    std::string request;
    int code;
    std::string result;
  } cases[] = {
      {"spki of a P-256 key", request2("spki", "spki", signer.spkiText()), 0,
       "{\"key_hash\":\"" + sha256Hex(std::string(spki.begin(), spki.end())) + "\",\"sec1\":\"" +
           test::b64url(point) + "\"}"},
      {"spki of a hybrid key", request2("spki", "spki", test::b64url(hybrid)), 0,
       "{\"key_hash\":\"" + sha256Hex(std::string(hybrid.begin(), hybrid.end())) +
           "\",\"sec1\":\"" + test::b64url(point) + "\"}"},
      {"spki of a bare point", request2("spki", "spki", test::b64url(point)), 4, ""},
      {"spki of another identifier", request2("spki", "spki", test::b64url(other)), 4, ""},
      {"spki of a broken hybrid key", request2("spki", "spki", test::b64url(badHybrid)), 1, ""},
      {"spki empty", request2("spki", "spki", ""), 1, ""},
      {"spki one byte", request2("spki", "spki", "AA"), 1, ""},
      {"spki padded", request2("spki", "spki", signer.spkiText() + "="), 1, ""},
      {"verify", verifyRequest(message, sig), 0, "{\"ok\":true}"},
      {"verify high s", verifyRequest(message, highS), 1, ""},
      {"verify wrong signature", verifyRequest(message, wrongSig), 2, ""},
      {"verify empty message", verifyRequest("", sig), 1, ""},
      {"der_to_p1363 73 bytes",
       request2("der_to_p1363", "signature", test::b64url(test::Bytes(73, 0x30))), 1, ""},
  };
  for (const auto& c : cases) {
    const auto r = jsonOperation(test::bytesOf(c.request));
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(code(r.error()), c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace qela::scr
