// The lock setup, the secret entry and the pattern pad as the user drives them.

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>

#include "app_lock_fixture.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/applock/pattern_pad.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/pending_result.h"

namespace qela::app {
namespace {

// The event goes straight to the widget and is handled before the call returns, so a pad that was
// never shown can be driven and checked without waiting. The held buttons are those after the
// event: none on release, the left one on press and move.
void sendMouse(QWidget* target, QEvent::Type type, QPointF at) {
  const Qt::MouseButtons buttons =
      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// A drag through the given points; each point is one move.
void drag(PatternPad* pad, const QList<QPointF>& points) {
  // A single point gives a press and a release in the same place with no move between. The list
  // must not be empty, as first() and last() need an element.
  sendMouse(pad, QEvent::MouseButtonPress, points.first());
  for (qsizetype i = 1; i < points.size(); ++i) sendMouse(pad, QEvent::MouseMove, points[i]);
  sendMouse(pad, QEvent::MouseButtonRelease, points.last());
}

// In the pad's own coordinates, the ones sendMouse expects.
QPointF centre(int dot) { return PatternPad::dotCentre(dot); }

// Korean arrives from the input method as committed text, as ibus or fcitx hand it over.
void typeText(QLineEdit* edit, const QString& text) {
  // One character from 0x80 up sends the whole text through the input method; key clicks stand for
  // plain ASCII keys.
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
  if (ascii) {
    QTest::keyClicks(edit, text);
    return;
  }
  QInputMethodEvent committed;
  committed.setCommitString(text);
  QApplication::sendEvent(edit, &committed);
}

// Each finished drag adds its dots to the list. The list is declared before the pad, whose
// callback writes to it, so it is there first and goes last.
class PatternPadTest : public ::testing::Test {
 protected:
  QList<QList<int>> completed;
  PatternPad pad{[this](QList<int> dots) { completed.append(dots); }};
};

TEST_F(PatternPadTest, StraightStrokesPickTheDotHalfwayBetween) {
  // Dots count from 0 to 8, row by row from the top left. A dot lies halfway when the rows and the
  // columns of both ends each add up to an even number: 0 at (0,0) and 8 at (2,2) have 4 at (1,1)
  // between them, while 5 at (1,2) gives an odd row sum with 0. As drag() jumps from centre to
  // centre, the pointer never touches the middle dot; the pad adds it.
  const struct {
    QList<int> through;
    QList<int> picked;
  } cases[] = {
      {{0, 2}, {0, 1, 2}},  // the top row without touching dot 1
      {{0, 8}, {0, 4, 8}},  // the diagonal passes through the centre
      {{0, 5}, {0, 5}},     // no dot lies halfway
      {{6, 0, 2}, {6, 3, 0, 1, 2}},
      {{4, 0, 8}, {4, 0, 8}},  // 4 is picked already when 0 -> 8 crosses it
      {{2, 6}, {2, 4, 6}},
  };
  // One pad serves the whole table, so each press also has to start a new selection.
  for (const auto& c : cases) {
    QList<QPointF> points;
    for (int dot : c.through) points.append(centre(dot));
    drag(&pad, points);
    ASSERT_FALSE(completed.isEmpty());
    EXPECT_EQ(completed.last(), c.picked) << PatternPad::patternText(c.through).toStdString();
  }
}

TEST_F(PatternPadTest, HitsWithin25Point6UnitsOfACentre) {
  // The radius belongs to the dot: 25.6 to the side still hits, 25.7 misses. A drag that picks
  // nothing doesn't call back, so the list keeps its one entry.
  drag(&pad, {centre(4) + QPointF(25.6, 0)});
  ASSERT_EQ(completed.size(), 1);
  EXPECT_EQ(completed.last(), QList<int>{4});
  drag(&pad, {centre(4) + QPointF(25.7, 0)});
  EXPECT_EQ(completed.size(), 1);  // nothing picked, nothing handed over
  EXPECT_TRUE(pad.selection().isEmpty());
}

TEST_F(PatternPadTest, DisabledPadIgnoresDrags) {
  pad.setEnabled(false);
  // Four neighbouring dots make a full pattern on an enabled pad, so the empty list comes from the
  // disabling alone.
  drag(&pad, {centre(0), centre(1), centre(2), centre(5)});
  EXPECT_TRUE(completed.isEmpty());
  EXPECT_EQ(pad.accessibleName(), QStringLiteral("패턴 입력"));
  EXPECT_EQ(PatternPad::patternText({0, 1, 2, 5}), QStringLiteral("0-1-2-5"));
}

// An entry action that records its texts and answers from a script.
class SecretFieldTest : public ::testing::Test {
 protected:
  // The field belongs to the window, which deletes it with the fixture.
  LockSecretField* make(AppLockMethod method) {
    auto* field = new LockSecretField(
        method,
        [this](QString text) -> QCoro::Task<std::optional<QString>> {
          return answer(this, std::move(text));
        },
        QStringLiteral("확인"), QStringLiteral("test"), &window);
    window.resize(400, 400);
    window.show();
    return field;
  }
  // A static coroutine with the fixture passed in: its parameters are copied into the coroutine's
  // frame, whereas the captures of a coroutine lambda would live in the lambda and could be gone
  // on resuming.
  static QCoro::Task<std::optional<QString>> answer(SecretFieldTest* self, QString text) {
    // Recorded before the possible wait, so tests can check the text right after the key press,
    // even while the answer is held.
    self->texts.append(text);
    if (self->hold) co_await self->release.wait();
    // A copy: QCoro 0.8 moves from an lvalue given to co_return.
    co_return std::optional<QString>(self->reply);
  }

  QWidget window;
  QStringList texts;
  // Empty means the entry was accepted; a text is the refusal that the field shows.
  std::optional<QString> reply;
  bool hold = false;
  ui::PendingResult release;
};

TEST_F(SecretFieldTest, PinFieldTakesOnlyTwelveAsciiDigitsAndObscuresThem) {
  LockSecretField* field = make(AppLockMethod::pin);
  QLineEdit* edit = field->textField();
  ASSERT_NE(edit, nullptr);
  // The letters are dropped one by one and the digits after them still count, so 1234 remains.
  QTest::keyClicks(edit, QStringLiteral("12ab34"));
  EXPECT_EQ(edit->text(), QStringLiteral("1234"));
  EXPECT_EQ(edit->displayText(), QStringLiteral("••••"));
  // Four digits are there and ten more are typed; the last two go beyond twelve and are ignored.
  QTest::keyClicks(edit, QStringLiteral("5678901234"));
  EXPECT_EQ(edit->text(), QStringLiteral("123456789012"));
  EXPECT_EQ(edit->placeholderText(), QStringLiteral("PIN"));
}

TEST_F(SecretFieldTest, ShortPinIsRefusedOnlyBySubmitAndTheFieldEmpties) {
  LockSecretField* field = make(AppLockMethod::pin);
  reply = QStringLiteral("PIN은 숫자 4~12자리로 정해 주세요.");
  // Three digits are handed over like any other entry. The refusal is the action's reply, not a
  // check in the field.
  QTest::keyClicks(field->textField(), QStringLiteral("123"));
  QTest::keyClick(field->textField(), Qt::Key_Return);
  EXPECT_EQ(texts, QStringList{QStringLiteral("123")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !field->message().isEmpty(); }));
  EXPECT_EQ(field->message(), *reply);
  EXPECT_TRUE(field->textField()->text().isEmpty());
  // An empty field submits nothing.
  QTest::keyClick(field->textField(), Qt::Key_Return);
  EXPECT_EQ(texts.size(), 1);
}

TEST_F(SecretFieldTest, OneEntryAtATime) {
  LockSecretField* field = make(AppLockMethod::pin);
  // Set before the entry, so the action stops in its wait and the field stays busy until release
  // delivers.
  hold = true;
  QTest::keyClicks(field->textField(), QStringLiteral("0420"));
  QTest::keyClick(field->textField(), Qt::Key_Return);
  EXPECT_TRUE(field->isBusy());
  EXPECT_FALSE(field->submitButton()->isEnabled());
  // Asked relative to the field, so the answer doesn't depend on whether the window itself is on
  // screen.
  EXPECT_TRUE(field->findChild<QProgressBar*>()->isVisibleTo(field));
  // Return and the button are separate ways to submit, and both have to be shut while an entry is
  // out.
  QTest::keyClick(field->textField(), Qt::Key_Return);
  field->submitButton()->click();
  EXPECT_EQ(texts.size(), 1);
  release.deliver(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !field->isBusy(); }));
  EXPECT_TRUE(field->submitButton()->isEnabled());
}

