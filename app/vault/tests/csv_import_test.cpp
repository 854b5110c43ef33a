// The CSV reader against Python's `csv` module on fixtures written after the documented export
// layouts of six applications (tests/csv/csv_rows.py made rows.json), then the column mapping.

#include "qela/app/backup/csv_import.h"

#include <gtest/gtest.h>

#include "qela/app/crypto/standalone_errors.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using nlohmann::json;
using vault_testing::kCsvFixtures;
using vault_testing::q;
using vault_testing::readText;

// Each name is both a file in the fixture directory and a key in rows.json. The reader test
// compares the two counts, so a new fixture has to be added in both places.
const char* const kFixtures[] = {"chrome.csv",   "firefox.csv", "bitwarden.csv",
                                 "lastpass.csv", "keepass.csv", "apple.csv"};

// Goes through decodePasswordCsv() like raw file bytes, so the fixture tests cover decoding as
// well as parsing.
QString fixtureText(const char* name) {
  return decodePasswordCsv(QByteArray::fromStdString(readText(kCsvFixtures / name)));
}

TEST(CsvImportTest, ReaderGivesPythonsRowsForEveryFixture) {
  const json expected = json::parse(readText(kCsvFixtures / "rows.json"));
  ASSERT_EQ(expected.size(), std::size(kFixtures));
  for (const char* name : kFixtures) {
    const std::vector<QStringList> rows = parseCsv(fixtureText(name));
    const json& want = expected.at(name);
    // Stops the test on a different row count, since the loop below indexes the expected rows by
    // the parsed row's number.
    ASSERT_EQ(rows.size(), want.size()) << name;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      QStringList wantRow;
      for (const auto& f : want[r]) wantRow << q(f.get<std::string>());
      EXPECT_EQ(rows[r], wantRow) << name << " row " << r;
    }
  }
}

// One expected record. The pointers are never null: an absent value is the empty string, which the
// test detects by its first character.
struct Login {
  const char* title;
  const char* site;
  const char* username;  // "" when absent
  const char* password;
  const char* memo;  // "" when absent
};

// Compares the records by position, so the order of the mapped rows counts as well as their
// contents.
TEST(CsvImportTest, MappingTablePicksTitleSiteUserPasswordAndNotes) {
  const std::vector<std::pair<const char*, std::vector<Login>>> cases = {
      {"chrome.csv",
       {{"accounts.example.com", "https://accounts.example.com/signin", "kim@example.com",
         "Pa55-word!", ""},
        {"shop.example", "https://www.shop.example/login", "shopper", "p,with,commas", "보조 메모"},
        // The same site, user and password again is skipped; another password is not.
        {"shop.example", "https://www.shop.example/login", "shopper", "other-password", ""}}},
      {"firefox.csv",
       {{"mozilla-like.example", "https://www.mozilla-like.example", "fox", "fire \"quoted\" pw",
         ""},
        // Two addresses in one cell: the first is the site.
        {"a.example", "https://a.example", "second", "pw2", ""},
        {"files.example", "ftp://files.example", "", "nouser-pw", ""}}},
      {"bitwarden.csv",
       {{"사내 메일", "https://mail.corp.example", "lee@corp.example", "multi\nline pw",
         "첫 줄\n둘째 줄, 쉼표 포함"},
        {"nameonly.example", "https://www.nameonly.example/x", "", "justpw", ""}}},
      {"lastpass.csv",
       {{"Bank", "https://www.bank.example", "banker", "B@nk-2024", ""},
        {"My Note", "http://sn", "", "securenote-has-no-password", ""}}},
      {"keepass.csv",
       {{"개인 메일", "https://mail.example", "me@mail.example", "kp \"pass\" 1",
         "Line one\r\nline two"},
        {"user2", "", "user2", "pw-2", ""}}},
      {"apple.csv",
       {{"example.com (apple)", "https://example.com/", "appleid@example.com", "Apple-Pw-1", ""},
        {"upper.example", "https://WWW.Upper.Example/path", "upper", "Upper-Pw",
         "note with, comma"},
        {"Wi-Fi", "", "", "wifi-password", ""}}},
  };
  for (const auto& [name, logins] : cases) {
    const std::vector<VaultRecord> records = mapCsvRows(fixtureText(name));
    ASSERT_EQ(records.size(), logins.size()) << name;
    for (std::size_t i = 0; i < logins.size(); ++i) {
      const Login& want = logins[i];
      const VaultRecord& got = records[i];
      EXPECT_EQ(got.meta.type, VaultItemType::login);
      EXPECT_EQ(got.meta.title, QString::fromUtf8(want.title)) << name << " " << i;
      EXPECT_EQ(got.meta.site, QString::fromUtf8(want.site)) << name << " " << i;
      VaultFields fields;
      // An absent username or memo is not set at all, rather than set to empty text; the password
      // is set in every case.
      if (*want.username) fields.set(QStringLiteral("username"), QString::fromUtf8(want.username));
      fields.set(QStringLiteral("password"), QString::fromUtf8(want.password));
      if (*want.memo) fields.set(QStringLiteral("memo"), QString::fromUtf8(want.memo));
      EXPECT_TRUE(got.fields == fields) << name << " " << i;
    }
  }
}

