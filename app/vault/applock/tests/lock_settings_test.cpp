// The lock rows of the settings page, the change of method with its confirmation, the choice
// of the grace period and the system authentication that nothing answers here.

#include "qela/app/applock/lock_settings.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app_lock_fixture.h"
#include "qela/app/applock/app_lock_pages.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

using channels::MethodResult;

// Drives the settings page in a navigator of its own, with the lock's pages installed. A test
// pushes the page, taps one of its rows, waits for the page or dialog the tap brings up and types
// into its field. What came of it is read back from the row's subtitle, the navigator, the
// preferences, the store and the scripted host.
class LockSettingsTest : public AppLockFixture {
 protected:
  void SetUp() override {
    AppLockFixture::SetUp();
    // SettingsPage is built from the context alone, so the lock's pages have to be in
    // context->pages before a test opens one.
    installAppLockPages(context->pages, *lock, clock);
    nav.resize(900, 700);
    // A bare widget lies at the bottom of the stack, so popToFirst in TearDown has something to go
    // back to and topPage returns null for it.
    nav.setFirstRoute(new QWidget);
    nav.show();
  }
  // The pages work on the context and the lock, so they are popped before the base fixture takes
  // those down. The event rounds let work queued by the pop run while both are still there.
  void TearDown() override {
    nav.popToFirst();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    AppLockFixture::TearDown();
  }

  SettingsPage* openSettings() {
    auto* page = new SettingsPage(*context);
    nav.push(page);
    return page;
  }
  // Null stands both for a page of another kind and for another title, so the result can be polled
  // while pages change.
  ui::AppBarPage* topPage(const QString& title) {
    auto* page = dynamic_cast<ui::AppBarPage*>(nav.currentPage());
    return page != nullptr && page->title() == title ? page : nullptr;
  }
  bool waitForPage(const QString& title) {
    return QTest::qWaitFor([&] { return topPage(title) != nullptr; });
  }
  // The page is dereferenced at once, so callers wait for it by title first.
  LockSecretField* fieldOn(QWidget* page) { return page->findChild<LockSecretField*>(); }
  // Return submits the entry but its check ends later, so callers wait for a message or the next
  // page. A pattern field has no text field and can't be driven this way.
  void enter(LockSecretField* field, const QString& text) {
    QTest::keyClicks(field->textField(), text);
    QTest::keyClick(field->textField(), Qt::Key_Return);
  }

  ui::Navigator nav;
};

TEST_F(LockSettingsTest, MethodRowFollowsTheLockWithoutBeingRebuilt) {
  SettingsPage* page = openSettings();
  ui::StatusRow* row = page->row(QStringLiteral("잠금 방식"));
  ASSERT_NE(row, nullptr);
  // Read before the event loop has run: the stored lock isn't known yet, and the row says so
  // instead of claiming that none is set.
  EXPECT_EQ(row->subtitle(), QStringLiteral("확인 중"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return row->subtitle() == QStringLiteral("설정 필요"); }));
  setUpPin();
  EXPECT_EQ(row->subtitle(), QStringLiteral("PIN"));
  // The one row pointer serves to the end. From here no wait stands between a change of the lock
  // and the check, so the row has to have followed by the time the call is done.
  awaitTask(lock->saveAppLock(AppLockMethod::pattern, QStringLiteral("0-1-2-5")));
  EXPECT_EQ(row->subtitle(), QStringLiteral("패턴"));
  lock->clearAppLockData();
  EXPECT_EQ(row->subtitle(), QStringLiteral("설정 필요"));
}

