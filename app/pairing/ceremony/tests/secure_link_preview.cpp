// Shows the link screen in a window of the program's size against the fake service and a
// scripted host, for a look on a real X server: "start" as a device-key session first finds it,
// "error" after the main button was pressed without a witness, "renewed" with the access
// confirmed. The window stays open for the given seconds (default 20).
//   qela_secure_link_preview start|error|renewed [seconds]

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/ceremony/secure_link_screen.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace {

using namespace qela;

class NoKeys final : public app::ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class NoLauncher final : public app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QByteArray state = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (state != "start" && state != "error" && state != "renewed") {
    std::fprintf(stderr, "usage: %s start|error|renewed [seconds]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;

  testing::FakeService service;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  app::SystemWallClock clock;
  const std::int64_t now = clock.nowUnixMs();
  const app::Credentials credentials{
      "u1",          std::string(64, 'a'), "dev-1", std::string(43, 'A'), std::string(43, 'R'),
      now + 600'000, now + 86'400'000};
  (void)store.write("scr_credentials", credentials.toJson().dump());
  (void)prefs.set("user_id", std::string("u1"));
  (void)prefs.set("email", std::string("kim.minji@example.com"));
  (void)prefs.set("email_verified", true);
  (void)prefs.set("auth_mode", std::string("scr"));
  testing::FakeHost host;
  host.script(app::kScrLifecycleChannel, "logout", channels::MethodResult::success());
  host.script(app::kScrPairChannel, "cancel", channels::MethodResult::success());
  app::HostChannel channel(host);
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  app::ApiClient api(config, prefs, store, channel, clock);
  QCoro::waitFor(api.restoreSession());
  if (state == "renewed") api.setAccessConfirmed(true);
  app::WitnessSettings witnessSettings;
  if (state != "error") witnessSettings.baseUrl = QString::fromStdString(service.baseUrl());
  app::WitnessClient witness(api, witnessSettings);

  app::AppModeStore modeStore(prefs);
  app::NoOpenedFiles openedFiles;
  NoKeys keys;
  NoLauncher launcher;
  app::AppLifecycle lifecycle;
  app::AppContext context{prefs,     api,         channel,
                          modeStore, openedFiles, keys,
                          launcher,  lifecycle,   app::defaultWebLinks()};

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  auto* screen = new app::SecureLinkScreen(context, witness);
  navigator->setFirstRoute(screen);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (state == "error") {
    QTest::qWait(200);
    screen->findChild<QPushButton*>(QStringLiteral("authenticateButton"))->click();
  }
  QTest::qWait(seconds * 1000);
  delete window.takeCentralWidget();
  service.stop();
  return 0;
}
