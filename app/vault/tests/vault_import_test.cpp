// Importing records and the backup flows over a page, against the fake service with the
// passphrase screen answered: a save that fails part way, the snack bar, the backup file
// written and read back through a scripted chooser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <memory>

#include "qela/app/backup/csv_import.h"
#include "qela/app/backup/vault_transfer.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/ui/dialogs.h"
#include "vault_fixture.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

// A chooser that answers with scripted paths.
class ScriptedPicker final : public ui::FilePicker {
 public:
  // With no path set it answers nothing, as a user who closes the chooser would. The title is
  // recorded in either case.
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString title, QStringList,
                                                      QString) override {
    titles << title;
    if (!openPath) co_return std::nullopt;
    ui::PickedFile picked{QStringLiteral("picked"), *openPath};
    co_return picked;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    // Failing loudly makes a change to the wrong way of saving visible at once. The private file
    // mode checked below depends on the path being chosen first and the file being written by the
    // backup code.
    throw std::logic_error("the backup never saves through saveBytes");
  }
  // Records the suggested name as well, since the flow chooses it and the user only sees it in the
  // chooser.
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget*, QString title, QString name,
                                                   QString) override {
    titles << title;
    suggestedName = name;
    // A copy: GCC 12 moves from a member named in co_return.
    std::optional<QString> answer = savePath;
    co_return answer;
  }
  // Unset means that the chooser is cancelled, so a test has to set the path that its flow needs.
  std::optional<QString> openPath;
  std::optional<QString> savePath;
  QString suggestedName;
  QStringList titles;
};

// The flows are the page's screen tasks; the test's runner awaits tasks.
QCoro::Task<> transferFlow(ui::ScreenTask<> flow) { co_await std::move(flow); }

// Adds to the vault fixture what a transfer needs from its page: a chooser, an item key cache and
// two callbacks whose calls are recorded. Tests read the outcome from the PUTs the service logged,
// `errors`, `reloads` and the snack bar.
class VaultImportTest : public VaultFixture {
 protected:
  // Each call builds a fresh context over the same members, so results from several flows of one
  // test add up unless the test clears them.
  VaultTransferContext context() {
    return VaultTransferContext{*env,
                                kdf,
                                picker,
                                cache,
                                [this](const QString& text) { errors << text; },
                                [this](std::optional<QString> failure) -> QCoro::Task<> {
                                  // The reload may carry a failure text, which goes to the same
                                  // list as direct errors. A test therefore sees one message
                                  // however the flow reported it. The body has no co_await, so it
                                  // uses the captured pointer before the call returns.
                                  ++reloads;
                                  if (failure) errors << *failure;
                                  co_return;
                                }};
  }

  BackupPasswordDialog* passwordDialog() {
    // Other dialogs may be on top before the password one, so the type is part of the condition.
    // The cast gives null for no dialog as well as for a different one, and the wait goes on.
    if (!QTest::qWaitFor(
            [&] { return dynamic_cast<BackupPasswordDialog*>(navigator->topDialog()); }, 10000)) {
      return nullptr;
    }
    return dynamic_cast<BackupPasswordDialog*>(navigator->topDialog());
  }

  // Titles and passwords are numbered from 1, so a test can tell which record a request carried:
  // the second is "항목 2" with "pw-2".
  std::vector<VaultRecord> fiveRecords() {
    std::vector<VaultRecord> records;
    for (int i = 1; i <= 5; ++i) {
      VaultRecord r;
      r.meta = {VaultItemType::login, QStringLiteral("항목 %1").arg(i), QString()};
      r.fields.set(QStringLiteral("password"), QStringLiteral("pw-%1").arg(i));
      records.push_back(std::move(r));
    }
    return records;
  }

