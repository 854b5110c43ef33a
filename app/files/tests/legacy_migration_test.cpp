// Migration of version-1 protected files against files made independently
// (testing/golden/legacy_v1/legacy_v1.py, Python `cryptography`): the converted file is read back
// by the version-2 golden script, the old bytes stay as the backup, and a record that does not
// match, a wrong key or a file changed meanwhile leave the disk as the table of failures says.

#include "qela/app/files/legacy_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "container_test_support.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/legacy_migration_dialog.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/fs/recording_file_system.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;
using files_testing::bytesOf;
using files_testing::kGoldenKey;
using files_testing::readBytes;
using files_testing::TempDir;
using qela::testing::run;
using Json = nlohmann::json;

const fs::path kLegacy = QELA_GOLDEN_LEGACY_DIR;
const fs::path kContainers = QELA_GOLDEN_CONTAINER_DIR;

// A misspelt name fails the test at once, because `at` throws for a missing member instead of
// giving null, and so does the parse when records.json can't be read.
Json goldenRecord(const std::string& name) {
  std::ifstream in(kLegacy / "records.json");
  return Json::parse(in).at(name);
}

// `base` with one member set.
Json with(Json base, const char* key, Json value) {
  // `base` came in by value, so the caller's record stays as it was and one golden record can
  // serve a whole table of cases.
  base[key] = std::move(value);
  return base;
}

// The version-2 golden script's reading of a file: its JSON answer, or null when it refused.
Json scriptDecrypt(const std::string& path) {
  // The single quotes keep the shell from splitting or expanding the path and the key. The
  // script's error text is dropped, so a refusal shows only in the exit status.
  const std::string command = std::string(QELA_PYTHON3) + " '" +
                              (kContainers / "containers.py").string() + "' decrypt '" + path +
                              "' '" + std::string(kGoldenKey) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The pipe is read to its end before this, so the script can't stall on a full pipe while
  // `pclose` waits for it to exit.
  const int status = ::pclose(pipe);
  // Only a normal exit with status 0 counts as an answer. A script that could not be started also
  // ends here as null, so callers assert on null before they read members.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  return Json::parse(out);
}

// Each test gets its own folder with one protected file in it, and `migrate` works through a
// recording file system. That lets a test ask afterwards which calls were made, and step in at a
// named point of the run.
class LegacyMigrationTest : public ::testing::Test {
 protected:
  // The golden file `name` copied to the folder as the protected file.
  std::string place(const fs::path& golden) {
    // `copy_file` throws when the target exists, so a test places a file once, or removes the
    // earlier one first.
    fs::copy_file(golden, m_path);
    return m_path;
  }

  std::optional<std::string> migrate(const Json& record, std::string_view key = kGoldenKey) {
    // Runs the task to its end and hands back its result or rethrows its error. The last argument
    // is the user who ends up as the owner in the new header.
    return run(migrateLegacyFile(m_fs, m_path, SecretBytes(bytesOf(key)), record, "user_42"));
  }

