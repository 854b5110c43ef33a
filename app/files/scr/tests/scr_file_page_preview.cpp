// Shows the page "SCR 파일" in a window of the program's size against a scripted host and the
// fake service, for a look on a real X server: "request" waits for the phone with its QR code,
// "kept" has an opened file whose save the service refused, "protect" a container whose
// registration was refused, "recovery" the edit list with a card per save state. The window
// stays open for the given seconds (default 20).
//   qela_scr_file_page_preview request|kept|protect|recovery [seconds]

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QSslCertificate>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/scr/scr_file_page.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace {

using namespace qela;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using testing::ScriptedReply;

// The id and hash below go into the host's beginOpen reply and into each service reply built by
// actionReply, so both sides describe the same request. The id is also part of the service path
// that is polled and consumed.
const std::string kRequestId = "req-7Hq2";
const std::string kRequestHash = std::string(32, 'a') + std::string(32, '7');
// This text is itself a JSON object. The service reply splices it in without quotes, while the
// host reply carries the same characters as bytes, so one constant keeps the two equal.
const std::string kSignedAction = R"({"payload_bytes":"cGF5","signature":"c2ln"})";

// Revision 1 gets a digest of 64 '1' characters and any other revision 64 '2' characters.
// target(1) and target(2) therefore name the same file before and after a save, with differing
// revision and digest.
ChannelMap target(int revision) {
  return ChannelMap{{"file_id", "f1"},
                    {"revision", ChannelValue::integer(revision)},
                    {"file_sha256", std::string(64, revision == 1 ? '1' : '2')}};
}

// Three adjacent bools are easy to swap: the order is pending, blocked, changed, which is not the
// order of the keys in the map. The authorization is marked expired for each entry made here.
ChannelMap entry(const std::string& id, const char* name, const char* state, bool pending,
                 bool blocked, bool changed) {
  return ChannelMap{{"editId", id},
                    {"protectedPath", "/home/minji/문서/" + std::string(name) + ".qela"},
                    {"name", name},
                    {"target", target(1)},
                    {"changed", changed},
                    {"authorizationExpired", true},
                    {"recoveryBlocked", blocked},
                    {"savePending", pending},
                    {"saveRecoveryState", state}};
}

// The evidence is pasted in as raw JSON, so it must be a complete value such as {} and not a bare
// word. The other strings are quoted but not escaped, so they must hold no quotes or backslashes.
std::string actionReply(const std::string& status, std::int64_t expires,
                        const std::string& evidence) {
  return R"({"request_id":")" + kRequestId + R"(","request_hash":")" + kRequestHash +
         R"(","status":")" + status + R"(","expires_ms":)" + std::to_string(expires) +
         R"(,"qr_token":")" + std::string(43, 'Q') + R"(","evidence":)" + evidence + "}";
}

}  // namespace

