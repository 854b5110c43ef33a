#include "qela/app/ui/navigator.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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

  QPushButton* dialogButton(const char* name) {
    return nav->topDialog()->findChild<QPushButton*>(QString::fromUtf8(name));
  }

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
  for (const auto& c : cases) {
    std::optional<bool> result;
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
        QTest::mouseClick(nav->topDialog()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
        break;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(nav->dialogCount(), 0);
    EXPECT_TRUE(nav->currentPage()->isEnabled());
  }
}

TEST_F(NavigatorTest, PopToFirstClosesEveryPageAndDialogAndTheirWaitersSeeNoValue) {
  auto* page = new QLabel(QStringLiteral("settings"));
  StillShown pageShown(page);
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
  nav.reset();
  EXPECT_EQ(result, std::optional<bool>(false));
}

// What reaches a field of a dialog that appeared while a key was still held down.
struct HeldKeyStep {
  const char* what;
  QEvent::Type type;
  bool autoRepeat;
  int submitsAfter;  // returnPressed count once the step was delivered
};

TEST_F(NavigatorTest, KeyHeldDownBeforeADialogAppearedDoesNotActOnIt) {
  auto* card = new QWidget;
  auto* field = new QLineEdit(card);
  int submits = 0;
  QObject::connect(field, &QLineEdit::returnPressed, field, [&] { ++submits; });
  [](Navigator& n, QWidget* c) -> QCoro::Task<> { co_await n.showDialog(c); }(*nav, card);
  field->setFocus();
  const HeldKeyStep steps[] = {
      // The Enter that closed a chooser, repeating until it is let go.
      {"repeat of the held Enter", QEvent::KeyPress, true, 0},
      {"repeat's release", QEvent::KeyRelease, true, 0},
      {"another repeat", QEvent::KeyPress, true, 0},
      {"the held Enter let go", QEvent::KeyRelease, false, 0},
      // A press made in the dialog acts, and so do its own repeats.
      {"fresh press", QEvent::KeyPress, false, 1},
      {"its repeat", QEvent::KeyPress, true, 2},
      {"its release", QEvent::KeyRelease, false, 2},
  };
  for (const HeldKeyStep& step : steps) {
    SCOPED_TRACE(step.what);
    QKeyEvent event(step.type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"),
                    step.autoRepeat);
    QCoreApplication::sendEvent(field, &event);
    EXPECT_EQ(submits, step.submitsAfter);
  }
  // Typing in the dialog is untouched.
  QTest::keyClicks(field, QStringLiteral("abc"));
  EXPECT_EQ(field->text(), QStringLiteral("abc"));
}

TEST_F(NavigatorTest, SnackBarShowsItsTextForItsDuration) {
  nav->showSnackBar(QStringLiteral("주소를 복사했어요."), std::chrono::milliseconds(50));
  EXPECT_EQ(nav->snackBarText(), QStringLiteral("주소를 복사했어요."));
  EXPECT_TRUE(QTest::qWaitFor([&] { return nav->snackBarText().isEmpty(); }));
}

}  // namespace
}  // namespace qela::app::ui
