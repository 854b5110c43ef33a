// The vault page deleted while each of its calls is out: the list load, the release of an
// item's contents and the item page it opens, the save of the editor, the delete and its undo,
// and the import and backup flows (their choosers, the key derivation, the saves). Whatever the
// call ends with, nothing of the page runs on.

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <mutex>

#include "qela/app/backup/vault_transfer.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/pending_result.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/testing/late_call.h"
#include "vault_fixture.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;

// One login serves the stored item, the backup entry and the item view.
const VaultItemMeta kVaultLateMail{VaultItemType::login, QStringLiteral("메일"),
                                   QStringLiteral("https://mail.example")};

// Success and a refusal for the waits the test holds itself: the answer the page waits for,
// or the user's "no" (a closed chooser, a refused approval).
const std::vector<LateEnd> kVaultLateAnswers = {LateEnd::success, LateEnd::refused};

// The service's item list, as the page stores and deletes items.
class VaultLateStore {
 public:
  // Replaces the record of that id or adds a new one; the id given here wins over one in the
  // record. A replaced item moves to the end of the list. No version is compared, so a save here
  // cannot end in a conflict.
  void put(const std::string& id, Json record) {
    std::lock_guard lock(m_mutex);
    record["id"] = id;
    std::erase_if(m_items, [&](const Json& r) { return r["id"] == id; });
    m_items.push_back(std::move(record));
  }
  void erase(const std::string& id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [&](const Json& r) { return r["id"] == id; });
  }
  // Leaves out the item key, which is handed out by release() alone. Both readers index const
  // records, so a stored record must have meta, secret, version and dek.
  std::string list() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) {
      items.push_back({{"id", r["id"]},
                       {"meta", r["meta"]},
                       {"secret", r["secret"]},
                       {"version", r["version"]}});
    }
    return Json{{"items", items}}.dump();
  }
  Json release() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) items.push_back({{"id", r["id"]}, {"dek", r["dek"]}});
    return Json{{"items", items}};
  }

 private:
  // Mutable so that the const readers can lock it too. The route handlers and the test's own code
  // both work on the list.
  mutable std::mutex m_mutex;
  std::vector<Json> m_items;
};

// A chooser that keeps the page waiting until the test answers it.
class VaultLatePicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    // An invalid QVariant stands for a closed chooser and becomes nullopt; a valid one carries the
    // path. The picked file's name is "picked" whatever the path says.
    const QVariant answer = co_await held();
    if (!answer.isValid()) co_return std::nullopt;
    co_return ui::PickedFile{QStringLiteral("picked"), answer.toString()};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    // This choice, like the folder and saveBytes ones below, comes back empty at once: it is
    // neither held nor counted in `asked`.
    co_return {};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget*, QString, QString, QString) override {
    const QVariant answer = co_await held();
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
  }

  // The next choice waits for `answer`; until then every choice is answered at once with
  // `path`.
  void hold() {
    // A new gate keeps an answer from an earlier round from ending this one, and zeroing `asked`
    // makes "the page has asked" true only for a request made after this call. So hold() has to
    // run before the page reaches its chooser.
    m_gate = ui::PendingResult();
    m_holding = true;
    asked = 0;
  }
  void answer(LateEnd end) {
    // The flag drops before the delivery, so a choice asked for from here on, even while the
    // delivery runs, is answered at once with `path`.
    m_holding = false;
    m_gate.deliver(end == LateEnd::success ? QVariant(path) : QVariant());
  }
  QString path;
  int asked = 0;

 private:
  ui::PendingResult::Awaiter held() {
    // Counted whether held or not, and before the caller waits, so a test polling `asked` sees the
    // request while it is still open.
    ++asked;
    if (!m_holding) {
      // `now` ends with this function, so the awaiter it hands out has to carry the delivered
      // answer by itself.
      ui::PendingResult now;
      now.deliver(QVariant(path));
      return now.wait();
    }
    return m_gate.wait();
  }
  ui::PendingResult m_gate;
  bool m_holding = false;
};

