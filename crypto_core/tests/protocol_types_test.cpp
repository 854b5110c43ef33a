// Signed records: strict decoding by exact shape, raw members kept as sent, canonical re-encoding,
// payloads that must already be canonical, receipts checked by role, trust validation and the
// sorted identifier rule.

#include "protocol_types.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace qela::scr {

// A record with one field of every kind, defined here so the generic codec is tested on its own.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::uint64_t> list;
  std::map<std::string, bool> map;
  RoleProfiles nested;
  RawJson raw;
};

template <>
struct RecordFields<Sample> {
  // The tuple lists the fields in struct order, not name order. The canonical text expected in the
  // re-encoding test is sorted by member name, so the order here does not decide the order of the
  // bytes written.
  static constexpr auto fields =
      std::tuple{field("name", &Sample::name),     field("count", &Sample::count),
                 field("flag", &Sample::flag),     field("note", &Sample::note),
                 field("list", &Sample::list),     field("map", &Sample::map),
                 field("nested", &Sample::nested), field("raw", &Sample::raw)};
};

namespace {

using test::b64url;
using test::Bytes;
using test::bytesOf;
using test::TestSigner;

// The members of a good Sample; a row replaces or drops one.
std::string sample(const std::string& replace = "", const std::string& with = "", bool drop = false,
                   const std::string& extra = "") {
  // Values are JSON source text, so a string brings its own quotes. Names are in byte order, but
  // the raw value has "z" before "a", which makes the default document as a whole not canonical,
  // yet it must still decode.
  const std::pair<std::string, std::string> members[] = {
      {"count", "7"},    {"flag", "true"},
      {"list", "[1,2]"}, {"map", "{\"a\":false}"},
      {"name", "\"n\""}, {"nested", "{\"AGREE\":\"g\",\"SIGN\":\"s\"}"},
      {"note", "null"},  {"raw", "{\"z\":1,\"a\":2}"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // An empty replace matches no name, so sample() with no arguments yields the whole record.
    if (key == replace && drop) continue;
    // The size is 1 only while the opening brace stands alone, so the commas stay right even when
    // the first member is dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + (key == replace ? with : value);
  }
  // The extra text is pasted in as is and must bring its own leading comma, as in ,"more":1.
  out += extra + "}";
  return out;
}

TEST(DecodeDto, RefusesEveryShapeButTheExactOne) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"good", sample(), true},
      {"one member more", sample("", "", false, ",\"more\":1"), false},
      {"one member fewer", sample("note", "", true), false},
      {"null string", sample("name", "null"), false},
      {"null number", sample("count", "null"), false},
      {"null boolean", sample("flag", "null"), false},
      {"null map", sample("map", "null"), false},
      {"null list", sample("list", "null"), false},
      {"null nested", sample("nested", "null"), false},
      {"optional set", sample("note", "\"x\""), true},
      {"optional of another kind", sample("note", "1"), false},
      {"empty list", sample("list", "[]"), true},
      {"list of another kind", sample("list", "[\"1\"]"), false},
      {"empty map", sample("map", "{}"), true},
      {"raw array", sample("raw", "[1]"), false},
      {"raw string", sample("raw", "\"{}\""), false},
      {"number as digit string", sample("count", "\"7\""), false},
      {"string as number", sample("name", "7"), false},
      {"nested with extra member", sample("nested", "{\"AGREE\":\"g\",\"SIGN\":\"s\",\"X\":1}"),
       false},
      {"not strict JSON", sample("count", "-1"), false},
  };
  for (const auto& c : cases) {
    const auto r = decodeDTO<Sample>(bytesOf(c.text));
    // ASSERT leaves the test at the first row that differs, so later rows do not run after a
    // mismatch.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(code(r.error()), SCR_ERR_CRYPTO) << c.name << ": must be evidence";
    }
  }
}

