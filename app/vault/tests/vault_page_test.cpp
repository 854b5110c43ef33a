// The vault page against a small stateful item store on the fake service, with a scripted
// phone approval (the real approval page is tried in vault_release_test): the passphrase panel,
// the list rules, the detail pane and the item page, the relock on the tick clock, and deleting
// with its undo, whose contents go when the notice closes, at relock and at a session change.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <fstream>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/plain_controls.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultpage/vault_list.h"
#include "qela/app/vaultservice/vault_api.h"
#include "vault_fixture.h"
#include "vault_item_store.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;
using std::chrono::milliseconds;

const VaultItemMeta kMail{VaultItemType::login, QStringLiteral("메일"),
                          QStringLiteral("https://www.Mail.example/in")};
const VaultItemMeta kCard{VaultItemType::card, QStringLiteral("법인 카드"), QString()};
const VaultItemMeta kNote{VaultItemType::note, QStringLiteral("여권 번호"), QString()};

// The last four digits are what the tests look for: once the contents are open, this number gives
// the subtitle and the masked value "•••• 3456".
VaultFields cardFields() {
  return {{QStringLiteral("number"), QStringLiteral("1234-5678-9012-3456")}};
}

// The file chooser answers with the path a test chose, else as if cancelled.
class ChosenFilePicker final : public ui::FilePicker {
 public:
  // The name given is fixed, while the path is the test's own. The answer is not used up, so a
  // second call would give the same file again.
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    if (!chosen) co_return std::nullopt;
    co_return ui::PickedFile{QStringLiteral("passwords.csv"), *chosen};
  }
  // The remaining choosers answer as if nothing was chosen; the tests here drive the page through
  // pickFile alone.
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget*, QString, QString, QString) override {
    co_return std::nullopt;
  }
  std::optional<QString> chosen;
};

// Runs the page against the item store with time moved by hand. Advancing the tick clock runs no
// timer, so a test that wants a timed check advances ticks and then fires the timer by its
// interval; leaving out the second step plays a suspended machine. Items must be stored before
// openPage, whose first load reads them.
class VaultPageTest : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    // The work lock is answered as not enforced, so the pages open freely; the one test about that
    // lock gets its 423 from the store instead.
    service.script("GET", "/v1/work-unlock",
                   qela::testing::ScriptedReply::json(200, R"({"enforced":false})"));
    store.serve(service);
    // The release is asked of the store at the moment of the approval, not here, so it is built
    // after the test has stored its items.
    onApproval = [this] { approvalReply = store.release(); };
    window.show();
  }
  void TearDown() override {
    navigator->popToFirst();
    vault = nullptr;
    // Runs the deletions posted with deleteLater now, while the store, the timers and the
    // clipboard are still there; no event loop runs between this point and the base's teardown to
    // do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    VaultFixture::TearDown();
  }

  // Seals an item as account "u1" and stores it as version 1. The id goes into the sealing as well
  // as into the store, so the two must be the same or the parts would not open again. Passing a
  // key other than the page's gives an item that is listed without its name.
  void storeItem(const QString& id, const VaultItemMeta& meta, const VaultFields& fields,
                 std::span<const std::uint8_t> key) {
    SealedVaultItem s = sealVaultItem(std::nullopt, id, key, meta, fields, QStringLiteral("u1"));
    store.seed(id.toStdString(),
               Json{{"meta", s.meta}, {"secret", s.secret}, {"dek", s.dek}, {"version", 1}});
  }
  // Seals under protectionKey, so that must be set first, by holdProtectionKey() or by hand. The
  // three titles are stored in the order the list is expected to show them.
  void storeThree() {
    storeItem(QStringLiteral("pv_mail"), kMail, mailFields(), protectionKey.span());
    storeItem(QStringLiteral("pv_card"), kCard, cardFields(), protectionKey.span());
    storeItem(QStringLiteral("pv_note"), kNote, {{QStringLiteral("memo"), QStringLiteral("M1")}},
              protectionKey.span());
  }

  // The page as the shell's tab body, in a window of the given width; waits for its first load.
  void openPage(int width = 1280) {
    // The window gets its size before the page exists, so the first layout is already the one
    // under test: 1280 gives the detail pane, 700 the separate item page.
    window.resize(width, 720);
    vault = new PasswordVaultPage({*env, kdf, picker, launcher, timers, ticks, clipboard.wipes});
    navigator->setFirstRoute(vault);
    settle();
  }
  // Returns almost at once when no load is running, so a test that starts work waits for its
  // result first and then settles. The guard on vault keeps it from touching a page already let
  // go. A failed ASSERT leaves this helper, not the calling test.
  void settle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return vault && !vault->isLoading(); }, 10000));
    QTest::qWait(10);
  }
  // Finds the first of the rows now made with exactly this title. It gives null when the item is
  // filtered out or deleted, which tests use to see that a row has gone; of two rows with one
  // title the later is not reachable this way.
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
  // Takes a null widget and answers null, so a missing card or pane does not crash here.
  // Visibility is judged relative to w, so a button hidden within w is passed over even when w
  // itself is not on the screen.
  QPushButton* buttonIn(QWidget* w, const QString& text) {
    if (w == nullptr) return nullptr;
    for (auto* b : w->findChildren<QPushButton*>()) {
      if (b->text() == text && b->isVisibleTo(w)) return b;
    }
    return nullptr;
  }
  // Matches a part of a label's text and does not look at visibility, so a hidden label in the
  // pane counts as well.
  bool detailShows(const QString& text) {
    for (auto* l : vault->detailPane()->findChildren<QLabel*>()) {
      if (l->text().contains(text)) return true;
    }
    return false;
  }
  // Taps the row and lets events run for 50 ms, but does not promise that the item is open by
  // then: an approval may come in between, so callers wait for the detail view or the item page
  // themselves.
  void openRow(const QString& title) {
    VaultItemRow* r = row(title);
    ASSERT_NE(r, nullptr) << title.toStdString();
    r->tap();
    QTest::qWait(50);
  }
  // Confirms the delete dialog.
  void confirmDelete() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 5000));
    // The cast gives null when the top dialog is of another kind, and the ASSERT then stops before
    // the card is used.
    auto* card = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title(), QStringLiteral("항목을 지울까요?"));
    EXPECT_TRUE(card->text().contains(QStringLiteral("(기본 8초) [되돌리기]")));
    // The search is confined to the card because the detail pane has a button with the same text,
    // the one that opened this dialog.
    buttonIn(card, QStringLiteral("지우기"))->click();
  }

  VaultItemStore store;
  // Must be declared before clipboard, which is built from it: members are made in the order of
  // their declaration and taken down in the reverse.
  ManualTimers timers;
  ClipboardHarness clipboard{timers, ticks};
  NoLauncher launcher;
  ChosenFilePicker picker;
  // A plain pointer that does not own the page, so it is set to null wherever the page is let go;
  // settle() relies on that.
  PasswordVaultPage* vault = nullptr;
};