  // The names in the folder besides the protected file.
  std::vector<std::string> beside() const {
    // The order of a directory listing is not defined, so the names are sorted; tests that index
    // into the result rely on this.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(m_dir.path())) {
      if (entry.path() != m_path) out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Returns the message of the expected error. An error of another type is not caught here and
  // fails the test by itself. With no error at all, a failure is recorded and the empty text
  // returned does not match the expected message either.
  template <typename Error>
  std::string failure(const Json& record, std::string_view key = kGoldenKey) {
    try {
      (void)migrate(record, key);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "no failure of the expected kind";
    return {};
  }

  // `m_dir` has to stay above `m_path`: members are initialised in the order of declaration, and
  // the path is made from the folder.
  TempDir m_dir;
  std::string m_path = m_dir.file("report.qela");
  platform::RecordingFileSystem m_fs;
};

TEST_F(LegacyMigrationTest, TheGoldenFileBecomesVersion2AtTheRecordsRevisionWithItsBackup) {
  // Read from the golden folder, since the protected file itself will hold other bytes after the
  // migration.
  const auto golden = readBytes(kLegacy / "no_version.qela");
  place(kLegacy / "no_version.qela");
  const Json record = goldenRecord("no_version");
  const auto backup = migrate(record);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(fs::path(*backup).parent_path(), m_dir.path());
  // `rfind` with start 0 can only match at the beginning, so a result of 0 means that the name
  // starts with this prefix. What follows the prefix varies from run to run.
  EXPECT_EQ(fs::path(*backup).filename().string().rfind("report.qela.legacy-backup.", 0), 0u);
  EXPECT_EQ(readBytes(*backup), golden);
  // Nothing else stays: the new container became the protected file.
  EXPECT_EQ(beside(), std::vector<std::string>{fs::path(*backup).filename().string()});

  const ContainerHeader header = readContainerHeaderFile(m_path);
  EXPECT_EQ(header["version"], 2);
  EXPECT_EQ(header["revision"], 4);
  EXPECT_EQ(header["file_id"], record["file_id"]);
  EXPECT_EQ(header["name"], record["name"]);
  EXPECT_EQ(header["sha256"], record["sha256"]);
  EXPECT_EQ(header["size"], record["size"]);
  // This is the user id that the fixture passes to the migration.
  EXPECT_EQ(header["owner"], "user_42");
  // A second implementation reads the file, so a mistake that the app's own writer and reader
  // share would still show.
  const Json opened = scriptDecrypt(m_path);
  ASSERT_FALSE(opened.is_null()) << "the independent reader refused the migrated file";
  EXPECT_EQ(opened["version"], 2);
  EXPECT_EQ(opened["sha256"], record["sha256"]);
  EXPECT_EQ(opened["size"], record["size"]);
  EXPECT_EQ(opened["canonical"], true);
}

TEST_F(LegacyMigrationTest, AVersion1HeaderAndARecordWithoutRevisionGiveRevision1) {
  place(kLegacy / "version1.qela");
  ASSERT_TRUE(migrate(goldenRecord("version1")).has_value());
  EXPECT_EQ(readContainerHeaderFile(m_path)["revision"], 1);
  Json record = goldenRecord("version1");
  // A null revision has to pass the record check, while the next test shows that 0 is refused. The
  // protected file is version 2 by now, so this also shows that the same function opens an already
  // converted file.
  record["revision"] = nullptr;
  const SecretBytes plain =
      decryptLegacyForMigration(readBytes(m_path), kGoldenKey, record);  // now version 2
  EXPECT_EQ(sha256Hex(plain.span()), record["sha256"]);
}

TEST_F(LegacyMigrationTest, ARecordThatDoesNotMatchWritesNothing) {
  const Json golden = goldenRecord("no_version");
  // The expected message tells two kinds of refusal apart. Only "size + 1" is a content mismatch;
  // the other nine cases, from a name in another case to an array in place of a map, are record
  // mismatches.
  const struct {
    const char* what;
    Json record;
    std::string_view message;
  } cases[] = {
      {"name in another case", with(golden, "name", "4분기 보고서.TXT"), kLegacyRecordMismatch},
      {"size + 1", with(golden, "size", golden["size"].get<int>() + 1), kLegacyContentMismatch},
      {"other file id", with(golden, "file_id", "f_other"), kLegacyRecordMismatch},
      {"other sha256", with(golden, "sha256", std::string(64, 'a')), kLegacyRecordMismatch},
      {"upper-case sha256",
       with(golden, "sha256", QString::fromStdString(golden["sha256"]).toUpper().toStdString()),
       kLegacyRecordMismatch},
      {"size as text", with(golden, "size", "1440"), kLegacyRecordMismatch},
      {"negative size", with(golden, "size", -1), kLegacyRecordMismatch},
      {"no name",
       [&] {
         Json r = golden;
         r.erase("name");
         return r;
       }(),
       kLegacyRecordMismatch},
      {"revision 0", with(golden, "revision", 0), kLegacyRecordMismatch},
      {"not a map", Json::array({golden}), kLegacyRecordMismatch},
  };
  // One file serves all ten cases. That works because a refused record leaves it unchanged, which
  // is checked after each case.
  place(kLegacy / "no_version.qela");
  const auto before = readBytes(m_path);
  for (const auto& c : cases) {
    EXPECT_EQ(failure<FormatError>(c.record), c.message) << c.what;
    EXPECT_EQ(readBytes(m_path), before) << c.what;
    EXPECT_EQ(beside(), std::vector<std::string>{}) << c.what;
  }
  // The folder listing alone would miss a file that was made and then removed. No recorded link
  // means that no new file was put under its name in any of the cases.
  EXPECT_TRUE(m_fs.only("link").empty());
}

TEST_F(LegacyMigrationTest, AWrongKeyFailsAuthenticationAndWritesNothing) {
  // The message is ignored here; what counts is that the error is an `AuthenticationError` and not
  // the `FormatError` of a record that does not match.
  place(kLegacy / "no_version.qela");
  const std::string otherKey = "HwAeHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";
  (void)failure<AuthenticationError>(goldenRecord("no_version"), otherKey);
  EXPECT_EQ(beside(), std::vector<std::string>{});
}

TEST_F(LegacyMigrationTest, AFileChangedMidRunKeepsBothNewFilesAndIsNotReplaced) {
  const auto golden = readBytes(kLegacy / "no_version.qela");
  place(kLegacy / "no_version.qela");
  // Another program appends to the protected file while the new container is being written.
  int linked = 0;
  // The point "linked" is passed once for each new file, so the second time both the backup and
  // the container have their names. Other points don't move the counter, because `&&` stops before
  // the increment. The temporary stream closes at the end of the statement, so the extra byte is
  // in the file before the migration goes on.
  m_fs.atPoint = [&](std::string_view point) {
    if (point == "linked" && ++linked == 2) std::ofstream(m_path, std::ios::app) << 'x';
  };
  EXPECT_EQ(failure<FileSystemError>(goldenRecord("no_version")), kMigrationChanged);
  auto changed = golden;
  changed.push_back('x');
  EXPECT_EQ(readBytes(m_path), changed);
  const auto left = beside();
  // Asserted before indexing. The names are sorted, so "legacy-backup" comes before "v2-new".
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rfind("report.qela.legacy-backup.", 0), 0u);
  EXPECT_EQ(left[1].rfind("report.qela.v2-new.", 0), 0u);
  // One stamp names both.
  EXPECT_EQ(left[0].substr(left[0].rfind('.')), left[1].substr(left[1].rfind('.')));
  // The backup lacks the appended byte: it holds the content that was read for the migration, not
  // the later state of the file.
  EXPECT_EQ(readBytes(m_dir.path() / left[0]), golden);
  const Json opened = scriptDecrypt((m_dir.path() / left[1]).string());
  ASSERT_FALSE(opened.is_null());
  EXPECT_EQ(opened["version"], 2);
  // With no rename recorded, the run stopped before the new container could be moved over the
  // changed file.
  EXPECT_TRUE(m_fs.only("rename").empty());
}

TEST_F(LegacyMigrationTest, AVersion2FileIsCheckedAndGivesNone) {
  place(kContainers / "korean.qela");
  // `size()` counts bytes, not characters: seven Hangul syllables of three UTF-8 bytes each, a
  // space, a full stop and a line feed make 24. The record below therefore says 24, and the
  // mismatch at the end of the test uses 25.
  const std::string text = "비밀 문서입니다.\n";
  const Json record = {{"file_id", "f-korean_1"},
                       {"name", "분기 보고서 초안.txt"},
                       {"sha256", sha256Hex(bytesOf(text))},
                       {"size", text.size()},
                       {"revision", 9}};
  const auto before = readBytes(m_path);
  // No value means that nothing was converted and there is no backup to name, which is not a
  // failure.
  EXPECT_EQ(migrate(record), std::nullopt);
  EXPECT_EQ(readBytes(m_path), before);
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_TRUE(m_fs.only("link").empty());
  // Still compared with the record.
  EXPECT_EQ(failure<FormatError>(with(record, "size", text.size() + 1)), kLegacyContentMismatch);
}

TEST_F(LegacyMigrationTest, OnlyARegularFileIsMigrated) {
  fs::create_directory(m_path);
  EXPECT_EQ(failure<FileSystemError>(goldenRecord("no_version")), kMigrationNotRegular);
  fs::remove(m_path);
  const std::string target = m_dir.file("target.qela");
  fs::copy_file(kLegacy / "no_version.qela", target);
  // The link leads to a file that would migrate by itself, so the refusal comes from the link and
  // not from the content behind it.
  fs::create_symlink(target, m_path);
  // Written out instead of using `failure`, which returns only the message, because the error's
  // path is checked too.
  try {
    (void)migrate(goldenRecord("no_version"));
    ADD_FAILURE() << "a link was migrated";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), kMigrationNotRegular);
    EXPECT_EQ(e.path(), "");
  }
  EXPECT_EQ(readBytes(target), readBytes(kLegacy / "no_version.qela"));
}