class VaultLateCallsTest : public VaultFixture {
 protected:
  // The base class sets up a complete client first; this replaces it with one that has the
  // late-call deadlines, then routes the items and stores the mail item before a page can ask for
  // the list.
  void SetUp() override {
    VaultFixture::SetUp();
    // Again with the short deadline the time-outs need.
    env.reset();
    // Taken down from the outside in, as the environment refers to holder and client, and the
    // holder to the client. They are built again below in the opposite order.
    holder.reset();
    api.reset();
    ApiClientConfig c;
    c.baseUrl = QString::fromStdString(service.baseUrl());
    c.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    api = std::make_unique<ApiClient>(std::move(c), prefs, store, *channel, clock);
    signIn("legacy-token-1");
    holder = std::make_unique<ProtectionKeyHolder>(*api, kdf);
    env = std::make_unique<VaultEnvironment>(VaultEnvironment{
        *api, *holder,
        [](QWidget*, ApiClient&) -> QCoro::Task<bool> { co_return true; },
        [this](QWidget*, Json) -> QCoro::Task<std::optional<Json>> {
          // Counted before the wait, so a test can tell that the page has asked. An invalid answer
          // is the user's refusal and gives nullopt. Otherwise the item keys are read from the
          // store after the wait, as it stands at that moment.
          ++approvalsAsked;
          if (holdApproval) {
            const QVariant answer = co_await approvalGate.wait();
            if (!answer.isValid()) co_return std::nullopt;
          }
          co_return items.release();
        }});
    ASSERT_TRUE(dir.isValid());
    service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, R"({"enforced":false})"));
    routeItems();
    holdProtectionKey();
    storeMail();
    window.show();
  }
  void TearDown() override {
    // Pages use the environment, picker and timers of this fixture, so they have to go before
    // those do. deleteLater only posts an event, and without an event loop running here the
    // pending deletions must be sent by hand.
    navigator->popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    VaultFixture::TearDown();
  }

  void routeItems() {
    service.route("GET", "/v1/password-vault/items", [this](const LoggedRequest&, const PathParams&) {
      return ScriptedReply::json(200, items.list());
    });
    service.route("PUT", "/v1/password-vault/items/{id}",
                  [this](const LoggedRequest& r, const PathParams& p) {
                    Json body = Json::parse(r.body);
                    // Stored one above the version sent, so an item sent with 1 is listed with 2.
                    // The body must carry an integer version, or get throws.
                    body["version"] = body["version"].get<int>() + 1;
                    items.put(p.at("id"), body);
                    return ScriptedReply::json(200, "{}");
                  });
    service.route("DELETE", "/v1/password-vault/items/{id}",
                  [this](const LoggedRequest&, const PathParams& p) {
                    items.erase(p.at("id"));
                    return ScriptedReply::json(200, "{}");
                  });
  }
  void storeMail() {
    // Sealing needs the protection key, so SetUp calls holdProtectionKey first. As put() replaces
    // by id, calling this again brings a deleted or changed mail item back at version 1.
    const QString id = QStringLiteral("pv_mail");
    SealedVaultItem s =
        sealVaultItem(std::nullopt, id, protectionKey.span(), kVaultLateMail, mailFields(),
                                 QStringLiteral("u1"));
    items.put("pv_mail",
              Json{{"meta", s.meta}, {"secret", s.secret}, {"dek", s.dek}, {"version", 1}});
  }

  // The page pushed over the first page (a 401 of an earlier ending signed the user out).
  PasswordVaultPage* openPage(int width = 1280) {
    if (!api->accessToken()) signIn("legacy-token-1");
    // The width picks the layout: at 1280 an item opens in the detail pane beside the list, while
    // at 700 it opens as a page of its own.
    window.resize(width, 720);
    auto* vault =
        new PasswordVaultPage({*env, kdf, picker, launcher, timers, ticks, clipboard.wipes});
    navigator->push(vault);
    return vault;
  }
  PasswordVaultPage* openLoaded(int width = 1280) {
    PasswordVaultPage* vault = openPage(width);
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value. After a time-out the failure is recorded and the page is returned all the same.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vault->isLoading(); }, 10000));
    return vault;
  }
  // The page with the mail item's contents shown in the detail pane.
  PasswordVaultPage* openWithMailShown() {
    PasswordVaultPage* vault = openLoaded();
    // heldApprovalWait leaves this flag up. It has to be down here, or the release would stay
    // unanswered and the detail view would not come within the ten seconds.
    holdApproval = false;
    detach(vault->openVaultItem(QStringLiteral("pv_mail")), "test open");
    EXPECT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 10000));
    return vault;
  }
  void clickTransfer(PasswordVaultPage* vault, const char* which) {
    // Actions are found by their data, such as "export", "import" or "csv", not by the text shown.
    // An unknown name triggers nothing, and the failure shows up later as a wait that runs out.
    for (QAction* a : vault->transferMenu()->actions()) {
      if (a->data().toString() == QLatin1String(which)) a->trigger();
    }
  }
  static QPushButton* vaultLateButton(QWidget* w, const QString& text) {
    // A missing widget gives null, the same result as no button with exactly this text, so a
    // caller can pass topDialog() straight in.
    if (w == nullptr) return nullptr;
    for (auto* b : w->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  BackupPasswordDialog* passwordDialog() {
    // Polls because the dialog comes up only after earlier steps of the flow have run. A time-out
    // returns null without recording a failure, which lets the export test use this as the
    // condition of a wait.
    if (!QTest::qWaitFor(
            [&] { return dynamic_cast<BackupPasswordDialog*>(navigator->topDialog()); }, 10000)) {
      return nullptr;
    }
    return dynamic_cast<BackupPasswordDialog*>(navigator->topDialog());
  }
  void answerPassword(const QString& password) {
    BackupPasswordDialog* dialog = passwordDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->passwordField()->setText(password);
    // The confirmation field may be absent, so one helper serves the dialogs with it and those
    // without it.
    if (dialog->confirmationField()) dialog->confirmationField()->setText(password);
    dialog->confirmButton()->click();
  }
  // The dialog's confirm button, pressed once it shows.
  void confirmDialog(const QString& button) {
    // A failed ASSERT leaves only this helper, not the lambda that called it; the test goes on
    // with the failure recorded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 10000));
    QPushButton* b = vaultLateButton(navigator->topDialog(), button);
    ASSERT_NE(b, nullptr);
    b->click();
  }

  std::unique_ptr<HeldServiceCall> heldService(const char* method, const char* pattern,
                                               std::string success) {
    // The success body is fixed when the hold is made: the list load passes items.list() as it is
    // then, and later changes to the store do not reach that reply.
    return std::make_unique<HeldServiceCall>(service, *api, method, pattern,
                                             ScriptedReply::json(200, std::move(success)));
  }
  std::unique_ptr<HeldWait> heldApprovalWait() {
    // Gate, flag and counter are reset together, before the page opens, so nothing of an earlier
    // round counts for this one. The HeldWait gets the endings it can have, the test for "the page
    // is waiting now", and the step that ends the wait. For a refusal that step delivers an
    // invalid QVariant, which the approval callback turns into nullopt.
    approvalGate = ui::PendingResult();
    holdApproval = true;
    approvalsAsked = 0;
    return std::make_unique<HeldWait>(
        kVaultLateAnswers, [this] { return approvalsAsked > 0; },
        [this](LateEnd end) {
          approvalGate.deliver(end == LateEnd::success ? QVariant(true) : QVariant());
        });
  }
  std::unique_ptr<HeldWait> heldChooser() {
    picker.hold();
    return std::make_unique<HeldWait>(
        kVaultLateAnswers, [this] { return picker.asked > 0; },
        [this](LateEnd end) { picker.answer(end); });
  }
  std::unique_ptr<HeldWait> heldDerivation() {
    kdf.hold = true;
    kdf.release = ui::PendingResult();
    // The run counter is not reset, so the wait compares with its value from before: if it stands
    // at 3 now, the page is waiting once it reads 4. Success is the one ending here, because a
    // derivation has no user who could say no.
    const int before = kdf.runs;
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success}, [this, before] { return kdf.runs > before; },
        [this](LateEnd) {
          // Dropped before the delivery, so derivations started after this one are not held.
          kdf.hold = false;
          kdf.release.deliver(QVariant(true));
        });
  }

  // A backup of one item under "backup-pass-1", and the CSV of one login, as files.
  QString backupFile() {
    std::vector<VaultRecord> entries;
    entries.push_back({kVaultLateMail, mailFields()});
    // Sealed with the password that answerPassword types in the import test; with a different one
    // the import would not get as far as its saves.
    const QByteArray bytes =
        run(buildVaultBackup(kdf, std::move(entries), utf8Secret(kBackupPassword)));
    return writeFile(QStringLiteral("vault.qelabackup"), bytes);
  }
  QString csvFile() {
    // The row ends in a comma: the note column is there but empty.
    return writeFile(QStringLiteral("passwords.csv"),
                     "name,url,username,password,note\n"
                     "shop.example,https://www.shop.example/login,shopper,pw-1,\n");
  }
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    // The QFile closes as it leaves scope, so the content is written out by the time a caller uses
    // the path.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }

  qela::testing::LateCallWorld world() {
    // Hands the late-call runner plain pointers to the fixture's own objects, so the result is
    // good only while the fixture lives.
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = navigator;
    return w;
  }

  const QString kBackupPassword = QStringLiteral("backup-pass-1");
  VaultLateStore items;
  // Declared before the clipboard harness, which is built from it; members are initialised in the
  // order of declaration.
  ManualTimers timers;
  ClipboardHarness clipboard{timers, ticks};
  NoLauncher launcher;
  VaultLatePicker picker;
  QTemporaryDir dir;
  // The gate below is waited on only while this is true; otherwise an approval is granted at once.
  bool holdApproval = false;
  int approvalsAsked = 0;
  ui::PendingResult approvalGate;
};