// Tries the list's rules as plain functions, without a page. Joining the ids into one string lets
// a single comparison cover which items are kept and in what order.
TEST(VaultListTest, SearchKindAndOrderFollowTheListRules) {
  std::vector<VaultItem> items(5);
  items[0] = {
      QStringLiteral("a"),
      {},
      1,
      VaultItemMeta{VaultItemType::login, QStringLiteral("zeta"), QStringLiteral("Bank.example")}};
  // An item without a name part: it has no title, site or kind, so it stays in the unfiltered list
  // but drops out of a text search or a kind.
  items[1] = {QStringLiteral("b"), {}, 1, std::nullopt};
  items[2] = {QStringLiteral("c"),
              {},
              1,
              VaultItemMeta{VaultItemType::card, QStringLiteral("Alpha Bank"), {}}};
  items[3] = {
      QStringLiteral("d"), {}, 1, VaultItemMeta{VaultItemType::note, QStringLiteral("beta"), {}}};
  // By code unit the first letters are "A" 65, "b" 98, "z" 122 and "Ä" 196, which gives c, d, a, e
  // and then the nameless b. An order by language would put "Ärger" near "Alpha Bank".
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
  // The total of 5 takes in the nameless item, while the kinds add up to 4: one login, two cards
  // and one note.
  EXPECT_EQ(vaultKindCount(items, std::nullopt), 5);
  EXPECT_EQ(vaultKindCount(items, VaultItemType::card), 2);
  EXPECT_EQ(vaultKindCount(items, VaultItemType::login), 1);
  EXPECT_EQ(vaultItemSubtitle(items[1], {}), QStringLiteral("다른 보호 암호로 저장됨"));
  EXPECT_EQ(vaultItemSubtitle(items[0], {}), QStringLiteral("bank.example"));
  // A subtitle from opened contents, looked up by the item's id, goes before the site. Without
  // one, a login falls back to its site in lower case and a note, which has no site, to the name
  // of its kind.
  EXPECT_EQ(vaultItemSubtitle(items[0], {{QStringLiteral("a"), QStringLiteral("kim")}}),
            QStringLiteral("kim"));
  EXPECT_EQ(vaultItemSubtitle(items[3], {}), QStringLiteral("보안 메모"));
}

