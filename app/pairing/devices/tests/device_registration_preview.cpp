// Shows the registration page or the devices tab in a window of the program's size against the
// fake service, for a look on a real X server: "pending" waits for a phone, "rejected" has its
// first poll answered with DEVICE_NOT_FOUND, "devices" lists this PC, a phone and a pending
// phone. The window stays open for the given seconds (default 20).
//   qela_device_registration_preview pending|rejected|devices [seconds] [host name]

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QMainWindow>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/devices/device_registration_page.h"
#include "qela/app/devices/devices_page.h"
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
  if (state != "pending" && state != "rejected" && state != "devices") {
    std::fprintf(stderr, "usage: %s pending|rejected|devices [seconds] [host name]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const QString hostName =
      argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("DESKTOP-AB12CD.LOCAL");

  testing::FakeService service;
  service.script("POST", "/v1/devices",
                 testing::ScriptedReply::json(200, R"({"status":"PENDING","device_id":"dev9"})"));
  service.script("GET", "/v1/devices/dev9",
                 state == "pending" ? testing::ScriptedReply::json(200, R"({"status":"PENDING"})")
                                    : testing::ScriptedReply::json(
                                          404, R"({"code":"DEVICE_NOT_FOUND","message":"없음"})"));
  service.script(
      "GET", "/v1/devices",
      testing::ScriptedReply::json(
          200,
          R"([{"device_id":"dev1","name":"DESKTOP-AB12CD","platform":"windows","status":"ACTIVE",)"
          R"("last_seen_at":1765861200},)"
          R"({"device_id":"p1","name":"김민지의 Galaxy S24","platform":"ANDROID",)"
          R"("status":"ACTIVE","last_seen_at":1765858500},)"
          R"({"device_id":"p2","name":"iPhone 15","platform":"IOS","status":"PENDING"}])"));
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  (void)store.write("token", "preview-token");
  (void)prefs.set("user_id", std::string("u1"));
  (void)prefs.set("email_verified", true);
  if (state == "devices") {
    (void)prefs.set("device_id", std::string("dev1"));
    (void)prefs.set("device_user_id", std::string("u1"));
    (void)prefs.set("device_status", std::string("ACTIVE"));
  }
  testing::FakeHost host;
  host.script(app::kScrLifecycleChannel, "logout", channels::MethodResult::success());
  app::HostChannel channel(host);
  app::SystemWallClock clock;
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  app::ApiClient api(config, prefs, store, channel, clock);
  QCoro::waitFor(api.restoreSession());

  app::AppModeStore modeStore(prefs);
  app::NoOpenedFiles openedFiles;
  NoKeys keys;
  NoLauncher launcher;
  app::AppLifecycle lifecycle;
  app::AppContext context{prefs,     api,         channel,
                          modeStore, openedFiles, keys,
                          launcher,  lifecycle,   app::defaultWebLinks()};
  app::ui::QtTimerSource timers;
  app::DeviceIdentity identity(store, {.hostName = [hostName] { return hostName; }});

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  app::DeviceSigner signer(store);
  if (state == "devices") {
    navigator->setFirstRoute(new app::DevicesPage(context, signer));
  } else {
    navigator->setFirstRoute(new app::DeviceRegistrationPage(context, identity, timers));
  }
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  QTest::qWait(seconds * 1000);
  delete window.takeCentralWidget();
  service.stop();
  return 0;
}
