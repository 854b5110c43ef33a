// Sealed strings and share-key wraps against values made independently
// (testing/golden/crypto/crypto_golden.py: Python `cryptography`, argon2-cffi), the script's own
// reader run on what the client seals, and the refusals that must all look alike.

#include "qela/app/crypto/sealed_string.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "golden_script.h"
#include "qela/base64.h"
#include "qela/hex.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::bytesOf;

const std::string kGoldenDir = QELA_GOLDEN_CRYPTO_DIR;

// The file is read and parsed on the first call, and the static value then lives until the program
// ends, so references into it stay valid. If the file can't be read, the initialiser throws and
// the calling test fails, instead of running against empty data.
const nlohmann::json& golden() {
  static const nlohmann::json value = [] {
    std::ifstream in(kGoldenDir + "/crypto.json");
    if (!in) throw std::runtime_error("cannot read crypto.json");
    return nlohmann::json::parse(in);
  }();
  return value;
}

// Throws on bad hex so that a typing mistake in the golden data shows up as such and not as a
// failed decryption.
std::vector<std::uint8_t> hex(const std::string& text) {
  auto bytes = fromHex(text);
  if (!bytes) throw std::invalid_argument("not hex: " + text);
  return std::move(bytes).value();
}

std::string asText(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Gives the script's exit status and its output. The tests below expect 0 when the script opens a
// text and 1 when the share code is wrong.
std::pair<int, std::string> runCryptoScript(const std::vector<std::string>& args) {
  return testing::runPythonScript(std::filesystem::path(kGoldenDir) / "crypto_golden.py", args);
}

// The returned reference points into the static golden() value. An unknown name throws, so a
// renamed case can't be skipped unnoticed.
const nlohmann::json& sealedCase(const std::string& name) {
  for (const auto& c : golden().at("sealed")) {
    if (c.at("name") == name) return c;
  }
  throw std::invalid_argument("no golden case " + name);
}

TEST(SealedString, GoldenValuesOpenToTheirPlaintext) {
  // Pins the number of cases, because the loop below would pass without checking anything if the
  // array were empty.
  ASSERT_EQ(golden().at("sealed").size(), 7u);
  for (const auto& c : golden().at("sealed")) {
    const auto key = hex(c.at("key_hex"));
    const SecretBytes plain =
        openSealed(c.at("text").get<std::string>(), key, c.at("label").get<std::string>());
    EXPECT_EQ(toHex(plain.span()), c.at("plain_hex").get<std::string>()) << c.at("name");
  }
}

TEST(SealedString, WhatTheClientSealsOpensInTheScript) {
  const std::vector<std::uint8_t> key = hex(sealedCase("v3").at("key_hex"));
  // The cases cover an empty plaintext, an empty label and multi-byte UTF-8. Results are compared
  // as hex, so the script's output doesn't depend on a console encoding.
  const struct {
    std::string plain;
    std::string label;
  } kCases[] = {{"file key bytes", "user-42"}, {"", "vault:note"}, {"메모 ✓", ""}};
  for (const auto& c : kCases) {
    const std::string text = sealString(bytesOf(c.plain), key, c.label);
    ASSERT_TRUE(text.starts_with("v3:"));
    const auto [status, out] = runCryptoScript({"open", toHex(key), c.label, text});
    // Stops here on failure, since the output is a plaintext in hex only if the script succeeded.
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(out, toHex(bytesOf(c.plain))) << text;
  }
}

TEST(SealedString, OlderPrefixOpensTheSameBox) {
  const auto& c = sealedCase("v3");
  const auto key = hex(c.at("key_hex"));
  const std::string v3 = c.at("text");
  // Swaps the three-character prefix and keeps the box as it is. Both texts must open with the
  // same key and label, so texts stored under the older prefix stay readable.
  const std::string v2 = "v2:" + v3.substr(3);
  EXPECT_EQ(asText(openSealed(v2, key, "user-42").span()),
            asText(openSealed(v3, key, "user-42").span()));
}

TEST(SealedString, EveryDefectOfTheTextIsOneDecryptError) {
  const auto& c = sealedCase("v3");
  const auto key = hex(c.at("key_hex"));
  const std::string text = c.at("text");
  const std::string body = text.substr(3);
  auto bodyBytes = decodeBase64(body, 1024).value();
  // An empty box is 28 bytes; one byte fewer is never a box.
  const std::string empty = sealedCase("empty_plaintext").at("text");
  auto emptyBytes = decodeBase64(empty.substr(3), 1024).value();
  // The 28 bytes are a 12-byte nonce and a 16-byte tag with no ciphertext between them, so at 27
  // the tag can't be complete.
  emptyBytes.pop_back();

  struct Case {
    std::string name;
    std::string text;
    std::string label;
  };
  std::vector<Case> cases = {
      {"upper-case prefix", "V3:" + body, "user-42"},
      {"no prefix", body, "user-42"},
      {"share prefix", "v3s:" + body, "user-42"},
      {"not base64", "v3:" + body.substr(0, body.size() - 4) + "!!!!", "user-42"},
      {"unpadded", "v3:" + body.substr(0, body.size() - 1), "user-42"},
      {"27-byte body", "v3:" + encodeBase64(emptyBytes), "vault:note"},
      {"another label", text, "user-43"},
      {"empty label", text, ""},
  };
  // Flips the lowest bit of each byte in turn, which covers nonce, ciphertext and tag. The result
  // is encoded again as valid base64, so the refusal has to come from decryption and not from
  // decoding.
  for (std::size_t i = 0; i < bodyBytes.size(); ++i) {
    auto changed = bodyBytes;
    changed[i] ^= 0x01;
    cases.push_back(
        {"byte " + std::to_string(i) + " changed", "v3:" + encodeBase64(changed), "user-42"});
  }
  for (const auto& k : cases) {
    EXPECT_THROW((void)openSealed(k.text, key, k.label), DecryptError) << k.name;
  }
  // A wrong key is refused the same way as everything above.
  auto otherKey = key;
  otherKey[0] ^= 0x80;
  EXPECT_THROW((void)openSealed(text, otherKey, "user-42"), DecryptError);
}

TEST(SealedString, EmptyLabelIsALabelLikeAnyOther) {
  const auto& c = sealedCase("empty_label");
  const auto key = hex(c.at("key_hex"));
  EXPECT_EQ(toHex(openSealed(c.at("text").get<std::string>(), key, "").span()), "00ff10");
  // A single space is a different label from the empty one, so labels must not be trimmed before
  // they are used.
  EXPECT_THROW((void)openSealed(c.at("text").get<std::string>(), key, " "), DecryptError);
}

// Key, plaintext and label are equal, so the nonce is what makes the two texts differ. Both must
// still open, which means the nonce travels inside the text.
TEST(SealedString, EachSealDrawsAFreshNonce) {
  const std::vector<std::uint8_t> key(32, 0x42);
  const std::string a = sealString(bytesOf("same"), key, "l");
  const std::string b = sealString(bytesOf("same"), key, "l");
  EXPECT_NE(a, b);
  EXPECT_EQ(asText(openSealed(a, key, "l").span()), "same");
  EXPECT_EQ(asText(openSealed(b, key, "l").span()), "same");
}

TEST(SealedString, AKeyOfAnotherLengthIsTheCallersFaultNotADecryptError) {
  const std::vector<std::uint8_t> shortKey(31, 1);
  EXPECT_THROW((void)sealString(bytesOf("x"), shortKey, "l"), std::invalid_argument);
  // Handlers are tried in order, so DecryptError is caught first and reported even if it should
  // share a base with invalid_argument. The last handler is the expected outcome and is empty for
  // that reason.
  try {
    (void)openSealed(sealedCase("v3").at("text").get<std::string>(), shortKey, "user-42");
    ADD_FAILURE() << "a 31-byte key opened a box";
  } catch (const DecryptError&) {
    ADD_FAILURE() << "a 31-byte key was reported as a bad text";
  } catch (const std::invalid_argument&) {
  }
}

TEST(SealedString, OpensToBase64OfThePlaintext) {
  const auto& c = sealedCase("empty_label");
  const SecretBytes text =
      openSealedToBase64(c.at("text").get<std::string>(), hex(c.at("key_hex")), "");
  // The plaintext bytes 00 ff 10 split into the six-bit values 0, 15, 60 and 16, which base64
  // writes as A, P, 8 and Q. Three bytes need no padding.
  EXPECT_EQ(asText(text.span()), "AP8Q");
}

TEST(SecureRandom, SaltsAreSixteenFreshBytesInBase64) {
  const std::string a = newSalt();
  // Sixteen bytes fill six base64 groups, the last one padded, which gives 24 characters.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(decodeBase64(a, 16).value().size(), 16u);
  EXPECT_NE(a, newSalt());
  EXPECT_EQ(secureRandomBytes(32).size(), 32u);
}

TEST(Argon2Params, StoredValuePicksTheSet) {
  // Just the exact lower-case prefixes v2: and v2s: select the legacy set. A missing value, an
  // empty one, V2: in upper case and v2 without its colon all fall back to the current set.
  const struct {
    std::optional<std::string_view> stored;
    Argon2Params expected;
  } kCases[] = {
      {std::nullopt, kCurrentArgon2Params}, {"", kCurrentArgon2Params},
      {"v3:AAAA", kCurrentArgon2Params},    {"v3s:AAAA", kCurrentArgon2Params},
      {"v2:AAAA", kLegacyArgon2Params},     {"v2s:AAAA", kLegacyArgon2Params},
      {"V2:AAAA", kCurrentArgon2Params},    {"v2", kCurrentArgon2Params},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(argon2ParamsFor(c.stored), c.expected) << c.stored.value_or("(none)");
  }
  // The numbers themselves are pinned because Argon2id gives another key for the same passphrase
  // and salt when any of them changes, and existing texts would then no longer open.
  EXPECT_EQ(kCurrentArgon2Params, (Argon2Params{3, 65536, 1}));
  EXPECT_EQ(kLegacyArgon2Params, (Argon2Params{2, 19456, 1}));
}

TEST(Argon2Params, BothSetsDeriveTheScriptsKeys) {
  const auto& a = golden().at("argon2");
  const std::string passphrase = a.at("passphrase");
  const auto salt = decodeBase64(a.at("salt").get<std::string>(), 16).value();
  EXPECT_EQ(toHex(deriveArgon2idKey(bytesOf(passphrase), salt, kCurrentArgon2Params).span()),
            a.at("current_key_hex").get<std::string>());
  EXPECT_EQ(toHex(deriveArgon2idKey(bytesOf(passphrase), salt, kLegacyArgon2Params).span()),
            a.at("legacy_key_hex").get<std::string>());
}

// Parsing yields the salt and the parameters that the derivation needs, so a malformed text is
// refused before the cost of Argon2id is paid. The smallest body is a 16-byte salt plus a 28-byte
// empty box: 43 bytes are refused and 44 parse, although parsing says nothing about whether the
// box opens.
TEST(ShareKeyWrap, RefusesABadTextBeforeAnythingIsDerived) {
  const std::string v3s = golden().at("share").at(0).at("text");
  auto body = decodeBase64(v3s.substr(4), 1024).value();
  std::vector<std::uint8_t> short43(body.begin(), body.begin() + 43);
  const std::string kBad[] = {
      "v3s:" + encodeBase64(short43), "V3S:" + v3s.substr(4),          v3s.substr(4),
      "v3:" + v3s.substr(4),          "v3s:" + v3s.substr(4, 8) + "!",
  };
  for (const auto& text : kBad) EXPECT_THROW((void)parseShareKeyWrap(text), DecryptError) << text;
  std::vector<std::uint8_t> exact44(body.begin(), body.begin() + 44);
  EXPECT_NO_THROW((void)parseShareKeyWrap("v3s:" + encodeBase64(exact44)));
}

TEST(ShareKeyWrap, GoldenWrapsOpenAndTheScriptOpensOurs) {
  for (const auto& c : golden().at("share")) {
    const std::string text = c.at("text");
    const std::string code = c.at("code");
    // The order is fixed: parse the text for salt and parameters, derive the key from the code,
    // then open the box with it. The prefix decides which parameter set is used.
    const ShareKeyWrapParts parts = parseShareKeyWrap(text);
    EXPECT_EQ(parts.params, text.starts_with("v2s:") ? kLegacyArgon2Params : kCurrentArgon2Params);
    const SecretBytes key = deriveArgon2idKey(bytesOf(code), parts.salt, parts.params);
    const SecretBytes fileKey = openShareKey(parts, key.span());
    EXPECT_EQ(encodeBase64(fileKey.span()), c.at("file_key").get<std::string>()) << c.at("name");
  }
  const auto fileKey =
      decodeBase64(golden().at("share").at(0).at("file_key").get<std::string>(), 32).value();
  const std::string salt = newSalt();
  const auto saltBytes = decodeBase64(salt, 16).value();
  const SecretBytes key = deriveArgon2idKey(bytesOf("Kx7mQ2vR9p"), saltBytes, kCurrentArgon2Params);
  const std::string ours =
      sealShareKey(fileKey, key.span(), std::span<const std::uint8_t, 16>(saltBytes.data(), 16));
  EXPECT_TRUE(ours.starts_with("v3s:"));
  // The body is 16 bytes of salt, 12 of nonce, 32 of file key and 16 of tag, 76 in all. Base64
  // makes 104 characters of them, and the prefix adds four.
  EXPECT_EQ(ours.size(), 108u);
  const auto [status, out] = runCryptoScript({"unwrap", "Kx7mQ2vR9p", ours});
  ASSERT_EQ(status, 0) << ours;
  EXPECT_EQ(out, encodeBase64(fileKey));
  // The code differs in its last character alone, so this shows that the script checks the tag and
  // doesn't print a wrong key.
  EXPECT_EQ(runCryptoScript({"unwrap", "Kx7mQ2vR9q", ours}).first, 1);
}

}  // namespace
}  // namespace qela::app