TEST_F(VaultPageTest, WithoutTheKeyThePanelCountsTheItemsAndThePassphraseListsTheirNames) {
  const std::string salt = newSalt();
  // The key comes from the passphrase and this salt, so typing the same passphrase later derives
  // it again. It is not handed to the key holder, which is why the page starts without names.
  protectionKey = keyOf(kVaultPassphrase, salt);
  storeThree();
  const SecretBytes older = key32(5);
  // Sealed under a different key: it counts among the four hidden items, and after the passphrase
  // is entered it is listed without a name.
  storeItem(QStringLiteral("pv_old"), kMail, mailFields(), older.span());
  openPage();
  EXPECT_TRUE(vault->listedItems().empty());
  EXPECT_EQ(vault->hiddenCount(), 4);
  EXPECT_EQ(navigator->dialogCount(), 0);  // the first load never prompts
  auto* enter = vault->findChild<QPushButton*>(QStringLiteral("vaultEnterPassphrase"));
  ASSERT_NE(enter, nullptr);

  // The check is made with the key that sealed the items and goes out with the same salt. With
  // another salt the typed passphrase would derive a different key and the names would stay
  // closed.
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
  // Qt sends textEdited for typing but not for setText, so the signal is raised by hand to act as
  // the user would.
  Q_EMIT vault->searchField()->textEdited(vault->searchField()->text());
  QTest::qWait(10);
  QStringList chips;
  // The search leaves one row, yet the first chip says 4. The kinds add up to 3 because the item
  // that did not open has no known kind.
  for (QPushButton* c : vault->kindChips()) chips << c->text();
  EXPECT_EQ(chips, (QStringList{QStringLiteral("모든 항목 4"), QStringLiteral("로그인 1"),
                                QStringLiteral("카드 1"), QStringLiteral("보안 메모 1")}));
  // Opening the one under another passphrase says so and asks nothing.
  vault->searchField()->clear();
  QTest::qWait(10);
  openRow(QStringLiteral("열 수 없는 항목"));
  EXPECT_EQ(vault->vaultError(),
            QStringLiteral("다른 보호 암호로 저장된 항목이라 열 수 없습니다."));
  // The refusal comes before the phone is asked, so the user does not approve something that could
  // not be shown anyway.
  EXPECT_TRUE(approvalRequests.empty());
}

TEST_F(VaultPageTest, AnAccountWithoutItemsShowsTheEmptyStateNotThePassphrase) {
  openPage();
  // The protection key is missing here too. What tells this state from the passphrase panel is
  // that there are no hidden items, so the page offers a first item instead of asking for a
  // passphrase.
  EXPECT_EQ(vault->hiddenCount(), 0);
  EXPECT_NE(vault->findChild<QPushButton*>(QStringLiteral("vaultFirstItem")), nullptr);
  EXPECT_EQ(vault->findChild<QPushButton*>(QStringLiteral("vaultEnterPassphrase")), nullptr);
  EXPECT_FALSE(vault->newItemButton()->isVisible());
  QStringList entries;
  // Entries are compared by the data of their actions, so this fixes their order without depending
  // on the texts shown.
  for (QAction* a : vault->transferMenu()->actions()) entries << a->data().toString();
  EXPECT_EQ(entries, (QStringList{QStringLiteral("csv"), QStringLiteral("export"),
                                  QStringLiteral("import")}));
}

// The header's new-item button and its "⋮" menu of import and backup carry the app's look, not
// the platform's beside the page's styled list.
TEST_F(VaultPageTest, TheHeadersButtonsAreTheAppsOwn) {
  openPage();
  const QWidget* newItem = vault->newItemButton();
  // The menu's parent is the button that opens it, which the page does not hand out by itself.
  const QWidget* transfer = vault->transferMenu()->parentWidget();
  for (const QWidget* button : {newItem, transfer}) {
    SCOPED_TRACE(ui::testing::describeControl(button).toStdString());
    EXPECT_FALSE(button->styleSheet().isEmpty());
  }
}

