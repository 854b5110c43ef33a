// The look of the item editor, the generator dialog and the item view: the app's own controls
// throughout, and the view's cards with room between their edge and what they hold.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "qela/app/itemview/password_generator_dialog.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/plain_controls.h"
#include "qela/app/vaultpage/vault_item_row.h"

namespace qela::app {
namespace {

using ui::testing::plainControls;

// Refuses every address, so a test that reaches the launcher starts no browser.
class NoLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

// Completes at once and drops the value, so nothing reaches the clipboard.
QCoro::Task<> noCopy(QString) { co_return; }

// Awaiting the dialog inside a coroutine of its own lets the caller carry on while the dialog is
// still open, which is when its controls are inspected.
QCoro::Task<> showOn(ui::Navigator& navigator, QWidget* dialog) {
  (void)co_await navigator.showDialog(dialog);
}

// The frame's back arrow is the same on every pushed page and not the screen's own.
const QWidget* backArrow(const QWidget& page) {
  // The result is null for a screen without an app bar, such as a dialog.
  const auto* bar = page.findChild<QWidget*>(QStringLiteral("qelaAppBar"));
  return bar ? bar->findChild<QToolButton*>() : nullptr;
}

// Together with the site in kShopLogin, these fill all three cards of the item view: two field
// rows, the site and the memo.
const VaultFields kLoginFields{{QStringLiteral("username"), QStringLiteral("kim@example.com")},
                               {QStringLiteral("password"), QStringLiteral("Shop-2026-pass")},
                               {QStringLiteral("memo"), QStringLiteral("두 번째 계정은 메모에")}};
const VaultItemMeta kShopLogin{VaultItemType::login, QStringLiteral("쇼핑몰"),
                               QStringLiteral("https://www.shop.example/login")};

// Each test gets a shown window whose navigator already has a first route, so the screens under
// test are pushed on top of it and can be popped again. The window takes ownership of the
// navigator as its central widget.
class ItemViewLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navigator = new ui::Navigator;
    navigator->setFirstRoute(new QWidget);
    window.setCentralWidget(navigator);
    window.resize(1000, 720);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QMainWindow window;
  ui::Navigator* navigator = nullptr;
  NoLauncher launcher;
};

TEST_F(ItemViewLookTest, EveryFieldButtonAndChoiceIsOneOfTheAppsOwn) {
  struct LookCase {
    const char* what;
    // Puts the screen up and returns the widget to inspect; the same pointer is used afterwards to
    // close it.
    std::function<QWidget*(ui::Navigator&)> show;
  };
  const auto editorOf = [](std::optional<VaultItemMeta> meta, const VaultFields* fields,
                           std::optional<VaultItemType> choose) {
    // The metadata and type are copied into the closure, but the fields only as a pointer, so they
    // must still exist when the case runs. kLoginFields does, being a global.
    return [meta, fields, choose](ui::Navigator& nav) -> QWidget* {
      auto* editor = new VaultItemEditor(meta, fields);
      nav.push(editor);
      if (choose) editor->typeButton(*choose)->click();
      return editor;
    };
  };
  const LookCase cases[] = {
      {"a new login in the editor", editorOf(std::nullopt, nullptr, std::nullopt)},
      {"a new card in the editor", editorOf(std::nullopt, nullptr, VaultItemType::card)},
      {"a new note in the editor", editorOf(std::nullopt, nullptr, VaultItemType::note)},
      {"a stored login in the editor", editorOf(kShopLogin, &kLoginFields, std::nullopt)},
      {"the password generator",
       [](ui::Navigator& nav) -> QWidget* {
         auto* dialog = new PasswordGeneratorDialog;
         showOn(nav, dialog);
         return dialog;
       }},
      {"the view of a login with every row",
       [this](ui::Navigator& nav) -> QWidget* {
         auto* view = new VaultItemView(kShopLogin, kLoginFields, noCopy, launcher);
         nav.push(view);
         return view;
       }},
      {"the item as a page of its own, with its edit and menu buttons",
       [this](ui::Navigator& nav) -> QWidget* {
         auto* page = new VaultItemPage(kShopLogin, kLoginFields, noCopy, launcher);
         nav.push(page);
         return page;
       }},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget* screen = c.show(*navigator);
    QCoreApplication::processEvents();
    EXPECT_EQ(plainControls(*screen, {backArrow(*screen)}), std::vector<std::string>{});
    // A dialog and a pushed page are removed by different calls. Either way the next case starts
    // with just the first route and no open dialog.
    if (navigator->dialogCount() > 0) {
      navigator->closeDialog(screen);
    } else {
      navigator->pop(screen);
    }
  }
}

// The first and last dark pixel of the card's contents, left and right, in each row of pixels.
struct Ink {
  // Stays -1 when no dark pixel is found, which the caller tests before it uses the range.
  int left = -1;
  int right = -1;
};

// Gives one range for the whole card, the smallest and the largest x over all scanned rows, so a
// single row that comes too close to an edge is enough to show.
Ink inkOf(const QImage& card) {
  Ink ink;
  // The outermost pixels are the card's border and shadow.
  for (int y = 3; y < card.height() - 3; ++y) {
    for (int x = 3; x < card.width() - 3; ++x) {
      // Past the rounded corners the grab is see-through.
      const QRgb pixel = card.pixel(x, y);
      // Pixels lighter than 160 count as background. The grey of the row captions, #6B6B73, has a
      // qGray of 108 and so counts as ink.
      if (qAlpha(pixel) < 255 || qGray(pixel) > 160) continue;
      if (ink.left < 0 || x < ink.left) ink.left = x;
      if (x > ink.right) ink.right = x;
    }
  }
  return ink;
}

TEST_F(ItemViewLookTest, TheCardsTextsAndButtonsKeepAwayFromTheCardsEdge) {
  auto* view = new VaultItemView(kShopLogin, kLoginFields, noCopy, launcher);
  navigator->push(view);
  QCoreApplication::processEvents();
  QList<ui::GroupedCard*> cards;
  for (QFrame* frame : view->findChildren<QFrame*>()) {
    // Labels are QFrames as well, so the cast is what picks out the cards.
    if (auto* card = dynamic_cast<ui::GroupedCard*>(frame)) cards << card;
  }
  ASSERT_EQ(cards.size(), 3);  // the fields, the site, the memo
  for (ui::GroupedCard* card : cards) {
    const QImage image = card->grab().toImage();
    const Ink ink = inkOf(image);
    // Needed for the right-hand check: on a blank card ink.right would be -1 and pass it.
    ASSERT_GE(ink.left, 0);
    EXPECT_GE(ink.left, 14) << "text at the card's left edge";
    // For a card 300 wide the last dark pixel may be at 285, which leaves 14 clear pixels, as on
    // the left. The row's own right margin is only 8; the rest has to come from the space inside
    // the button.
    EXPECT_LE(ink.right, image.width() - 15) << "a button at the card's right edge";
    for (QLabel* label : card->findChildren<QLabel*>()) {
      // Label positions are relative to their row, so they are mapped to the card before they are
      // compared with its height.
      const QRect box(label->mapTo(card, QPoint(0, 0)), label->size());
      EXPECT_GE(box.top(), 12) << label->text().toStdString();
      // QRect::bottom() is the last row inside the box, so height - 13 leaves 12 free pixels
      // below, the same as the limit at the top.
      EXPECT_LE(box.bottom(), card->height() - 13) << label->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace qela::app