TEST(DecodeDto, KeepsRawMemberTextAsSent) {
  // The odd spacing and the "z" before "a" make any re-serialising visible: only the exact slice
  // of the input can compare equal below.
  const std::string raw = "{ \"z\" : 1 ,\"a\":[ 2 ] }";
  const auto r = decodeDTO<Sample>(bytesOf(sample("raw", raw)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->raw.text, raw);
  EXPECT_EQ(r->count, 7U);
  // The default sample sends "note" as null, which decodes to an empty optional. Leaving the
  // member out is refused instead, as the "one member fewer" row shows.
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->nested.agree, "g");
}

TEST(DtoBytes, DecodedCanonicalTextReEncodesByteForByte) {
  // Already canonical: names sorted, no spaces, the control character and the quote escaped, and
  // the two UTF-8 bytes C3 A9 left as they are. The count is 2^53 - 1, the largest integer up to
  // which a double holds every whole number exactly.
  const std::string text =
      "{\"count\":9007199254740991,\"flag\":false,\"list\":[],\"map\":{\"b\":true},\"name\":"
      "\"\\u001f\\\"\xC3\xA9\",\"nested\":{\"AGREE\":\"\",\"SIGN\":\"s\"},\"note\":\"x\",\"raw\":"
      "{\"a\":{},\"b\":[null]}}";
  const auto r = decodeDTO<Sample>(bytesOf(text));
  ASSERT_TRUE(r.ok());
  const auto bytes = dtoBytes(*r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  // A raw member that is not canonical is written canonically in the record's bytes.
  const auto spaced = decodeDTO<Sample>(bytesOf(sample("raw", "{ \"z\":1, \"a\":2 }")));
  ASSERT_TRUE(spaced.ok());
  const auto spacedBytes = dtoBytes(*spaced);
  ASSERT_TRUE(spacedBytes.ok());
  EXPECT_NE(std::string(spacedBytes->begin(), spacedBytes->end()).find("\"raw\":{\"a\":2,\"z\":1}"),
            std::string::npos);
  // The hash covers the tag framed together with the canonical text, so the expected value can be
  // built from the input text itself.
  const auto hashed = dtoHash("pair", *r);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(*hashed, hash(test::framed("pair", text)));
}

TEST(DtoBytes, ValueThatCannotBeWrittenIsEvidence) {
  Sample s;
  s.raw.text = "[1]";
  const auto r = dtoBytes(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(code(r.error()), SCR_ERR_CRYPTO);
  // Raw is an object again, so the refusal below comes from the count: 2^53, one more than the
  // value the round trip above accepts.
  s.raw.text = "{}";
  s.count = 9007199254740992ULL;
  EXPECT_FALSE(dtoBytes(s).ok());
}

// Trust roots with one fresh key per role, or as many as asked.
struct Roots {
  // Held by pointer, so a signer keeps its address while the vector grows.
  std::vector<std::unique_ptr<TestSigner>> keys;
  LocalTrust trust;

  explicit Roots(std::size_t perRole = 1) {
    trust.version = 1;
    const std::string profile(64, 'a');
    trust.profiles = {{profile, profile}, {profile, profile}};
    // The order of this list fixes the positions in keys: with one key per role, index 0 is
    // enrollment, 1 attestation, 2 witness and 3 integrity. The accessors below rely on it.
    for (KeyMap* m : {&trust.roots.enrollment, &trust.roots.attestation, &trust.roots.witness,
                      &trust.roots.integrity}) {
      // Identifiers restart at k0 in each role, so the same identifier names a different key in
      // every role.
      for (std::size_t i = 0; i < perRole; ++i) {
        keys.push_back(std::make_unique<TestSigner>());
        (*m)["k" + std::to_string(i)] = keys.back()->spkiText();
      }
    }
  }
  // Holds only for perRole == 1. With 16 keys per role, index 2 would be the third enrollment key.
  const TestSigner& witness() const { return *keys[2]; }
  const TestSigner& integrity() const { return *keys[3]; }
};

// Signs the framed payload bytes, not their base64url text, and does not look at the payload. That
// lets the tests put a genuine signature on a malformed payload, so that the signature is not what
// gets it refused.
Receipt receiptOf(const TestSigner& key, std::string_view tag, const std::string& payload) {
  return {b64url(payload), b64url(key.sign(test::framed(tag, payload)))};
}

// Records checked as receipts carry a "key_id"; this one has nothing else.
struct KeyedRecord {
  std::string keyID;
  std::uint64_t n = 0;
};

}  // namespace

// An explicit specialisation must stand in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and reopened after it.
template <>
struct RecordFields<KeyedRecord> {
  static constexpr auto fields =
      std::tuple{field("key_id", &KeyedRecord::keyID), field("n", &KeyedRecord::n)};
};

namespace {

TEST(ReceiptPayload, ChecksTheSignatureUnderTheRoleAndTag) {
  Roots roots;
  const std::string payload = "{\"key_id\":\"k0\",\"n\":5}";
  const Receipt good = receiptOf(roots.witness(), "transition-commit", payload);
  const auto r = receiptPayload<KeyedRecord>(Role::witness, "transition-commit", good, roots.trust);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 5U);

  Receipt highS = good;
  {
    // The signature is r followed by s, 32 big-endian bytes each, so s starts at offset 32.
    Bytes sig = roots.witness().sign(test::framed("transition-commit", payload));
    // n - s of a low s is high.
    const Bytes order =
        test::unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    int borrow = 0;
    // Subtracts byte by byte from the least significant end. If the last byte of s is 96, 81 - 96
    // gives -15, so 241 is stored and 1 is borrowed from the next byte. In plain ECDSA, r with n -
    // s verifies just as r with s does, so only a low-s rule can refuse the result.
    for (int i = 31; i >= 0; --i) {
      const auto u = static_cast<std::size_t>(i);
      int d = order[u] - sig[32 + u] - borrow;
      borrow = d < 0 ? 1 : 0;
      sig[32 + u] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
    highS.signature = b64url(sig);
  }
  // Each row departs from the good receipt in one respect. The integrity row still names k0, which
  // the witness role also has, so the lookup succeeds and the signature is what fails.
  const struct {
    const char* name;
    Role role;
    std::string tag;
    Receipt receipt;
  } refused[] = {
      {"integrity key under witness role", Role::witness, "transition-commit",
       receiptOf(roots.integrity(), "transition-commit", payload)},
      {"other tag", Role::witness, "lockdown-commit", good},
      {"unknown key id", Role::witness, "transition-commit",
       receiptOf(roots.witness(), "transition-commit", "{\"key_id\":\"k9\",\"n\":5}")},
      {"key id of another kind", Role::witness, "transition-commit",
       receiptOf(roots.witness(), "transition-commit", "{\"key_id\":0,\"n\":5}")},
      {"high s", Role::witness, "transition-commit", highS},
      {"payload not canonical", Role::witness, "transition-commit",
       receiptOf(roots.witness(), "transition-commit", "{\"n\":5,\"key_id\":\"k0\"}")},
      {"payload with a space", Role::witness, "transition-commit",
       receiptOf(roots.witness(), "transition-commit", "{\"key_id\": \"k0\",\"n\":5}")},
      {"padded payload",
       Role::witness,
       "transition-commit",
       {good.payloadBytes + "=", good.signature}},
  };
  for (const auto& c : refused) {
    const auto x = receiptPayload<KeyedRecord>(c.role, c.tag, c.receipt, roots.trust);
    ASSERT_FALSE(x.ok()) << c.name;
    EXPECT_EQ(code(x.error()), SCR_ERR_CRYPTO) << c.name;
  }
  // The same identifier in two roles with different keys: only the role's own key counts.
  LocalTrust swapped = roots.trust;
  // The good receipt was signed with the former witness k0, so it no longer verifies once that
  // identifier maps to another key.
  swapped.roots.witness["k0"] = roots.integrity().spkiText();
  EXPECT_FALSE(receiptPayload<KeyedRecord>(Role::witness, "transition-commit", good, swapped).ok());
}

TEST(ValidateTrust, RefusesBadVersionCountsSharedKeysAndProfiles) {
  Roots roots;
  // The untouched roots must pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(validate(roots.trust).ok());
  Roots full(16);
  EXPECT_TRUE(validate(full.trust).ok());

  std::vector<std::pair<const char*, LocalTrust>> refused;
  // Every case starts from a fresh copy of a trust that validates, so its one change is the cause
  // of the refusal.
  LocalTrust t = roots.trust;
  t.version = 2;
  refused.emplace_back("version 2", t);
  t = roots.trust;
  t.roots.attestation.clear();
  refused.emplace_back("no key in a role", t);
  t = full.trust;
  // The full roots hold k0 to k15 in each role and pass above, so this is the first count over the
  // limit.
  t.roots.witness["k16"] = TestSigner().spkiText();
  refused.emplace_back("17 keys in a role", t);
  t = roots.trust;
  // Sharing the identifier k0 between roles is normal here; what is refused is the same key text
  // under both.
  t.roots.integrity["k0"] = roots.trust.roots.enrollment.at("k0");
  refused.emplace_back("same key in two roles", t);
  t = roots.trust;
  t.roots.witness["k1"] = roots.trust.roots.witness.at("k0");
  refused.emplace_back("same key twice in a role", t);
  t = roots.trust;
  // Still 64 characters, so only the upper-case digit is wrong.
  t.profiles.android.agree = std::string(63, 'a') + "A";
  refused.emplace_back("upper-case profile hash", t);
  t = roots.trust;
  t.roots.witness["bad id!"] = TestSigner().spkiText();
  refused.emplace_back("malformed key identifier", t);
  t = roots.trust;
  // Valid base64url of a single byte, so the text decodes and the refusal has to come from reading
  // the key.
  t.roots.witness["k0"] = b64url(test::unhex("04"));
  refused.emplace_back("key that is no SPKI", t);
  for (const auto& [name, trust] : refused) {
    const auto r = validate(trust);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(code(r.error()), SCR_ERR_CRYPTO) << name;
  }
}

TEST(SortedIds, RequiresStrictByteOrderAndAtMostAHundred) {
  std::vector<std::string> hundredOne;
  // Starting at 1000 keeps every number four digits long, so byte order matches counting order
  // from id1000 to id1100. Without that, "id10" would sort before "id2".
  for (int i = 0; i < 101; ++i) hundredOne.push_back("id" + std::to_string(1000 + i));
  std::vector<std::string> hundred(hundredOne.begin(), hundredOne.end() - 1);
  const struct {
    const char* name;
    std::vector<std::string> ids;
    bool ok;
  } cases[] = {
      {"empty", {}, true},
      {"upper before lower", {"A", "a"}, true},
      {"descending", {"b", "a"}, false},
      {"repeated", {"a", "a"}, false},
      {"malformed entry", {"a", "b c"}, false},
      {"a hundred", hundred, true},
      {"a hundred and one", hundredOne, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sortedIDs(c.ids), c.ok) << c.name;
}

TEST(PublicSigner, HashesTheDerAndKeepsTheText) {
  const TestSigner key;
  const auto r = publicSigner(key.spkiText());
  ASSERT_TRUE(r.ok());
  // The hash is taken over the decoded DER bytes, while the record keeps the base64url text it was
  // given.
  EXPECT_EQ(r->hash, hash(key.spki()));
  EXPECT_EQ(r->spki, key.spkiText());
  // Padding is refused, as it is for a receipt's payload, so one key cannot be written in two ways
  // by adding it.
  EXPECT_FALSE(publicSigner(key.spkiText() + "=").ok());
}

}  // namespace
}  // namespace qela::scr
