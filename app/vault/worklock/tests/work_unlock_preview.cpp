// Shows the work-unlock screen (or the work-lock settings screen) in a window of the program's
// size against the fake service and writes it as a PNG, so its Korean texts and layout can be
// looked at on a real X server.
//   qela_work_unlock_preview OUT.png phone|mail|settings

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/worklock/work_lock_settings_screen.h"
#include "qela/app/worklock/work_unlock_screen.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace {

using namespace qela;

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QByteArray path = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  if (argc < 3 || (path != "phone" && path != "mail" && path != "settings")) {
    std::fprintf(stderr, "usage: %s OUTPUT.png phone|mail|settings\n", argv[0]);
    return 2;
  }
  testing::FakeService service;
  const bool phone = path == "phone";
  const bool settings = path == "settings";
  if (settings) {
    service.script("GET", "/v1/work-unlock",
                   testing::ScriptedReply::json(
                       200, R"({"enforced":true,"locked":false,"minutes":10,"method":"EMAIL",)"
                            R"("desktop":true,"phone_available":false,"remaining_sec":421})"));
  } else {
    service.script(
        "GET", "/v1/work-unlock",
        testing::ScriptedReply::json(
            200, phone ? R"({"enforced":true,"locked":true,"minutes":10,"method":"PHONE",)"
                         R"("desktop":true,"phone_available":true})"
                       : R"({"enforced":true,"locked":true,"minutes":15,"method":"EMAIL",)"
                         R"("desktop":true,"phone_available":true})"));
  }
  service.script("POST", "/v1/work-unlock/phone/start",
                 testing::ScriptedReply::json(
                     200, R"({"qr_payload":"qela-work-unlock:req_7f3a:3q2c1b","request_id":)"
                          R"("req_7f3a","expires_in":120})"));
  service.script("GET", "/v1/work-unlock/phone/req_7f3a",
                 testing::ScriptedReply::json(200, R"({"status":"PENDING"})"));
  service.script("POST", "/v1/work-unlock/email",
                 testing::ScriptedReply::json(200, R"({"email":"kim@example.com"})"));
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  app::HostChannel channel(host);
  app::SystemWallClock clock;
  app::ui::QtTimerSource timers;
  app::CancellingFilePicker files;
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  app::ApiClient api(config, prefs, store, channel, clock);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  auto* first = new QWidget;
  navigator->setFirstRoute(first);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  if (settings) {
    auto* screen = new app::WorkLockSettingsScreen(api, [&](QWidget* caller, app::ApiClient& a) {
      return app::showWorkUnlockScreen(caller, a, timers, files);
    });
    navigator->push(screen);
    screen->reload();
  } else {
    (void)app::showWorkUnlockScreen(first, api, timers, files);
  }
  QTest::qWait(1500);
  if (!phone && !settings) {
    auto* screen = dynamic_cast<app::WorkUnlockScreen*>(navigator->currentPage());
    if (screen == nullptr) return 1;
    screen->requestMail();
    QTest::qWait(1500);
  }
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) return 1;
  service.stop();
  return 0;
}