TEST_F(LockSettingsTest, AutoLockSubtitleNamesGraceAndIdleMinutes) {
  // The idle time depends on the grace: 900 seconds give 15 minutes for both, while 30 seconds go
  // with 5 idle minutes.
  EXPECT_EQ(autoLockSubtitle(900),
            QStringLiteral("다른 창으로 옮기거나 최소화한 뒤 15분 · 입력 없이 15분 지나도 잠김"));
  EXPECT_EQ(autoLockSubtitle(30),
            QStringLiteral("다른 창으로 옮기거나 최소화한 뒤 30초 · 입력 없이 5분 지나도 잠김"));
  // Set before the page exists, so the row has to start out with the stored grace.
  lock->setAppLockGrace(900);
  ui::StatusRow* row = openSettings()->row(QStringLiteral("자동 잠금"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->subtitle(), autoLockSubtitle(900));
}

TEST_F(LockSettingsTest, AutoLockDialogListsTheChoicesAndStoresTheOneChosen) {
  ui::StatusRow* row = openSettings()->row(QStringLiteral("자동 잠금"));
  row->tap();
  QWidget* dialog = nav.topDialog();
  ASSERT_NE(dialog, nullptr);
  QStringList texts;
  for (auto* label : dialog->findChildren<QLabel*>()) texts.append(label->text());
  EXPECT_TRUE(texts.contains(QStringLiteral("다른 창으로 옮기거나 최소화한 뒤 잠금")));
  EXPECT_TRUE(
      texts.contains(QStringLiteral("현재 설정에서는 QELA 창에서 입력 없이 5분 지나도 잠깁니다.")));
  QStringList choices;
  ui::StatusRow* current = nullptr;
  // QLabel is a QFrame too, so the cast is what sorts the choices from the other frames. The
  // current choice is the one holding a label with the check glyph.
  for (auto* frame : dialog->findChildren<QFrame*>()) {
    auto* choice = dynamic_cast<ui::StatusRow*>(frame);
    if (choice == nullptr) continue;
    choices.append(choice->title());
    for (auto* label : choice->findChildren<QLabel*>()) {
      if (label->text() == ui::iconGlyph(ui::Icon::check)) current = choice;
    }
  }
  EXPECT_EQ(choices,
            (QStringList{QStringLiteral("즉시"), QStringLiteral("30초"), QStringLiteral("1분"),
                         QStringLiteral("5분"), QStringLiteral("15분")}));
  ASSERT_NE(current, nullptr);
  // No grace was set in this test, so the mark stands on the default, which also fits the 5 idle
  // minutes in the text above.
  EXPECT_EQ(current->title(), QStringLiteral("30초"));

  for (auto* frame : dialog->findChildren<QFrame*>()) {
    auto* choice = dynamic_cast<ui::StatusRow*>(frame);
    if (choice != nullptr && choice->title() == QStringLiteral("15분")) choice->tap();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.topDialog() == nullptr; }));
  // No wait here: the choice has to be stored by the time the dialog is gone. The row may follow
  // later.
  EXPECT_EQ(prefs.getInt("app_lock_grace_seconds"), 900);
  EXPECT_TRUE(QTest::qWaitFor([&] { return row->subtitle() == autoLockSubtitle(900); }));

  // Closed without a choice: nothing changes.
  row->tap();
  ASSERT_NE(nav.topDialog(), nullptr);
  // A point near the corner of the dialog's parent lies outside the dialog, so the click dismisses
  // it.
  QTest::mouseClick(nav.topDialog()->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.topDialog() == nullptr; }));
  EXPECT_EQ(prefs.getInt("app_lock_grace_seconds"), 900);
}

TEST_F(LockSettingsTest, ChangingTheMethodConfirmsTheCurrentPinFirst) {
  setUpPin();
  SettingsPage* page = openSettings();
  ui::StatusRow* row = page->row(QStringLiteral("잠금 방식"));
  // The tap acts on the method in force, so the row must have left its loading text first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->subtitle() == QStringLiteral("PIN"); }));

  // Leaving the confirmation with the back control ends the change without a message.
  row->tap();
  ASSERT_TRUE(waitForPage(QStringLiteral("본인 확인")));
  QStringList texts;
  for (auto* label : topPage(QStringLiteral("본인 확인"))->findChildren<QLabel*>()) {
    texts.append(label->text());
  }
  EXPECT_TRUE(texts.contains(QStringLiteral("지금 쓰는 PIN 입력")));
  EXPECT_TRUE(texts.contains(QStringLiteral("잠금 방식을 바꾸려면 먼저 본인을 확인해 주세요.")));
  topPage(QStringLiteral("본인 확인"))->backButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.currentPage() == page; }));
  // The change of method resumes after the page has closed. These rounds give a setup page or a
  // message that shouldn't come the time to show up before the checks.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(nav.currentPage(), page);
  EXPECT_TRUE(nav.snackBarText().isEmpty());

  // A wrong PIN counts like one at the lock; the right one opens the setup.
  row->tap();
  ASSERT_TRUE(waitForPage(QStringLiteral("본인 확인")));
  LockSecretField* field = fieldOn(topPage(QStringLiteral("본인 확인")));
  enter(field, QStringLiteral("1111"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !field->message().isEmpty(); }));
  EXPECT_EQ(field->message(), QStringLiteral("PIN이 맞지 않습니다."));
  EXPECT_EQ(failures(), 1);
  enter(field, QStringLiteral("0420"));
  ASSERT_TRUE(waitForPage(QStringLiteral("잠금 방식 바꾸기")));
  // The right PIN removes the count of failures altogether; it isn't left at zero.
  EXPECT_FALSE(failures().has_value());

  auto* setup = topPage(QStringLiteral("잠금 방식 바꾸기"))->findChild<LockSetupPage*>();
  ASSERT_NE(setup, nullptr);
  EXPECT_LE(setup->maximumWidth(), 380);
  setup->choose(AppLockMethod::password);
  enter(setup->secretField(), QStringLiteral("abcdef"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->step() == LockSetupPage::Step::confirm; }));
  enter(setup->secretField(), QStringLiteral("abcdef"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.currentPage() == page; }));
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("잠금 방식을 바꿨습니다."));
  EXPECT_EQ(row->subtitle(), QStringLiteral("비밀번호"));
  EXPECT_EQ(lock->readAppLockConfig()->method, AppLockMethod::password);
}