  // Other requests of the flow, such as asking for the work lock, are in the same log and must not
  // be counted as saves.
  std::vector<qela::testing::LoggedRequest> puts() {
    std::vector<qela::testing::LoggedRequest> out;
    for (auto& r : service.requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  // Answers the PUTs of items whose ids are made at run time with `replies` in order, the last
  // repeating.
  void scriptItemPuts(std::vector<ScriptedReply> replies) {
    // The counter is shared by pointer so that copies of the handler count together, and atomic in
    // case requests are answered on another thread.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    service.route("PUT", "/v1/password-vault/items/{id}",
                  [replies = std::move(replies), served](const auto&, const auto&) {
                    // The index stops at the last reply: with four replies the sixth call still
                    // gets the fourth. At least one reply is needed, as size() - 1 would wrap
                    // around for an empty list.
                    return replies[std::min(served->fetch_add(1), replies.size() - 1)];
                  });
  }

  ScriptedPicker picker;
  VaultItemKeyCache cache{ticks};
  // Takes the texts from both callbacks of the context.
  QStringList errors;
  int reloads = 0;
};

// The fourth scripted reply is a success, so an import that carried on after the conflict would
// show up as more than three PUTs.
TEST_F(VaultImportTest, TheThirdOfFiveSavesFailingStopsAfterTwoAndSaysSo) {
  holdProtectionKey();
  scriptItemPuts(
      {ScriptedReply::json(200, "{}"), ScriptedReply::json(200, "{}"),
       ScriptedReply::json(409, R"({"code":"VERSION_CONFLICT","message":"다시 시도해 주세요."})"),
       ScriptedReply::json(200, "{}")});
  run(transferFlow(importVaultItems(*page, context(), fiveRecords())));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(errors.size(), 1);
  // The count covers only the two stored items, followed by the message of the service's reply.
  EXPECT_EQ(errors[0], QStringLiteral("2개를 가져온 뒤 멈추었습니다. 다시 시도해 주세요."));
  // The list has to be loaded again despite the failure, because two new items now exist.
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(navigator->snackBarText().isEmpty());
  // Every import is a new item: a fresh id, version 0.
  EXPECT_NE(sent[0].path, sent[1].path);
  // Version 0 tells the service that no earlier version is being replaced.
  EXPECT_EQ(Json::parse(sent[1].body)["version"], 0);
  // The id is the last part of the request's path. The meta data is opened with that id, the
  // account and the protection key, which shows that the sealed text belongs to the very item it
  // was sent for.
  const QString secondId = QString::fromStdString(sent[1].path).section(u'/', -1);
  EXPECT_EQ(openItemMeta(Json::parse(sent[1].body)["meta"], protectionKey.span(),
                         QStringLiteral("u1"), secondId)
                .title,
            QStringLiteral("항목 2"));
}

// First all five succeed, then the service answers the first PUT with its work lock. The lock is
// not an ordinary failure: it leads to the unlock screen and leaves no error text.
TEST_F(VaultImportTest, AllSavedShowsTheCountAndAWorkLockOpensItsScreenInstead) {
  holdProtectionKey();
  scriptItemPuts({ScriptedReply::json(200, "{}")});
  run(transferFlow(importVaultItems(*page, context(), fiveRecords())));
  EXPECT_EQ(puts().size(), 5u);
  EXPECT_EQ(navigator->snackBarText(), QStringLiteral("항목 5개를 가져왔습니다."));
  EXPECT_TRUE(errors.isEmpty());

  // Without clearing the log the five earlier PUTs would be counted again.
  service.clearLog();
  scriptItemPuts({ScriptedReply::json(423, R"({"code":"WORK_LOCKED","message":"잠김"})")});
  run(transferFlow(importVaultItems(*page, context(), fiveRecords())));
  // Though the unlock screen answers true by default, the refused save is not sent a second time
  // and the other four are not tried.
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_EQ(unlockScreens, 1);
  EXPECT_TRUE(errors.isEmpty());
}

// Here the lock is reported before anything is sent, and the user leaves the unlock screen without
// opening it. Nothing may be saved, and no message may claim otherwise.
TEST_F(VaultImportTest, ALeftLockedWorkLockStopsWithoutCountingUnsavedItems) {
  holdProtectionKey();
  service.script("GET", "/v1/work-unlock",
                 ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  unlockAnswer = false;
  // Starts from an empty snack bar, so the check at the end concerns this import alone.
  navigator->showSnackBar(QString(), std::chrono::milliseconds(1));
  run(transferFlow(importVaultItems(*page, context(), fiveRecords())));
  EXPECT_EQ(puts().size(), 0u);
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_FALSE(navigator->snackBarText().contains(QStringLiteral("가져왔습니다")));
}

// Three items take different ways: the first is released and exported, the second opens in the
// list but its key is not released, the third is sealed under a foreign key. The file must hold
// one, and the message must count the other two.
TEST_F(VaultImportTest, BackupExportLeavesOutWhatDoesNotOpenWritesPrivatelyAndReadsBack) {
  holdProtectionKey();
  vault_testing::TempDir dir;
  // A random key unrelated to the account's, so the third item cannot be opened with the
  // protection key.
  const SecretBytes other = secureRandomBytes(32);
  SecretBytes k1;
  const VaultFields f1{{QStringLiteral("username"), QStringLiteral("kim")},
                       {QStringLiteral("password"), QStringLiteral("pw")}};
  const Json one =
      storedItem(QStringLiteral("pv_a"),
                 {VaultItemType::login, QStringLiteral("하나"), QStringLiteral("one.example")}, f1,
                 protectionKey.span(), &k1);
  const Json two =
      storedItem(QStringLiteral("pv_b"), {VaultItemType::note, QStringLiteral("둘"), {}},
                 {{QStringLiteral("memo"), QStringLiteral("m")}}, protectionKey.span());
  const Json three = storedItem(QStringLiteral("pv_c"),
                                {VaultItemType::note, QStringLiteral("셋"), {}}, {}, other.span());
  // Opening the list with the protection key gives the rows as the page would have them, including
  // one for the item that does not open.
  const auto rows =
      openVaultItemList(Json::array({one, two, three}), protectionKey.span(), QStringLiteral("u1"));
  // The release gives the first item's key only; the second's dek is missing from the reply.
  approvalReply = Json{{"items", Json::array({{{"id", "pv_a"}, {"dek", lastDek["pv_a"]}}})}};
  // Set before the flow starts, since the chooser answers without waiting.
  picker.savePath = QString::fromStdString((dir.path() / "backup.qelavault").string());

  // Started and not run, because the flow halts at the password dialog and the test must answer it
  // before it can end.
  auto exporting = start(transferFlow(exportVaultBackup(*page, context(), rows)));
  BackupPasswordDialog* dialog = passwordDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), QStringLiteral("백업 비밀번호 정하기"));
  // Both texts are equal here, so only the length can keep the button disabled: ten characters are
  // needed.
  dialog->passwordField()->setText(QStringLiteral("123456789"));
  dialog->confirmationField()->setText(QStringLiteral("123456789"));
  EXPECT_FALSE(dialog->confirmButton()->isEnabled());  // 9 characters
  dialog->passwordField()->setText(QStringLiteral("1234567890"));
  EXPECT_FALSE(dialog->confirmButton()->isEnabled());  // not equal
  dialog->confirmationField()->setText(QStringLiteral("1234567890"));
  EXPECT_TRUE(dialog->confirmButton()->isEnabled());
  dialog->confirmButton()->click();
  ASSERT_TRUE(finish(exporting));
  ASSERT_FALSE(exporting->error);
  EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
  // One saved and two left out: the message has to account for all three rows.
  EXPECT_EQ(navigator->snackBarText(),
            QStringLiteral("항목 1개를 백업 파일로 저장했습니다. 열 수 없는 항목 2개는 백업에 넣지 "
                           "못했습니다."));
  EXPECT_EQ(picker.titles.last(), QStringLiteral("비밀번호 백업 저장"));
  EXPECT_TRUE(picker.suggestedName.startsWith(QStringLiteral("QELA-password-backup-")));

