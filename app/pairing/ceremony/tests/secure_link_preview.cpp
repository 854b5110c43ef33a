// Shows the link screen in a window of the program's size against the fake service and a
// scripted host, for a look on a real X server: "start" as a device-key session first finds it,
// "error" after the main button was pressed without a witness, "renewed" with the access
// confirmed. The window stays open for the given seconds (default 20).
//   qela_secure_link_preview start|error|renewed [seconds]

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "qela/app/ceremony/secure_link_screen.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"

using namespace qela;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv, {.modes = {"start", "error", "renewed"}, .more = "[seconds]"});
  if (!args) return 2;
  const QByteArray& state = args->mode();
  const int seconds = args->number(0, 20);

  testing::FakeService service;
  testing::PreviewClient client(service);
  const std::int64_t now = client.clock.nowUnixMs();
  const app::Credentials credentials{
      "u1",          std::string(64, 'a'), "dev-1", std::string(43, 'A'), std::string(43, 'R'),
      now + 600'000, now + 86'400'000};
  (void)client.store.write("scr_credentials", credentials.toJson().dump());
  (void)client.prefs.set("user_id", std::string("u1"));
  (void)client.prefs.set("email", std::string("kim.minji@example.com"));
  (void)client.prefs.set("email_verified", true);
  (void)client.prefs.set("auth_mode", std::string("scr"));
  client.host.script(app::kScrPairChannel, "cancel", channels::MethodResult::success());
  if (!client.restoreSession()) return 1;
  if (state == "renewed") client.api.setAccessConfirmed(true);
  app::WitnessSettings witnessSettings;
  if (state != "error") witnessSettings.baseUrl = QString::fromStdString(service.baseUrl());
  app::WitnessClient witness(client.api, witnessSettings);
  testing::PreviewShell shell(client);

  auto* screen = new app::SecureLinkScreen(shell.context, witness);
  testing::PreviewWindow window(screen);
  (void)window.show();
  if (state == "error") {
    QTest::qWait(200);
    screen->findChild<QPushButton*>(QStringLiteral("authenticateButton"))->click();
  }
  QTest::qWait(seconds * 1000);
  window.close();
  service.stop();
  return 0;
}
