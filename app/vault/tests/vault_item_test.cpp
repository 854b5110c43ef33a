// The item record's rules: name-part JSON both ways, field order, ids, the card mask, the site
// name and the effective title.

#include "qela/app/items/vault_item.h"

#include <gtest/gtest.h>

#include <set>

#include "vault_test_support.h"

namespace qela::app {
namespace {

using nlohmann::json;
using vault_testing::q;

// The tag match is exact and case sensitive: "wallet", "LOGIN", null, the number 1 and no tag at
// all each read as a note. A numeric title becomes its text, so 12345 reads as "12345", while null
// or missing members read as empty strings.
TEST(VaultItemTest, NameReadsUnknownOrMissingTagAsNoteAndValuesAsText) {
  struct Case {
    const char* doc;
    VaultItemType type;
    const char* title;
    const char* site;
  } cases[] = {
      {R"({"t":"login","title":"a","site":"b"})", VaultItemType::login, "a", "b"},
      {R"({"t":"card","title":"c"})", VaultItemType::card, "c", ""},
      {R"({"t":"wallet","title":"x"})", VaultItemType::note, "x", ""},
      {R"({"t":null,"title":null,"site":null})", VaultItemType::note, "", ""},
      {R"({"t":1,"title":12345})", VaultItemType::note, "12345", ""},
      {R"({"t":"LOGIN"})", VaultItemType::note, "", ""},
      {R"({})", VaultItemType::note, "", ""},
  };
  for (const Case& c : cases) {
    const VaultItemMeta m = readVaultMeta(json::parse(c.doc));
    EXPECT_EQ(m.type, c.type) << c.doc;
    EXPECT_EQ(m.title, QString::fromUtf8(c.title)) << c.doc;
    EXPECT_EQ(m.site, QString::fromUtf8(c.site)) << c.doc;
  }
}

TEST(VaultItemTest, NameJsonKeepsMemberOrderAndLeavesOutAnEmptySite) {
  // The whole text is compared, so the order t, title, site is part of the rule. With an empty
  // site the member is left out, not written as "".
  EXPECT_EQ(vaultMetaJson({VaultItemType::card, QStringLiteral("카드"), QString()}),
            R"({"t":"card","title":"카드"})");
  EXPECT_EQ(vaultMetaJson({VaultItemType::login, QStringLiteral("a\"b"), QStringLiteral("s")}),
            R"({"t":"login","title":"a\"b","site":"s"})");
}

TEST(VaultItemTest, FieldSpecsListEachTypesFieldsInOrder) {
  // Folds the specs into one string so that order, keys and secrecy are checked together: a comma
  // between fields and a star after a secret one. A card's holder and expiry carry no star; its
  // number, cvc, pin and memo do.
  const auto keys = [](VaultItemType t) {
    QString out;
    for (const auto& s : vaultFieldSpecs(t)) {
      if (!out.isEmpty()) out += u',';
      out += s.key;
      if (s.secret) out += u'*';
    }
    return out;
  };
  EXPECT_EQ(keys(VaultItemType::login), QStringLiteral("username,password*,memo*"));
  EXPECT_EQ(keys(VaultItemType::card), QStringLiteral("holder,number*,expiry,cvc*,pin*,memo*"));
  EXPECT_EQ(keys(VaultItemType::note), QStringLiteral("memo*"));
  EXPECT_EQ(vaultFieldSpecs(VaultItemType::note)[0].label, QStringLiteral("내용"));
}

TEST(VaultItemTest, IdsAreFreshUrlSafeAndTwentyFiveLong) {
  // The set drops repeats, so it ends with 200 entries only if all 200 ids differ.
  std::set<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = newVaultItemId();
    // The length includes the three characters of "pv_", which leaves 22 for the rest.
    ASSERT_EQ(id.size(), 25);
    ASSERT_TRUE(id.startsWith(QStringLiteral("pv_")));
    for (const QChar c : id) {
      // isLetterOrNumber also accepts letters outside ASCII, such as Hangul, so the check below
      // 128 is needed as well.
      ASSERT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << id.toStdString();
      ASSERT_LT(c.unicode(), 128);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Separators are skipped when digits are counted. "12a3" and "abc 123 def" have only three digits
// and give no mask; "1234" has just enough and shows in full.
TEST(VaultItemTest, CardMaskKeepsTheLastFourDigitsOnly) {
  struct Case {
    const char* number;
    const char* mask;
  } cases[] = {
      {"4111 1111 1111 1234", "•••• 1234"},
      {"4111-1111-1111-9876", "•••• 9876"},
      {"12a3", ""},
      {"abc 123 def", ""},
      {"1234", "•••• 1234"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cardNumberMask(QString::fromUtf8(c.number)), QString::fromUtf8(c.mask)) << c.number;
  }
}

TEST(VaultItemTest, SiteNameIsTheLowerCaseHostWithoutWww) {
  struct Case {
    const char* site;
    const char* name;
  } cases[] = {
      {"WWW.Example.COM/login?x=1", "example.com"},
      {"  https://www.bank.example:8443/a/b  ", "bank.example"},
      {"http://mail.example", "mail.example"},
      {"example.org:80", "example.org"},
      {"   ", ""},
      {"", ""},
      {"https://", ""},
      {"http://exa mple.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siteNameFromUrl(QString::fromUtf8(c.site)), QString::fromUtf8(c.name)) << c.site;
  }
}

// A title of blanks counts as empty, so the login takes "shop.example" from its site. A card with
// the same site stays untitled, and a title that is given comes back trimmed.
TEST(VaultItemTest, EffectiveTitleFallsBackToTheSiteForLoginsOnly) {
  EXPECT_EQ(effectiveTitle(QStringLiteral("  "), VaultItemType::login,
                           QStringLiteral("www.Shop.example/cart")),
            QStringLiteral("shop.example"));
  EXPECT_EQ(effectiveTitle(QStringLiteral(" 내 카드 "), VaultItemType::card, QString()),
            QStringLiteral("내 카드"));
  EXPECT_TRUE(
      effectiveTitle(QString(), VaultItemType::card, QStringLiteral("shop.example")).isEmpty());
  EXPECT_TRUE(effectiveTitle(QString(), VaultItemType::note, QString()).isEmpty());
}

TEST(VaultItemTest, FieldsKeepTheirOrderAndReplaceInPlace) {
  VaultFields f{{QStringLiteral("b"), QStringLiteral("1")},
                {QStringLiteral("a"), QStringLiteral("2")}};
  // Setting a key that exists changes its value where it stands, and a new key goes to the end:
  // b=1, a=2 becomes b=3, a=2, c=4.
  f.set(QStringLiteral("b"), QStringLiteral("3"));
  f.set(QStringLiteral("c"), QStringLiteral("4"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.entries()[0], VaultFields::Entry(QStringLiteral("b"), QStringLiteral("3")));
  EXPECT_EQ(f.entries()[2].first, QStringLiteral("c"));
  // The clone must own its values: clearing the original leaves "2" under "a" in the copy.
  const VaultFields copy = f.clone();
  f.clear();
  EXPECT_EQ(copy.text(QStringLiteral("a")), QStringLiteral("2"));
}

}  // namespace
}  // namespace qela::app