TEST_F(SecretFieldTest, PasswordFieldTakesKoreanFromTheInputMethodAndStopsAt64) {
  LockSecretField* field = make(AppLockMethod::password);
  QLineEdit* edit = field->textField();
  // Input methods stop composing Korean in a field that asks them to hide the text.
  EXPECT_TRUE(edit->testAttribute(Qt::WA_InputMethodEnabled));
  const auto hints = Qt::InputMethodHints(edit->inputMethodQuery(Qt::ImHints).toInt());
  EXPECT_FALSE(hints.testFlag(Qt::ImhHiddenText));
  edit->setFocus();
  // A composition is under way when the text is committed. The commit replaces it, so the
  // half-typed letter must not turn up in the text.
  QInputMethodEvent composing(QStringLiteral("ㅎ"), {});
  QApplication::sendEvent(edit, &composing);
  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("비밀번호한글"));
  QApplication::sendEvent(edit, &committed);
  EXPECT_EQ(edit->text(), QStringLiteral("비밀번호한글"));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(texts, QStringList{QStringLiteral("비밀번호한글")});

  edit->clear();
  // Of 70 letters the first 64 stay; the rest are dropped without a message.
  QTest::keyClicks(edit, QString(70, QLatin1Char('a')));
  EXPECT_EQ(edit->text().size(), 64);
}

