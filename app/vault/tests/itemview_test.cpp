// The item editor, the generator dialog and the item view driven as a user would.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <stdexcept>

#include "qela/app/items/password_generator.h"
#include "qela/app/itemview/password_generator_dialog.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

using qela::testing::finish;
using qela::testing::start;

// Every open is answered as a success and kept in call order, so an empty list proves that no
// address was handed out.
class RecordingLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened << url;
    return true;
  }
  QList<QUrl> opened;
};

// The copy action of the vault page, recording what reached the clipboard.
struct RecordingCopy {
  QStringList copied;
  bool fail = false;
  // The returned function holds a pointer to this recorder, so the recorder has to outlive each
  // view or editor that may still call it.
  VaultCopyAction action() {
    return [this](QString text) { return copy(this, std::move(text)); };
  }
  // The coroutine is a static function that gets the recorder as a parameter, because parameters
  // are copied into the coroutine frame. A lambda that was itself the coroutine would reach its
  // capture through the closure object, which may be gone by the time it resumes.
  static QCoro::Task<> copy(RecordingCopy* self, QString text) {
    // Thrown inside the coroutine, so the failure is kept in the task and reaches the caller where
    // it awaits the copy, as a real clipboard error would.
    if (self->fail) throw std::runtime_error("clipboard busy");
    self->copied << text;
    co_return;
  }
};

// The vault page's save, keeping what the editor handed it; with `refusal` set it answers as a
// save that stored nothing, with that message.
struct RecordingSave {
  std::vector<VaultRecord> saved;
  // Stays in force for each save until a test resets it, because the answer is a copy of it.
  std::optional<QString> refusal;
  VaultEditorSave action() {
    return [this](VaultRecord record) { return save(this, std::move(record)); };
  }
  static QCoro::Task<VaultSaveOutcome> save(RecordingSave* self, VaultRecord record) {
    // Returns before the push, so a refused record leaves no trace in `saved` and the tests can
    // count stored records by its size.
    if (self->refusal) co_return VaultSaveOutcome{false, self->refusal};
    self->saved.push_back(std::move(record));
    co_return VaultSaveOutcome{true, std::nullopt};
  }
};

// Holds a real navigator with one plain page in it, over which the tests open editors and push
// views. The raw pointers need no delete for the navigator: the main window owns its central
// widget.
class ItemViewTest : public ::testing::Test {
 protected:
  // The first route brings the page count to 1, the baseline that editor() compares with when it
  // waits for an opened editor.
  void SetUp() override {
    navigator = new ui::Navigator;
    page = new QWidget;
    navigator->setFirstRoute(page);
    window.setCentralWidget(navigator);
    window.resize(1000, 720);
  }
  // Waits until a second page is on the navigator and returns it if it is an item editor. The
  // result is null after five seconds without one, or when another kind of page is on top, so
  // callers assert on it before use.
  VaultItemEditor* editor() {
    if (!QTest::qWaitFor([&] { return navigator->pageCount() > 1; }, 5000)) return nullptr;
    return dynamic_cast<VaultItemEditor*>(navigator->currentPage());
  }
  QMainWindow window;
  ui::Navigator* navigator = nullptr;
  QWidget* page = nullptr;
  RecordingSave saves;
};

// setText alone emits textChanged but not textEdited, which Qt keeps for input by the user. The
// signal is sent by hand so that code listening for edits reacts as it would to typing.
void type(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  Q_EMIT edit->textEdited(text);
}

