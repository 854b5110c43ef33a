// The app lock's screens deleted while their work is out: the gate during an unlock check, the
// setup's save and the sign-out; the settings page during the system authentication and while
// the confirmation or the setup page it opened is up; the confirmation and setup pages during
// their own check and save. Whatever the work ends with, nothing of the screen runs on.

#include <QLineEdit>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app_lock_fixture.h"
#include "qela/app/applock/app_lock_gate.h"
#include "qela/app/applock/app_lock_pages.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_settings.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldHostCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;

void lockLateEnter(LockSecretField* field, const QString& text) {
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field->textField(), text);
  QTest::keyClick(field->textField(), Qt::Key_Return);
}

// The lock's hashes run on the worker pool: the wait is out while the field is busy and ends
// when the pool is done.
std::unique_ptr<HeldWait> lockLateHash(std::function<bool()> out) {
  return std::make_unique<HeldWait>(std::vector<LateEnd>{LateEnd::success}, std::move(out),
                                    [](LateEnd) {
                                      QThreadPool::globalInstance()->waitForDone(20000);
                                    });
}

class LockLateCallsTest : public AppLockFixture {
 protected:
  void TearDown() override {
    if (nav) nav->popToFirst();
    delete window.data();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    AppLockFixture::TearDown();
  }

  // The navigator under a gate in a window; the gate goes with the case's deletion.
  AppLockGate* makeGate() {
    delete window.data();
    window = new QWidget;
    window->resize(900, 700);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new ui::Navigator;
    nav->setFirstRoute(new QWidget);
    auto* gate = new AppLockGate(*context, *lock, clock, nav, {});
    layout->addWidget(gate);
    window->show();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return gate->overlay() != AppLockGate::Overlay::loading; }, 5000));
    return gate;
  }

  // The settings page pushed over a navigator of its own, with no gate.
  SettingsPage* openSettings() {
    if (!nav) {
      delete window.data();
      window = new QWidget;
      window->resize(900, 700);
      auto* layout = new QVBoxLayout(window);
      nav = new ui::Navigator;
      layout->addWidget(nav);
      nav->setFirstRoute(new QWidget);
      installAppLockPages(context->pages, *lock, clock);
      window->show();
    }
    auto* page = new SettingsPage(*context);
    nav->push(page);
    return page;
  }
  ui::AppBarPage* lockLateTop(const QString& title) {
    auto* page = dynamic_cast<ui::AppBarPage*>(nav->currentPage());
    return page != nullptr && page->title() == title ? page : nullptr;
  }
  void tapMethodRow(SettingsPage* page, const QString& subtitle) {
    ui::StatusRow* row = page->row(QStringLiteral("잠금 방식"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->subtitle() == subtitle; }));
    row->tap();
  }
  // The settings page with the confirmation page open over it.
  SettingsPage* openConfirmation() {
    SettingsPage* page = openSettings();
    tapMethodRow(page, QStringLiteral("PIN"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lockLateTop(QStringLiteral("본인 확인")); }));
    return page;
  }
  // The settings page with the setup page open over it, the password entered once.
  SettingsPage* openSetup() {
    SettingsPage* page = openConfirmation();
    lockLateEnter(lockLateTop(QStringLiteral("본인 확인"))->findChild<LockSecretField*>(),
                  QStringLiteral("0420"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lockLateTop(QStringLiteral("잠금 방식 바꾸기")); }));
    auto* setup = lockLateTop(QStringLiteral("잠금 방식 바꾸기"))->findChild<LockSetupPage*>();
    setup->choose(AppLockMethod::password);
    lockLateEnter(setup->secretField(), QStringLiteral("abcdef"));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return setup->step() == LockSetupPage::Step::confirm; }));
    return page;
  }

  qela::testing::LateCallWorld world(bool withNavigator) {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = withNavigator ? nav.data() : nullptr;
    return w;
  }

  QPointer<QWidget> window;
  QPointer<ui::Navigator> nav;
};

TEST_F(LockLateCallsTest, TheGateDuringTheUnlockCheck) {
  restoreSession();
  setUpPin();
  for (const char* pin : {"0420", "1111"}) {
    LateCallCase c;
    c.name = std::string("unlock check of ") + pin;
    c.hold = [] { return lockLateHash([] { return true; }); };
    c.open = [this, pin]() -> QWidget* {
      AppLockGate* gate = makeGate();
      EXPECT_EQ(gate->overlay(), AppLockGate::Overlay::locked);
      lockLateEnter(gate->unlockField(), QString::fromLatin1(pin));
      return gate;
    };
    runLateCall(c, world(false));
  }
}