// Follows one release from approval to relock: the contents open, a second item needs no new
// approval, the time runs out, a new approval opens them again, the lock button closes them, and a
// change of width while locked brings nothing back.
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
  // The card has not been opened itself. One approval releases the vault's contents, so its
  // subtitle changes together with the mail item's.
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
  // The mail item's view is still there at first, so waiting for a view alone could succeed too
  // early; the selected id has to change as well.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return vault->selectedId() == QStringLiteral("pv_card") && vault->detailView(); },
      5000));
  EXPECT_EQ(approvalRequests.size(), 1u);
  EXPECT_EQ(vault->detailView()->shownValue(QStringLiteral("number")), QStringLiteral("•••• 3456"));

  // Four minutes on the notice still shows; at five the relock's check locks everything.
  ticks.advance(240000);
  // The relock timer was set for the full 300000 ms, but the tick clock has moved by 240000. The
  // check finds 60000 left, keeps the vault open and waits for the rest, which is why the next
  // timer fired is one of 60000 ms.
  timers.fire(milliseconds(300000));
  EXPECT_NE(vault->lockNowButton(), nullptr);
  ticks.advance(60000);
  timers.fire(milliseconds(60000));
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_EQ(vault->lockNowButton(), nullptr);
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_TRUE(detailShows(QStringLiteral("잠겨 있습니다")));
  // The subtitles drawn from the contents go with the lock: "kim" gives way to the site, which
  // comes from the name part and needs only the protection key.
  EXPECT_EQ(row(QStringLiteral("메일"))->subtitle(), QStringLiteral("mail.example"));
  EXPECT_TRUE(vault->subtitles().empty());

  // "승인하고 보기" asks the phone again.
  auto* approve =
      vault->detailPane()->findChild<QPushButton*>(QStringLiteral("vaultApproveAndView"));
  ASSERT_NE(approve, nullptr);
  EXPECT_EQ(approve->text(), QStringLiteral("승인하고 보기"));
  approve->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  // The first approval covered both items; this is the second because the relock ended that
  // release.
  EXPECT_EQ(approvalRequests.size(), 2u);
  // "지금 잠그기" locks at once.
  vault->lockNowButton()->click();
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_EQ(vault->detailView(), nullptr);

  // Narrowed below 820 the detail pane goes; widened while locked, it shows the locked state.
  window.resize(700, 720);
  // The resize reaches the page through events, so the change of layout is waited for rather than
  // checked at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !vault->wideLayout(); }, 5000));
  EXPECT_FALSE(vault->detailPane()->isVisible());
  window.resize(1280, 720);
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->wideLayout(); }, 5000));
  // The mail item was open before, so this shows that building the pane again does not bring back
  // contents that the lock took away.
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_TRUE(detailShows(QStringLiteral("잠겨 있습니다")));
}

// In the narrow layout the contents stand on a page of their own, so the relock has to take that
// page off the navigator; emptying the detail pane would not be enough.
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
  // One millisecond past the five minutes, so the check finds no time left and locks instead of
  // waiting again.
  ticks.advance(300001);
  timers.fire(milliseconds(300000));
  EXPECT_EQ(vault->itemPage(), nullptr);
  EXPECT_EQ(navigator->currentPage(), vault);
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
}

TEST_F(VaultPageTest, PastTheReleaseARevealOrCopyRefusesAndTheNextActivationLocks) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  // A suspend: the tick clock passes the release while no timer fires.
  ticks.advance(300001);
  // The refused click may delete the view, so it is held by a QPointer, which turns null by
  // itself.
  const QPointer<VaultItemView> view = vault->detailView();
  view->copyButton(QStringLiteral("password"))->click();
  view->revealButton(QStringLiteral("password"))->click();
  QTest::qWait(20);
  EXPECT_NE(clipboard.text(), QStringLiteral("s3cret!"));
  // A refused copy must also leave no wipe behind, since there is nothing of its own to take off
  // the clipboard later.
  EXPECT_EQ(clipboard.wipes.pendingCount(), 0u);
  // Both outcomes are accepted: the view is already gone, or it still stands with the password
  // masked. That the page itself has let it go is checked below.
  if (view) {
    EXPECT_EQ(view->shownValue(QStringLiteral("password")), QStringLiteral("••••••••"));
  }
  EXPECT_EQ(vault->detailView(), nullptr);

  // Opened again and then past the release once more: the window's next activation, before
  // any timer, takes the contents down.
  auto* approve =
      vault->detailPane()->findChild<QPushButton*>(QStringLiteral("vaultApproveAndView"));
  ASSERT_NE(approve, nullptr);
  approve->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  // The contents are open again at this point, so the checks after the activation cannot pass on
  // what the first lock left.
  EXPECT_EQ(row(QStringLiteral("메일"))->subtitle(), QStringLiteral("kim"));
  ticks.advance(300001);
  QEvent activation(QEvent::WindowActivate);
  // sendEvent delivers before it returns, so the checks that follow need no wait and no timer is
  // fired: the activation alone brings the lock.
  QCoreApplication::sendEvent(&window, &activation);
  EXPECT_EQ(vault->detailView(), nullptr);
  EXPECT_EQ(vault->lockNowButton(), nullptr);
  EXPECT_TRUE(vault->subtitles().empty());
  EXPECT_TRUE(detailShows(QStringLiteral("잠겨 있습니다")));
}

