// Shows the share dialog in a window of the program's size against the fake service and its
// server model, with the evidence kit's phone as the owner's, and writes it as a PNG, so its
// Korean texts and layout can be looked at on a real X server. It stays open for the given
// number of seconds afterwards, for a capture from outside.
// "no-email" presses "공유 설정 승인" with no address; "email-typed" then types one.
//   qela_share_dialog_preview OUT.png new|history|granted|no-email|email-typed [SECONDS]

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/share/share_dialog.h"
#include "qela/app/ui/navigator.h"
#include "qela/clock/clock.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"
#include "qela/testing/server_model.h"

namespace {

using namespace qela;

// Given to both the server model and the dialog's record, so the two agree on the file.
constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Reports every unlock as not done, without showing anything.
QCoro::Task<bool> noUnlock(QWidget*, app::ApiClient&) { co_return false; }

// Holds one fixed protection key, as if the passphrase had been entered.
class PreviewKeys final : public app::ProtectionKeys {
 public:
  explicit PreviewKeys(const SecretBytes& key) : m_key(key.clone()) {}
  void forgetKey() override {}
  // Hands out a fresh clone each time, because the share branch resets the key it receives once
  // the file key is open; the member stays usable for another call.
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return m_key.clone(); }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }

 private:
  SecretBytes m_key;
};

// Only the clipboard of this program: nothing of the preview lands on the desktop's.
class NoClipboard final : public app::SecretClipboard {
 public:
  void writeSecret(const QString&) override {}
  std::optional<QString> readText() const override { return std::nullopt; }
  void writeEmpty() override {}
  std::optional<QString> readSelection() const override { return std::nullopt; }
  void clearSelection() override {}
};

}  // namespace

