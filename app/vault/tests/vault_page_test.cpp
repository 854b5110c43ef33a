// The vault page against a small stateful item store on the fake service, with a scripted
// phone approval (the real approval page is tried in vault_release_test): the passphrase panel,
// the list rules, the detail pane and the item page, the relock on the tick clock, and deleting
// with its undo, whose contents go when the notice closes, at relock and at a session change.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <atomic>
#include <mutex>

#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultpage/vault_list.h"
#include "qela/app/vaultservice/vault_api.h"
#include "vault_fixture.h"

namespace qela::app {
namespace {

using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using std::chrono::milliseconds;

const VaultItemMeta kMail{VaultItemType::login, QStringLiteral("메일"),
                          QStringLiteral("https://www.Mail.example/in")};
const VaultItemMeta kCard{VaultItemType::card, QStringLiteral("법인 카드"), QString()};
const VaultItemMeta kNote{VaultItemType::note, QStringLiteral("여권 번호"), QString()};

VaultFields cardFields() {
  return {{QStringLiteral("number"), QStringLiteral("1234-5678-9012-3456")}};
}

// The service's item store: GET lists it, PUT stores (keeping the sealed dek), DELETE removes.
class ItemStore {
 public:
  void put(const std::string& id, Json record) {
    std::lock_guard lock(m_mutex);
    record["id"] = id;
    for (Json& r : m_items) {
      if (r["id"] == id) {
        r = std::move(record);
        return;
      }
    }
    m_items.push_back(std::move(record));
  }
  Json list() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) {
      items.push_back({{"id", r["id"]},
                       {"meta", r["meta"]},
                       {"secret", r["secret"]},
                       {"version", r["version"]}});
    }
    return items;
  }
  // The consume reply of an approval: every stored item's dek.
  Json release() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) items.push_back({{"id", r["id"]}, {"dek", r["dek"]}});
    return Json{{"items", items}};
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (const Json& r : m_items) ids.push_back(r["id"]);
    return ids;
  }
  std::optional<Json> find(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    for (const Json& r : m_items) {
      if (r["id"] == id) return r;
    }
    return std::nullopt;
  }
  void erase(const std::string& id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [&](const Json& r) { return r["id"] == id; });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Json> m_items;
};

class VaultPageTest : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    service.script("GET", "/v1/work-unlock",
                   qela::testing::ScriptedReply::json(200, R"({"enforced":false})"));
    service.route(
        "GET", "/v1/password-vault/items", [this](const LoggedRequest&, const PathParams&) {
          return qela::testing::ScriptedReply::json(200, Json{{"items", store.list()}}.dump());
        });
    service.route("PUT", "/v1/password-vault/items/{id}",
                  [this](const LoggedRequest& r, const PathParams& p) {
                    if (lockPuts) {
                      return qela::testing::ScriptedReply::json(
                          423, R"({"code":"WORK_LOCKED","message":"작업 잠금이 켜져 있습니다."})");
                    }
                    Json body = Json::parse(r.body);
                    body["version"] = body["version"].get<int>() + 1;
                    store.put(p.at("id"), body);
                    return qela::testing::ScriptedReply::json(200, "{}");
                  });
    service.route("DELETE", "/v1/password-vault/items/{id}",
                  [this](const LoggedRequest&, const PathParams& p) {
                    store.erase(p.at("id"));
                    return qela::testing::ScriptedReply::json(200, "{}");
                  });
    onApproval = [this] { approvalReply = store.release(); };
    window.show();
  }
  void TearDown() override {
    navigator->popToFirst();
    vault = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    VaultFixture::TearDown();
  }

  void storeItem(const QString& id, const VaultItemMeta& meta, const VaultFields& fields,
                 std::span<const std::uint8_t> key) {
    SealedVaultItem s = sealVaultItem(std::nullopt, id, key, meta, fields, QStringLiteral("u1"));
    store.put(id.toStdString(),
              Json{{"meta", s.meta}, {"secret", s.secret}, {"dek", s.dek}, {"version", 1}});
  }
  void storeThree() {
    storeItem(QStringLiteral("pv_mail"), kMail, mailFields(), protectionKey.span());
    storeItem(QStringLiteral("pv_card"), kCard, cardFields(), protectionKey.span());
    storeItem(QStringLiteral("pv_note"), kNote, {{QStringLiteral("memo"), QStringLiteral("M1")}},
              protectionKey.span());
  }

  // The page as the shell's tab body, in a window of the given width; waits for its first load.
  void openPage(int width = 1280) {
    window.resize(width, 720);
    vault = new PasswordVaultPage({*env, kdf, picker, launcher, timers, ticks, clipboard.wipes});
    navigator->setFirstRoute(vault);
    settle();
  }
  void settle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return vault && !vault->isLoading(); }, 10000));
    QTest::qWait(10);
  }
  VaultItemRow* row(const QString& title) {
    for (VaultItemRow* r : vault->rows()) {
      if (r->title() == title) return r;
    }
    return nullptr;
  }
  QStringList rowTitles() {
    QStringList titles;
    for (VaultItemRow* r : vault->rows()) titles << r->title();
    return titles;
  }
  QPushButton* buttonIn(QWidget* w, const QString& text) {
    if (w == nullptr) return nullptr;
    for (auto* b : w->findChildren<QPushButton*>()) {
      if (b->text() == text && b->isVisibleTo(w)) return b;
    }
    return nullptr;
  }
  bool detailShows(const QString& text) {
    for (auto* l : vault->detailPane()->findChildren<QLabel*>()) {
      if (l->text().contains(text)) return true;
    }
    return false;
  }
  void openRow(const QString& title) {
    VaultItemRow* r = row(title);
    ASSERT_NE(r, nullptr) << title.toStdString();
    r->tap();
    QTest::qWait(50);
  }
  // Confirms the delete dialog.
  void confirmDelete() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 5000));
    auto* card = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title(), QStringLiteral("항목을 지울까요?"));
    EXPECT_TRUE(card->text().contains(QStringLiteral("(기본 8초) [되돌리기]")));
    buttonIn(card, QStringLiteral("지우기"))->click();
  }

  ItemStore store;
  std::atomic<bool> lockPuts{false};
  ManualTimers timers;
  ClipboardHarness clipboard{timers, ticks};
  NoLauncher launcher;
  CancellingFilePicker picker;
  PasswordVaultPage* vault = nullptr;
};