TEST_F(VaultPageTest, PastTheReleaseTheNextKeyPressClosesTheItemPage) {
  holdProtectionKey();
  storeThree();
  openPage(700);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->itemPage() != nullptr; }, 5000));
  ticks.advance(300001);
  // The time is over but no timer has fired, so closing the page here is the work of the key
  // press. It happens while the key is handled and is checked without a wait.
  QTest::keyClick(vault->itemPage(), Qt::Key_Down);
  EXPECT_EQ(vault->itemPage(), nullptr);
  EXPECT_EQ(navigator->currentPage(), vault);
}

// Covers two kinds of damage under a good key: a name part that opens to something unusable, which
// lists the item as unreadable, and contents that break off, which are noticed only when the item
// is opened.
TEST_F(VaultPageTest, AnItemWhoseNamePartIsNoJsonListsAsUnreadableAndNothingEnglishShows) {
  holdProtectionKey();
  storeThree();
  // Name parts that open under the key but hold no JSON object, and contents that hold no JSON.
  const auto sealed = [&](const char* id, const char* part, std::string_view plain,
                          std::span<const std::uint8_t> key) {
    // The label binds the text to the account, the id and the part. With the right label and key
    // the opening succeeds, and it is the reading of the plain text that fails.
    return sealString(vault_testing::bytesOf(plain), key,
                      vaultFieldLabel(QStringLiteral("u1"), QString::fromLatin1(id), part));
  };
  // The name and the item key stay good and only the contents are replaced, by JSON that stops
  // after its first colon. They are sealed under this item's own key, so they still open before
  // the reading fails.
  SealedVaultItem good = sealVaultItem(std::nullopt, QStringLiteral("pv_bad_secret"),
                                       protectionKey.span(), kNote, {}, QStringLiteral("u1"));
  store.seed("pv_bad_secret",
             Json{{"meta", good.meta},
                  {"secret", sealed("pv_bad_secret", "secret", "{\"memo\":", good.itemKey.span())},
                  {"dek", good.dek},
                  {"version", 1}});
  // The first text is not valid UTF-8. The second is valid JSON but an array, where a name part
  // has to be an object.
  for (const char* plain : {"\xff\xfe not json", "[1,2]"}) {
    const std::string id = std::string("pv_name_") + (plain[0] == '[' ? "list" : "bytes");
    SealedVaultItem s = sealVaultItem(std::nullopt, QString::fromStdString(id),
                                      protectionKey.span(), kNote, {}, QStringLiteral("u1"));
    store.seed(id, Json{{"meta", sealed(id.c_str(), "meta", plain, protectionKey.span())},
                        {"secret", s.secret},
                        {"dek", s.dek},
                        {"version", 1}});
  }
  openPage(1280);
  EXPECT_FALSE(vault->vaultError().has_value());
  // Three stored items, one with bad contents and two with bad names: none is dropped, and no
  // error stops the list.
  EXPECT_EQ(vault->listedItems().size(), 6u);
  // The title "여권 번호" appears twice because the item with bad contents was sealed with the same
  // name as the stored note.
  EXPECT_EQ(rowTitles(),
            (QStringList{QStringLiteral("메일"), QStringLiteral("법인 카드"),
                         QStringLiteral("여권 번호"), QStringLiteral("여권 번호"),
                         QStringLiteral("열 수 없는 항목"), QStringLiteral("열 수 없는 항목")}));
  EXPECT_EQ(row(QStringLiteral("열 수 없는 항목"))->subtitle(),
            QStringLiteral("다른 보호 암호로 저장됨"));

  // Contents that do not read say so in Korean.
  openRow(QStringLiteral("메일"));
  // Opening the mail item first gets the approval out of the way, so the taps below go straight to
  // the contents.
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  vault->setKindFilter(VaultItemType::note);
  vault->searchField()->setText(QString());
  // Two rows share the title, so both are tapped. The stored note opens normally; the error waited
  // for comes from the one whose contents break off.
  for (VaultItemRow* r : vault->rows()) {
    if (r->title() == QStringLiteral("여권 번호")) r->tap();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->vaultError().has_value(); }, 5000));
  EXPECT_EQ(vault->vaultError(), QStringLiteral("보관함 항목의 내용을 읽지 못했습니다."));
}