// Returns 2 for unusable arguments, 1 when a step of the setup or the flow fails, and 0 once the
// picture is written. The fake service, its model and the stored session must be ready before the
// dialog opens, since the dialog works against them.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv,
      {.shot = true,
       .modes = {"new", "history", "granted", "no-email", "email-typed"},
       .more = "[SECONDS]"});
  if (!args) return 2;
  const QByteArray& mode = args->mode();
  const int linger = args->number(0, 0);
  testing::FakeService service;
  testing::ServerModel model(service, "u1");
  model.addFile("file-1", kHash);
  evidence::ApprovalPhone phone;
  // The same key seals the file key below and is later handed out by PreviewKeys, so the share
  // branch can open what the model returns.
  const SecretBytes protectionKey = app::secureRandomBytes(32);
  const SecretBytes fileKey = app::secureRandomBytes(32);
  // The reply to the consume step carries the file key under "dek", where completeShareGrant reads
  // it. The label "u1" must equal the signed-in user's id, as the branch opens the key with
  // api.currentUserId().
  model.setConsumeReply(
      "SHARE_GRANT",
      app::Json{{"share_request", app::Json::object()},
                {"dek", app::sealString(fileKey.span(), protectionKey.span(), "u1")}});

  // The list is shared by the two route handlers below, which both take the lock before touching
  // it. It is filled here without the lock because no handler that uses it is registered yet.
  auto grants = std::make_shared<app::Json>(app::Json::array());
  auto lock = std::make_shared<std::mutex>();
  // The three rows differ on purpose in what the list has to lay out: status, a used-up limit of
  // one, and a row with a null limit that was never opened and so has no "last_opened_at".
  if (mode == "history") {
    *grants = app::Json::array({{{"share_id", "sh-3"},
                                 {"grantee_email", "park.jiwoo@example.com"},
                                 {"status", "ACTIVE"},
                                 {"expires_at", 1'766'500'000},
                                 {"opens", 1},
                                 {"max_opens", 3},
                                 {"last_opened_at", 1'765'900'000}},
                                {{"share_id", "sh-2"},
                                 {"grantee_email", "lee.minho@example.co.kr"},
                                 {"status", "EXHAUSTED"},
                                 {"expires_at", 1'766'000'000},
                                 {"opens", 1},
                                 {"max_opens", 1},
                                 {"last_opened_at", 1'765'800'000}},
                                {{"share_id", "sh-1"},
                                 {"grantee_email", "choi@example.com"},
                                 {"status", "REVOKED"},
                                 {"expires_at", 1'765'700'000},
                                 {"opens", 0},
                                 {"max_opens", nullptr}}});
  }
  service.route("GET", "/v1/files/{id}/shares",
                [grants, lock](const testing::LoggedRequest&, const testing::PathParams&) {
                  std::lock_guard guard(*lock);
                  return testing::ScriptedReply::json(200, grants->dump());
                });
  // Adds a row for the new grant, so a list fetched afterwards includes it. The reply's "file_id"
  // must match the record's "file-1": completeShareGrant throws on any other value and the dialog
  // would not reach its granted state.
  service.route("POST", "/v1/sessions/{id}/share",
                [grants, lock](const testing::LoggedRequest&, const testing::PathParams&) {
                  std::lock_guard guard(*lock);
                  grants->push_back({{"share_id", "sh-9"},
                                     {"grantee_email", "park.jiwoo@example.com"},
                                     {"status", "ACTIVE"},
                                     {"expires_at", 1'766'500'000},
                                     {"opens", 0},
                                     {"max_opens", nullptr}});
                  return testing::ScriptedReply::json(200, R"({"file_id": "file-1"})");
                });

  testing::PreviewClient client(service);
  app::ApiClient& api = client.api;
  platform::SystemClock ticks;
  app::ui::QtTimerSource timers;
  // Written before restoreSession() runs below, which has to find a stored session. "user_id" and
  // "device_user_id" name the same user, "u1", who is also the model's user and the label of the
  // sealed key.
  if (!client.store.write("token", "preview-token").ok() ||
      !client.prefs.set("user_id", "u1").ok() || !client.prefs.set("email_verified", true).ok() ||
      !client.prefs.set("device_id", "pc-1").ok() ||
      !client.prefs.set("device_user_id", "u1").ok() ||
      !client.prefs.set("email", std::string("kim@example.com")).ok()) {
    return 1;
  }
  // Pins the keys of the very phone object that approves in "granted" mode, under the same user
  // and base URL as the session.
  app::PhoneKeyPins(client.prefs, client.config.baseUrl, std::string("u1"))
      .pinPhoneKeys(phone.deviceId(), phone.publicKeyText(), phone.pqPublicKeyText());

  testing::PreviewWindow window;
  app::ui::Navigator& navigator = window.navigator();
  if (!window.show()) return 1;
  if (!client.restoreSession()) return 1;

  PreviewKeys keys(protectionKey);
  app::Argon2idKdf kdf;
  NoClipboard clipboard;
  app::ClipboardWipes wipes(clipboard, timers, ticks);
  app::ApprovalEnvironment approval{api, timers, noUnlock, &keys};
  // The branch is set before the dialog is shown with this environment. It gets the same
  // PreviewKeys as the approval itself, so no passphrase is asked for while the key is wrapped.
  approval.branches.shareGrant = app::shareGrantBranch({api, keys, kdf});
  const app::Json record{
      {"file_id", "file-1"}, {"name", "2025 임대차 계약서.pdf"}, {"sha256", kHash}};
  (void)app::ShareDialog::show(navigator, {approval, wipes}, record);
  // The dialog is fetched back from the navigator to be driven directly; the cast gives null if
  // nothing, or a dialog of another type, is on top.
  auto* dialog = dynamic_cast<app::ShareDialog*>(navigator.topDialog());
  if (dialog == nullptr) return 1;
  // qWait keeps the event loop running, so replies arrive and the layout settles before the dialog
  // is driven.
  QTest::qWait(600);

  if (mode == "history") {
    dialog->setShowHistory(true);
  } else if (mode == "no-email" || mode == "email-typed") {
    // "공유 설정 승인" with no address yet, then (email-typed) the address typed.
    (void)dialog->createShare();
    if (mode == "email-typed") {
      dialog->emailInput()->setText(QStringLiteral("park.jiwoo@example.com"));
    }
  } else {
    // Both "new" and "granted" fill in the form; "new" stops here and is captured unsent.
    dialog->emailInput()->setText(QStringLiteral("park.jiwoo@example.com"));
    dialog->fillGeneratedCode();
    dialog->limitChoice()->setCurrentIndex(2);
  }
  if (mode == "granted") {
    (void)dialog->createShare();
    // The session id appears only after the dialog's request has reached the model, and approve()
    // needs it. The wait gives up after 5 seconds.
    if (!QTest::qWaitFor([&] { return !model.latestSessionId().empty(); }, 5000)) return 1;
    QTest::qWait(500);
    model.approve(model.latestSessionId(), phone);
    // Covers the whole rest of the flow: the consume, opening the key, the Argon2id wrap and the
    // post. The limit of 30 seconds leaves room for the deliberately slow derivation.
    if (!QTest::qWaitFor([&] { return dialog->isGranted(); }, 30000)) return 1;
  }
  QTest::qWait(800);
  if (!window.saveShot(args->shotPath())) return 1;
  // The picture is already saved by now. Waiting in the event loop, 5000 ms for an argument of 5,
  // keeps the window painting for an outside capture.
  if (linger > 0) QTest::qWait(linger * 1000);
  window.close();
  service.stop();
  return 0;
}
