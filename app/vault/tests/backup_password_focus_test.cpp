// The backup password dialog takes the keys when it shows, also right after a chooser closed,
// and is drawn with the app's own fields.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

#include "qela/app/backup/vault_transfer.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/plain_controls.h"

namespace qela::app {
namespace {

QCoro::Task<> ask(QWidget* over, BackupPasswordMode mode) {
  (void)co_await askBackupPassword(over, mode);
}

// The file chooser of the import is a window of its own; once it closes, no window manager
// need hand the keys back to the program's window.
TEST(BackupPasswordFocusTest, ThePasswordFieldTakesTheKeysAfterTheChooserClosed) {
  for (const BackupPasswordMode mode : {BackupPasswordMode::enter, BackupPasswordMode::set}) {
    QMainWindow window;
    auto* navigator = new ui::Navigator;
    auto* page = new QWidget;
    navigator->setFirstRoute(page);
    window.setCentralWidget(navigator);
    window.resize(900, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    {
      QWidget chooser;
      chooser.resize(400, 300);
      chooser.show();
      chooser.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&chooser));
    }
    QCoreApplication::processEvents();
    ASSERT_FALSE(window.isActiveWindow());

    ask(page, mode);
    auto* dialog = dynamic_cast<BackupPasswordDialog*>(navigator->topDialog());
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_EQ(QApplication::focusWidget(), dialog->passwordField());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
    EXPECT_EQ(dialog->passwordField()->text(), QStringLiteral("pw"));
    navigator->closeDialog(dialog);
  }
}


// Both fields, in either mode, are the app's own: no bare platform field beside its buttons.
TEST(BackupPasswordLookTest, EveryFieldAndButtonIsOneOfTheAppsOwn) {
  for (const BackupPasswordMode mode : {BackupPasswordMode::enter, BackupPasswordMode::set}) {
    SCOPED_TRACE(mode == BackupPasswordMode::set ? "set" : "enter");
    BackupPasswordDialog dialog(mode, std::make_shared<std::optional<SecretBytes>>());
    EXPECT_EQ(ui::testing::plainControls(dialog), std::vector<std::string>{});
    EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);
  }
}

}  // namespace
}  // namespace qela::app
