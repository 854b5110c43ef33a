// Shows the approval page in a window of the program's size against the fake service and its
// server model, with the evidence kit's phone, and writes it as a PNG, so its Korean texts and
// layout can be looked at on a real X server.
//   qela_approval_preview OUT.png waiting|pending|consumed|failed|sharecode

#include <QApplication>
#include <QMainWindow>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/approval/approval_page.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/ui/navigator.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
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

QCoro::Task<> restore(app::ApiClient& api, bool& done) {
  co_await api.restoreSession();
  done = true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  if (argc < 3 || (mode != "waiting" && mode != "pending" && mode != "consumed" &&
                   mode != "failed" && mode != "sharecode")) {
    std::fprintf(stderr, "usage: %s OUTPUT.png waiting|pending|consumed|failed|sharecode\n",
                 argv[0]);
    return 2;
  }
  testing::FakeService service;
  testing::ServerModel model(service, "u1");
  model.addFile("file-1", kHash);
  evidence::ApprovalPhone phone;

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
  if (!store.write("token", "preview-token").ok() || !prefs.set("user_id", "u1").ok() ||
      !prefs.set("email_verified", true).ok() || !prefs.set("device_id", "pc-1").ok() ||
      !prefs.set("device_user_id", "u1").ok()) {
    return 1;
  }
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
  bool restored = false;
  restore(api, restored);
  if (!QTest::qWaitFor([&] { return restored; }, 5000)) return 1;

  if (mode == "consumed") {
    app::PhoneKeyPins(prefs, config.baseUrl, std::string("u1"))
        .pinPhoneKeys(phone.deviceId(), phone.publicKeyText(), phone.pqPublicKeyText());
  }
  app::ApprovalEnvironment env{api, timers, noUnlock};
  env.branches.fileDecrypt = showOpened;
  app::ApprovalRequest request;
  request.record =
      app::Json{{"file_id", "file-1"}, {"name", "2025 임대차 계약서.pdf"}, {"sha256", kHash}};
  if (mode == "sharecode") request.record["shared_by"] = "lee@example.com";
  (void)app::showApprovalPage(first, env, request);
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
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) return 1;
  navigator->popToFirst();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  service.stop();
  return 0;
}
