// The backup file against files made independently (testing/golden/vault/vault_golden.py,
// Python `cryptography` and argon2-cffi), ours opened by that script, and the refusals that must
// come before any key is derived.

#include "qela/app/backup/vault_backup.h"

#include <gtest/gtest.h>

#include <QDate>
#include <fstream>

#include "protection_test_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/base64.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using nlohmann::json;
using vault_testing::q;

// A template because it is used with both JSON kinds: the plain one iterates members sorted by
// key, the ordered one in the order of the file. That order becomes the order of the record's
// fields.
template <typename Json>
std::vector<VaultRecord> recordsOf(const Json& items) {
  std::vector<VaultRecord> out;
  for (const Json& item : items) {
    VaultRecord r;
    // Writing the item out and parsing it again turns either kind into the plain JSON that the
    // meta reader is given here.
    r.meta = readVaultMeta(json::parse(item.dump()));
    for (const auto& [k, v] : item["fields"].items())
      r.fields.set(q(k), q(v.template get<std::string>()));
    out.push_back(std::move(r));
  }
  return out;
}

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only this function,
// and the calling test goes on.
void expectSameRecords(const std::vector<VaultRecord>& got, const std::vector<VaultRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].meta, want[i].meta) << i;
    // Field order may differ (the script's JSON objects have their own); the values may not.
    ASSERT_EQ(got[i].fields.size(), want[i].fields.size()) << i;
    // Looking up each wanted key is enough: with equal sizes, no field can be left over on the
    // other side.
    for (const auto& [k, v] : want[i].fields.entries()) {
      EXPECT_EQ(got[i].fields.value(k), v) << i << " " << k.toStdString();
    }
  }
}

// Taking a std::string lets a JSON value be passed straight in through its implicit conversion.
QByteArray backupBytes(const std::string& s) { return QByteArray::fromStdString(s); }

TEST(VaultBackupGoldenTest, OpensTheScriptsBackupsUnderBothArgon2Sets) {
  const json golden = vault_testing::goldenJson()["backup"];
  Argon2idKdf kdf;
  const QString password = q(golden["password"]);
  const auto current = run(readVaultBackup(kdf, backupBytes(golden["file"]), utf8Secret(password)));
  expectSameRecords(current, recordsOf(golden["items"]));
  // "v2:" data is opened with the older set (2 passes over 19 MiB).
  const auto legacy =
      run(readVaultBackup(kdf, backupBytes(golden["legacy_file"]), utf8Secret(password)));
  // The older file holds just the first of the golden items, so the expectation is cut down to
  // that one.
  expectSameRecords(legacy, recordsOf(json::array({golden["items"][0]})));

  // Started rather than run, so that the failure stays in the pending task and can be examined. A
  // wrong password has to surface as a decryption error, not as a file of the wrong format.
  auto wrong = start(readVaultBackup(kdf, backupBytes(golden["file"]),
                                     utf8Secret(QStringLiteral("틀린 비밀번호"))));
  ASSERT_TRUE(finish(wrong));
  EXPECT_THROW(std::rethrow_exception(wrong->error), DecryptError);
}

