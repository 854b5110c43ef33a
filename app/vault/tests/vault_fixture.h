#pragma once
// The harness of the vault's service tests: the protection tests' signed-in session of "u1"
// against the fake service, a protection key held after the passphrase screen was answered, a
// tick clock the tests move, a recording work-unlock screen and a scripted phone approval; the
// stand-ins and the clipboard the vault page is built with.

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>

#include "protection_test_fixture.h"
#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/protection/protection_key_holder.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/vaultservice/vault_api.h"
#include "qela/app/vaultservice/vault_operations.h"
#include "qela/base64.h"
#include "qela/clock/fake_clock.h"

namespace qela::app {

using qela::testing::ScriptedReply;

inline const QString kVaultPassphrase = QStringLiteral("봄날 오후의 산책길");

inline SecretBytes key32(std::uint8_t fill) {
  SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

class NoLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

// The system clipboard of the offscreen platform with the wipes of the pages' guards, on the
// test's hand-fired timers and tick clock.
struct ClipboardHarness {
  ClipboardHarness(ui::TimerSource& timers, const platform::Clock& ticks)
      : wipes(clipboard, timers, ticks) {
    QGuiApplication::clipboard()->clear();
  }
  static QString text() { return QGuiApplication::clipboard()->text(); }

  QtSecretClipboard clipboard;
  ClipboardWipes wipes;
};

// A login item's fields.
inline VaultFields mailFields() {
  return {{QStringLiteral("username"), QStringLiteral("kim")},
          {QStringLiteral("password"), QStringLiteral("s3cret!")}};
}

class VaultFixture : public ProtectionFixture {
 protected:
  void SetUp() override {
    ProtectionFixture::SetUp();
    holder = std::make_unique<ProtectionKeyHolder>(*api, kdf);
    env = std::make_unique<VaultEnvironment>(
        VaultEnvironment{*api, *holder,
                         [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                           ++unlockScreens;
                           co_return unlockAnswer;
                         },
                         [this](QWidget*, Json request) -> QCoro::Task<std::optional<Json>> {
                           approvalRequests.push_back(request);
                           if (onApproval) onApproval();
                           co_return approvalReply;
                         }});
  }
  void TearDown() override {
    env.reset();
    holder.reset();
    ProtectionFixture::TearDown();
  }

  // The key of the passphrase the account was made with, as the screen derives it.
  static SecretBytes keyOf(const QString& passphrase, const std::string& salt) {
    const auto saltBytes = decodeBase64(salt, 16).value();
    const QByteArray utf8 = passphrase.toUtf8();
    return FastKdf::keyFor(bytesOf(std::string_view(utf8.constData(), utf8.size())), saltBytes,
                           kCurrentArgon2Params);
  }

  // Answers the passphrase screen once, so the holder keeps the key for the test.
  void holdProtectionKey() {
    if (holder->hasKey()) holder->forgetKey();
    const std::string salt = newSalt();
    protectionKey = keyOf(kVaultPassphrase, salt);
    const QString check = makeVaultCheck(protectionKey.span(), QStringLiteral("u1"));
    scriptVault(Json{{"salt", salt}, {"check", check.toStdString()}}.dump());
    auto pending = start(holder->obtainKey(page));
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() > 0; }, 10000));
    auto* screen = dynamic_cast<ProtectionPassphraseScreen*>(navigator->topDialog());
    ASSERT_NE(screen, nullptr);
    screen->passphraseField()->setText(kVaultPassphrase);
    screen->primaryButton()->click();
    ASSERT_TRUE(finish(pending));
    ASSERT_TRUE(pending->value && pending->value->has_value());
    ASSERT_TRUE(holder->hasKey());
  }

  // A list element as the service keeps it, sealed for "u1".
  Json storedItem(const QString& id, const VaultItemMeta& meta, const VaultFields& fields,
                  std::span<const std::uint8_t> key, SecretBytes* itemKey = nullptr) {
    SealedVaultItem s = sealVaultItem(std::nullopt, id, key, meta, fields, QStringLiteral("u1"));
    if (itemKey) *itemKey = s.itemKey.clone();
    lastDek[id.toStdString()] = s.dek;
    return Json{{"id", id.toStdString()}, {"meta", s.meta}, {"secret", s.secret}, {"version", 3}};
  }

  FastKdf kdf;
  std::unique_ptr<ProtectionKeyHolder> holder;
  std::unique_ptr<VaultEnvironment> env;
  SecretBytes protectionKey;
  platform::FakeClock ticks;
  int unlockScreens = 0;
  bool unlockAnswer = true;
  std::vector<Json> approvalRequests;
  std::optional<Json> approvalReply;
  std::function<void()> onApproval;
  std::map<std::string, std::string> lastDek;
};

}  // namespace qela::app
