// Shows the work-unlock screen (or the work-lock settings screen) in a window of the program's
// size against the fake service and writes it as a PNG, so its Korean texts and layout can be
// looked at on a real X server.
//   qela_work_unlock_preview OUT.png phone|mail|settings

#include <QApplication>
#include <QTest>

#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/worklock/work_lock_settings_screen.h"
#include "qela/app/worklock/work_unlock_screen.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"

using namespace qela;

// Scripts the service's replies for one mode, opens the matching screen, gives the event loop time
// to settle it, and saves a picture of the window. In mail mode it also asks for the mail, so the
// picture shows the state after sending. The replies are in place before the screen opens, because
// opening it already sends requests. It returns 2 for wrong arguments, 1 when the window, screen
// or picture fails, and 0 otherwise.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv, {.shot = true, .modes = {"phone", "mail", "settings"}});
  if (!args) return 2;
  const QByteArray& path = args->mode();
  testing::FakeService service;
  const bool phone = path == "phone";
  const bool settings = path == "settings";
  if (settings) {
    service.script("GET", "/v1/work-unlock",
                   testing::ScriptedReply::json(
                       200, R"({"enforced":true,"locked":false,"minutes":10,"method":"EMAIL",)"
                            R"("desktop":true,"phone_available":false,"remaining_sec":421})"));
  } else {
    // The method alone picks the path: both replies say that the phone is available.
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
  // The id has to match request_id above. PENDING keeps the code on the screen instead of closing
  // it.
  service.script("GET", "/v1/work-unlock/phone/req_7f3a",
                 testing::ScriptedReply::json(200, R"({"status":"PENDING"})"));
  service.script("POST", "/v1/work-unlock/email",
                 testing::ScriptedReply::json(200, R"({"email":"kim@example.com"})"));
  testing::PreviewClient client(service);
  // These come before the window, so they are destroyed after it and the screens in it that refer
  // to them.
  app::ui::QtTimerSource timers;
  app::CancellingFilePicker files;

  testing::PreviewWindow window;
  app::ui::Navigator& navigator = window.navigator();
  if (!window.show()) return 1;
  if (settings) {
    auto* screen =
        new app::WorkLockSettingsScreen(client.api, [&](QWidget* caller, app::ApiClient& a) {
          return app::showWorkUnlockScreen(caller, a, timers, files);
        });
    navigator.push(screen);
    screen->reload();
  } else {
    (void)app::showWorkUnlockScreen(window.firstPage(), client.api, timers, files);
  }
  // Runs the event loop, without which no reply is handled and nothing is painted.
  QTest::qWait(1500);
  if (!phone && !settings) {
    auto* screen = dynamic_cast<app::WorkUnlockScreen*>(navigator.currentPage());
    if (screen == nullptr) return 1;
    screen->requestMail();
    QTest::qWait(1500);
  }
  if (!window.saveShot(args->shotPath())) return 1;
  window.close();
  service.stop();
  return 0;
}