  // The mask drops the file type bits and keeps the permissions. 0600 allows reading and writing
  // by the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(picker.savePath->toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file: the temporary it was written through is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Read directly with the backup reader, so the contents are checked before the import flow is
  // involved.
  const auto records = run(readVaultBackup(
      kdf, QByteArray::fromStdString(vault_testing::readText(dir.path() / "backup.qelavault")),
      utf8Secret(QStringLiteral("1234567890"))));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.title, QStringLiteral("하나"));
  EXPECT_TRUE(records[0].fields == f1);

  // Importing it back: the wrong password first, then the right one.
  scriptItemPuts({ScriptedReply::json(200, "{}")});
  picker.openPath = picker.savePath;
  // The list is emptied at the start of each round, so after the loop it speaks only of the round
  // with the right password. The PUTs are counted over both rounds, and a total of one shows that
  // the wrong password sent nothing.
  for (const QString& password : {QStringLiteral("wrong-password"), QStringLiteral("1234567890")}) {
    errors.clear();
    auto importing = start(transferFlow(importVaultBackup(*page, context())));
    BackupPasswordDialog* enter = passwordDialog();
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->title(), QStringLiteral("백업 비밀번호 입력"));
    // An empty password cannot be confirmed, so the button starts disabled.
    EXPECT_FALSE(enter->confirmButton()->isEnabled());
    enter->passwordField()->setText(password);
    enter->confirmButton()->click();
    ASSERT_TRUE(finish(importing));
  }
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_EQ(navigator->snackBarText(), QStringLiteral("항목 1개를 가져왔습니다."));
}