TEST_F(ItemViewTest, NewLoginSavesUnderItsSiteNameWhenTheTitleIsEmpty) {
  auto pending = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  VaultItemEditor* e = editor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->title(), QStringLiteral("새 항목"));
  // A login needs a name or a site, and both are still empty here.
  EXPECT_FALSE(e->saveButton()->isEnabled());
  EXPECT_EQ(e->hintText(), QStringLiteral("이름이나 사이트 주소를 입력하면 저장할 수 있습니다."));
  type(e->siteField(), QStringLiteral(" WWW.Shop.example/cart "));
  EXPECT_TRUE(e->saveButton()->isEnabled());
  // The hint already shows the title that the save will use while the title field stays empty, so
  // the two must come from the same rule.
  EXPECT_EQ(e->hintText(), QStringLiteral("비워 두면 shop.example"));
  type(qobject_cast<QLineEdit*>(e->fieldEditor(QStringLiteral("password"))), QStringLiteral("pw"));
  EXPECT_EQ(e->strengthText(), QStringLiteral("강도: 약함 · 더 길게 만들어 보세요"));
  e->saveButton()->click();
  ASSERT_TRUE(finish(pending));
  // The first operand tells that the editor ended with a result at all, the second that this
  // result is true, meaning an item was saved.
  ASSERT_TRUE(pending->value && *pending->value);
  ASSERT_EQ(saves.saved.size(), 1u);
  const VaultRecord& r = saves.saved[0];
  EXPECT_EQ(r.meta, (VaultItemMeta{VaultItemType::login, QStringLiteral("shop.example"),
                                   QStringLiteral("WWW.Shop.example/cart")}));
  // Comparing the whole field set also shows that fields left blank, such as the memo, are not
  // stored as empty entries.
  EXPECT_TRUE(r.fields == (VaultFields{{QStringLiteral("password"), QStringLiteral("pw")}}));
}

// The memo exists under the same key in both types and is carried over. The password has no place
// in a card and must not be saved along with it unseen.
TEST_F(ItemViewTest, ChangingTypeKeepsTheSharedMemoAndDropsTheLoginsPassword) {
  auto pending = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  VaultItemEditor* e = editor();
  ASSERT_NE(e, nullptr);
  type(qobject_cast<QLineEdit*>(e->fieldEditor(QStringLiteral("password"))), QStringLiteral("pw"));
  // The memo is a multi-line editor, hence the other cast. It is looked up again after the type
  // changes, so the test does not rely on the same widget surviving the switch.
  qobject_cast<QPlainTextEdit*>(e->fieldEditor(QStringLiteral("memo")))
      ->setPlainText(QStringLiteral("메모"));
  e->typeButton(VaultItemType::card)->click();
  EXPECT_EQ(e->kind(), VaultItemType::card);
  EXPECT_EQ(qobject_cast<QPlainTextEdit*>(e->fieldEditor(QStringLiteral("memo")))->toPlainText(),
            QStringLiteral("메모"));
  EXPECT_FALSE(e->saveButton()->isEnabled());  // a card needs its name
  EXPECT_EQ(e->hintText(), QStringLiteral("이름을 입력하면 저장할 수 있습니다."));
  // A card has no site to take a name from, so the typed title is what makes saving possible.
  type(e->titleField(), QStringLiteral("내 카드"));
  e->saveButton()->click();
  ASSERT_TRUE(finish(pending));
  ASSERT_EQ(saves.saved.size(), 1u);
  const VaultRecord& r = saves.saved[0];
  EXPECT_EQ(r.meta, (VaultItemMeta{VaultItemType::card, QStringLiteral("내 카드"), QString()}));
  // Exactly one entry may remain: "pw" from the login form would show up here as a second one.
  EXPECT_TRUE(r.fields == (VaultFields{{QStringLiteral("memo"), QStringLiteral("메모")}}));
}