TEST(VaultListTest, SearchKindAndOrderFollowTheListRules) {
  std::vector<VaultItem> items(5);
  items[0] = {
      QStringLiteral("a"),
      {},
      1,
      VaultItemMeta{VaultItemType::login, QStringLiteral("zeta"), QStringLiteral("Bank.example")}};
  items[1] = {QStringLiteral("b"), {}, 1, std::nullopt};
  items[2] = {QStringLiteral("c"),
              {},
              1,
              VaultItemMeta{VaultItemType::card, QStringLiteral("Alpha Bank"), {}}};
  items[3] = {
      QStringLiteral("d"), {}, 1, VaultItemMeta{VaultItemType::note, QStringLiteral("beta"), {}}};
  items[4] = {
      QStringLiteral("e"), {}, 1, VaultItemMeta{VaultItemType::card, QStringLiteral("Ärger"), {}}};
  const auto ids = [](const std::vector<const VaultItem*>& kept) {
    QStringList out;
    for (const VaultItem* i : kept) out << i->id;
    return out.join(u',');
  };
  struct Case {
    std::optional<VaultItemType> kind;
    QString search;
    QString expected;
  };
  const Case cases[] = {
      // Code-unit order: upper case before lower, "Ä" after "z"; no name sorts last.
      {std::nullopt, QString(), QStringLiteral("c,d,a,e,b")},
      // Trimmed and any case, title or site; an item without a name matches no text.
      {std::nullopt, QStringLiteral("  BANK "), QStringLiteral("c,a")},
      {VaultItemType::card, QString(), QStringLiteral("c,e")},
      {VaultItemType::card, QStringLiteral("bank"), QStringLiteral("c")},
      {VaultItemType::note, QStringLiteral("zzz"), QString()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(filterVaultItems(items, c.kind, c.search)), c.expected) << c.search.toStdString();
  }
  EXPECT_EQ(vaultKindCount(items, std::nullopt), 5);
  EXPECT_EQ(vaultKindCount(items, VaultItemType::card), 2);
  EXPECT_EQ(vaultKindCount(items, VaultItemType::login), 1);
  EXPECT_EQ(vaultItemSubtitle(items[1], {}), QStringLiteral("다른 보호 암호로 저장됨"));
  EXPECT_EQ(vaultItemSubtitle(items[0], {}), QStringLiteral("bank.example"));
  EXPECT_EQ(vaultItemSubtitle(items[0], {{QStringLiteral("a"), QStringLiteral("kim")}}),
            QStringLiteral("kim"));
  EXPECT_EQ(vaultItemSubtitle(items[3], {}), QStringLiteral("보안 메모"));
}

