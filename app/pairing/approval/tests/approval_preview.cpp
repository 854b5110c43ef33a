// Shows the approval page in a window of the program's size against the fake service and its
// server model, with the evidence kit's phone, and writes it as a PNG, so its Korean texts and
// layout can be looked at on a real X server.
//   qela_approval_preview OUT.png waiting|pending|consumed|failed|sharecode

#include <QApplication>
#include <QTest>

#include "qela/app/approval/approval_page.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/ui/navigator.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"
#include "qela/testing/server_model.h"

namespace {

using namespace qela;

constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Stands in for the file branch: the copy is "opened" and the page stays on CONSUMED.
QCoro::Task<> showOpened(app::ApprovalPageState& state, app::ApprovalHandOver) {
  state.setResultPath(QStringLiteral("/home/kim/.cache/QELA/tmp/open-1/계약서.pdf"));
  state.markConsumed();
  co_return;
}

QCoro::Task<bool> noUnlock(QWidget*, app::ApiClient&) { co_return false; }

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv,
      {.shot = true, .modes = {"waiting", "pending", "consumed", "failed", "sharecode"}});
  if (!args) return 2;
  const QByteArray& mode = args->mode();
  testing::FakeService service;
  testing::ServerModel model(service, "u1");
  model.addFile("file-1", kHash);
  evidence::ApprovalPhone phone;

  testing::PreviewClient client(service);
  app::ui::QtTimerSource timers;
  if (!client.store.write("token", "preview-token").ok() ||
      !client.prefs.set("user_id", "u1").ok() || !client.prefs.set("email_verified", true).ok() ||
      !client.prefs.set("device_id", "pc-1").ok() ||
      !client.prefs.set("device_user_id", "u1").ok()) {
    return 1;
  }

  testing::PreviewWindow window;
  if (!window.show()) return 1;
  if (!client.restoreSession()) return 1;

  if (mode == "consumed") {
    app::PhoneKeyPins(client.prefs, client.config.baseUrl, std::string("u1"))
        .pinPhoneKeys(phone.deviceId(), phone.publicKeyText(), phone.pqPublicKeyText());
  }
  app::ApprovalEnvironment env{client.api, timers, noUnlock};
  env.branches.fileDecrypt = showOpened;
  app::ApprovalRequest request;
  request.record =
      app::Json{{"file_id", "file-1"}, {"name", "2025 임대차 계약서.pdf"}, {"sha256", kHash}};
  if (mode == "sharecode") request.record["shared_by"] = "lee@example.com";
  (void)app::showApprovalPage(window.firstPage(), env, request);
  QTest::qWait(1200);

  const std::string id = model.latestSessionId();
  if (mode == "pending") {
    model.scan(id);
    QTest::qWait(1500);
  } else if (mode == "consumed") {
    model.approve(id, phone);
    QTest::qWait(2500);
  } else if (mode == "failed") {
    model.approve(id, phone, evidence::Tweaks("signed", evidence::corruptProof()));
    QTest::qWait(2500);
  }
  if (!window.saveShot(args->shotPath())) return 1;
  window.close();
  service.stop();
  return 0;
}