// Writer and reader share the same key derivation, so the password is the only thing that differs.
TEST_F(VaultImportTest, WrongBackupPasswordSaysSoAndImportsNothing) {
  holdProtectionKey();
  vault_testing::TempDir dir;
  const auto path = dir.path() / "b.qelavault";
  std::vector<VaultRecord> one;
  // A note without any fields is enough, as the file must not be opened at all.
  one.push_back({{VaultItemType::note, QStringLiteral("n"), {}}, {}});
  const QByteArray file =
      run(buildVaultBackup(kdf, std::move(one), utf8Secret(QStringLiteral("right-password"))));
  std::ofstream(path, std::ios::binary) << file.toStdString();
  picker.openPath = QString::fromStdString(path.string());
  auto importing = start(transferFlow(importVaultBackup(*page, context())));
  BackupPasswordDialog* enter = passwordDialog();
  ASSERT_NE(enter, nullptr);
  // Only five characters long: the minimum of ten applies when a password is chosen, not when one
  // is entered. A click on a disabled button would do nothing and the flow would not finish.
  enter->passwordField()->setText(QStringLiteral("wrong"));
  enter->confirmButton()->click();
  ASSERT_TRUE(finish(importing));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0], QStringLiteral("백업 비밀번호가 맞지 않습니다."));
  EXPECT_EQ(puts().size(), 0u);
}

// The first file is refused before any question is asked, the second opens one that names the
// number of passwords found.
TEST_F(VaultImportTest, CsvImportAsksFirstAndRefusesAFileWithoutPasswords) {
  holdProtectionKey();
  vault_testing::TempDir dir;
  const auto empty = dir.path() / "empty.csv";
  // The row has a name, an address and a user but an empty password, so it does not count as
  // something to import.
  std::ofstream(empty) << "name,url,username,password\nx,https://x.example,u,\n";
  picker.openPath = QString::fromStdString(empty.string());
  // Can be run to its end at once, because the flow stops before it opens a dialog.
  run(transferFlow(importPasswordCsv(*page, context())));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0], QStringLiteral("이 파일에는 가져올 비밀번호가 없습니다."));

  scriptItemPuts({ScriptedReply::json(200, "{}")});
  picker.openPath = QString::fromStdString((vault_testing::kCsvFixtures / "chrome.csv").string());
  auto importing = start(transferFlow(importPasswordCsv(*page, context())));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() > 0; }, 10000));
  auto* card = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), QStringLiteral("비밀번호 3개를 가져올까요?"));
  // Answers the question with yes. Until then the flow waits, so this has to come before it can
  // finish.
  navigator->closeDialog(card, true);
  ASSERT_TRUE(finish(importing));
  // One PUT for each password named in the question; the single scripted reply serves all three.
  EXPECT_EQ(puts().size(), 3u);
  EXPECT_EQ(picker.titles.last(), QStringLiteral("다른 앱에서 내보낸 비밀번호 CSV 선택"));
}

}  // namespace
}  // namespace qela::app