// The two halves differ only in what was touched before going back: choosing a type leaves the
// editor clean, a single typed letter makes it dirty. Both end with false, as nothing was saved.
TEST_F(ItemViewTest, BackClosesAtOnceUntilSomethingIsTypedThenAsks) {
  auto first = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  VaultItemEditor* e = editor();
  ASSERT_NE(e, nullptr);
  e->typeButton(VaultItemType::note)->click();
  e->backButton()->click();
  ASSERT_TRUE(finish(first));
  EXPECT_FALSE(*first->value);

  auto second = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  e = editor();
  ASSERT_NE(e, nullptr);
  type(e->titleField(), QStringLiteral("x"));
  e->backButton()->click();
  // The question opens as a dialog over the editor, and the editor's own task has to stay
  // unfinished until it is answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 5000));
  auto* card = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), QStringLiteral("저장하지 않고 닫을까요?"));
  EXPECT_FALSE(second->done);
  // The value given here is the dialog's answer, and true stands for discarding, so the editor
  // then closes without calling the save.
  navigator->closeDialog(card, true);  // "버리기"
  ASSERT_TRUE(finish(second));
  EXPECT_FALSE(*second->value);
  EXPECT_TRUE(saves.saved.empty());
}

// Three saves go through the same editor: one refused with a message, one refused without, one
// stored. The password is typed once before the first and must reach the last unchanged.
TEST_F(ItemViewTest, ASaveThatStoresNothingKeepsTheEditorOpenWithItsTextsAndTheMessage) {
  saves.refusal = QStringLiteral("서버에 잠시 문제가 있습니다.");
  auto pending = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  VaultItemEditor* e = editor();
  ASSERT_NE(e, nullptr);
  type(e->titleField(), QStringLiteral("은행"));
  type(qobject_cast<QLineEdit*>(e->fieldEditor(QStringLiteral("password"))),
       QStringLiteral("typed-secret"));
  EXPECT_TRUE(e->errorText().isEmpty());
  e->saveButton()->click();
  // There is no event to wait for when something must not happen, so the event loop runs for a
  // fixed time before the checks that the editor is still open.
  QTest::qWait(20);
  EXPECT_FALSE(pending->done);
  EXPECT_EQ(navigator->currentPage(), e);
  EXPECT_EQ(e->errorText(), QStringLiteral("서버에 잠시 문제가 있습니다."));
  EXPECT_EQ(e->fieldText(QStringLiteral("password")), QStringLiteral("typed-secret"));
  // The button has to come back after a refusal, or the user could not try again.
  EXPECT_TRUE(e->saveButton()->isEnabled());
  // Still unsaved: leaving asks first.
  EXPECT_TRUE(e->isDirty());

  // A save declined without a message (the work lock left closed) keeps it open too.
  saves.refusal.reset();
  // `co_return {}` answers with a default outcome, which the editor has to take as not saved. The
  // lambda captures nothing, so being a coroutine itself does not tie it to the life of its
  // closure.
  e->setSaveAction([](VaultRecord) -> QCoro::Task<VaultSaveOutcome> { co_return {}; });
  e->saveButton()->click();
  QTest::qWait(20);
  EXPECT_EQ(navigator->currentPage(), e);
  // The message of the first refusal must be gone, since the second attempt gave none.
  EXPECT_TRUE(e->errorText().isEmpty());

  // The refusal was reset above, so the recorder now stores what it gets and the editor can close.
  e->setSaveAction(saves.action());
  e->saveButton()->click();
  ASSERT_TRUE(finish(pending));
  EXPECT_TRUE(*pending->value);
  ASSERT_EQ(saves.saved.size(), 1u);
  EXPECT_EQ(saves.saved[0].fields.text(QStringLiteral("password")), QStringLiteral("typed-secret"));
}