// Deletes twice to show both ends of the notice: the first time the undo is pressed and stores the
// item again, the second time the notice runs out and nothing can be restored.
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
  // The deleted contents now live in the notice alone, as the store and the detail pane have
  // already let the item go.
  EXPECT_TRUE(vault->holdsUndoContents());

  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(QStringLiteral("메일")) != nullptr; }, 10000));
  settle();
  EXPECT_TRUE(vault->undoNoticeText().isEmpty());
  EXPECT_FALSE(vault->holdsUndoContents());
  const std::vector<std::string> ids = store.ids();
  ASSERT_EQ(ids.size(), 3u);
  // Relies on the store listing its newest id last.
  const std::string restored = ids.back();
  EXPECT_NE(restored, "pv_mail");
  EXPECT_TRUE(restored.starts_with("pv_"));
  const Json record = *store.find(restored);
  EXPECT_EQ(record["version"], 1);  // stored as version 0, a new item
  const QString rid = QString::fromStdString(restored);
  // Opening under the new id shows that the item was sealed afresh: the labels hold the id, so the
  // old sealed parts copied across would not open.
  EXPECT_EQ(openItemMeta(record["meta"], protectionKey.span(), QStringLiteral("u1"), rid), kMail);
  const SecretBytes key =
      openItemKey(record["dek"], protectionKey.span(), QStringLiteral("u1"), rid);
  EXPECT_TRUE(openItemSecret(record["secret"], key.span(), QStringLiteral("u1"), rid) ==
              mailFields());

  // A second delete: its notice closes after its 8 s and the contents go with it.
  openRow(QStringLiteral("법인 카드"));
  // Waits for the selection as well as the view, so that the delete below cannot hit another item.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return vault->selectedId() == QStringLiteral("pv_card") && vault->detailView(); },
      5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  // One timer of this length is running, the second notice's own; the first notice's ended with
  // its undo.
  EXPECT_EQ(timers.activeCount(kVaultUndoTime), 1);
  timers.fire(kVaultUndoTime);
  EXPECT_FALSE(vault->holdsUndoContents());
  EXPECT_TRUE(vault->undoNoticeText().isEmpty());
  // Three after the undo less the card deleted now; the notice's end stores nothing.
  EXPECT_EQ(store.ids().size(), 2u);
}

TEST_F(VaultPageTest, AWorkLockedUndoOpensTheUnlockScreenAndTheItemCanStillBeRestored) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  // 423 is the answer of a service locked for work. It is given to each attempt to store until
  // stopRefusing(), so the undo cannot get through by trying again by itself.
  store.refuseEveryPut(ScriptedReply::json(423, kWorkLocked));
  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return unlockScreens == 1; }, 10000));
  settle();
  // The work lock is met by opening the unlock screen, so it is not reported as an error of the
  // vault as well.
  EXPECT_FALSE(vault->vaultError().has_value());
  EXPECT_EQ(store.ids().size(), 2u);
  // Nothing was stored, so nothing is lost: the notice and its item stay for another try.
  EXPECT_TRUE(vault->holdsUndoContents());
  EXPECT_EQ(vault->undoNoticeText(), QStringLiteral("메일을(를) 지웠습니다."));

  // Unlocked now, the same undo stores the item.
  store.stopRefusing();
  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(QStringLiteral("메일")) != nullptr; }, 10000));
  settle();
  // Two left after the delete plus the restored one.
  EXPECT_EQ(store.ids().size(), 3u);
  EXPECT_FALSE(vault->holdsUndoContents());
  EXPECT_TRUE(vault->undoNoticeText().isEmpty());
}

