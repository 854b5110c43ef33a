// The three sealed parts against values made independently (testing/golden/vault/
// vault_golden.py, Python `cryptography`), items of ours opened by that script, and the
// refusals: another item, user or part, a damaged text, plaintext that is not an object.

#include "qela/app/items/item_sealing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using nlohmann::json;
using vault_testing::keyFromHex;
using vault_testing::q;
using vault_testing::textOf;

// The golden file lists fields as an array of pairs, which keeps their order; a JSON object in
// nlohmann::json would sort them by key.
VaultFields fieldsOf(const json& pairs) {
  VaultFields f;
  for (const auto& p : pairs) f.set(q(p[0]), q(p[1]));
  return f;
}

// Follows the key chain for each item: the protection key opens the name part and the wrapped item
// key, and that item key opens the contents. Each step is checked against the script's own value,
// so a failure shows which part broke.
TEST(ItemSealingGoldenTest, OpensTheScriptsItemsAndWritesTheirPlaintextBytes) {
  const json golden = vault_testing::goldenJson();
  ASSERT_EQ(golden["items"].size(), 2u);
  for (const json& item : golden["items"]) {
    const QString user = q(item["user_id"]);
    const QString id = q(item["item_id"]);
    const SecretBytes pk = keyFromHex(item["protection_key_hex"]);
    const json& sealed = item["sealed"];

    const VaultItemMeta meta = openItemMeta(sealed["meta"], pk.span(), user, id);
    EXPECT_EQ(meta, readVaultMeta(item["meta"]));
    // Equal structs are not enough: the serialised text must also match the script's byte for
    // byte, so that both sides write the same plaintext.
    EXPECT_EQ(vaultMetaJson(meta), item["meta_json"].get<std::string>());

    const SecretBytes key = openItemKey(sealed["dek"], pk.span(), user, id);
    EXPECT_EQ(toHex(key.span()), item["item_key_hex"].get<std::string>());

    // Uses the key just unwrapped from "dek", not the hex value in the golden file, so the two
    // steps are tested as they work together.
    const VaultFields fields = openItemSecret(sealed["secret"], key.span(), user, id);
    EXPECT_TRUE(fields == fieldsOf(item["fields"])) << id.toStdString();
    EXPECT_EQ(textOf(vaultFieldsJson(fields)), item["fields_json"].get<std::string>());
  }
}

TEST(ItemSealingGoldenTest, ScopeHashMatchesTheScript) {
  const json golden = vault_testing::goldenJson();
  for (const json& c : golden["scope"]) {
    EXPECT_EQ(vaultScopeHash(q(c["user_id"])), q(c["hash"])) << c["user_id"];
  }
}

// The opposite direction of the golden test: the item is sealed here under a random key and opened
// by the script.
TEST(ItemSealingGoldenTest, TheScriptOpensOurSealedItem) {
  const SecretBytes pk = secureRandomBytes(32);
  const QString id = newVaultItemId();
  const QString user = QStringLiteral("사용자-9");
  // The quotes in the title, the backslash, control character and line break in the password and
  // the non-ASCII user id all have to survive JSON escaping on both sides.
  const VaultItemMeta meta{VaultItemType::login, QStringLiteral("포털 \"메일\""),
                           QStringLiteral("mail.example/in")};
  const VaultFields fields{{QStringLiteral("username"), QStringLiteral("me")},
                           {QStringLiteral("password"), QStringLiteral("a\\b\u0002c\n")},
                           {QStringLiteral("extra"), QStringLiteral("kept")}};
  // With no key given, sealVaultItem() makes one and returns it in itemKey, which is compared
  // below with the key the script unwraps from "dek".
  const SealedVaultItem sealed = sealVaultItem(std::nullopt, id, pk.span(), meta, fields, user);
  ASSERT_TRUE(sealed.meta.starts_with("v3:"));

  vault_testing::TempDir dir;
  const auto path = dir.path() / "item.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script reads the file.
  std::ofstream(path) << json{
      {"user_id", user.toStdString()},
      {"item_id", id.toStdString()},
      {"protection_key_hex", toHex(pk.span())},
      {"meta", sealed.meta},
      {"secret", sealed.secret},
      {"dek", sealed.dek}}.dump();
  const auto out = vault_testing::runScript({"open-item", path.string()});
  ASSERT_TRUE(out.has_value());
  const json opened = json::parse(*out);
  EXPECT_EQ(opened["meta_json"].get<std::string>(), vaultMetaJson(meta));
  EXPECT_EQ(opened["dek_hex"].get<std::string>(), toHex(sealed.itemKey.span()));
  // json::array is needed here: a plain braced list of pairs that start with a string would become
  // a JSON object, and the order of the fields would be lost.
  const json expectedFields =
      json::array({{"username", "me"}, {"password", "a\\b\u0002c\n"}, {"extra", "kept"}});
  EXPECT_EQ(opened["fields"], expectedFields);
}

