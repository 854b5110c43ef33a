// The awaited share-key wrap and passphrase derivation: the golden wraps open through the real
// Argon2id worker, a malformed text fails before any run, and the prefix picks the set.

#include "qela/app/protection/share_key_wrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "protection_test_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// Parsed on the first call and kept, so the returned reference stays valid for the whole run. A
// missing file throws out of the initialiser, which leaves the static unset, and the next call
// tries again.
const nlohmann::json& goldenShare(std::size_t i) {
  static const nlohmann::json value = [] {
    std::ifstream in(std::string(QELA_GOLDEN_CRYPTO_DIR) + "/crypto.json");
    if (!in) throw std::runtime_error("cannot read crypto.json");
    return nlohmann::json::parse(in).at("share");
  }();
  return value.at(i);
}

std::string base64Of(const SecretBytes& b) { return encodeBase64(b.span()); }

TEST(UnwrapShareKey, GoldenWrapsOpenOnTheArgon2Worker) {
  CountingArgon2 kdf;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = goldenShare(i);
    const SecretBytes fileKey = run(
        unwrapShareKey(kdf, c.at("text").get<std::string>(), QString::fromStdString(c.at("code"))));
    EXPECT_EQ(base64Of(fileKey), c.at("file_key").get<std::string>()) << c.at("name");
  }
  // One derivation per wrap: a second attempt with the other set would raise the count.
  EXPECT_EQ(kdf.runs, 2);
}

TEST(UnwrapShareKey, TheSameBodyUnderTheOtherPrefixDerivesAnotherKey) {
  CountingArgon2 kdf;
  const std::string v3s = goldenShare(0).at("text");
  const std::string v2s = goldenShare(1).at("text");
  const QString code = QString::fromStdString(goldenShare(0).at("code"));
  // substr(4) drops the four characters of the old prefix. The swapped text is still well formed,
  // so each call derives once and fails only on opening, which the count of 2 below confirms.
  EXPECT_THROW(run(unwrapShareKey(kdf, "v2s:" + v3s.substr(4), code)), DecryptError);
  EXPECT_THROW(run(unwrapShareKey(kdf, "v3s:" + v2s.substr(4), code)), DecryptError);
  EXPECT_EQ(kdf.runs, 2);
}

TEST(UnwrapShareKey, AMalformedTextFailsWithoutAnArgon2Run) {
  FastKdf kdf;
  const std::string v3s = goldenShare(0).at("text");
  const auto body = decodeBase64(v3s.substr(4), 1024).value();
  // Still valid base64 once encoded again, so this case fails on its length, not on its encoding.
  // The other three have an upper-case prefix, no prefix, and a body outside the base64 alphabet.
  const std::vector<std::uint8_t> body43(body.begin(), body.begin() + 43);
  for (const std::string& text : {"v3s:" + encodeBase64(body43), "V3S:" + v3s.substr(4),
                                  v3s.substr(4), std::string("v3s:***")}) {
    EXPECT_THROW(run(unwrapShareKey(kdf, text, QStringLiteral("Kx7mQ2vR9p"))), DecryptError)
        << text;
  }
  // FastKdf counts a run as its first step, so 0 means derive was never entered.
  EXPECT_EQ(kdf.runs, 0);
}

TEST(WrapShareKey, RoundTripsWithTheSameCodeOnly) {
  FastKdf kdf;
  const auto fileKey = secureRandomBytes(32);
  // A clone goes in, so fileKey itself remains for the comparison after unwrapping.
  const std::string wrapped = run(wrapShareKey(kdf, fileKey.clone(), QStringLiteral("Kx7mQ2vR9p")));
  EXPECT_TRUE(wrapped.starts_with("v3s:"));
  // 4 characters of prefix and 104 of base64, which is 26 groups of four.
  EXPECT_EQ(wrapped.size(), 108u);
  EXPECT_EQ(kdf.lastParams, kCurrentArgon2Params);
  const SecretBytes back = run(unwrapShareKey(kdf, wrapped, QStringLiteral("Kx7mQ2vR9p")));
  EXPECT_TRUE(back == fileKey);
  // The code differs only in its last letter. FastKdf hashes the whole secret, so the key changes
  // and the wrap does not open.
  EXPECT_THROW(run(unwrapShareKey(kdf, wrapped, QStringLiteral("Kx7mQ2vR9q"))), DecryptError);
  // Each wrap draws its own salt.
  EXPECT_NE(run(wrapShareKey(kdf, fileKey.clone(), QStringLiteral("Kx7mQ2vR9p"))), wrapped);
}

TEST(DeriveKeyFromPassphrase, TheStoredValuePicksTheSetAndTheSaltMustBeBase64) {
  FastKdf kdf;
  const QString salt = QString::fromStdString(newSalt());
  (void)run(
      deriveKeyFromPassphrase(kdf, QStringLiteral("passphrase"), salt, QStringLiteral("v2:AAAA")));
  // The "v2:" value picks the legacy set; the next call passes no stored value and gets the
  // current one.
  EXPECT_EQ(kdf.lastParams, kLegacyArgon2Params);
  (void)run(deriveKeyFromPassphrase(kdf, QStringLiteral("passphrase"), salt));
  EXPECT_EQ(kdf.lastParams, kCurrentArgon2Params);
  EXPECT_EQ(kdf.runs, 2);
  // "AAAA" is valid base64 but decodes to 3 bytes, while derive takes a salt of 16. Both are
  // refused before the KDF, so the count stays at 2.
  for (const QString& bad : {QStringLiteral("not base64"), QStringLiteral("AAAA")}) {
    EXPECT_THROW(run(deriveKeyFromPassphrase(kdf, QStringLiteral("passphrase"), bad)), FormatError);
  }
  EXPECT_EQ(kdf.runs, 2);
}

TEST(DeriveKeyFromPassphrase, TheWorkerDerivesTheScriptsKey) {
  std::ifstream in(std::string(QELA_GOLDEN_CRYPTO_DIR) + "/crypto.json");
  const auto a = nlohmann::json::parse(in).at("argon2");
  Argon2idKdf kdf;
  const SecretBytes key = run(
      deriveKeyFromPassphrase(kdf, QString::fromStdString(a.at("passphrase")),
                              QString::fromStdString(a.at("salt")), QStringLiteral("v2:check")));
  // The "v2:" prefix selects the legacy set, hence the legacy key is the one compared.
  EXPECT_EQ(toHex(key.span()), a.at("legacy_key_hex").get<std::string>());
}

}  // namespace
}  // namespace qela::app
