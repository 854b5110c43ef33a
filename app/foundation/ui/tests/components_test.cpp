/*
 * Checks the shared widgets and helpers by what a user would notice: the icon and colours a tone
 * brings, the search field's clearing, labels that give way to icons in narrow windows, rows that
 * react to clicks, the make-up of empty views, and the opening of links and processes. Widgets get
 * simulated keys, clicks and resizes. Where a result arrives through the event loop, the test
 * waits for it with a time limit instead of reading it at once.
 */
#include "qela/app/ui/components.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "qela/app/ui/links.h"

namespace qela::app::ui {
namespace {

struct ToneIconCase {
  QelaTone tone;
  Icon expected;
};

TEST(NoticeCardTest, MissingIconFollowsTheTone) {
  const ToneIconCase cases[] = {
      {QelaTone::neutral, Icon::information}, {QelaTone::brand, Icon::information},
      {QelaTone::success, Icon::checkCircle}, {QelaTone::warning, Icon::warning},
      {QelaTone::danger, Icon::error},
  };
  for (const auto& c : cases) {
    NoticeCard card(QStringLiteral("m"), {}, c.tone);
    EXPECT_EQ(card.icon(), c.expected) << static_cast<int>(c.tone);
  }
  // An icon that is given wins over the tone, which would have chosen Icon::error here.
  NoticeCard given(QStringLiteral("m"), {}, QelaTone::danger, Icon::lock);
  EXPECT_EQ(given.icon(), Icon::lock);
}

TEST(ToneTest, ColoursAreTheBrandPalette) {
  EXPECT_EQ(toneColors(QelaTone::danger).foreground, QColor(0xC4, 0x2B, 0x1C));
  EXPECT_EQ(toneColors(QelaTone::brand).background, QColor(0xFF, 0xF0, 0xC2));
  EXPECT_EQ(toneColors(QelaTone::success).foreground, QColor(0x0E, 0x7C, 0x5A));
}

TEST(SearchFieldTest, ClearReportsEmptyTextOnceAndHidesTheButton) {
  QStringList reports;
  SearchField field(QStringLiteral("검색"), [&](const QString& t) { reports.append(t); });
  field.show();
  QTest::keyClicks(&field, QStringLiteral("ab"));
  ASSERT_TRUE(field.clearButtonShown());
  // Drops what typing reported, so that the list holds only what clearText() causes. One empty
  // string is expected; a second would mean the clearing was reported twice.
  reports.clear();
  field.clearText();
  EXPECT_EQ(reports, QStringList{QString()});
  EXPECT_FALSE(field.clearButtonShown());
  EXPECT_TRUE(field.text().isEmpty());
}

struct AdaptiveCase {
  int windowWidth;
  double textScale;
  bool showsLabel;
};

// Both conditions must hold. At scale 1.0 the label appears between 799 and 800 pixels of window
// width. At 1280 pixels it survives a scale of 16/14, about 1.14, but not 1.2.
TEST(AdaptiveActionButtonTest, LabelOnlyOnWideWindowWithOrdinaryTextSize) {
  const AdaptiveCase cases[] = {
      {799, 1.0, false},
      {800, 1.0, true},
      {1280, 16.0 / 14.0, true},
      {1280, 1.2, false},
  };
  for (const auto& c : cases) {
    QMainWindow window;
    auto* button = new AdaptiveActionButton(
        QStringLiteral("계정"), Icon::account, [] {}, c.textScale);
    window.setCentralWidget(button);
    window.resize(c.windowWidth, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(button->showsLabel(), c.showsLabel) << c.windowWidth << " " << c.textScale;
    EXPECT_EQ(button->toolTip(), QStringLiteral("계정"));
  }
}

TEST(AdaptiveActionButtonTest, FollowsTheWindowWhenItNarrows) {
  QMainWindow window;
  auto* button = new AdaptiveActionButton(QStringLiteral("로그아웃"), Icon::logout, [] {});
  window.setCentralWidget(button);
  window.resize(1000, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(button->showsLabel());
  window.resize(700, 400);
  // Waits, because the new size may reach the button only once events have been processed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !button->showsLabel(); }));
}

TEST(StatusRowTest, RowWithoutTapActionIgnoresClicks) {
  int taps = 0;
  StatusRow inert({.title = QStringLiteral("앱 버전")});
  StatusRow active(
      {.title = QStringLiteral("공식 사이트"), .onTap = [&] { ++taps; }, .chevron = true});
  inert.show();
  active.show();
  QTest::mouseClick(&inert, Qt::LeftButton);
  EXPECT_EQ(taps, 0);
  EXPECT_FALSE(inert.isTappable());
  QTest::mouseClick(&active, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(active.hasChevron());
}

// The three variants differ in the size of their circle: 56 for the list view, 64 for the page and
// 44 for the compact form. The order from top to bottom is then read from the list view's layout.
TEST(EmptyViewTest, EachKindDrawsItsCircleAboveTitleMessageAndAction) {
  auto* listAction = new QPushButton(QStringLiteral("새로 만들기"));
  ListEmptyView list(Icon::files, QStringLiteral("파일이 없어요"),
                     QStringLiteral("보호할 파일을 넣어 주세요."), listAction);
  EmptyState page(QStringLiteral("제목"), QStringLiteral("설명"), Icon::files);
  EmptyState compact(QStringLiteral("제목"), {}, Icon::files, nullptr, true);
  const std::vector<std::pair<QWidget*, int>> table = {{&list, 56}, {&page, 64}, {&compact, 44}};
  for (const auto& [view, circle] : table) {
    auto* icon = view->findChild<QLabel*>(QStringLiteral("emptyIcon"));
    ASSERT_NE(icon, nullptr) << circle;
    EXPECT_EQ(icon->size(), QSize(circle, circle));
  }
  auto* column = qobject_cast<QVBoxLayout*>(list.layout());
  ASSERT_NE(column, nullptr);
  QStringList order;
  for (int i = 0; i < column->count(); ++i) {
    QWidget* w = column->itemAt(i)->widget();
    // Spacers and nested layouts have no widget and do not count in the order.
    if (w == nullptr) continue;
    // Asked before the general label case: the icon is a QLabel too, and would otherwise be listed
    // by its text.
    if (w->objectName() == QStringLiteral("emptyIcon")) {
      order << QStringLiteral("icon");
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      order << l->text();
    } else if (w == listAction) {
      order << QStringLiteral("action");
    }
  }
  EXPECT_EQ(order,
            (QStringList{QStringLiteral("icon"), QStringLiteral("파일이 없어요"),
                         QStringLiteral("보호할 파일을 넣어 주세요."), QStringLiteral("action")}));
}

// Stands in for the system's launcher: it keeps each address in order and reports success, so no
// browser opens during a test.
class RecordingLauncher final : public UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
  QList<QUrl> opened;
};

TEST(LinksTest, TextThatIsNoUriOpensNothing) {
  RecordingLauncher launcher;
  const char* const texts[] = {"not a uri", "", "://missing-scheme", "relative/path"};
  for (const char* text : texts) {
    openUrlQuietly(launcher, QString::fromUtf8(text));
  }
  EXPECT_TRUE(launcher.opened.isEmpty());
  // A proper address must get through the same launcher, which shows that the empty list above
  // comes from the texts being refused.
  openUrlQuietly(launcher, QStringLiteral("https://qela.example/download"));
  ASSERT_EQ(launcher.opened.size(), 1);
  EXPECT_EQ(launcher.opened.first().host(), QStringLiteral("qela.example"));
}

TEST(LinksTest, RunProcessReportsTheExitCodeAndAMissingProgram) {
  // The outer optional says whether the coroutine has finished, the inner one holds the exit code.
  // An empty inner value inside a set outer one therefore means that it ended without a code.
  std::optional<std::optional<int>> result;
  const QStringList arguments{QStringLiteral("-c"), QStringLiteral("exit 7")};
  // The lambda captures nothing on purpose: the closure is gone at the end of this statement while
  // the coroutine may still be suspended. Parameters live in the coroutine's frame, so args is a
  // copy there and out refers to the test's local.
  [](std::optional<std::optional<int>>& out, QStringList args) -> QCoro::Task<> {
    out = co_await runProcess(QStringLiteral("/bin/sh"), args);
  }(result, arguments);
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
  EXPECT_EQ(*result, std::optional<int>(7));

  std::optional<std::optional<int>> missing;
  [](std::optional<std::optional<int>>& out) -> QCoro::Task<> {
    out = co_await runProcess(QStringLiteral("/nonexistent/program"), {});
  }(missing);
  ASSERT_TRUE(QTest::qWaitFor([&] { return missing.has_value(); }, 10000));
  // A program that cannot be started gives an empty code, not an exception or some number.
  EXPECT_EQ(*missing, std::nullopt);
}

}  // namespace
}  // namespace qela::app::ui