TEST_F(VaultLateCallsTest, TheListLoad) {
  LateCallCase c;
  c.name = "list load";
  c.hold = [this] { return heldService("GET", "/v1/password-vault/items", items.list()); };
  // openPage and not openLoaded: the held call is the list load itself, so waiting for the page to
  // finish loading would only run into the time-out.
  c.open = [this]() -> QWidget* { return openPage(); };
  runLateCall(c, world());
}

TEST_F(VaultLateCallsTest, TheReleaseOfAnItemAndTheItemPage) {
  LateCallCase release;
  release.name = "release for the detail pane";
  release.hold = [this] { return heldApprovalWait(); };
  release.open = [this]() -> QWidget* {
    // The list is loaded in full first, which leaves the approval as the one wait still open when
    // the page goes.
    PasswordVaultPage* vault = openLoaded();
    detach(vault->openVaultItem(QStringLiteral("pv_mail")), "test open");
    return vault;
  };
  runLateCall(release, world());

  // Narrow: the item page is open when the vault page goes, and answers "edit" or "delete".
  for (const char* answer : {"edit", "delete"}) {
    LateCallCase itemRow;
    itemRow.name = std::string("item page answering ") + answer;
    itemRow.hold = [this] {
      // The release must pass at once here, as the item page opens only with the contents in hand.
      // Nothing is really held: the wait counts as reached when the item page is on top, and its
      // ending does nothing, because the answer is given in `remove`.
      holdApproval = false;
      return std::make_unique<HeldWait>(
          std::vector<LateEnd>{LateEnd::success},
          [this] { return dynamic_cast<VaultItemPage*>(navigator->currentPage()) != nullptr; },
          [](LateEnd) {});
    };
    itemRow.open = [this]() -> QWidget* {
      PasswordVaultPage* vault = openLoaded(700);
      detach(vault->openVaultItem(QStringLiteral("pv_mail")), "test open");
      return vault;
    };
    itemRow.remove = [this, answer](QWidget* vault) {
      // The item page is looked up while the vault page still exists. Then the vault page is
      // deleted, and only after that is the item page popped with its answer, so the answer comes
      // back to a page that is gone.
      QWidget* itemPage = navigator->currentPage();
      delete vault;
      navigator->pop(itemPage, QString::fromLatin1(answer));
    };
    runLateCall(itemRow, world());
  }
}