TEST_F(SecretFieldTest, PatternIsSubmittedWhenTheDragEndsAndTheRefusedPadStartsAnew) {
  LockSecretField* field = make(AppLockMethod::pattern);
  EXPECT_EQ(field->textField(), nullptr);
  reply = QStringLiteral("점을 4개 이상 이어 주세요.");
  PatternPad* first = field->patternPad();
  // The release at the end of the drag is the submission: no key or button follows, and three dots
  // go out as "0-1-2".
  drag(first, {centre(0), centre(1), centre(2)});
  EXPECT_EQ(texts, QStringList{QStringLiteral("0-1-2")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !field->message().isEmpty(); }));
  // The refused pad has been replaced, so the old pointer is compared but no longer used. A later
  // drag has to ask the field for its pad again.
  EXPECT_NE(field->patternPad(), first);
  EXPECT_TRUE(field->patternPad()->selection().isEmpty());
  EXPECT_TRUE(field->patternPad()->isEnabled());
}

// Runs the setup page with a save that keeps what it was given and can be told to fail. Each entry
// is checked by the page itself; the save is reached after two matching ones.
class LockSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = new LockSetupPage(
        [this](AppLockMethod method, QString secret) { return save(this, method, secret); },
        &window);
    window.resize(420, 600);
    window.show();
  }
  // Static for the same reason as the answer of the entry tests. The pair is kept before the
  // throw, so a failed save still counts as an attempt.
  static QCoro::Task<> save(LockSetupTest* self, AppLockMethod method, QString secret) {
    self->saved.append({method, secret});
    if (self->failSave) throw StorageError("refused");
    co_return;
  }
  // The field is asked of the page for each entry, because a new step brings a field with another
  // identity. A failed assertion here leaves this helper, not the test.
  void enter(const QString& text) {
    QLineEdit* edit = page->secretField()->textField();
    ASSERT_NE(edit, nullptr);
    typeText(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  QString fieldMessage() const { return page->secretField()->message(); }

  QWidget window;
  LockSetupPage* page = nullptr;
  QList<std::pair<AppLockMethod, QString>> saved;
  bool failSave = false;
};

TEST_F(LockSetupTest, OffersPinPasswordAndPatternButNeverTheSystemLock) {
  EXPECT_EQ(page->step(), LockSetupPage::Step::choosing);
  EXPECT_NE(page->methodTile(AppLockMethod::pin), nullptr);
  EXPECT_NE(page->methodTile(AppLockMethod::password), nullptr);
  EXPECT_NE(page->methodTile(AppLockMethod::pattern), nullptr);
  EXPECT_EQ(page->methodTile(AppLockMethod::device), nullptr);
  // Choosing the system lock without its tile is ignored too, so the page stays at the choice.
  page->choose(AppLockMethod::device);
  EXPECT_EQ(page->step(), LockSetupPage::Step::choosing);
}

TEST_F(LockSetupTest, PinSetupRefusesShortThenMismatchThenSaves) {
  auto* tile = dynamic_cast<ui::StatusRow*>(page->methodTile(AppLockMethod::pin));
  ASSERT_NE(tile, nullptr);
  // Taps the tile as the user would; the other setup tests call choose() directly.
  tile->tap();
  ASSERT_EQ(page->step(), LockSetupPage::Step::first);
  EXPECT_EQ(page->prompt(), QStringLiteral("새 PIN을 입력해 주세요 (숫자 4~12자리)"));
  EXPECT_EQ(page->secretField()->identity(), QStringLiteral("first-pin"));

  enter(QStringLiteral("042"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fieldMessage().isEmpty(); }));
  EXPECT_EQ(fieldMessage(), QStringLiteral("PIN은 숫자 4~12자리로 정해 주세요."));
  // The refused digits must be gone before the next entry: 042 followed by 0420 would otherwise be
  // submitted as 0420420.
  EXPECT_TRUE(page->secretField()->textField()->text().isEmpty());
  EXPECT_EQ(page->step(), LockSetupPage::Step::first);

  enter(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->step() == LockSetupPage::Step::confirm; }));
  EXPECT_EQ(page->prompt(), QStringLiteral("확인을 위해 같은 PIN을 한 번 더 입력해 주세요"));
  EXPECT_EQ(page->secretField()->identity(), QStringLiteral("confirm-pin"));

  // Four digits pass the length rule, so nothing but the difference from the first entry can
  // refuse them. The step and the first entry stay, and the matching PIN below is enough to save.
  enter(QStringLiteral("0421"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fieldMessage().isEmpty(); }));
  EXPECT_EQ(fieldMessage(), QStringLiteral("처음 입력한 것과 다릅니다. 다시 입력해 주세요."));
  EXPECT_EQ(page->step(), LockSetupPage::Step::confirm);
  EXPECT_TRUE(saved.isEmpty());

  enter(QStringLiteral("0420"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !saved.isEmpty(); }));
  EXPECT_EQ(saved.first().first, AppLockMethod::pin);
  EXPECT_EQ(saved.first().second, QStringLiteral("0420"));
  EXPECT_TRUE(fieldMessage().isEmpty());
}