TEST_F(LockSettingsTest, StoredDeviceMethodGoesStraightToTheSetupWithTheLockSuppressed) {
  // Written straight to the store, because the setup page doesn't offer the device method.
  ASSERT_TRUE(store.write("app_lock:u1", R"({"method":"device"})").ok());
  // Starts at -1 so that a call that never came differs from one made with no suppression, which
  // would read 0.
  int suppressedDuringCall = -1;
  // The count has to be read inside the call: it is back at 0 when the test goes on.
  host.onCall([&](const testing::HostCall& call) {
    if (call.channel == "qela/app_lock") suppressedDuringCall = context->appLockSuppression.count();
  });
  ui::StatusRow* row = openSettings()->row(QStringLiteral("잠금 방식"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->subtitle() == QStringLiteral("휴대폰 잠금"); }));
  row->tap();
  ASSERT_TRUE(waitForPage(QStringLiteral("잠금 방식 바꾸기")));
  // No script answers the call in this test, and the setup opened all the same.
  const auto calls = host.callsOf("qela/app_lock", "authenticate");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_NE(calls.front().arguments.asMap(), nullptr);
  EXPECT_TRUE(calls.front().arguments.asMap()->empty());  // no title or subtitle
  EXPECT_EQ(suppressedDuringCall, 1);
  EXPECT_EQ(context->appLockSuppression.count(), 0);
}

TEST_F(LockSettingsTest, TenthWrongEntryWhileConfirmingClosesThePageAndSignsOut) {
  restoreSession();
  setUpPin();
  // Nine failures are on record, so the single wrong entry below is the tenth.
  ASSERT_TRUE(prefs.set("app_lock_failures:u1", std::int64_t{9}).ok());
  SettingsPage* page = openSettings();
  page->row(QStringLiteral("잠금 방식"))->tap();
  ASSERT_TRUE(waitForPage(QStringLiteral("본인 확인")));
  enter(fieldOn(topPage(QStringLiteral("본인 확인"))), QStringLiteral("1111"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return topPage(QStringLiteral("본인 확인")) == nullptr; }));
  EXPECT_EQ(nav.currentPage(), page);
  // The page closes before the sign-out is through, hence a second wait. After it both the token
  // and the stored lock are gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return api->signOutReason() == lockSignOutReason(); }));
  EXPECT_FALSE(api->accessToken().has_value());
  EXPECT_EQ(store.values().count("app_lock:u1"), 0u);
}

TEST_F(LockSettingsTest, SystemAuthenticationAnswers) {
  // Of the text answers "ok" alone lets the user through; an unknown word such as "maybe" counts
  // as failed. A host without the method is unavailable, not failed.
  const struct {
    MethodResult answer;
    SystemAuthResult expected;
  } cases[] = {
      {MethodResult::notImplemented(), SystemAuthResult::unavailable},
      {MethodResult::error("PlatformException", "no"), SystemAuthResult::failed},
      {MethodResult::success("ok"), SystemAuthResult::ok},
      {MethodResult::success("cancelled"), SystemAuthResult::cancelled},
      {MethodResult::success("unavailable"), SystemAuthResult::unavailable},
      {MethodResult::success("maybe"), SystemAuthResult::failed},
  };
  for (const auto& c : cases) {
    host.script("qela/app_lock", "authenticate", c.answer);
    EXPECT_EQ(awaitTask(systemAuthenticate(*channel, QStringLiteral("t"))), c.expected);
  }
  const auto last = host.callsOf("qela/app_lock", "authenticate").back();
  ASSERT_NE(last.arguments.asMap(), nullptr);
  // The calls in the loop passed a title and no subtitle, and the subtitle is left out of the map
  // instead of being sent empty.
  EXPECT_EQ(last.arguments.asMap()->size(), 1u);
  EXPECT_EQ(*last.arguments.find("title")->asString(), "t");

  // An answer that isn't text breaks the channel's contract, so it throws where an unknown word
  // would give a failed result.
  host.script("qela/app_lock", "authenticate", MethodResult::success(true));
  EXPECT_THROW(awaitTask(systemAuthenticate(*channel)), std::runtime_error);
}

}  // namespace
}  // namespace qela::app