TEST_F(VaultPageTest, WithoutTheKeyThePanelCountsTheItemsAndThePassphraseListsTheirNames) {
  const std::string salt = newSalt();
  protectionKey = keyOf(kVaultPassphrase, salt);
  storeThree();
  const SecretBytes older = key32(5);
  storeItem(QStringLiteral("pv_old"), kMail, mailFields(), older.span());
  openPage();
  EXPECT_TRUE(vault->listedItems().empty());
  EXPECT_EQ(vault->hiddenCount(), 4);
  EXPECT_EQ(navigator->dialogCount(), 0);  // the first load never prompts
  auto* enter = vault->findChild<QPushButton*>(QStringLiteral("vaultEnterPassphrase"));
  ASSERT_NE(enter, nullptr);

  const QString check = makeVaultCheck(protectionKey.span(), QStringLiteral("u1"));
  scriptVault(Json{{"salt", salt}, {"check", check.toStdString()}}.dump());
  enter->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 10000));
  auto* screen = dynamic_cast<ProtectionPassphraseScreen*>(navigator->topDialog());
  ASSERT_NE(screen, nullptr);
  screen->passphraseField()->setText(kVaultPassphrase);
  screen->primaryButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->listedItems().size() == 4; }, 10000));
  settle();
  EXPECT_EQ(vault->hiddenCount(), 0);
  EXPECT_EQ(rowTitles(),
            (QStringList{QStringLiteral("메일"), QStringLiteral("법인 카드"),
                         QStringLiteral("여권 번호"), QStringLiteral("열 수 없는 항목")}));
  EXPECT_EQ(row(QStringLiteral("메일"))->subtitle(), QStringLiteral("mail.example"));
  EXPECT_EQ(row(QStringLiteral("열 수 없는 항목"))->subtitle(),
            QStringLiteral("다른 보호 암호로 저장됨"));
  // The chips count every listed item whatever the search says.
  vault->searchField()->setText(QStringLiteral("카드"));
  Q_EMIT vault->searchField()->textEdited(vault->searchField()->text());
  QTest::qWait(10);
  QStringList chips;
  for (QPushButton* c : vault->kindChips()) chips << c->text();
  EXPECT_EQ(chips, (QStringList{QStringLiteral("모든 항목 4"), QStringLiteral("로그인 1"),
                                QStringLiteral("카드 1"), QStringLiteral("보안 메모 1")}));
  // Opening the one under another passphrase says so and asks nothing.
  vault->searchField()->clear();
  QTest::qWait(10);
  openRow(QStringLiteral("열 수 없는 항목"));
  EXPECT_EQ(vault->vaultError(),
            QStringLiteral("다른 보호 암호로 저장된 항목이라 열 수 없습니다."));
  EXPECT_TRUE(approvalRequests.empty());
}

TEST_F(VaultPageTest, AnAccountWithoutItemsShowsTheEmptyStateNotThePassphrase) {
  openPage();
  EXPECT_EQ(vault->hiddenCount(), 0);
  EXPECT_NE(vault->findChild<QPushButton*>(QStringLiteral("vaultFirstItem")), nullptr);
  EXPECT_EQ(vault->findChild<QPushButton*>(QStringLiteral("vaultEnterPassphrase")), nullptr);
  EXPECT_FALSE(vault->newItemButton()->isVisible());
  QStringList entries;
  for (QAction* a : vault->transferMenu()->actions()) entries << a->data().toString();
  EXPECT_EQ(entries, (QStringList{QStringLiteral("csv"), QStringLiteral("export"),
                                  QStringLiteral("import")}));
}

