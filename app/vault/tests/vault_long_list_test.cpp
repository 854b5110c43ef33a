// Long vault lists: the reply read on a worker keeps the client's refusals, the names open in
// parts that keep the list's order and its unreadable items, and the page makes its rows as the
// list scrolls while search and order still cover every item.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/services/api_error.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/links.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultservice/vault_api.h"
#include "vault_fixture.h"
#include "vault_item_store.h"
#include "vault_test_support.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// "항목 007": numbered titles whose text order is their number's.
QString numberedTitle(int n) { return QStringLiteral("항목 %1").arg(n, 3, 10, QChar(u'0')); }

// A list element whose name part alone is sealed, as the list reads it.
Json nameOnlyElement(const QString& id, const QString& title, std::span<const std::uint8_t> key) {
  const std::string meta = vaultMetaJson({VaultItemType::note, title, QString()});
  const std::string sealed =
      sealString(std::span(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()), key,
                 vaultFieldLabel(QStringLiteral("u1"), id, "meta"));
  return Json{{"id", id.toStdString()}, {"meta", sealed}, {"secret", "v3:AAAA"}, {"version", 1}};
}

class VaultListReadingTest : public VaultFixture {};

TEST_F(VaultListReadingTest, RepliesItCannotReadFailAsTheClientRefusesThem) {
  struct Case {
    std::string body;
    QString code;
    QString message;
  };
  const Case cases[] = {
      {std::string(R"({"items":[")") + "\xFF\xFE" + R"("]})", QStringLiteral("INVALID_RESPONSE"),
       msg::invalidResponseBody()},
      {R"({"items":[)", QStringLiteral("INVALID_RESPONSE"),
       QStringLiteral("서버 응답을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요. (200)")},
  };
  for (const Case& c : cases) {
    service.script("GET", "/v1/password-vault/items", ScriptedReply::json(200, c.body));
    auto p = start(fetchVaultItems(*api));
    ASSERT_TRUE(finish(p));
    ASSERT_TRUE(p->error) << c.body;
    try {
      std::rethrow_exception(p->error);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), c.code) << c.body;
      EXPECT_EQ(e.message(), c.message) << c.body;
    } catch (...) {
      ADD_FAILURE() << "not an ApiError: " << c.body;
    }
  }
  // An empty body is an empty object, which holds no list.
  service.script("GET", "/v1/password-vault/items", ScriptedReply::json(200, ""));
  EXPECT_THROW(run(fetchVaultItems(*api)), VaultTypeError);
}

TEST_F(VaultListReadingTest, AnUnpairedSurrogateEscapeIsStillRead) {
  service.script("GET", "/v1/password-vault/items",
                 ScriptedReply::json(
                     200, R"({"items":[{"id":"a\ud800","meta":"x","secret":"y","version":1}]})"));
  const Json items = run(fetchVaultItems(*api));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"].get<std::string>(), "a\xED\xA0\x80");
}

TEST_F(VaultListReadingTest, ThousandsOfNamesOpenInTheListsOrderWithTheUnreadableOnesListed) {
  const SecretBytes key = key32(3);
  const SecretBytes older = key32(4);
  constexpr int kCount = 2500;
  Json items = Json::array();
  for (int i = 0; i < kCount; ++i) {
    const QString id = QStringLiteral("pv_%1").arg(i);
    items.push_back(nameOnlyElement(id, numberedTitle(i), (i % 7 == 3 ? older : key).span()));
  }
  const std::vector<VaultItem> rows =
      run(openVaultItemListOnWorker(items, key.clone(), QStringLiteral("u1")));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(rows[i].id, QStringLiteral("pv_%1").arg(i));
    if (i % 7 == 3) {
      EXPECT_FALSE(rows[i].meta.has_value()) << i;
    } else {
      ASSERT_TRUE(rows[i].meta.has_value()) << i;
      EXPECT_EQ(rows[i].meta->title, numberedTitle(i));
    }
  }

  // An element that is no record ends the reading, wherever in the list it stands.
  items[1700] = Json{{"id", "pv_bad"}, {"version", "1"}};
  EXPECT_THROW(run(openVaultItemListOnWorker(std::move(items), key.clone(), QStringLiteral("u1"))),
               VaultTypeError);
}

