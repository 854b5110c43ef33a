// Shows one of the vault's screens in a window of the program's size, to be looked at on a real
// X server (Xvfb) and captured from outside:
//   qela_vault_preview editor|generator|view|backup|page-empty|page|page-failed-save [WIDTH]
// The page modes run the vault page against the fake service's item store, signed in with the
// protection passphrase given (a quick stand-in for Argon2id) and, in a wide window, with the
// first item opened after a scripted approval. page-failed-save then edits that item while
// another device has stored it meanwhile, so the save is refused (409) and the editor stays
// with what was typed over the page's error line. It stays up until it is closed.

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSslCertificate>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/backup/vault_transfer.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/itemview/password_generator_dialog.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/protection/protection_key_holder.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/clock/clock.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
#include "vault_item_store.h"

namespace {

// Refuses each link it is handed: openUrl ignores the address and returns false, so a click on a
// site in the preview starts no browser.
class NoLauncher final : public qela::app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

// SHA-256 of the salt and the passphrase: quick, and enough for a screen to be looked at.
class PreviewKdf final : public qela::app::PassphraseKdf {
 public:
  // The Argon2 parameters are ignored and the hash is computed at once, so the coroutine finishes
  // without suspending. It goes through keyFor so that a key derived from the typed passphrase is
  // the same as the one runPage seals its samples with.
  QCoro::Task<qela::SecretBytes> derive(qela::SecretBytes secret, std::array<std::uint8_t, 16> salt,
                                        qela::app::Argon2Params) override {
    co_return keyFor(secret.span(), salt);
  }
  // Hashes the salt first and the secret second; both callers depend on that order. With runPage's
  // values that is 16 salt bytes followed by 26 bytes of UTF-8 passphrase, and the digest is
  // always 32 bytes, the length the span is built with.
  static qela::SecretBytes keyFor(std::span<const std::uint8_t> secret,
                                  std::span<const std::uint8_t> salt) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(salt.data(), static_cast<qsizetype>(salt.size())));
    h.addData(QByteArrayView(secret.data(), static_cast<qsizetype>(secret.size())));
    const QByteArray d = h.result();
    return qela::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(d.constData()), 32));
  }
};

// Sets the flag only once restoreSession has finished, which gives the caller something to poll.
// The flag and the client are held by reference across the suspension, so both must outlive the
// coroutine.
QCoro::Task<> restore(qela::app::ApiClient& api, bool& done) {
  co_await api.restoreSession();
  done = true;
}

// Drops whatever obtainKey returns; runPage asks the holder itself through hasKey(). It is a named
// coroutine so that its arguments stay in its own frame while the passphrase dialog is open.
QCoro::Task<> takeKey(qela::app::ProtectionKeyHolder& holder, QWidget* over) {
  co_await holder.obtainKey(over);
}