// Drives the dialog from its defaults to a chosen password and checks that the very same text
// lands in the editor, which then counts as changed.
TEST_F(ItemViewTest, GeneratedPasswordFillsTheFieldInClear) {
  auto pending = start(runVaultItemEditor(page, std::nullopt, nullptr, saves.action()));
  VaultItemEditor* e = editor();
  ASSERT_NE(e, nullptr);
  e->generatorButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 5000));
  auto* g = dynamic_cast<PasswordGeneratorDialog*>(navigator->topDialog());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->password().size(), 20);
  EXPECT_EQ(g->lengthLine()->text(), QStringLiteral("길이 20자"));
  // Moving the slider makes a new password at once, so both the text and the length line have to
  // follow from 20 to 12.
  g->lengthSlider()->setValue(12);
  EXPECT_EQ(g->password().size(), 12);
  EXPECT_EQ(g->lengthLine()->text(), QStringLiteral("길이 12자"));
  g->digitsSwitch()->setChecked(false);
  EXPECT_FALSE(g->password().contains(QRegularExpression(QStringLiteral("[0-9]"))));
  // Two random passwords of 12 characters could in theory be equal, but the chance is far too
  // small to upset the test.
  const QString before = g->password();
  g->regenerateButton()->click();
  EXPECT_NE(g->password(), before);
  // Read before the use button is clicked, because the dialog may be gone afterwards.
  const QString chosen = g->password();
  g->useButton()->click();
  auto* field = qobject_cast<QLineEdit*>(e->fieldEditor(QStringLiteral("password")));
  // The password travels back to the editor through the dialog's result, so the field is polled
  // rather than read right after the click.
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == chosen; }, 5000));
  // A generated password is shown in clear, since the user has not seen or typed it in this field
  // before.
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(e->isDirty());
  // The expected text is worked out from the chosen password with the generator's own rating, so
  // it holds whatever was drawn.
  EXPECT_EQ(e->strengthText(),
            QStringLiteral("강도: ") + passwordStrengthLabel(passwordStrength(chosen)));
  // Popping the page directly ends the editor although it is dirty, without going through the back
  // button and its question. The task is finished before the fixture goes away.
  navigator->pop(e);
  ASSERT_TRUE(finish(pending));
}

// Covers what the view shows in three situations: a card with secrets, an item with nothing in it,
// and logins whose site can or cannot be opened.
TEST_F(ItemViewTest, ViewMasksSecretsUntilRevealedAndNeverMakesThemSelectable) {
  RecordingLauncher launcher;
  const VaultFields card{{QStringLiteral("number"), QStringLiteral("4111 1111 1111 1234")},
                         {QStringLiteral("memo"), QStringLiteral("비밀 메모")}};
  RecordingCopy copies;
  auto* view = new VaultItemView({VaultItemType::card, QStringLiteral("카드"), {}}, card,
                                 copies.action(), launcher);
  navigator->push(view);
  EXPECT_EQ(view->rowKeys(), (QStringList{QStringLiteral("number"), QStringLiteral("memo")}));
  // A card number keeps its last four digits readable. Other secrets get eight dots whatever their
  // length: the memo here has five characters, so the mask does not tell how long it is.
  EXPECT_EQ(view->shownValue(QStringLiteral("number")), QStringLiteral("•••• 1234"));
  EXPECT_EQ(view->shownValue(QStringLiteral("memo")), QStringLiteral("••••••••"));
  // The item has no site, so there is no button and the accessor answers null.
  EXPECT_EQ(view->openSiteButton(), nullptr);
  view->revealButton(QStringLiteral("memo"))->click();
  EXPECT_EQ(view->shownValue(QStringLiteral("memo")), QStringLiteral("비밀 메모"));
  // Runs after the memo was revealed, so the label now holding it in clear is among those checked.
  for (QLabel* label : view->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse))
        << label->text().toStdString();
  }

  auto* empty = new VaultItemView({VaultItemType::login, QStringLiteral("빈 항목"), {}}, {},
                                  copies.action(), launcher);
  navigator->push(empty);
  EXPECT_TRUE(empty->showsEmptyNote());

  for (const auto& [site, opens] :
       std::vector<std::pair<QString, bool>>{{QStringLiteral("shop.example/a"), true},
                                             {QStringLiteral("ftp://files.example"), false}}) {
    auto* login = new VaultItemView({VaultItemType::login, QStringLiteral("l"), site}, {},
                                    copies.action(), launcher);
    navigator->push(login);
    // An empty message for one millisecond replaces whatever an earlier step left in the snack
    // bar, so a text found later belongs to this click.
    navigator->showSnackBar(QString(), std::chrono::milliseconds(1));
    launcher.opened.clear();
    login->openSiteButton()->click();
    if (opens) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.opened.isEmpty(); }, 5000));
      EXPECT_EQ(launcher.opened[0], QUrl(QStringLiteral("https://shop.example/a")));
    } else {
      // The message is awaited first; only then does an empty launcher list show that the click
      // was handled and the address refused.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !navigator->snackBarText().isEmpty(); }, 5000));
      EXPECT_EQ(navigator->snackBarText(),
                QStringLiteral("사이트를 열지 못했습니다. 주소를 확인해 주세요."));
      EXPECT_TRUE(launcher.opened.isEmpty());
    }
  }
}

