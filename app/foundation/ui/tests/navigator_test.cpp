/*
 * Drives a real Navigator through dialogs, pages, guards, key events and a snack bar, and checks
 * both what is on screen and what waiting coroutines receive. Where a test needs a waiter, it
 * calls a coroutine lambda that runs straight up to its first suspension, so the dialog or page is
 * already up when the call returns. Closing it resumes the waiter inside the closing call, which
 * is why results are checked on the next line without turning the event loop. Each test gets its
 * own navigator from the fixture.
 */
#include "qela/app/ui/navigator.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <vector>

#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/still_shown.h"

namespace qela::app::ui {
namespace {

class NavigatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nav = std::make_unique<Navigator>();
    nav->resize(800, 600);
    nav->setFirstRoute(new QLabel(QStringLiteral("home")));
    nav->show();
  }

  // Searches the topmost dialog only, by object name. A dialog must be open, and an unknown name
  // gives null, which callers dereference at once.
  QPushButton* dialogButton(const char* name) {
    return nav->topDialog()->findChild<QPushButton*>(QString::fromUtf8(name));
  }

  // Held by pointer so that a test can destroy the navigator midway with reset().
  std::unique_ptr<Navigator> nav;
};

enum class Answer { confirm, cancel, tapOutside };

struct ConfirmCase {
  Answer answer;
  bool expected;
};