// The vault page signed in as "u1", its items (none for page-empty) at the fake service.
int runPage(QApplication& app, QMainWindow& window, qela::app::ui::Navigator* navigator,
            bool withItems, bool failedSave, int width) {
  using namespace qela;
  using namespace qela::app;
  // The objects from here on are locals that the page works with until it is destroyed, which is
  // why the end of this function removes the page before returning.
  testing::FakeService service;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
  HostChannel channel(host);
  SystemWallClock clock;
  platform::SystemClock ticks;
  ui::QtTimerSource timers;
  ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  // The session has to be in place before restoreSession reads it: the token in the protected
  // store, the user id and the verified flag in the preferences. The id "u1" must match the one
  // used below for the vault check and for sealing the items.
  if (!store.write("token", "preview-token").ok() || !prefs.set("user_id", "u1").ok() ||
      !prefs.set("email_verified", true).ok()) {
    return 1;
  }
  ApiClient api(config, prefs, store, channel, clock);
  bool restored = false;
  // The returned task is dropped on purpose. A QCoro task starts running when called and carries
  // on without its handle, and completion is reported through the flag.
  restore(api, restored);
  // qWaitFor keeps the event loop running, which the coroutine needs to make progress. After 5
  // seconds without a result the preview gives up with exit code 1.
  if (!QTest::qWaitFor([&] { return restored; }, 5000)) return 1;

  const QString passphrase = QStringLiteral("봄날 오후의 산책길");
  const QByteArray salt(16, 'q');
  const QByteArray utf8 = passphrase.toUtf8();
  // Computed directly, without the dialog, because the check value and the sealed items must exist
  // before the passphrase is typed. It has to equal what PreviewKdf derives later from the same
  // passphrase and the same salt.
  const SecretBytes key = PreviewKdf::keyFor(
      std::span(reinterpret_cast<const std::uint8_t*>(utf8.constData()), utf8.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(salt.constData()), salt.size()));
  // The service hands out the salt as base64 (16 bytes become 24 characters) along with a check
  // value made from the key, so a typed passphrase can be tested against it.
  service.script(
      "GET", "/v1/vault",
      testing::ScriptedReply::json(
          200, Json{{"salt", salt.toBase64().toStdString()},
                    {"check", makeVaultCheck(key.span(), QStringLiteral("u1")).toStdString()}}
                   .dump()));
  struct Sample {
    const char* id;
    VaultItemMeta meta;
    VaultFields fields;
  };
  // Stays empty for page-empty, so the loop below seeds nothing. Otherwise it holds two logins,
  // one with a full URL and one with a bare host name, and a card and a note without a site.
  std::vector<Sample> samples;
  if (withItems) {
    samples.push_back({"pv_shop",
                       {VaultItemType::login, QStringLiteral("쇼핑몰"),
                        QStringLiteral("https://www.shop.example/login")},
                       {{QStringLiteral("username"), QStringLiteral("kim@example.com")},
                        {QStringLiteral("password"), QStringLiteral("Shop-2026-pass")},
                        {QStringLiteral("memo"), QStringLiteral("두 번째 계정은 메모에")}}});
    samples.push_back(
        {"pv_bank",
         {VaultItemType::login, QStringLiteral("인터넷 뱅킹"), QStringLiteral("bank.example")},
         {{QStringLiteral("username"), QStringLiteral("kimbank")},
          {QStringLiteral("password"), QStringLiteral("B4nk!pass")}}});
    samples.push_back({"pv_card",
                       {VaultItemType::card, QStringLiteral("법인 카드"), QString()},
                       {{QStringLiteral("holder"), QStringLiteral("KIM MINSU")},
                        {QStringLiteral("number"), QStringLiteral("1234 5678 9012 3456")}}});
    samples.push_back({"pv_note",
                       {VaultItemType::note, QStringLiteral("여권 번호"), QString()},
                       {{QStringLiteral("memo"), QStringLiteral("M12345678")}}});
  }
  VaultItemStore items;
  items.serve(service);
  service.script("GET", "/v1/work-unlock",
                 testing::ScriptedReply::json(200, R"({"enforced":false})"));
  for (const Sample& s : samples) {
    const QString id = QString::fromLatin1(s.id);
    // The id and the user are passed to the sealing, so the item must be seeded under this same
    // id. Version 1 is the starting point that the refused save later relies on.
    SealedVaultItem sealed =
        sealVaultItem(std::nullopt, id, key.span(), s.meta, s.fields, QStringLiteral("u1"));
    items.seed(
        s.id,
        {{"meta", sealed.meta}, {"secret", sealed.secret}, {"dek", sealed.dek}, {"version", 1}});
  }
  if (withItems) {
    const SecretBytes other(32);  // one item under another passphrase
    // Reuses the content of samples[0], which exists because this branch runs only with items. The
    // key differs from the one the passphrase gives, so the page has a fifth item that it cannot
    // open.
    SealedVaultItem sealed =
        sealVaultItem(std::nullopt, QStringLiteral("pv_old"), other.span(), samples[0].meta,
                      samples[0].fields, QStringLiteral("u1"));
    items.seed(
        "pv_old",
        {{"meta", sealed.meta}, {"secret", sealed.secret}, {"dek", sealed.dek}, {"version", 1}});
  }

  PreviewKdf kdf;
  ProtectionKeyHolder holder(api, kdf);
  // Both callbacks answer without asking anyone: the first always agrees, the second returns what
  // the item store releases. The second holds items by reference, so the store must outlive the
  // page.
  VaultEnvironment env{
      api, holder, [](QWidget*, ApiClient&) -> QCoro::Task<bool> { co_return true; },
      [&items](QWidget*, Json) -> QCoro::Task<std::optional<Json>> { co_return items.release(); }};
  window.resize(width, 720);
  if (withItems) {
    // The key is fetched before the page is built, with the dialog opened over the label that main
    // installed as first route. The steps below play the user: wait for the dialog, type the
    // passphrase, press the button, wait for the key.
    takeKey(holder, navigator->firstRoute());
    if (!QTest::qWaitFor([&] { return navigator->dialogCount() > 0; }, 5000)) return 1;
    auto* screen = dynamic_cast<ProtectionPassphraseScreen*>(navigator->topDialog());
    if (screen == nullptr) return 1;
    screen->passphraseField()->setText(passphrase);
    screen->primaryButton()->click();
    if (!QTest::qWaitFor([&] { return holder.hasKey(); }, 5000)) return 1;
  }
  NoLauncher launcher;
  ui::QtFilePicker picker;
  QtSecretClipboard clipboard;
  ClipboardWipes wipes(clipboard, timers, ticks);
  auto* page = new PasswordVaultPage({env, kdf, picker, launcher, timers, ticks, wipes});
  navigator->setFirstRoute(page);
  if (!QTest::qWaitFor([&] { return !page->isLoading(); }, 5000)) return 1;
  // In a narrow window this is skipped and the list alone stays on screen.
  if (withItems && page->wideLayout()) {
    ui::detach(page->openVaultItem(QStringLiteral("pv_shop")), "preview open");
    if (!QTest::qWaitFor([&] { return page->detailView() != nullptr; }, 5000)) return 1;
  }
  if (failedSave) {
    ui::detach(page->editVaultItem(QStringLiteral("pv_shop")), "preview edit");
    VaultItemEditor* editor = nullptr;
    // The single equals sign is intended: each poll stores the cast result in editor and tests it,
    // so the wait ends once the current page is a VaultItemEditor.
    if (!QTest::qWaitFor(
            [&] { return (editor = dynamic_cast<VaultItemEditor*>(navigator->currentPage())); },
            5000)) {
      return 1;
    }
    // Must come after the editor has opened and before the save is pressed. The editor then works
    // from version 1 while the store has moved on, which is what makes the save conflict.
    items.bumpVersion("pv_shop");  // another device stored it meanwhile
    auto* pw = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("password")));
    pw->setText(QStringLiteral("Shop-2026-new!"));
    // setText emits textChanged but not textEdited, so the signal is sent by hand for whatever
    // reacts to typing only.
    Q_EMIT pw->textEdited(pw->text());
    editor->revealButton(QStringLiteral("password"))->click();
    editor->saveButton()->click();
    // Waits for the refusal to arrive, so the error is already there when the window is left
    // standing.
    if (!QTest::qWaitFor([&] { return !editor->errorText().isEmpty(); }, 5000)) return 1;
  }
  const int result = app.exec();
  // Replaces the vault page with an empty widget and then runs the pending deferred deletions at
  // once. The event loop has ended and would not run them, and the page must be gone before the
  // clipboard, timers, key holder and client it uses are destroyed.
  navigator->setFirstRoute(new QWidget);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  service.stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  // Without an argument the mode is empty, matches none of the names and ends in the usage text
  // with exit code 2. Code 1 is kept for a page whose setup failed or timed out.
  const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (mode != "editor" && mode != "generator" && mode != "view" && mode != "backup" &&
      mode != "page-empty" && mode != "page" && mode != "page-failed-save") {
    std::fprintf(stderr,
                 "usage: %s editor|generator|view|backup|page-empty|page|page-failed-save "
                 "[WIDTH]\n",
                 argv[0]);
    return 2;
  }
  const int width = argc > 2 ? QByteArray(argv[2]).toInt() : 1280;
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }") +
                       ui::appStyleSheet());
  auto* navigator = new ui::Navigator;
  auto* page = new QLabel(QStringLiteral("비밀번호 보관함"));
  page->setAlignment(Qt::AlignCenter);
  navigator->setFirstRoute(page);
  // The window takes ownership of the navigator here, so nothing deletes it explicitly.
  window.setCentralWidget(navigator);
  window.resize(width, 720);
  window.move(10, 10);
  window.show();

  // The prefix covers all three page modes; the two flags tell them apart. For example,
  // page-failed-save passes true and true, page-empty false and false.
  if (mode.startsWith("page")) {
    return runPage(app, window, navigator, mode != "page-empty", mode == "page-failed-save", width);
  }
  NoLauncher launcher;
  if (mode == "editor" || mode == "generator") {
    auto* editor = new VaultItemEditor(std::nullopt, nullptr);
    navigator->push(editor);
    editor->installBackGuard();
    editor->siteField()->setText(QStringLiteral("www.shop.example/login"));
    // As in runPage, textEdited is emitted by hand after setText, here and for the two fields
    // below, so the editor sees the values as typed.
    Q_EMIT editor->siteField()->textEdited(editor->siteField()->text());
    auto* user = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("username")));
    user->setText(QStringLiteral("kim@example.com"));
    Q_EMIT user->textEdited(user->text());
    auto* pw = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("password")));
    pw->setText(QStringLiteral("Shop-2026-pass"));
    Q_EMIT pw->textEdited(pw->text());
    // Generator mode is the same filled editor with the dialog on top. The result of showDialog is
    // not needed, since the preview never acts on the chosen password.
    if (mode == "generator") [[maybe_unused]]
      auto shown = navigator->showDialog(new PasswordGeneratorDialog);
  } else if (mode == "view") {
    const VaultFields fields{{QStringLiteral("username"), QStringLiteral("kim@example.com")},
                             {QStringLiteral("password"), QStringLiteral("Shop-2026-pass")},
                             {QStringLiteral("memo"), QStringLiteral("두 번째 계정은 메모에")}};
    auto* view = new VaultItemView(
        {VaultItemType::login, QStringLiteral("쇼핑몰"),
         QStringLiteral("https://www.shop.example/login")},
        fields, [](QString) -> QCoro::Task<> { co_return; }, launcher);
    // The view is placed in a plain widget only to give it margins, with 32 pixels at the bottom
    // against 16 on the other sides.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 16, 16, 32);
    column->addWidget(view);
    navigator->push(holder);
  } else {
    auto* dialog = new BackupPasswordDialog(BackupPasswordMode::set);
    [[maybe_unused]] auto shown = navigator->showDialog(dialog, false);
    // The confirmation stops two characters short of the password, so the dialog is shown with
    // entries that do not match yet.
    dialog->passwordField()->setText(QStringLiteral("backup-pass"));
    dialog->confirmationField()->setText(QStringLiteral("backup-pa"));
  }
  return app.exec();
}