// One item is sealed for user "u1", then opened with one thing wrong at a time. The last line
// opens it with everything right, which shows that the refusals come from the changed argument and
// not from a bad item.
TEST(ItemSealingTest, APartOpensOnlyForItsUserItemAndPart) {
  const SecretBytes pk = secureRandomBytes(32);
  const QString id = newVaultItemId();
  const VaultItemMeta meta{VaultItemType::note, QStringLiteral("n"), QString()};
  const VaultFields fields{{QStringLiteral("memo"), QStringLiteral("m")}};
  const SealedVaultItem s =
      sealVaultItem(std::nullopt, id, pk.span(), meta, fields, QStringLiteral("u1"));
  const QString otherId = newVaultItemId();
  const SecretBytes otherKey = secureRandomBytes(32);

  // The first call changes only the item id, the next only the user and the third only the key.
  EXPECT_THROW(openItemMeta(s.meta, pk.span(), QStringLiteral("u1"), otherId), DecryptError);
  EXPECT_THROW(openItemMeta(s.meta, pk.span(), QStringLiteral("u2"), id), DecryptError);
  EXPECT_THROW(openItemMeta(s.meta, otherKey.span(), QStringLiteral("u1"), id), DecryptError);
  // The dek and the name part are under the same key, but their labels differ.
  EXPECT_THROW(openItemKey(s.meta, pk.span(), QStringLiteral("u1"), id), DecryptError);
  // The contents are sealed under the item key, so the protection key alone does not open them.
  EXPECT_THROW(openItemSecret(s.secret, pk.span(), QStringLiteral("u1"), id), DecryptError);
  std::string damaged = s.secret;
  // The choice between two letters guarantees a change: writing 'A' unconditionally would leave
  // the text intact whenever that character was 'A' already.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_THROW(openItemSecret(damaged, s.itemKey.span(), QStringLiteral("u1"), id), DecryptError);
  EXPECT_TRUE(openItemSecret(s.secret, s.itemKey.span(), QStringLiteral("u1"), id) == fields);
}

// Two seals of identical input under the same keys must differ in all three texts, while a key
// that was passed in comes back unchanged.
TEST(ItemSealingTest, SealingTwiceGivesFreshTextsAndKeepsAGivenKey) {
  const SecretBytes pk = secureRandomBytes(32);
  const QString id = newVaultItemId();
  const VaultItemMeta meta{VaultItemType::card, QStringLiteral("c"), QString()};
  const VaultFields fields{{QStringLiteral("number"), QStringLiteral("4111")}};
  const SecretBytes key = newDataKey();
  // Each call gets a clone, so the original is still here for the second call and for the
  // comparisons.
  const SealedVaultItem a = sealVaultItem(key.clone(), id, pk.span(), meta, fields, QString());
  const SealedVaultItem b = sealVaultItem(key.clone(), id, pk.span(), meta, fields, QString());
  EXPECT_NE(a.meta, b.meta);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(a.dek, b.dek);
  EXPECT_TRUE(a.itemKey == key);
  // Without a key, a fresh one of 32 bytes is made instead of a value left from the earlier calls.
  const SealedVaultItem c = sealVaultItem(std::nullopt, id, pk.span(), meta, fields, QString());
  EXPECT_FALSE(c.itemKey == key);
  EXPECT_EQ(c.itemKey.size(), 32u);
}

TEST(ItemSealingTest, PlaintextThatIsNotAnObjectOrNotJsonFailsByKind) {
  const SecretBytes pk = secureRandomBytes(32);
  const QString id = QStringLiteral("pv_x");
  // Seals arbitrary text with the right key and label, so decryption succeeds and the errors below
  // come from reading the plaintext.
  const auto sealMeta = [&](std::string_view plain) {
    return sealString(vault_testing::bytesOf(plain), pk.span(),
                      vaultFieldLabel(QString(), id, "meta"));
  };
  // Valid JSON of the wrong shape is a type error; the cut-off object and the invalid UTF-8 byte
  // in the next two calls are format errors.
  EXPECT_THROW(openItemMeta(sealMeta("[1,2]"), pk.span(), QString(), id), VaultTypeError);
  EXPECT_THROW(openItemMeta(sealMeta("{\"t\":"), pk.span(), QString(), id), FormatError);
  EXPECT_THROW(openItemMeta(sealMeta("{\"title\":\"\xff\"}"), pk.span(), QString(), id),
               FormatError);
  // A dek of the wrong length could never open contents: it is refused like a wrong key.
  const std::string shortDek =
      sealString(vault_testing::bytesOf("short"), pk.span(), vaultFieldLabel(QString(), id, "dek"));
  EXPECT_THROW(openItemKey(shortDek, pk.span(), QString(), id), DecryptError);
}

TEST(ItemSealingTest, ContentsValuesReadAsTextAndUnknownKeysStay) {
  const SecretBytes key = newDataKey();
  const QString id = QStringLiteral("pv_y");
  // Sealed directly with sealString(), because VaultFields is filled from text and could not
  // produce the number, the boolean and the null.
  const std::string sealed = sealString(
      vault_testing::bytesOf(R"({"password":"p","pin":1234,"flag":true,"n":null,"extra":"e"})"),
      key.span(), vaultFieldLabel(QStringLiteral("u"), id, "secret"));
  const VaultFields f = openItemSecret(sealed, key.span(), QStringLiteral("u"), id);
  EXPECT_EQ(f.text(QStringLiteral("pin")), QStringLiteral("1234"));
  EXPECT_EQ(f.text(QStringLiteral("flag")), QStringLiteral("true"));
  EXPECT_EQ(f.text(QStringLiteral("extra")), QStringLiteral("e"));
  // The null entry is counted too: password, pin, flag, n and extra make five.
  EXPECT_EQ(f.size(), 5u);
}

}  // namespace
}  // namespace qela::app