TEST_F(VaultPageTest, WideLayoutShowsContentsAfterTheApprovalUntilTheTickClockRelocks) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  ASSERT_TRUE(vault->wideLayout());
  EXPECT_EQ(row(QStringLiteral("법인 카드"))->subtitle(), QStringLiteral("카드"));
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  EXPECT_EQ(approvalRequests.size(), 1u);
  EXPECT_EQ(vault->selectedId(), QStringLiteral("pv_mail"));
  EXPECT_NE(vault->lockNowButton(), nullptr);
  // Subtitles now come from the opened contents.
  EXPECT_EQ(row(QStringLiteral("메일"))->subtitle(), QStringLiteral("kim"));
  EXPECT_EQ(row(QStringLiteral("법인 카드"))->subtitle(), QStringLiteral("•••• 3456"));
  EXPECT_TRUE(row(QStringLiteral("메일"))->isSelected());
  // A revealed secret is shown but cannot be selected into the X11 selection.
  VaultItemView* view = vault->detailView();
  view->revealButton(QStringLiteral("password"))->click();
  EXPECT_EQ(view->shownValue(QStringLiteral("password")), QStringLiteral("s3cret!"));
  for (QLabel* l : view->findChildren<QLabel*>()) {
    EXPECT_FALSE(l->textInteractionFlags() & Qt::TextSelectableByMouse) << l->text().toStdString();
  }
  // Another item within the window needs no approval and starts with its secrets hidden.
  openRow(QStringLiteral("법인 카드"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return vault->selectedId() == QStringLiteral("pv_card") && vault->detailView(); },
      5000));
  EXPECT_EQ(approvalRequests.size(), 1u);
  EXPECT_EQ(vault->detailView()->shownValue(QStringLiteral("number")), QStringLiteral("•••• 3456"));

  // Four minutes on the notice still shows; at five the relock's check locks everything.
  ticks.advance(240000);
  timers.fire(milliseconds(300000));
  EXPECT_NE(vault->lockNowButton(), nullptr);
  ticks.advance(60000);
  timers.fire(milliseconds(60000));
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_EQ(vault->lockNowButton(), nullptr);
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_TRUE(detailShows(QStringLiteral("잠겨 있습니다")));
  EXPECT_EQ(row(QStringLiteral("메일"))->subtitle(), QStringLiteral("mail.example"));
  EXPECT_TRUE(vault->subtitles().empty());

  // "승인하고 보기" asks the phone again.
  auto* approve =
      vault->detailPane()->findChild<QPushButton*>(QStringLiteral("vaultApproveAndView"));
  ASSERT_NE(approve, nullptr);
  EXPECT_EQ(approve->text(), QStringLiteral("승인하고 보기"));
  approve->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  EXPECT_EQ(approvalRequests.size(), 2u);
  // "지금 잠그기" locks at once.
  vault->lockNowButton()->click();
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_EQ(vault->detailView(), nullptr);

  // Narrowed below 820 the detail pane goes; widened while locked, it shows the locked state.
  window.resize(700, 720);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !vault->wideLayout(); }, 5000));
  EXPECT_FALSE(vault->detailPane()->isVisible());
  window.resize(1280, 720);
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->wideLayout(); }, 5000));
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_TRUE(detailShows(QStringLiteral("잠겨 있습니다")));
}

TEST_F(VaultPageTest, NarrowLayoutOpensTheItemPageWhichTheRelockCloses) {
  holdProtectionKey();
  storeThree();
  openPage(700);
  ASSERT_FALSE(vault->wideLayout());
  EXPECT_TRUE(row(QStringLiteral("메일"))->hasChevron());
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->itemPage() != nullptr; }, 5000));
  EXPECT_EQ(navigator->currentPage(), vault->itemPage());
  EXPECT_EQ(vault->itemPage()->title(), QStringLiteral("로그인 항목"));
  ticks.advance(300001);
  timers.fire(milliseconds(300000));
  EXPECT_EQ(vault->itemPage(), nullptr);
  EXPECT_EQ(navigator->currentPage(), vault);
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
}

TEST_F(VaultPageTest, UndoStoresTheDeletedContentsUnderANewIdAndTheNoticeWipesThemWhenItCloses) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !vault->undoNoticeText().isEmpty(); }, 10000));
  EXPECT_EQ(vault->undoNoticeText(), QStringLiteral("메일을(를) 지웠습니다."));
  EXPECT_FALSE(store.find("pv_mail").has_value());
  EXPECT_FALSE(vault->selectedId().has_value());
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_EQ(row(QStringLiteral("메일")), nullptr);
  EXPECT_TRUE(vault->holdsUndoContents());

  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(QStringLiteral("메일")) != nullptr; }, 10000));
  settle();
  EXPECT_TRUE(vault->undoNoticeText().isEmpty());
  EXPECT_FALSE(vault->holdsUndoContents());
  const std::vector<std::string> ids = store.ids();
  ASSERT_EQ(ids.size(), 3u);
  const std::string restored = ids.back();
  EXPECT_NE(restored, "pv_mail");
  EXPECT_TRUE(restored.starts_with("pv_"));
  const Json record = *store.find(restored);
  EXPECT_EQ(record["version"], 1);  // stored as version 0, a new item
  const QString rid = QString::fromStdString(restored);
  EXPECT_EQ(openItemMeta(record["meta"], protectionKey.span(), QStringLiteral("u1"), rid), kMail);
  const SecretBytes key =
      openItemKey(record["dek"], protectionKey.span(), QStringLiteral("u1"), rid);
  EXPECT_TRUE(openItemSecret(record["secret"], key.span(), QStringLiteral("u1"), rid) ==
              mailFields());

  // A second delete: its notice closes after its 8 s and the contents go with it.
  openRow(QStringLiteral("법인 카드"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return vault->selectedId() == QStringLiteral("pv_card") && vault->detailView(); },
      5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  EXPECT_EQ(timers.activeCount(kVaultUndoTime), 1);
  timers.fire(kVaultUndoTime);
  EXPECT_FALSE(vault->holdsUndoContents());
  EXPECT_TRUE(vault->undoNoticeText().isEmpty());
  EXPECT_EQ(store.ids().size(), 2u);
}