// The failed undo is followed by a reload of the list, and that reload must clear neither the
// message nor the item waiting in the notice.
TEST_F(VaultPageTest, AnUndoWhoseSaveFailsSaysSoAfterTheReloadAndKeepsTheItemUntilARetry) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  buttonIn(vault->detailPane(), QStringLiteral("지우기"))->click();
  confirmDelete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->holdsUndoContents(); }, 10000));
  // Refuses the first attempt alone, so the retry at the end goes through without changing the
  // store again.
  store.refusePut(1,
                  ScriptedReply::json(
                      403, R"({"code":"ITEM_LIMIT","message":"보관함에 더 저장할 수 없습니다."})"));
  vault->undoButton()->click();
  // The message is there once the reload that follows the failure has run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->vaultError().has_value(); }, 10000));
  settle();
  // Leaves time for a late reload or a second attempt that would wipe the message or raise the
  // count.
  QTest::qWait(100);
  EXPECT_EQ(store.putCount(), 1);
  EXPECT_EQ(vault->vaultError(), QStringLiteral("보관함에 더 저장할 수 없습니다."));
  EXPECT_EQ(store.ids().size(), 2u);
  EXPECT_TRUE(vault->holdsUndoContents());
  EXPECT_EQ(vault->undoNoticeText(), QStringLiteral("메일을(를) 지웠습니다."));
  // The failed item does not go with the notice's display time either.
  timers.fire(kVaultUndoTime);
  // In the test above, firing this same timer drops the contents of a notice whose undo was not
  // tried; after a failed undo they are the last copy and stay.
  EXPECT_TRUE(vault->holdsUndoContents());

  vault->undoButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !vault->holdsUndoContents(); }, 10000));
  settle();
  EXPECT_EQ(store.ids().size(), 3u);
  // The successful retry also takes down the message of the failed attempt.
  EXPECT_FALSE(vault->vaultError().has_value());
  const std::string restored = store.ids().back();
  const Json record = *store.find(restored);
  const QString rid = QString::fromStdString(restored);
  const SecretBytes key =
      openItemKey(record["dek"], protectionKey.span(), QStringLiteral("u1"), rid);
  EXPECT_TRUE(openItemSecret(record["secret"], key.span(), QStringLiteral("u1"), rid) ==
              mailFields());
}

// A save carries the version the page read. With a newer one stored the service refuses, the page
// reloads, and the editor stays open with its text so that a second press can succeed.
TEST_F(VaultPageTest, ASaveAnsweredWithAConflictSaysSoAndKeepsWhatWasTypedUntilARetryStoresIt) {
  holdProtectionKey();
  storeThree();
  openPage(1280);
  openRow(QStringLiteral("메일"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 5000));
  vault->detailPane()->findChild<QPushButton*>(QStringLiteral("vaultDetailEdit"))->click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dynamic_cast<VaultItemEditor*>(navigator->currentPage()) != nullptr; }, 5000));
  // The editor goes away once a save succeeds, so a plain pointer could dangle in the waits below.
  const QPointer<VaultItemEditor> editor = dynamic_cast<VaultItemEditor*>(navigator->currentPage());
  // Another device stores the item meanwhile: the version the page read is stale.
  store.bumpVersion("pv_mail");
  auto* password = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("password")));
  ASSERT_NE(password, nullptr);
  password->setText(QStringLiteral("새 비밀번호 2026!"));
  Q_EMIT password->textEdited(password->text());
  editor->saveButton()->click();
  // The editor learns of the failure after the reload that follows it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return editor && !editor->errorText().isEmpty(); }, 10000));
  settle();
  QTest::qWait(100);
  // One attempt so far: the page does not press on over the other device's change by itself but
  // leaves that to the user.
  EXPECT_EQ(store.putCount(), 1);
  EXPECT_EQ(vault->vaultError(), QStringLiteral("다른 기기에서 먼저 바뀐 항목입니다."));
  ASSERT_FALSE(editor.isNull());
  EXPECT_EQ(navigator->currentPage(), editor.data());
  EXPECT_EQ(editor->fieldText(QStringLiteral("password")), QStringLiteral("새 비밀번호 2026!"));
  EXPECT_EQ(editor->errorText(), QStringLiteral("다른 기기에서 먼저 바뀐 항목입니다."));
  // Version 1 as stored and 2 after the other device's change; the refused save added nothing.
  EXPECT_EQ(store.find("pv_mail")->at("version"), 2);

  // The retry goes out with the version the reload found and stores what was typed.
  editor->saveButton()->click();
  // Success is seen either by the editor's deletion or by the vault page being in front again,
  // whichever comes first.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return editor.isNull() || navigator->currentPage() == vault; }, 10000));
  settle();
  const Json record = *store.find("pv_mail");
  // The retry was based on version 2 and so became 3. Had it gone out with version 1 again it
  // would have met the same conflict.
  EXPECT_EQ(record["version"], 3);
  const SecretBytes key = openItemKey(record["dek"], protectionKey.span(), QStringLiteral("u1"),
                                      QStringLiteral("pv_mail"));
  const VaultFields stored =
      openItemSecret(record["secret"], key.span(), QStringLiteral("u1"), QStringLiteral("pv_mail"));
  EXPECT_EQ(stored.text(QStringLiteral("password")), QStringLiteral("새 비밀번호 2026!"));
  EXPECT_FALSE(vault->vaultError().has_value());
}