class VaultLongListPageTest : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    store.serve(service);
    window.show();
  }
  void TearDown() override {
    navigator->popToFirst();
    vault = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    VaultFixture::TearDown();
  }

  QStringList rowTitles() const {
    QStringList titles;
    for (VaultItemRow* r : vault->rows()) titles << r->title();
    return titles;
  }
  QScrollBar* listScrollBar() const {
    for (QWidget* w = vault->findChild<QWidget*>(QStringLiteral("vaultItemList")); w != nullptr;
         w = w->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(w)) return scroll->verticalScrollBar();
    }
    return nullptr;
  }

  VaultItemStore store;
  ManualTimers timers;
  ClipboardHarness clipboard{timers, ticks};
  NoLauncher launcher;
  CancellingFilePicker picker;
  PasswordVaultPage* vault = nullptr;
};

TEST_F(VaultLongListPageTest, RowsAreMadeAsTheListScrollsAndSearchCoversEveryItem) {
  holdProtectionKey();
  constexpr int kCount = 150;
  // Stored from the last to the first, so the list's order is the page's own.
  for (int i = kCount - 1; i >= 0; --i) {
    const QString id = QStringLiteral("pv_%1").arg(i);
    SealedVaultItem s = sealVaultItem(
        std::nullopt, id, protectionKey.span(), {VaultItemType::note, numberedTitle(i), QString()},
        {{QStringLiteral("memo"), QStringLiteral("M")}}, QStringLiteral("u1"));
    store.seed(id.toStdString(),
               Json{{"meta", s.meta}, {"secret", s.secret}, {"dek", s.dek}, {"version", 1}});
  }
  window.resize(1280, 720);
  vault = new PasswordVaultPage({*env, kdf, picker, launcher, timers, ticks, clipboard.wipes});
  navigator->setFirstRoute(vault);
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->listedItems().size() == kCount; }, 20000));
  QTest::qWait(20);

  QStringList all;
  for (int i = 0; i < kCount; ++i) all << numberedTitle(i);
  // A few screens of rows, the first of the order.
  const QStringList first = rowTitles();
  ASSERT_FALSE(first.isEmpty());
  EXPECT_LT(first.size(), kCount);
  EXPECT_EQ(first, all.mid(0, first.size()));

  // The search looks at every listed item, not at the rows made so far.
  vault->searchField()->setText(QStringLiteral("항목 14"));
  Q_EMIT vault->searchField()->textEdited(vault->searchField()->text());
  ASSERT_TRUE(QTest::qWaitFor([&] { return rowTitles() == all.mid(140, 10); }, 5000));
  vault->searchField()->clear();
  Q_EMIT vault->searchField()->textEdited(QString());
  ASSERT_TRUE(QTest::qWaitFor([&] { return rowTitles() == first; }, 5000));

  // Scrolling to the end makes the rest, in order, and a widget the window made meanwhile does
  // not come between them when tabbing.
  auto* later = new QPushButton(QStringLiteral("later"), &window);
  later->show();
  QScrollBar* bar = listScrollBar();
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        bar->setValue(bar->maximum());
        return vault->rows().size() == kCount;
      },
      10000));
  EXPECT_EQ(rowTitles(), all);
  const QList<VaultItemRow*> made = vault->rows();
  for (qsizetype i = 0; i + 1 < made.size(); ++i) {
    QWidget* next = made[i]->nextInFocusChain();
    while ((next->focusPolicy() & Qt::TabFocus) == 0) next = next->nextInFocusChain();
    ASSERT_EQ(next, made[i + 1]) << i;
  }
}

}  // namespace
}  // namespace qela::app