// Checks our file in two ways: the script must be able to open it, and the plaintext must match
// the script's JSON byte for byte.
TEST(VaultBackupGoldenTest, TheScriptOpensOurBackup) {
  const json golden = vault_testing::goldenJson()["backup"];
  Argon2idKdf kdf;
  const QString password = QStringLiteral("우리 백업 비밀번호");
  const QByteArray file =
      run(buildVaultBackup(kdf, recordsOf(golden["items"]), utf8Secret(password)));
  // Member order and form as the file format has them.
  const json doc = json::parse(file.toStdString());
  // Compared on the raw bytes, because parsing into plain JSON sorts the members and would hide a
  // wrong order.
  EXPECT_TRUE(file.startsWith(R"({"format":"qela-password-backup","v":1,"salt":")"));
  EXPECT_TRUE(doc["data"].get<std::string>().starts_with("v3:"));

  vault_testing::TempDir dir;
  const auto path = dir.path() / "ours.qelavault";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // script opens it.
  std::ofstream(path, std::ios::binary) << file.toStdString();
  const auto out = vault_testing::runScript({"open-backup", path.string(), password.toStdString()});
  ASSERT_TRUE(out.has_value());
  const json want{{"items", golden["items"]}};
  // This comparison ignores member order; the one on the ordered JSON below is the strict one.
  EXPECT_EQ(json::parse(*out), want);
  // The plaintext's bytes are the script's compact JSON of the same items, members in order.
  const auto ordered = nlohmann::ordered_json::parse(
      vault_testing::readText(vault_testing::kGolden / "vault.json"))["backup"]["items"];
  nlohmann::ordered_json wrapper = nlohmann::ordered_json::object();
  wrapper["items"] = ordered;
  EXPECT_EQ(vault_testing::textOf(vaultBackupPlaintext(recordsOf(ordered))), wrapper.dump());
}

// Each file has one thing wrong, and all get the same message. The count of key derivations at the
// end shows that none was spent on them.
TEST(VaultBackupTest, ForeignFilesAreRefusedBeforeAnyKeyIsDerived) {
  const std::string salt = R"("salt":"EBESExQVFhcYGRobHB0eHw==")";
  const std::string data = R"("data":"v3:AAAA")";
  // In order: version 2, another format, no format, the version as text, as a fraction, a salt of
  // 15 bytes instead of 16, a salt that is not base64, data that is a number, no data, an array
  // instead of an object, no JSON, a byte that is not valid UTF-8, and one byte over the size
  // limit.
  const std::vector<std::string> files = {
      R"({"format":"qela-password-backup","v":2,)" + salt + "," + data + "}",
      R"({"format":"other-backup","v":1,)" + salt + "," + data + "}",
      R"({"v":1,)" + salt + "," + data + "}",
      R"({"format":"qela-password-backup","v":"1",)" + salt + "," + data + "}",
      R"({"format":"qela-password-backup","v":1.5,)" + salt + "," + data + "}",
      R"({"format":"qela-password-backup","v":1,"salt":"EBESExQVFhcYGRobHB0e",)" + data + "}",
      R"({"format":"qela-password-backup","v":1,"salt":"not base64!",)" + data + "}",
      R"({"format":"qela-password-backup","v":1,)" + salt + R"(,"data":7})",
      R"({"format":"qela-password-backup","v":1,)" + salt + "}",
      R"(["format"])",
      "not json",
      std::string("{\"format\":\"qela-password-backup\xff\"}"),
      std::string(kMaxVaultBackupBytes + 1, ' '),
  };
  FastKdf kdf;
  for (const std::string& file : files) {
    auto p = start(readVaultBackup(kdf, backupBytes(file), utf8Secret(QStringLiteral("password"))));
    ASSERT_TRUE(finish(p));
    try {
      std::rethrow_exception(p->error);
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), "QELA 비밀번호 백업 파일이 아닙니다.") << file.substr(0, 80);
    } catch (...) {
      ADD_FAILURE() << "not a format error: " << file.substr(0, 80);
    }
  }
  // Holds only while the reader checks format, version, salt, data and size before it touches the
  // password.
  EXPECT_EQ(kdf.runs, 0);
}

// The files here are properly sealed with the right key, so decryption succeeds and only the
// reading of the contents can fail.
TEST(VaultBackupTest, ContentsThatAreNotAnItemListAreUnreadable) {
  FastKdf kdf;
  const std::string salt = newSalt();
  // The salt is text in the file but raw bytes for the derivation, so it is decoded to the same 16
  // bytes that the reader will get from it.
  std::array<std::uint8_t, 16> saltBytes{};
  const auto decoded = decodeBase64(salt, 16).value();
  std::copy(decoded.begin(), decoded.end(), saltBytes.begin());
  // The key the backup reader derives for "pw" with this KDF.
  const SecretBytes key =
      run(kdf.derive(SecretBytes(vault_testing::bytesOf("pw")), saltBytes, kCurrentArgon2Params));
  // An array at the top, items that are not a list, no items at all, and JSON that breaks off.
  for (const std::string plain : {R"([1])", R"({"items":{}})", R"({"other":[]})", "{"}) {
    const std::string file =
        json{
            {"format", "qela-password-backup"},
            {"v", 1},
            {"salt", salt},
            {"data", sealString(vault_testing::bytesOf(plain), key.span(), "qela-password-backup")}}
            .dump();
    auto p = start(readVaultBackup(kdf, backupBytes(file), utf8Secret(QStringLiteral("pw"))));
    ASSERT_TRUE(finish(p));
    try {
      std::rethrow_exception(p->error);
    } catch (const FormatError& e) {
      // A different message from the one for foreign files: the password was right here, but what
      // it opened cannot be used.
      EXPECT_EQ(e.message(), "백업 내용을 읽지 못했습니다.") << plain;
    } catch (...) {
      ADD_FAILURE() << plain;
    }
  }
  // Elements that are not objects are skipped; an item without a fields object has none.
  const std::string file =
      json{{"format", "qela-password-backup"},
           {"v", 1},
           {"salt", salt},
           {"data", sealString(vault_testing::bytesOf(
                                   R"({"items":[3,{"t":"card","title":"c","fields":"x"}]})"),
                               key.span(), "qela-password-backup")}}
          .dump();
  const auto records =
      run(readVaultBackup(kdf, backupBytes(file), utf8Secret(QStringLiteral("pw"))));
  // The number 3 is dropped and the card is kept. Its fields member is a text, which counts as no
  // fields and not as an error.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.type, VaultItemType::card);
  EXPECT_TRUE(records[0].fields.empty());
}

// Month and day are padded to two digits, so 7 March gives 0307 and names sort by date.
TEST(VaultBackupTest, FileNameCarriesTheLocalDate) {
  EXPECT_EQ(vaultBackupFileName(QDate(2026, 3, 7)),
            QStringLiteral("QELA-password-backup-20260307.qelavault"));
}

}  // namespace
}  // namespace qela::app