TEST(CsvImportTest, QuotingRulesOfTheReader) {
  // One input for several rules: a doubled quote inside quotes gives one quote, and a line break
  // inside quotes stays in the cell. The run of line ends after "e" adds no row, the line ",,"
  // with nothing but empty cells is dropped, and "last" counts although no line end follows it.
  // That leaves two rows.
  const auto rows = parseCsv(QStringLiteral("a,\"b \"\"c\"\"\nd\",e\r\r\n\n,,\nlast"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (QStringList{QStringLiteral("a"), QStringLiteral("b \"c\"\nd"), QStringLiteral("e")}));
  EXPECT_EQ(rows[1], QStringList{QStringLiteral("last")});
  // Malformed UTF-8 is replaced, not refused.
  EXPECT_EQ(decodePasswordCsv(QByteArray("a\xff"
                                         "b")),
            QStringLiteral("a\uFFFDb"));
}

TEST(CsvImportTest, FilesThatHoldNoImportableLoginFailByCase) {
  const auto messageOf = [](const QString& text) -> std::string {
    try {
      (void)mapCsvRows(text);
    } catch (const FormatError& e) {
      return e.message();
    }
    return "<none>";
  };
  // The header is recognised but no row follows, which has a message of its own, apart from the
  // one for an unknown layout.
  EXPECT_EQ(messageOf(QStringLiteral("name,url,username,password\n")),
            "가져올 비밀번호가 없는 파일입니다.");
  const std::string unknown =
      "비밀번호 CSV 형식을 알아보지 못했습니다. 다른 앱에서 \"비밀번호 내보내기(CSV)\"로 만든 "
      "파일인지 확인해 주세요.";
  // Here no column is recognised as the password, so the layout is unknown even though name, url
  // and username are present.
  EXPECT_EQ(messageOf(QStringLiteral("name,url,username,secret\na,b,c,d\n")), unknown);
  // A password column beside nothing but a title and notes is not enough either; the "email" and
  // "login_password" pair further down is.
  EXPECT_EQ(messageOf(QStringLiteral("title,password,notes\na,b,c\n")), unknown);
  // Header names match regardless of case and surrounding spaces. Neither data row has a password,
  // and the result is an empty list, not the exception that a file with only a header raises.
  EXPECT_TRUE(mapCsvRows(QStringLiteral(" Login URL ,PASSWORD\nhttps://x.example,\n,\n")).empty());
  // Without a title or site column the username becomes the title.
  EXPECT_EQ(mapCsvRows(QStringLiteral("email,login_password\nme@x,pw\n"))[0].meta.title,
            QStringLiteral("me@x"));
  // One byte over the limit must be refused while decoding, before any parsing, and with the same
  // message as an unknown layout.
  try {
    (void)decodePasswordCsv(QByteArray(static_cast<qsizetype>(kMaxPasswordCsvBytes) + 1, 'a'));
    ADD_FAILURE() << "an oversized CSV was read";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), unknown);
  }
}

}  // namespace
}  // namespace qela::app