TEST_F(NavigatorTest, ConfirmationIsTrueOnlyFromTheFilledButton) {
  const ConfirmCase cases[] = {
      {Answer::confirm, true}, {Answer::cancel, false}, {Answer::tapOutside, false}};
  // One navigator serves all three rounds, so each must end with no dialog open before the next
  // begins.
  for (const auto& c : cases) {
    // Starts empty, so a waiter that never resumed can be told from one that answered false.
    std::optional<bool> result;
    // The lambda captures nothing and takes all it needs as parameters: the closure is a temporary
    // that is gone after this statement, while the parameters live on in the coroutine frame. The
    // objects they refer to must still outlast the wait.
    [](Navigator& n, std::optional<bool>& out) -> QCoro::Task<> {
      out = co_await showConfirmDialog(n, QStringLiteral("로그아웃할까요?"), QStringLiteral("t"),
                                       QStringLiteral("로그아웃"));
    }(*nav, result);
    ASSERT_EQ(nav->dialogCount(), 1);
    EXPECT_FALSE(nav->currentPage()->isEnabled());  // the page under a dialog takes no input
    switch (c.answer) {
      case Answer::confirm:
        EXPECT_EQ(dialogButton("filledButton")->text(), QStringLiteral("로그아웃"));
        dialogButton("filledButton")->click();
        break;
      case Answer::cancel:
        EXPECT_EQ(dialogButton("textButton")->text(), QStringLiteral("취소"));
        dialogButton("textButton")->click();
        break;
      case Answer::tapOutside:
        // The dialog's parent is the dimmed area around it, and (3, 3) is in its corner, clear of
        // the card.
        QTest::mouseClick(nav->topDialog()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
        break;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(nav->dialogCount(), 0);
    EXPECT_TRUE(nav->currentPage()->isEnabled());
  }
}

// What the navigator draws at a point of a dialog that no child of the dialog covers.
QColor groundUnder(QWidget* dialog, QPoint inside) {
  QWidget* scrim = dialog->parentWidget();
  // Grabs the parent and not the dialog, so that whatever is painted beneath a dialog without a
  // background of its own is in the picture too.
  const QImage image = scrim->grab().toImage();
  return image.pixelColor(dialog->mapTo(scrim, inside));
}

TEST_F(NavigatorTest, EveryDialogLiesOnAWhiteCardWhateverItIsNamedOrStyled) {
  struct CardCase {
    const char* what;
    std::function<QWidget*()> make;
  };
  const CardCase cases[] = {
      {"a confirmation as built", [] { return new DialogCard(QStringLiteral("삭제할까요?"), {}); }},
      {"a confirmation renamed by its caller",
       [] {
         auto* card = new DialogCard(QStringLiteral("이 파일의 열기 권한을 영구 삭제할까요?"), {});
         // A new object name detaches the card from any style sheet rule that selects it by its
         // old name.
         card->setObjectName(QStringLiteral("unregisterDialog"));
         return card;
       }},
      {"a dialog of its own with no style at all",
       [] {
         auto* frame = new QFrame;
         frame->setObjectName(QStringLiteral("anyDialog"));
         // An empty frame has no content to give it a size, and the sampled points need an area to
         // lie in.
         frame->setFixedSize(300, 200);
         return frame;
       }},
      {"a dialog whose style sheet names another widget",
       [] {
         auto* frame = new QFrame;
         frame->setObjectName(QStringLiteral("renamedDialog"));
         // The selector matches no widget here, so this sheet cannot be what paints the ground
         // white.
         frame->setStyleSheet(QStringLiteral("#originalName { background: #FFFFFF; }"));
         frame->setFixedSize(300, 200);
         return frame;
       }},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget* dialog = c.make();
    [](Navigator& n, QWidget* d) -> QCoro::Task<> { co_await n.showDialog(d); }(*nav, dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(nav.get()));
    // Lets pending layout and paint events run, so the size used for the sample points is the
    // final one.
    QCoreApplication::processEvents();
    // Samples near the left edge at half height, then near the right edge 18 pixels down; for the
    // 300 by 200 frames that is (6, 100) and (294, 18).
    EXPECT_EQ(groundUnder(dialog, QPoint(6, dialog->height() / 2)), QColor(Qt::white));
    EXPECT_EQ(groundUnder(dialog, QPoint(dialog->width() - 6, 6 + 12)), QColor(Qt::white));
    // Outside the card the page is dimmed.
    const QImage scrim = dialog->parentWidget()->grab().toImage();
    EXPECT_NE(scrim.pixelColor(3, 3), QColor(Qt::white));
    nav->closeDialog(dialog);
  }
}

TEST_F(NavigatorTest, PopToFirstClosesEveryPageAndDialogAndTheirWaitersSeeNoValue) {
  auto* page = new QLabel(QStringLiteral("settings"));
  StillShown pageShown(page);
  // Two layers: the optional tells whether the waiter resumed, and an invalid QVariant inside it
  // means that it resumed without a value.
  std::optional<QVariant> pageResult;
  [](Navigator& n, QWidget* p, std::optional<QVariant>& out) -> QCoro::Task<> {
    out = co_await n.pushForResult(p);
  }(*nav, page, pageResult);
  std::optional<bool> dialogResult;
  [](Navigator& n, std::optional<bool>& out) -> QCoro::Task<> {
    out = co_await showConfirmDialog(n, QStringLiteral("?"), {}, QStringLiteral("예"));
  }(*nav, dialogResult);
  ASSERT_EQ(nav->pageCount(), 2);
  ASSERT_TRUE(pageShown());

  nav->popToFirst();
  EXPECT_EQ(nav->pageCount(), 1);
  EXPECT_EQ(nav->dialogCount(), 0);
  ASSERT_TRUE(pageResult.has_value());
  EXPECT_FALSE(pageResult->isValid());
  // A closed confirmation counts as a refusal. An optional holding false also differs from an
  // empty one, so this proves that the waiter resumed.
  EXPECT_EQ(dialogResult, std::optional<bool>(false));
  // Deleted only later, but already not shown, so its coroutines stop touching it.
  EXPECT_FALSE(pageShown());
}

TEST_F(NavigatorTest, PoppedPageDeliversItsResult) {
  auto* page = new QLabel(QStringLiteral("deletion"));
  std::optional<QVariant> result;
  [](Navigator& n, QWidget* p, std::optional<QVariant>& out) -> QCoro::Task<> {
    out = co_await n.pushForResult(p);
  }(*nav, page, result);
  nav->pop(page, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->toBool());
  EXPECT_EQ(nav->currentPage(), nav->firstRoute());
}

TEST_F(NavigatorTest, TearDownResumesAWaitingDialogWithNoValue) {
  std::optional<bool> result;
  [](Navigator& n, std::optional<bool>& out) -> QCoro::Task<> {
    out = co_await showConfirmDialog(n, QStringLiteral("?"), {}, QStringLiteral("예"));
  }(*nav, result);
  // The waiter resumes while the navigator is being destroyed, so from here on only the local
  // result may be read; nav is null.
  nav.reset();
  EXPECT_EQ(result, std::optional<bool>(false));
}

// What reaches a field of a dialog that appeared while a key was still held down.
struct HeldKeyStep {
  const char* what;
  QEvent::Type type;
  bool autoRepeat;
  // Decides whether an unflagged press is a repeat: it is one when it carries the same time as the
  // release before it.
  quint64 timestamp;
  int submitsAfter;  // returnPressed count once the step was delivered
};

struct HeldKeyCase {
  const char* name;
  std::vector<HeldKeyStep> steps;
};

// Enter counts only after the key held from before has really been let go. In the second case the
// releases at 100 and 140 are each followed by a press of the same time, so they are repeats; the
// one at 150 is not, so the press at 900 submits. That press began in the dialog, so its own
// repeat at 1400 submits again and the count reaches 2.
TEST_F(NavigatorTest, KeyHeldDownBeforeADialogAppearedDoesNotActOnIt) {
  constexpr auto press = QEvent::KeyPress;
  constexpr auto release = QEvent::KeyRelease;
  const HeldKeyCase cases[] = {
      {"repeats flagged as such",
       {{"repeat of the held Enter", press, true, 100, 0},
        {"another repeat", press, true, 140, 0},
        {"the held Enter let go", release, false, 150, 0},
        {"fresh press", press, false, 900, 1},
        {"its repeat", press, true, 1400, 2},
        {"its release", release, false, 1420, 2}}},
      // X11 may send a repeat as a release and a press of the same time, both unflagged.
      {"repeats as release and press pairs",
       {{"repeat's release", release, false, 100, 0},
        {"repeat's press", press, false, 100, 0},
        {"next repeat's release", release, false, 140, 0},
        {"next repeat's press", press, false, 140, 0},
        {"the held Enter let go", release, false, 150, 0},
        {"fresh press", press, false, 900, 1},
        {"its repeat's release", release, false, 1400, 1},
        {"its repeat's press", press, false, 1400, 2},
        {"its release", release, false, 1420, 2}}},
  };
  for (const HeldKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* card = new QWidget;
    auto* field = new QLineEdit(card);
    int submits = 0;
    QObject::connect(field, &QLineEdit::returnPressed, field, [&] { ++submits; });
    [](Navigator& n, QWidget* d) -> QCoro::Task<> { co_await n.showDialog(d); }(*nav, card);
    field->setFocus();
    for (const HeldKeyStep& step : c.steps) {
      SCOPED_TRACE(step.what);
      QKeyEvent event(step.type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"),
                      step.autoRepeat);
      // Set by hand, since a QKeyEvent built in code carries no time of its own.
      event.setTimestamp(step.timestamp);
      // Delivered synchronously, so the count is already up to date on return.
      QCoreApplication::sendEvent(field, &event);
      EXPECT_EQ(submits, step.submitsAfter);
    }
    // Typing in the dialog is untouched.
    QTest::keyClicks(field, QStringLiteral("abc"));
    EXPECT_EQ(field->text(), QStringLiteral("abc"));
    nav->closeDialog(card);
  }
}

TEST_F(NavigatorTest, SnackBarShowsItsTextForItsDuration) {
  nav->showSnackBar(QStringLiteral("주소를 복사했어요."), std::chrono::milliseconds(50));
  EXPECT_EQ(nav->snackBarText(), QStringLiteral("주소를 복사했어요."));
  // Runs the event loop while it polls, which the snack bar's timeout needs in order to fire.
  EXPECT_TRUE(QTest::qWaitFor([&] { return nav->snackBarText().isEmpty(); }));
}

}  // namespace
}  // namespace qela::app::ui