TEST_F(LockLateCallsTest, TheGateDuringTheSetupSaveAndTheSignOut) {
  restoreSession();
  LateCallCase setup;
  setup.name = "setup save";
  setup.hold = [] { return lockLateHash([] { return true; }); };
  setup.open = [this]() -> QWidget* {
    AppLockGate* gate = makeGate();
    EXPECT_EQ(gate->overlay(), AppLockGate::Overlay::setup);
    gate->setupPage()->choose(AppLockMethod::pin);
    lockLateEnter(gate->setupPage()->secretField(), QStringLiteral("0420"));
    lockLateEnter(gate->setupPage()->secretField(), QStringLiteral("0420"));
    return gate;
  };
  runLateCall(setup, world(false));

  LateCallCase signOut;
  signOut.name = "sign-out";
  signOut.hold = [this] {
    // The kit's host handler outlives its held call: answered by a script again before the
    // restore (which reaches the host itself) and after the case.
    host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
    if (!api->accessToken()) {
      EXPECT_TRUE(prefs.remove("signed_out").ok());
      restoreSession();
    }
    return std::make_unique<HeldHostCall>(host, std::string(kScrLifecycleChannel), "logout",
                                          channels::MethodResult::success());
  };
  signOut.open = [this]() -> QWidget* {
    AppLockGate* gate = makeGate();
    detach(gate->resetLockAndSignOut(), "test sign-out");
    return gate;
  };
  runLateCall(signOut, world(false));
  host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
}

TEST_F(LockLateCallsTest, TheSettingsPageDuringTheSystemAuthentication) {
  ASSERT_TRUE(store.write("app_lock:u1", R"({"method":"device"})").ok());
  LateCallCase c;
  c.name = "system authentication";
  c.hold = [this] {
    return std::make_unique<HeldHostCall>(host, std::string(kAppLockChannel), "authenticate",
                                          channels::MethodResult::success(
                                              channels::ChannelValue(std::string("cancelled"))));
  };
  c.open = [this]() -> QWidget* {
    SettingsPage* page = openSettings();
    tapMethodRow(page, QStringLiteral("휴대폰 잠금"));
    return page;
  };
  runLateCall(c, world(true));
}

TEST_F(LockLateCallsTest, TheSettingsPageUnderItsConfirmationAndSetup) {
  setUpPin();
  // The page opened over it closes, confirmed, as the settings page goes.
  LateCallCase confirmation;
  confirmation.name = "confirmation page";
  confirmation.hold = [this] {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success},
        [this] { return lockLateTop(QStringLiteral("본인 확인")) != nullptr; }, [](LateEnd) {});
  };
  confirmation.open = [this]() -> QWidget* { return openConfirmation(); };
  confirmation.remove = [this](QWidget* page) {
    QWidget* top = nav->currentPage();
    delete page;
    nav->pop(top, true);
  };
  runLateCall(confirmation, world(true));

  LateCallCase setup;
  setup.name = "setup page";
  setup.hold = [this] {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success},
        [this] { return lockLateTop(QStringLiteral("잠금 방식 바꾸기")) != nullptr; },
        [](LateEnd) {});
  };
  setup.open = [this]() -> QWidget* {
    setUpPin();
    return openSetup();
  };
  setup.remove = [this](QWidget* page) {
    QWidget* top = nav->currentPage();
    delete page;
    nav->pop(top, true);
  };
  runLateCall(setup, world(true));
}

TEST_F(LockLateCallsTest, TheConfirmationAndSetupPagesDuringTheirOwnWork) {
  for (const char* pin : {"0420", "1111"}) {
    LateCallCase c;
    c.name = std::string("confirmation check of ") + pin;
    c.hold = [] { return lockLateHash([] { return true; }); };
    c.open = [this, pin]() -> QWidget* {
      setUpPin();
      openConfirmation();
      QWidget* top = lockLateTop(QStringLiteral("본인 확인"));
      lockLateEnter(top->findChild<LockSecretField*>(), QString::fromLatin1(pin));
      return top;
    };
    runLateCall(c, world(true));
  }

  LateCallCase save;
  save.name = "setup save";
  save.hold = [] { return lockLateHash([] { return true; }); };
  save.open = [this]() -> QWidget* {
    setUpPin();
    openSetup();
    QWidget* top = lockLateTop(QStringLiteral("잠금 방식 바꾸기"));
    lockLateEnter(top->findChild<LockSetupPage*>()->secretField(), QStringLiteral("abcdef"));
    return top;
  };
  runLateCall(save, world(true));
}

}  // namespace
}  // namespace qela::app
