// Shows the registration page or the devices tab in a window of the program's size against the
// fake service, for a look on a real X server: "pending" waits for a phone, "rejected" has its
// first poll answered with DEVICE_NOT_FOUND, "devices" lists this PC, a phone and a pending
// phone. The window stays open for the given seconds (default 20).
//   qela_device_registration_preview pending|rejected|devices [seconds] [host name]

#include <QApplication>
#include <QTest>

#include "qela/app/devices/device_registration_page.h"
#include "qela/app/devices/devices_page.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"

using namespace qela;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv, {.modes = {"pending", "rejected", "devices"}, .more = "[seconds] [host name]"});
  if (!args) return 2;
  const QByteArray& state = args->mode();
  const int seconds = args->number(0, 20);
  const QString hostName = args->text(1, QStringLiteral("DESKTOP-AB12CD.LOCAL"));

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
  testing::PreviewClient client(service);
  (void)client.store.write("token", "preview-token");
  (void)client.prefs.set("user_id", std::string("u1"));
  (void)client.prefs.set("email_verified", true);
  if (state == "devices") {
    (void)client.prefs.set("device_id", std::string("dev1"));
    (void)client.prefs.set("device_user_id", std::string("u1"));
    (void)client.prefs.set("device_status", std::string("ACTIVE"));
  }
  if (!client.restoreSession()) return 1;

  testing::PreviewShell shell(client);
  app::ui::QtTimerSource timers;
  app::DeviceIdentity identity(client.store, {.hostName = [hostName] { return hostName; }});
  app::DeviceSigner signer(client.store);
  QWidget* page = nullptr;
  if (state == "devices") {
    page = new app::DevicesPage(shell.context, signer);
  } else {
    page = new app::DeviceRegistrationPage(shell.context, identity, timers);
  }
  testing::PreviewWindow window(page);
  (void)window.show();
  QTest::qWait(seconds * 1000);
  window.close();
  service.stop();
  return 0;
}