TEST_F(VaultLateCallsTest, TheSaveOfTheEditor) {
  LateCallCase c;
  c.name = "new item save";
  c.hold = [this] { return heldService("PUT", "/v1/password-vault/items/{id}", "{}"); };
  c.open = [this]() -> QWidget* {
    // Begins with an item shown, so the page also has opened contents on hand when it is deleted
    // during the save.
    PasswordVaultPage* vault = openWithMailShown();
    vault->newItemButton()->click();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return dynamic_cast<VaultItemEditor*>(navigator->currentPage()) != nullptr; },
        5000));
    auto* editor = dynamic_cast<VaultItemEditor*>(navigator->currentPage());
    if (editor != nullptr) {
      editor->siteField()->setText(QStringLiteral("shop.example"));
      // QLineEdit emits textEdited for typing but not for setText, so the signal is sent by hand
      // to make the text count as the user's edit.
      Q_EMIT editor->siteField()->textEdited(editor->siteField()->text());
      editor->saveButton()->click();
    }
    // The vault page is handed over and not the editor, since it is the vault page that has to go
    // while the PUT is out.
    return vault;
  };
  runLateCall(c, world());
}

TEST_F(VaultLateCallsTest, TheDeleteAndItsUndo) {
  LateCallCase removing;
  removing.name = "delete";
  removing.hold = [this] {
    // Puts the mail item back whenever a hold is set up, so a round does not depend on what the
    // one before did to the store.
    storeMail();
    return heldService("DELETE", "/v1/password-vault/items/{id}", "{}");
  };
  removing.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openWithMailShown();
    // The pane's button and the dialog's confirm button have the same text. The first is looked
    // for in the detail pane and the second in the top dialog, so they cannot be mixed up.
    vaultLateButton(vault->detailPane(), QStringLiteral("지우기"))->click();
    confirmDialog(QStringLiteral("지우기"));
    return vault;
  };
  runLateCall(removing, world());

  // The rounds above held the DELETE route. The undo needs a delete that really goes through to
  // the store, so the plain routes are put back and only the PUT is held from here.
  routeItems();
  LateCallCase undo;
  undo.name = "undo";
  undo.hold = [this] {
    // The delete before the undo takes the item out of the store, so it has to be stored anew for
    // the next round.
    storeMail();
    return heldService("PUT", "/v1/password-vault/items/{id}", "{}");
  };
  undo.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openWithMailShown();
    vaultLateButton(vault->detailPane(), QStringLiteral("지우기"))->click();
    confirmDialog(QStringLiteral("지우기"));
    // Undo is possible only after the delete has finished and the page keeps the contents; a click
    // before that would start no PUT to hold.
    EXPECT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
    vault->undoButton()->click();
    return vault;
  };
  runLateCall(undo, world());
}

