// Shows one account screen in a window of the program's size against the fake service and
// writes it as a PNG, so its Korean texts and layout can be looked at on a real X server.
//   qela_account_screens OUT.png login|signup|verify|reset|reset-code|delete|delete-files|referral
//                        [HOLD_MS]
// HOLD_MS keeps the window up after the PNG is written, for a capture from outside.

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "form.h"
#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/account/account_deletion_page.h"
#include "qela/app/account/account_pages.h"
#include "qela/app/account/email_verification_page.h"
#include "qela/app/account/login_page.h"
#include "qela/app/account/password_reset_page.h"
#include "qela/app/account/referral_page.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/account_scripts.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace {

using namespace qela;

class Files final : public app::OpenedFiles {
 public:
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

class Keys final : public app::ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class Launcher final : public app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QByteArray screen = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  const QList<QByteArray> screens{"login",      "signup", "verify",       "reset",
                                  "reset-code", "delete", "delete-files", "referral"};
  if (argc < 3 || !screens.contains(screen)) {
    std::fprintf(stderr, "usage: %s OUTPUT.png %s [HOLD_MS]\n", argv[0],
                 screens.join('|').constData());
    return 2;
  }
  testing::FakeService service;
  testing::scriptAccountEndpoints(service);
  service.script("GET", testing::account_paths::kPendingReferral,
                 testing::ScriptedReply::json(200, R"({"code":"qela24"})"));
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  host.script(app::kScrLifecycleChannel, "logout", channels::MethodResult::success());
  app::HostChannel channel(host);
  app::SystemWallClock clock;
  app::ui::QtTimerSource timers;
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  app::ApiClient api(config, prefs, store, channel, clock);
  app::AppModeStore modeStore(prefs);
  Files files;
  Keys keys;
  Launcher launcher;
  app::AppLifecycle lifecycle;
  app::AppContext context{
      prefs, api, channel, modeStore, files, keys, launcher, lifecycle, app::defaultWebLinks()};
  app::AccountEnvironment environment{clock, timers, app::defaultStoreLinks()};
  (void)prefs.set("email", std::string("kim@example.com"));
  (void)prefs.set("user_id", std::string("u1"));

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  navigator->setFirstRoute(new QWidget);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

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
    (void)store.write("token", "legacy-token");
    bool restored = false;
    [](app::ApiClient& a, bool& out) -> QCoro::Task<> {
      co_await a.restoreSession();
      out = true;
    }(api, restored);
    if (!QTest::qWaitFor([&] { return restored; }, 5000)) return 1;
    navigator->push(app::accountEmailVerification(context, environment));
  } else if (screen == "reset" || screen == "reset-code") {
    auto* page =
        new app::PasswordResetPage(context, environment, QStringLiteral("kim@example.com"));
    navigator->push(page);
    if (screen == "reset-code") {
      page->mainButton()->click();
      if (!QTest::qWaitFor([&] { return page->codeSent(); }, 5000)) return 1;
      page->codeField()->setText(QStringLiteral("12345"));
      page->confirmationField()->setText(QStringLiteral("x"));
      page->mainButton()->click();
    }
  } else if (screen == "delete" || screen == "delete-files") {
    auto* page = new app::AccountDeletionPage(context);
    navigator->push(page);
    if (screen == "delete-files") {
      files.open = {{QStringLiteral("f1"), QStringLiteral("계약서.pdf")}};
      files.waiting = {{QStringLiteral("보고서.docx")}};
      page->passwordField()->setText(QStringLiteral("password"));
      page->consentBox()->setChecked(true);
      page->deleteButton()->click();
    }
  } else {
    navigator->push(new app::ReferralPage(context));
  }
  QTest::qWait(1500);
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) return 1;
  if (argc > 3) QTest::qWait(QByteArray(argv[3]).toInt());
  service.stop();
  return 0;
}
