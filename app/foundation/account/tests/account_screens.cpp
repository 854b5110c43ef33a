// Shows one account screen in a window of the program's size against the fake service and
// writes it as a PNG, so its Korean texts and layout can be looked at on a real X server.
//   qela_account_screens OUT.png login|signup|verify|reset|reset-code|delete|delete-files|referral
//                        [HOLD_MS]
// HOLD_MS keeps the window up after the PNG is written, for a capture from outside.

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "form.h"
#include "qela/app/account/account_deletion_page.h"
#include "qela/app/account/account_pages.h"
#include "qela/app/account/email_verification_page.h"
#include "qela/app/account/login_page.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/account/referral_page.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/account_scripts.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"

namespace {

using namespace qela;

// Stands in for the program's opened files and answers from two lists that main fills directly.
// The close and scan calls finish at once and leave both lists as they are, so a file reported as
// closed is still listed afterwards.
class Files final : public app::OpenedFiles {
 public:
  // Looks at the open sessions alone, so a waiting recovery copy does not count as an opened file.
  bool hasOpenedFiles() const override { return !open.isEmpty(); }
  QList<app::OpenedFileSession> openedSessions() const override { return open; }
  QCoro::Task<bool> closeOpenedFileOnce(app::OpenedFileSession) override { co_return true; }
  QList<app::OpenedFileRecovery> recoveryCopies() const override { return waiting; }
  QCoro::Task<> scanOpenFolders() override { co_return; }
  QCoro::Task<> closeAllOpenedFiles() override { co_return; }
  QCoro::Task<> syncLocalPaths() override { co_return; }
  QList<app::OpenedFileSession> open;
  QList<app::OpenedFileRecovery> waiting;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args =
      testing::PreviewArgs::parse(argc, argv,
                                  {.shot = true,
                                   .modes = {"login", "signup", "verify", "reset", "reset-code",
                                             "delete", "delete-files", "referral"},
                                   .more = "[HOLD_MS]"});
  // Exit code 2 means unusable arguments, and 1 is kept for a screen that could not be brought up
  // or saved.
  if (!args) return 2;
  const QByteArray& screen = args->mode();
  testing::FakeService service;
  testing::scriptAccountEndpoints(service);
  // The sign-up screen looks this code up when its mode is chosen. It is scripted before any page
  // exists, because the lookup goes out as soon as the mode changes.
  service.script("GET", testing::account_paths::kPendingReferral,
                 testing::ScriptedReply::json(200, R"({"code":"qela24"})"));
  testing::PreviewClient client(service);
  app::ui::QtTimerSource timers;
  Files files;
  // The shell gets the address of the files rather than a copy, so lists filled later are seen
  // through it. Declaring the files first also keeps them alive until the shell is gone.
  testing::PreviewShell shell(client, &files);
  app::AppContext& context = shell.context;
  app::AccountEnvironment environment{client.clock, timers, app::defaultStoreLinks()};
  (void)client.prefs.set("email", std::string("kim@example.com"));
  (void)client.prefs.set("user_id", std::string("u1"));

  // Declared after the client, timers, shell and environment, so it is destroyed before them,
  // while what its pages refer to still exists.
  testing::PreviewWindow window;
  app::ui::Navigator* navigator = &window.navigator();
  if (!window.show()) return 1;

  if (screen == "login" || screen == "signup") {
    auto* page = new app::LoginPage(context, environment);
    navigator->push(page);
    if (screen == "signup") {
      page->chooseMode(true);
      page->passwordField()->setText(QStringLiteral("비밀번호"));
    } else {
      page->qrToggle()->click();
    }
  } else if (screen == "verify") {
    (void)client.store.write("token", "legacy-token");
    // The token has to be in the store before this call, which brings the session up from what is
    // stored there.
    if (!client.restoreSession()) return 1;
    navigator->push(app::accountEmailVerification(context, environment));
  } else if (screen == "reset" || screen == "reset-code") {
    auto* page =
        new app::PasswordResetPage(context, environment, QStringLiteral("kim@example.com"));
    navigator->push(page);
    if (screen == "reset-code") {
      // The first press asks for the code. The code field is filled only once codeSent() holds,
      // and the wait keeps the event loop running so that the reply can arrive.
      page->mainButton()->click();
      if (!QTest::qWaitFor([&] { return page->codeSent(); }, 5000)) return 1;
      page->codeField()->setText(QStringLiteral("12345"));
      page->confirmationField()->setText(QStringLiteral("x"));
      // The same button now submits the form as it stands: five digits, a one-character
      // confirmation and no new password set here.
      page->mainButton()->click();
    }
  } else if (screen == "delete" || screen == "delete-files") {
    auto* page = new app::AccountDeletionPage(context);
    navigator->push(page);
    if (screen == "delete-files") {
      // The page was built while both lists were empty. They get one open document and one waiting
      // copy before the button is pressed, and nothing here answers what that press brings up.
      files.open = {{QStringLiteral("f1"), QStringLiteral("계약서.pdf")}};
      files.waiting = {{QStringLiteral("보고서.docx")}};
      page->passwordField()->setText(QStringLiteral("password"));
      page->consentBox()->setChecked(true);
      page->deleteButton()->click();
    }
  } else {
    navigator->push(new app::ReferralPage(context));
  }
  // A fixed wait with the event loop running, so that replies and repaints still under way land
  // before the picture is taken.
  QTest::qWait(1500);
  if (!window.saveShot(args->shotPath())) return 1;
  QTest::qWait(args->number(0, 0));
  window.close();
  service.stop();
  return 0;
}