TEST_F(VaultPageTest, AWorkLockedUndoOpensTheUnlockScreenStoresNothingAndShowsNoError) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  lockPuts = true;
  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return unlockScreens == 1; }, 10000));
  QTest::qWait(50);
  EXPECT_FALSE(vault->vaultError().has_value());
  EXPECT_EQ(store.ids().size(), 2u);
  EXPECT_FALSE(vault->holdsUndoContents());
}

TEST_F(VaultPageTest, ASessionChangeLocksEmptiesTheListAndDropsTheUndoContents) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("여권 번호"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  ASSERT_TRUE(vault->keyCache().isVaultUnlocked());

  // The reload waits for the service, so the emptied list is seen before it fills again.
  api->raiseSessionTick();
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_FALSE(vault->holdsUndoContents());
  EXPECT_TRUE(vault->listedItems().empty());
  EXPECT_FALSE(vault->selectedId().has_value());
  settle();
  EXPECT_EQ(vault->listedItems().size(), 2u);

  // Forgetting the protection key hides the names again behind the passphrase panel.
  holder->forgetKey();
  EXPECT_TRUE(vault->listedItems().empty());
  EXPECT_EQ(vault->hiddenCount(), 2);
  EXPECT_NE(vault->findChild<QPushButton*>(QStringLiteral("vaultEnterPassphrase")), nullptr);
}

TEST_F(VaultPageTest, ANewItemIsStoredAndOpensWithoutAnotherApprovalWhileUnlocked) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  vault->newItemButton()->click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dynamic_cast<VaultItemEditor*>(navigator->currentPage()) != nullptr; }, 5000));
  auto* editor = dynamic_cast<VaultItemEditor*>(navigator->currentPage());
  EXPECT_EQ(editor->backButton()->toolTip(), QStringLiteral("닫기"));
  editor->siteField()->setText(QStringLiteral("shop.example"));
  Q_EMIT editor->siteField()->textEdited(editor->siteField()->text());
  editor->saveButton()->click();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return row(QStringLiteral("shop.example")) != nullptr; }, 10000));
  EXPECT_EQ(store.ids().size(), 4u);
  openRow(QStringLiteral("shop.example"));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return vault->selectedId() != QStringLiteral("pv_mail"); }, 5000));
  EXPECT_NE(vault->detailView(), nullptr);
  EXPECT_EQ(approvalRequests.size(), 1u);
}

TEST_F(VaultPageTest, TextCopiedElsewhereSurvivesAndACopyOutlivesItsPage) {
  holdProtectionKey();
  storeThree();
  openPage(700);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->itemPage() != nullptr; }, 5000));
  VaultItemView* view = vault->itemPage()->view();
  view->copyButton(QStringLiteral("password"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard.text() == QStringLiteral("s3cret!"); }));
  EXPECT_EQ(clipboard.wipes.pendingCount(), 1u);
  EXPECT_EQ(navigator->snackBarText(),
            QStringLiteral("비밀번호을(를) 복사했습니다. 60초 뒤 클립보드에서 지웁니다."));
  // The user copies something else before the minute is over: the wipe leaves it.
  QGuiApplication::clipboard()->setText(QStringLiteral("다른 곳에서 복사한 글"));
  ticks.advance(60000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QStringLiteral("다른 곳에서 복사한 글"));
  EXPECT_EQ(clipboard.wipes.pendingCount(), 0u);

  // A copy made just before the vault page went is still taken off a minute later.
  view->copyButton(QStringLiteral("username"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard.text() == QStringLiteral("kim"); }));
  const QPointer<PasswordVaultPage> gone(vault);
  navigator->setFirstRoute(new QWidget);
  vault = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
  ticks.advance(59000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QStringLiteral("kim"));
  ticks.advance(1000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QString());
}

}  // namespace
}  // namespace qela::app