// Checks the buttons of all four rows first, then copies a masked value, the site and the memo,
// and last lets a copy fail.
TEST_F(ItemViewTest, EveryRowCopiesItsRealValueAndSaysWhenItLeavesTheClipboard) {
  RecordingLauncher launcher;
  RecordingCopy copies;
  const VaultFields fields{{QStringLiteral("username"), QStringLiteral("kim")},
                           {QStringLiteral("password"), QStringLiteral("s3cret!")},
                           {QStringLiteral("memo"), QStringLiteral("메모 내용")}};
  auto* view = new VaultItemView(
      {VaultItemType::login, QStringLiteral("메일"), QStringLiteral("mail.example/in")}, fields,
      copies.action(), launcher);
  navigator->push(view);
  // The site belongs to the item's meta data and not to its fields, so its row goes by the key
  // "#site". It stands after the password and before the memo.
  const QStringList keys{QStringLiteral("username"), QStringLiteral("password"),
                         QStringLiteral("#site"), QStringLiteral("memo")};
  ASSERT_EQ(view->rowKeys(), keys);
  const QStringList tooltips{QStringLiteral("아이디 복사"), QStringLiteral("비밀번호 복사"),
                             QStringLiteral("웹사이트 복사"), QStringLiteral("메모 복사")};
  for (int i = 0; i < keys.size(); ++i) {
    QPushButton* copy = view->copyButton(keys[i]);
    ASSERT_NE(copy, nullptr) << keys[i].toStdString();
    EXPECT_EQ(copy->text(), QStringLiteral("복사"));
    EXPECT_EQ(copy->toolTip(), tooltips[i]);
  }

  // A hidden password copies the password itself, and the row stays masked.
  view->copyButton(QStringLiteral("password"))->click();
  // The message comes after the copy has been awaited, so once it is there the recorder can be
  // read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !navigator->snackBarText().isEmpty(); }, 5000));
  EXPECT_EQ(copies.copied, QStringList{QStringLiteral("s3cret!")});
  EXPECT_EQ(navigator->snackBarText(),
            QStringLiteral("비밀번호을(를) 복사했습니다. 60초 뒤 클립보드에서 지웁니다."));
  EXPECT_EQ(view->shownValue(QStringLiteral("password")), QStringLiteral("••••••••"));
  // Both clicks follow each other without waiting. With the password already recorded the list
  // must reach three, and the order of the clicks must be kept.
  view->copyButton(QStringLiteral("#site"))->click();
  view->copyButton(QStringLiteral("memo"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return copies.copied.size() == 3; }, 5000));
  EXPECT_EQ(copies.copied[1], QStringLiteral("mail.example/in"));
  EXPECT_EQ(copies.copied[2], QStringLiteral("메모 내용"));

  // A copy that did not reach the clipboard says nothing of a wipe.
  navigator->showSnackBar(QString(), std::chrono::milliseconds(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->snackBarText().isEmpty(); }, 5000));
  // From here the copy throws before it records anything, so the list must stay at three entries.
  copies.fail = true;
  view->copyButton(QStringLiteral("username"))->click();
  // A fixed wait, because the absence of a message cannot be polled for.
  QTest::qWait(50);
  EXPECT_TRUE(navigator->snackBarText().isEmpty());
  EXPECT_EQ(copies.copied.size(), 3);
}

}  // namespace
}  // namespace qela::app