TEST_F(VaultPageTest, ACsvImportWhoseSecondSaveFailsSaysHowManyItStoredAfterTheReload) {
  holdProtectionKey();
  storeThree();
  vault_testing::TempDir dir;
  const auto path = dir.path() / "passwords.csv";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the page reads it.
  std::ofstream(path) << "name,url,username,password\n"
                         "메일,https://mail.example,kim,pw-1\n"
                         "은행,https://bank.example,lee,pw-2\n"
                         "쇼핑,https://shop.example,park,pw-3\n";
  picker.chosen = QString::fromStdString(path.string());
  openPage(1280);
  // The items are saved one by one, so refusing the second attempt stops the import with the first
  // row stored and the third not yet sent.
  store.refusePut(2, ScriptedReply::json(409, kVersionConflict));
  for (QAction* a : vault->transferMenu()->actions()) {
    if (a->data().toString() == QStringLiteral("csv")) a->trigger();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 5000));
  auto* card = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), QStringLiteral("비밀번호 3개를 가져올까요?"));
  buttonIn(card, QStringLiteral("가져오기"))->click();
  // Three items stored before and one imported. The imported one has the title of an item already
  // there and is still kept as an item of its own.
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->listedItems().size() == 4u; }, 10000));
  settle();
  QTest::qWait(100);
  // One accepted and one refused; the row after the refused one is not tried.
  EXPECT_EQ(store.putCount(), 2);
  // The count stands before the reason, so the user knows that part of the file is already in the
  // vault.
  EXPECT_EQ(vault->vaultError(),
            QStringLiteral("1개를 가져온 뒤 멈추었습니다. 다른 기기에서 먼저 바뀐 항목입니다."));
  EXPECT_EQ(store.ids().size(), 4u);
  EXPECT_EQ(vault->listedItems().size(), 4u);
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
  // Checked right after the tick, before any events run: the lock and the clearing must not wait
  // for the reload.
  EXPECT_FALSE(vault->keyCache().isVaultUnlocked());
  EXPECT_FALSE(vault->holdsUndoContents());
  EXPECT_TRUE(vault->listedItems().empty());
  EXPECT_FALSE(vault->selectedId().has_value());
  settle();
  // Three stored less the one deleted. The protection key is still held, so the names open again
  // without the passphrase.
  EXPECT_EQ(vault->listedItems().size(), 2u);

  // Forgetting the protection key hides the names again behind the passphrase panel.
  holder->forgetKey();
  EXPECT_TRUE(vault->listedItems().empty());
  // Without the key the items remain known by number alone: the same two now count as hidden.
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
  // Only the site is typed. The new row is then found under "shop.example", so an item without a
  // title takes its site for one.
  editor->siteField()->setText(QStringLiteral("shop.example"));
  Q_EMIT editor->siteField()->textEdited(editor->siteField()->text());
  editor->saveButton()->click();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return row(QStringLiteral("shop.example")) != nullptr; }, 10000));
  EXPECT_EQ(store.ids().size(), 4u);
  openRow(QStringLiteral("shop.example"));
  // The new item's id is made while saving and is unknown here, so the wait is for the selection
  // to leave the mail item.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return vault->selectedId() != QStringLiteral("pv_mail"); }, 5000));
  EXPECT_NE(vault->detailView(), nullptr);
  // Still the single approval given for the mail item: the new item is opened within that same
  // release.
  EXPECT_EQ(approvalRequests.size(), 1u);
}

// The clipboard's wipes belong to the fixture and not to the page, so a wipe planned by a page
// goes on after that page is deleted.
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
  // The full minute has passed when the check runs. It finds a text that is not the one it planned
  // to remove, leaves it and still drops its plan, so the count falls to 0.
  ticks.advance(60000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QStringLiteral("다른 곳에서 복사한 글"));
  EXPECT_EQ(clipboard.wipes.pendingCount(), 0u);

  // A copy made just before the vault page went is still taken off a minute later.
  view->copyButton(QStringLiteral("username"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard.text() == QStringLiteral("kim"); }));
  const QPointer<PasswordVaultPage> gone(vault);
  // Replacing the first route lets the vault page go; its deletion is then run by hand, and the
  // QPointer shows that it really happened.
  navigator->setFirstRoute(new QWidget);
  vault = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
  // 59 of the 60 seconds: the check runs but the copy must still be there. One more second makes
  // the minute full, and the next check empties the clipboard.
  ticks.advance(59000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QStringLiteral("kim"));
  ticks.advance(1000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QString());
}

}  // namespace
}  // namespace qela::app