TEST_F(VaultLateCallsTest, TheBackupExport) {
  // The four cases follow the export in its own order: release, password, derivation, chooser.
  // Each one holds a single step and lets those before it pass, so this path is the answer
  // whenever the save chooser is asked.
  picker.path = dir.filePath(QStringLiteral("out.qelabackup"));
  LateCallCase release;
  release.name = "export release";
  release.hold = [this] { return heldApprovalWait(); };
  release.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "export");
    return vault;
  };
  runLateCall(release, world());

  // Still up from the held release above. Left so, the export would stop at the approval and the
  // password dialog would not appear.
  holdApproval = false;
  LateCallCase password;
  password.name = "export password";
  password.hold = [this] {
    // The check itself polls for up to ten seconds through passwordDialog(), and the ending does
    // nothing, as `remove` answers the dialog.
    return std::make_unique<HeldWait>(
        kVaultLateAnswers, [this] { return passwordDialog() != nullptr; }, [](LateEnd) {});
  };
  password.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "export");
    return vault;
  };
  // The password is given as the page goes.
  password.remove = [this](QWidget* vault) {
    // The dialog is reached through the navigator, not through the page, so it can still be
    // answered once the page is deleted.
    delete vault;
    answerPassword(kBackupPassword);
  };
  // Limited to one ending: `remove` gives the password whichever ending is chosen, so a refusal
  // would only repeat the same run.
  runLateCall(password, world(), {LateEnd::success});

  LateCallCase derivation;
  derivation.name = "export derivation";
  derivation.hold = [this] { return heldDerivation(); };
  derivation.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "export");
    answerPassword(kBackupPassword);
    return vault;
  };
  runLateCall(derivation, world());

  LateCallCase chooser;
  chooser.name = "export chooser";
  // The chooser comes after the password and the derivation; the latter runs through, because the
  // case above dropped kdf.hold as it ended.
  chooser.hold = [this] { return heldChooser(); };
  chooser.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "export");
    answerPassword(kBackupPassword);
    return vault;
  };
  runLateCall(chooser, world());
}