// The replies are scripted and the session is stored before the client and the page exist, because
// both read them as soon as they start. Only then are the controller's steps run to reach the
// wanted state.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Read after QApplication, which takes the options it knows out of argc and argv. Without an
  // argument the array is empty, matches none of the four names and ends in the usage text with
  // exit code 2.
  const QByteArray state = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (state != "request" && state != "kept" && state != "protect" && state != "recovery") {
    std::fprintf(stderr, "usage: %s request|kept|protect|recovery [seconds]\n", argv[0]);
    return 2;
  }
  // Text that is no number becomes 0, which closes the window right after the steps are done.
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  app::SystemWallClock clock;
  const std::int64_t now = clock.nowUnixMs();
  // Ten minutes in milliseconds. A window kept open for more than 600 seconds outlives the expiry
  // that the replies carry.
  const std::int64_t expires = now + 600'000;

  const QString folder = QDir::tempPath() + QStringLiteral("/qela-scr-preview");
  QDir().mkpath(folder);
  const std::string container = (folder + QStringLiteral("/보고서.docx.qela")).toStdString();
  // Writes 204 bytes: the four leading characters and 200 of filler. The unnamed stream is closed
  // at the end of the statement, so the content is on disk before the page is given the path.
  std::ofstream(container, std::ios::binary) << "QEL3" << std::string(200, 'x');

  testing::FakeHost host;
  const std::string kFileChannel(app::kScrFileChannel);
  host.script(app::kScrLifecycleChannel, "logout", MethodResult::success());
  host.script(kFileChannel, "cancel", MethodResult::success());
  host.script(
      kFileChannel, "beginOpen",
      MethodResult::success(ChannelMap{
          {"requestId", kRequestId},
          {"requestHash", kRequestHash},
          {"signedAction", channels::ChannelBytes(kSignedAction.begin(), kSignedAction.end())},
          {"checkpointNonce", std::string(43, 'k')},
          {"expiresMs", ChannelValue::integer(expires)},
          {"target", target(1)}}));
  host.script(kFileChannel, "finishOpen",
              MethodResult::success(ChannelMap{{"opened", true},
                                               {"editId", "e1"},
                                               {"name", "보고서.docx"},
                                               {"editable", true},
                                               {"expiresMs", ChannelValue::integer(expires)}}));
  host.script(kFileChannel, "editStatus",
              MethodResult::success(ChannelMap{
                  {"changed", true}, {"authorizationExpired", false}, {"savePending", false}}));
  // The save reply moves the file from target(1) to target(2) and repeats the request id that
  // beginOpen handed out.
  host.script(kFileChannel, "saveEdit",
              MethodResult::success(ChannelMap{{"protectedPath", container},
                                               {"target", target(2)},
                                               {"header", ChannelMap{}},
                                               {"manifest", ChannelMap{}},
                                               {"candidatePath", container + ".candidate"},
                                               {"backupPath", container + ".backup"},
                                               {"sourceTarget", target(1)},
                                               {"requestId", kRequestId}}));
  host.script(kFileChannel, "protect",
              MethodResult::success(ChannelMap{{"protectedPath", container},
                                               {"target", target(1)},
                                               {"header", ChannelMap{}},
                                               {"manifest", ChannelMap{}},
                                               {"candidatePath", container + ".candidate"}}));
  ChannelList edits;
  // The other states leave the list empty, so their edit tab has no cards.
  if (state == "recovery") {
    // One entry per save state: applied but still pending, not yet applied with changes, and
    // blocked.
    edits = {entry("e1", "분기 보고서.xlsx", "APPLIED", true, false, false),
             entry("e2", "회의록.docx", "PRE_APPLY", true, false, true),
             entry("e3", "계약서.pdf", "BLOCKED", true, true, false)};
  }
  host.script(kFileChannel, "listEdits", MethodResult::success(ChannelValue(edits)));

  testing::FakeService service;
  const std::string actions = "/v1/security/actions/" + kRequestId;
  service.script("POST", "/v1/security/actions",
                 ScriptedReply::json(200, actionReply("WAITING_QR", expires,
                                                      R"({"action":)" + kSignedAction + "}")));
  service.script("PUT", actions + "/file", ScriptedReply::json(200, R"({"stored":true})"));
  // The payload is a small JSON object with a 43-character nonce, encoded as URL-safe base64
  // without the trailing '=' signs. The finished approval is a JSON object that goes unquoted into
  // the proof below.
  const std::string approval =
      R"({"payload_bytes":")" +
      QByteArray(R"({"core":{"approval_nonce":")" + QByteArray(43, 'n') + R"("}})")
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
          .toStdString() +
      R"(","signature":"s"})";
  // The reply to a poll decides how far the page gets. In "request" it stays at WAITING_QR, so the
  // QR code remains on screen; otherwise it is APPROVED and brings the proof, which lets the
  // single poll made for "kept" go on to open the file.
  service.script("GET", actions,
                 ScriptedReply::json(
                     200, state == "request"
                              ? actionReply("WAITING_QR", expires, "{}")
                              : actionReply("APPROVED", expires,
                                            R"({"proof":{"approval":)" + approval +
                                                R"(,"release":{"r":1},"integrity":{"i":1}}})")));
  service.script("POST", actions + "/consume",
                 ScriptedReply::json(200, actionReply("CONSUMED", expires, "{}")));
  service.script("POST", "/witness/v1/checkpoints", ScriptedReply::json(200, "receipt"));
  // Both "kept" and "protect" end at this refusal: the first registers a saved edit, the second a
  // new container.
  service.script("POST", "/v1/security/files",
                 ScriptedReply::json(
                     409, R"({"code":"STALE_REVISION","message":"서버의 보호파일 판이 달라요."})"));

  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  // The two times lie one hour and 24 hours after now, so the stored session is still valid when
  // it is restored.
  const app::Credentials credentials{"u1",
                                     std::string(64, 'a'),
                                     "dev-1",
                                     std::string(43, 'A'),
                                     std::string(43, 'R'),
                                     now + 3'600'000,
                                     now + 86'400'000};
  (void)store.write("scr_credentials", credentials.toJson().dump());
  (void)prefs.set("user_id", std::string("u1"));
  (void)prefs.set("email_verified", true);
  (void)prefs.set("auth_mode", std::string("scr"));
  app::HostChannel channel(host);
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  // The client is given the fake service's own CA certificate for its connections to it.
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  app::ApiClient api(config, prefs, store, channel, clock);
  // waitFor runs the event loop until the coroutine is done. The session has to be in place before
  // the page is built, since the page's actions depend on valid access.
  QCoro::waitFor(api.restoreSession());
  api.setAccessConfirmed(true);
  app::WitnessSettings witnessSettings;
  // The suffix makes the witness client's requests land on the path scripted above with the
  // /witness prefix, on the same server as the other calls.
  witnessSettings.baseUrl = QString::fromStdString(service.baseUrl() + "/witness");
  witnessSettings.caCertificates = config.caCertificates;
  app::WitnessClient witness(api, witnessSettings);
  app::CancellingFilePicker picker;
  app::AppLockSuppression suppression;

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  // An empty first route lies under the page, so that the page is a pushed one and its back action
  // has somewhere to lead.
  navigator->setFirstRoute(new QWidget);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  // The page works on these objects by reference, so they have to live longer than it does. The
  // navigator owns the page once it is pushed.
  auto* page = new app::ScrFilePage({api, channel, witness, picker, suppression});
  navigator->push(page);
  // Lets the window appear and the page finish its first reads before the controller is driven.
  QTest::qWait(300);

  app::ScrFileController& controller = page->controller();
  if (state == "request" || state == "kept") {
    QCoro::waitFor(controller.startScrApproval(QString::fromStdString(container), std::nullopt));
  }
  // Continues from the approval just started: the poll finds it approved and opens the file as
  // "e1", the id from the finishOpen reply, and the save of that id then meets the 409.
  if (state == "kept") {
    QCoro::waitFor(controller.pollScrApproval());
    QCoro::waitFor(controller.saveScrEdit(QStringLiteral("e1")));
  }
  if (state == "protect") {
    page->selectTab(app::ScrFilePage::protectTab);
    QCoro::waitFor(controller.scrProtectAndRegister(QStringLiteral("/home/minji/문서/보고서.docx"),
                                                    QString::fromStdString(container)));
  }
  if (state == "recovery") page->selectTab(app::ScrFilePage::editsTab);
  // Waits with the event loop running, so the window repaints and reacts to input meanwhile.
  QTest::qWait(seconds * 1000);
  // Destroys the navigator and its page while the service still answers. Left to the window's
  // destructor, this would happen only after service.stop().
  delete window.takeCentralWidget();
  service.stop();
  QDir(folder).removeRecursively();
  return 0;
}