TEST(LegacyMigrationDialogTest, OnlyTheMigrateButtonAgrees) {
  ui::Navigator nav;
  nav.resize(900, 600);
  nav.setFirstRoute(new QWidget);
  nav.show();
  const struct {
    const char* press;  // none: a tap outside
    bool agreed;
  } cases[] = {{"이전하고 열기", true}, {"취소", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // The task is started but not waited for: the dialog has to be open while the answer is
    // pending, and waiting here would block before a button could be pressed.
    auto answer = qela::testing::start(askLegacyMigration(nav));
    auto* card = dynamic_cast<ui::DialogCard*>(nav.topDialog());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title(), QStringLiteral("구형 보호파일 이전"));
    EXPECT_TRUE(card->text().startsWith(QStringLiteral("휴대폰 승인 후 서버 기록과")));
    if (c.press != nullptr) {
      for (auto* button : card->findChildren<QPushButton*>()) {
        // Buttons are found by their label. If none matches, nothing is pressed, the answer stays
        // open and the `finish` check below fails.
        if (button->text() == QString::fromUtf8(c.press)) button->click();
      }
    } else {
      // The click goes to the widget behind the card, three pixels from its top left corner and so
      // outside the card.
      QTest::mouseClick(nav.topDialog()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
    }
    ASSERT_TRUE(qela::testing::finish(answer));
    EXPECT_EQ(answer->value, c.agreed) << (c.press ? c.press : "outside");
  }
}

}  // namespace
}  // namespace qela::app