TEST_F(VaultLateCallsTest, TheBackupImport) {
  // Made before a hold is set, and answered by the picker as the file to read. In the import the
  // chooser comes first, before the password, where in the export it comes last.
  picker.path = backupFile();
  LateCallCase chooser;
  chooser.name = "backup import chooser";
  chooser.hold = [this] { return heldChooser(); };
  chooser.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "import");
    return vault;
  };
  runLateCall(chooser, world());

  LateCallCase derivation;
  derivation.name = "backup import derivation";
  // The picker no longer holds, as its last answer cleared the flag, so the backup is picked at
  // once and the flow stops at the derivation.
  derivation.hold = [this] { return heldDerivation(); };
  derivation.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "import");
    answerPassword(kBackupPassword);
    return vault;
  };
  runLateCall(derivation, world());

  LateCallCase saving;
  saving.name = "backup import save";
  saving.hold = [this] { return heldService("PUT", "/v1/password-vault/items/{id}", "{}"); };
  saving.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "import");
    // The derivation has to finish before the contents can be sealed and sent, so the password is
    // given here and the first PUT is the wait left open.
    answerPassword(kBackupPassword);
    return vault;
  };
  runLateCall(saving, world());
}

TEST_F(VaultLateCallsTest, TheCsvImport) {
  // This flow asks for no password: after the file is picked, one confirm dialog stands between
  // the chooser and the saves.
  picker.path = csvFile();
  LateCallCase chooser;
  chooser.name = "csv chooser";
  chooser.hold = [this] { return heldChooser(); };
  chooser.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "csv");
    return vault;
  };
  runLateCall(chooser, world());

  LateCallCase saving;
  saving.name = "csv save";
  saving.hold = [this] { return heldService("PUT", "/v1/password-vault/items/{id}", "{}"); };
  saving.open = [this]() -> QWidget* {
    PasswordVaultPage* vault = openLoaded();
    clickTransfer(vault, "csv");
    // Pressing the dialog's import button starts the PUT that is held; without it the page would
    // stay at the question and the hold would not be reached.
    confirmDialog(QStringLiteral("가져오기"));
    return vault;
  };
  runLateCall(saving, world());
}


