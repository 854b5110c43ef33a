/*
 * Exercises the building blocks of the sign-in pages as real widgets: the warning about Korean
 * input in a field, the error banner with its optional close button, and the page frame that
 * changes its layout with the window's width. The notice and banner tests drive the widgets
 * without showing them, while the layout tests resize and show a frame before they read it. Each
 * test builds its own widgets, so none depends on the order of the others.
 */
#include "qela/app/ui/auth_frame.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <functional>
#include <optional>

namespace qela::app::ui {
namespace {

struct HangulCase {
  const char* text;
  bool warns;
};

// Every case gets a fresh field and notice, so no warning carries over from the text before.
// Neither is ever shown, so isShowing() has to answer from the text and not from what is on
// screen.
TEST(HangulInputNoticeTest, WarnsOnKoreanScriptOnly) {
  const HangulCase cases[] = {
      {"ㅂ", true},      // U+3142 compatibility jamo
      {"abc비1", true},  // U+BE44 syllable
      {"\u1100", true},  // jamo
      {"\uA960", true},  // jamo extended-A
      {"Passw0rd!", false},
      {"パスワード", false},  // other scripts are no sign of a wrong keyboard layout
      {"", false},
  };
  for (const auto& c : cases) {
    QLineEdit field;
    HangulInputNotice notice({&field});
    field.setText(QString::fromUtf8(c.text));
    EXPECT_EQ(notice.isShowing(), c.warns) << c.text;
  }
}

TEST(HangulInputNoticeTest, DeletingTheLastKoreanCharacterHidesTheWarning) {
  QLineEdit field;
  HangulInputNotice notice({&field});
  field.setText(QStringLiteral("ab비"));
  ASSERT_TRUE(notice.isShowing());
  field.setText(QStringLiteral("ab"));
  EXPECT_FALSE(notice.isShowing());
  EXPECT_EQ(field.text(), QStringLiteral("ab"));  // the input itself is never changed
}

// The warning depends on both fields together, not on the one edited last: clearing the second
// leaves it up because the first still holds a Korean letter, and only clearing the first as well
// takes it down.
TEST(HangulInputNoticeTest, EitherOfTwoFieldsShowsOneWarning) {
  QLineEdit first;
  QLineEdit second;
  HangulInputNotice notice({&first, &second});
  second.setText(QStringLiteral("ㅂ"));
  EXPECT_TRUE(notice.isShowing());
  first.setText(QStringLiteral("ㅂ"));
  second.clear();
  EXPECT_TRUE(notice.isShowing());
  first.clear();
  EXPECT_FALSE(notice.isShowing());
}

TEST(ErrorBannerTest, CloseButtonOnlyWithCloseActionAndNoSpaceWithoutMessage) {
  ErrorBanner fixed(QStringLiteral("기기 상태를 확인하지 못했습니다."), {});
  EXPECT_FALSE(fixed.hasCloseButton());
  EXPECT_FALSE(fixed.isHidden());

  int closed = 0;
  ErrorBanner closable(QStringLiteral("오류"), [&] { ++closed; });
  ASSERT_TRUE(closable.hasCloseButton());
  EXPECT_EQ(closable.closeButton()->toolTip(), QStringLiteral("닫기"));
  closable.closeButton()->click();
  EXPECT_EQ(closed, 1);

  // A close action alone is not enough: without a message the banner stays hidden and has no
  // button.
  ErrorBanner empty(QString(), [&] { ++closed; });
  EXPECT_TRUE(empty.isHidden());
  EXPECT_FALSE(empty.hasCloseButton());
}

// One window width with the parts expected at it. compactBrand is read only where brandHeader is
// true.
struct FrameCase {
  int width;
  bool compact;
  bool withHeader;
  bool wide;
  bool brandHeader;
  bool compactBrand;
};

// The wide layout begins at exactly 900: there the hero panel stands in for the brand header,
// compact or not. Below that, an ordinary page has the full brand header, a compact page with a
// header widget has the compact one, and a compact page without a header widget has none.
TEST(AuthPageFrameTest, LayoutFollowsTheAvailableWidth) {
  const FrameCase cases[] = {
      {900, false, false, true, false, false}, {899, false, false, false, true, false},
      {899, true, true, false, true, true},     // login page: compact, with its mode switch
      {600, true, false, false, false, false},  // compact without header: no heading
      {1280, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    AuthPageFrame frame({.child = new QLabel(QStringLiteral("form")),
                         .header = c.withHeader ? new QLabel(QStringLiteral("switch")) : nullptr,
                         .compact = c.compact});
    frame.resize(c.width, 700);
    frame.show();
    EXPECT_EQ(frame.isWideLayout(), c.wide) << c.width;
    EXPECT_EQ(frame.heroPanel() != nullptr, c.wide) << c.width;
    // Fatal on a mismatch, because the next check dereferences the header.
    ASSERT_EQ(frame.brandHeader() != nullptr, c.brandHeader) << c.width;
    if (c.brandHeader) {
      EXPECT_EQ(frame.brandHeader()->isCompact(), c.compactBrand);
    }
  }
}

// Going from 1000 to 500 and back crosses the 900 limit twice. The form must come through as the
// same widget, with its text, and end up inside the frame again.
TEST(AuthPageFrameTest, SwitchingLayoutsKeepsTheForm) {
  auto* form = new QLineEdit;
  AuthPageFrame frame({.child = form});
  frame.resize(1000, 700);
  frame.show();
  form->setText(QStringLiteral("kept"));
  frame.resize(500, 700);
  frame.resize(1000, 700);
  EXPECT_EQ(form->text(), QStringLiteral("kept"));
  EXPECT_TRUE(frame.isAncestorOf(form));
}

TEST(AuthPageFrameTest, CardKeepsOneWidthWhateverTheFormHolds) {
  // A form's states: a short one, a long line of text and a wide row of fields.
  const std::function<QWidget*()> forms[] = {
      [] { return new QLabel(QStringLiteral("코드")); },
      [] {
        auto* label = new QLabel(QStringLiteral(
            "가입된 이메일이라면 복구 코드가 발송됩니다. 스팸함도 확인하고 5분 안에 입력해 "
            "주세요. 모든 기기에서 로그아웃되었습니다."));
        label->setWordWrap(true);
        return label;
      },
      [] {
        auto* field = new QLineEdit(QStringLiteral("a-very-long-address@example.com"));
        field->setMinimumWidth(320);
        return field;
      },
  };
  for (const int windowWidth : {1280, 700, 480}) {
    SCOPED_TRACE(windowWidth);
    std::optional<int> cardWidth;
    for (const auto& form : forms) {
      AuthPageFrame frame({.child = form()});
      frame.resize(windowWidth, 700);
      frame.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
      const int width = frame.card()->width();
      // The first form sets the width for this window size, and the other two must match it.
      if (!cardWidth) cardWidth = width;
      EXPECT_EQ(width, *cardWidth);
      EXPECT_LE(width, AuthPageFrame::kMaxCardWidth);
    }
    // The column is as wide as the window lets it be, up to a card.
    if (windowWidth >= 900 || windowWidth - 48 >= AuthPageFrame::kMaxCardWidth) {
      // At 1280 the card must reach its maximum. A narrower window is held to that only if its
      // width less 48 leaves room for it, 652 at 700 and 432 at 480; otherwise only equal widths
      // and the upper limit are checked.
      EXPECT_EQ(*cardWidth, AuthPageFrame::kMaxCardWidth);
    }
  }
}

TEST(AuthPageFrameTest, AccountButtonOnlyWithASession) {
  int opened = 0;
  AuthPageFrame withToken({.child = new QLabel, .openAccount = [&] { ++opened; }});
  AuthPageFrame withoutToken({.child = new QLabel});
  EXPECT_TRUE(withToken.hasAccountButton());
  EXPECT_FALSE(withoutToken.hasAccountButton());
}

}  // namespace
}  // namespace qela::app::ui