namespace qela::app::ui {
namespace {

TEST_F(NavigatorTest, BackGuardKeepsABusyPageUntilItAllowsLeaving) {
  auto* page = new AppBarPage(QStringLiteral("busy page"));
  bool busy = true;
  nav->push(page);
  // The guard reads busy by reference at each back click, so changing the variable below is enough
  // to change its answer.
  nav->setBackGuard(page, [&] { return !busy; });
  page->backButton()->click();
  EXPECT_EQ(nav->currentPage(), page);
  busy = false;
  page->backButton()->click();
  EXPECT_EQ(nav->pageCount(), 1);
}

TEST_F(NavigatorTest, BackGuardDoesNotHoldProgrammaticCloses) {
  // A page that closes itself with its result, or a session end that pops everything, is not
  // the user's back action and is never held.
  auto* page = new QLabel(QStringLiteral("guarded"));
  nav->push(page);
  // Refuses every time it is asked, so the page can close only if pop() does not ask it.
  nav->setBackGuard(page, [] { return false; });
  nav->pop(page, true);
  EXPECT_EQ(nav->pageCount(), 1);
  auto* other = new QLabel(QStringLiteral("guarded too"));
  nav->push(other);
  nav->setBackGuard(other, [] { return false; });
  nav->popToFirst();
  EXPECT_EQ(nav->pageCount(), 1);
}

// The stack grows to home, card, page, onPage and is taken down from the top. At each step only
// the topmost entry takes input, and the card is hidden for as long as the page lies above it.
TEST_F(NavigatorTest, PagePushedFromADialogLiesAboveItUntilItCloses) {
  auto* card = new QLabel(QStringLiteral("share dialog"));
  [](Navigator& n, QWidget* d) -> QCoro::Task<> { co_await n.showDialog(d); }(*nav, card);
  auto* page = new QLabel(QStringLiteral("approval page"));
  nav->push(page);
  // The page takes input and the dialog is out of sight, but still open and still shown to
  // its own checks.
  EXPECT_TRUE(page->isEnabled());
  EXPECT_FALSE(card->isVisible());
  EXPECT_EQ(nav->dialogCount(), 1);
  EXPECT_TRUE(StillShown(card)());
  // A dialog the page shows lies over the page, and takes the input from it.
  auto* onPage = new QLabel(QStringLiteral("page's dialog"));
  [](Navigator& n, QWidget* d) -> QCoro::Task<> { co_await n.showDialog(d); }(*nav, onPage);
  EXPECT_TRUE(onPage->isVisible());
  EXPECT_FALSE(page->isEnabled());
  nav->closeDialog(onPage);
  EXPECT_TRUE(page->isEnabled());
  // Input went back to the page, not to the older dialog below it.
  EXPECT_FALSE(card->isVisible());
  nav->pop(page);
  EXPECT_TRUE(card->isVisible());
  EXPECT_TRUE(card->isEnabled());
  // The card is on top again, so the first page is still blocked.
  EXPECT_FALSE(nav->currentPage()->isEnabled());
}

}  // namespace
}  // namespace qela::app::ui