// The editor and the item view deleted while their own waits are out: the generator dialog,
// the question before leaving, a copy to the clipboard.
class VaultLateItemViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nav.resize(900, 700);
    // An empty first page gives the navigator something to fall back to, so popToFirst in TearDown
    // removes the screens under test.
    m_nav.setFirstRoute(new QWidget);
    m_nav.show();
  }
  void TearDown() override {
    m_nav.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  VaultItemEditor* pushEditor() {
    auto* editor = new VaultItemEditor(std::nullopt, nullptr);
    m_nav.push(editor);
    editor->installBackGuard();
    return editor;
  }
  // A dialog is up when the screen goes, and is answered with `answer` at once.
  LateCallCase dialogRow(std::string name, std::function<QWidget*()> open, QVariant answer) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this] {
      // Nothing is held here either: the round is ready once exactly one dialog is up, and the
      // answer is given in `remove`.
      return std::make_unique<HeldWait>(std::vector<LateEnd>{LateEnd::success},
                                        [this] { return m_nav.dialogCount() == 1; },
                                        [](LateEnd) {});
    };
    c.open = std::move(open);
    // The dialog is looked up first, the screen deleted next, and the dialog closed last, so its
    // answer arrives when the screen that asked is gone. `answer` is copied into the lambda, as
    // the case outlives this call.
    c.remove = [this, answer](QWidget* screen) {
      QWidget* dialog = m_nav.topDialog();
      delete screen;
      m_nav.closeDialog(dialog, answer);
    };
    return c;
  }
  qela::testing::LateCallWorld world() {
    // Only the navigator is set: these screens are tested without the fake service.
    qela::testing::LateCallWorld w;
    w.navigator = &m_nav;
    return w;
  }

  ui::Navigator m_nav;
  NoLauncher m_launcher;
};

TEST_F(VaultLateItemViewTest, TheEditorsDialogs) {
  runLateCall(dialogRow(
                  "password generator",
                  [this]() -> QWidget* {
                    VaultItemEditor* editor = pushEditor();
                    editor->generatorButton()->click();
                    return editor;
                  },
                  QVariant(QStringLiteral("generated-pw-1"))),
              world());
  runLateCall(dialogRow(
                  "leave question",
                  [this]() -> QWidget* {
                    VaultItemEditor* editor = pushEditor();
                    // An edited title gives the editor something to lose, so going back raises the
                    // question instead of leaving. As setText does not emit textEdited, the signal
                    // is sent by hand.
                    editor->titleField()->setText(QStringLiteral("메일"));
                    Q_EMIT editor->titleField()->textEdited(editor->titleField()->text());
                    m_nav.back(editor);
                    return editor;
                  },
                  QVariant(true)),
              world());
}

TEST_F(VaultLateItemViewTest, TheViewsCopy) {
  ui::PendingResult copied;
  int copies = 0;
  LateCallCase c;
  c.name = "copy";
  c.hold = [&] {
    // Gate and counter are shared by reference with the copy action below, so both start afresh
    // for each hold and an earlier round's answer cannot end this one.
    copied = ui::PendingResult();
    copies = 0;
    return std::make_unique<HeldWait>(
        kVaultLateAnswers, [&] { return copies > 0; },
        [&](LateEnd end) { copied.deliver(QVariant(end == LateEnd::success)); });
  };
  c.open = [&]() -> QWidget* {
    VaultCopyAction copy = [&](QString) -> QCoro::Task<> {
      // Counted before the wait, which is how the hold knows that the click has reached the copy.
      // Unlike the choosers, a refusal arrives as a valid QVariant holding false, and it leaves
      // the copy as an exception, so the error path is run with the view gone too.
      ++copies;
      const QVariant done = co_await copied.wait();
      if (!done.toBool()) throw std::runtime_error("the clipboard refused the text");
    };
    auto* view = new VaultItemView(kVaultLateMail, mailFields(), copy, m_launcher);
    m_nav.push(view);
    view->copyButton(QStringLiteral("password"))->click();
    return view;
  };
  runLateCall(c, world());
}

}  // namespace
}  // namespace qela::app