TEST_F(LockSetupTest, FailedSaveStaysOnTheSecondStep) {
  failSave = true;
  page->choose(AppLockMethod::password);
  EXPECT_EQ(page->prompt(), QStringLiteral("새 비밀번호를 입력해 주세요 (6자 이상)"));
  // Six syllables are just enough: the minimum counts characters, not bytes.
  enter(QStringLiteral("비밀번호한글"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->step() == LockSetupPage::Step::confirm; }));
  enter(QStringLiteral("비밀번호한글"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fieldMessage().isEmpty(); }));
  EXPECT_EQ(fieldMessage(), QStringLiteral("잠금을 저장하지 못했습니다. 다시 시도해 주세요."));
  EXPECT_EQ(page->step(), LockSetupPage::Step::confirm);
  // The save was tried once and refused. The page doesn't try again by itself but stays where the
  // user can confirm again.
  EXPECT_EQ(saved.size(), 1);
}

TEST_F(LockSetupTest, PatternSetupRefusesThreeDotsAndChoosingAgainClearsEverything) {
  page->choose(AppLockMethod::pattern);
  EXPECT_EQ(page->prompt(), QStringLiteral("새 패턴을 그려 주세요 (점 4개 이상)"));
  drag(page->secretField()->patternPad(), {centre(0), centre(1), centre(2)});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fieldMessage().isEmpty(); }));
  EXPECT_EQ(fieldMessage(), QStringLiteral("점을 4개 이상 이어 주세요."));
  // Three points make four dots here: the stroke from 0 to 2 picks 1 on the way, giving 0-1-2-5,
  // which passes where 0-1-2 failed.
  drag(page->secretField()->patternPad(), {centre(0), centre(2), centre(5)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->step() == LockSetupPage::Step::confirm; }));
  EXPECT_EQ(page->prompt(), QStringLiteral("확인을 위해 같은 패턴을 한 번 더 그려 주세요"));

  auto* other = page->findChild<QPushButton*>(QStringLiteral("chooseOtherMethod"));
  ASSERT_NE(other, nullptr);
  other->click();
  EXPECT_EQ(page->step(), LockSetupPage::Step::choosing);
  EXPECT_FALSE(page->method().has_value());
  // The first entry went with the method: a new pattern setup asks for it again.
  page->choose(AppLockMethod::pattern);
  EXPECT_EQ(page->step(), LockSetupPage::Step::first);
  // The very pattern drawn before the change leads to the confirm step, not to a save, so nothing
  // of the first round was kept.
  drag(page->secretField()->patternPad(), {centre(0), centre(2), centre(5)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->step() == LockSetupPage::Step::confirm; }));
  drag(page->secretField()->patternPad(), {centre(0), centre(2), centre(5)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !saved.isEmpty(); }));
  EXPECT_EQ(saved.first().second, QStringLiteral("0-1-2-5"));
}

}  // namespace
}  // namespace qela::app
