// The passphrase screen taken away while its work is out (the saving of a new passphrase, the
// derivation of a key), and the screen a key is asked for deleted while the holder fetches the
// account's settings: whatever the work ends with, nothing of the screen runs on.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>

#include "protection_test_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/protection/protection_key_holder.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;

const QString kProtectionLatePassphrase = QStringLiteral("river-Quilt-7-marble");

class ProtectionLateCallsTest : public ProtectionFixture {
 protected:
  void SetUp() override {
    ProtectionFixture::SetUp();
    // The client's own deadline short, so that a time-out ends within the row.
    ApiClientConfig c;
    c.baseUrl = QString::fromStdString(service.baseUrl());
    c.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    api = std::make_unique<ApiClient>(std::move(c), prefs, store, *channel, clock);
    window.show();
  }

  // Signed in anew for each row (a 401 of an earlier row ended the session), the screen shown
  // over the page with the passphrase typed and submitted.
  std::function<QWidget*()> openSubmitted(VaultSettings settings) {
    return [this, settings]() -> QWidget* {
      signIn("legacy-token-1");
      auto* screen = new ProtectionPassphraseScreen(
          *api, kdf, settings, std::make_shared<std::optional<SecretBytes>>());
      qela::testing::start(navigator->showDialog(screen, /*dismissible=*/false));
      screen->passphraseField()->setText(kProtectionLatePassphrase);
      screen->confirmationField()->setText(kProtectionLatePassphrase);
      screen->writtenDownBox()->setChecked(true);
      screen->primaryButton()->click();
      return screen;
    };
  }
  // The screen leaves as the navigator closes it.
  std::function<void(QWidget*)> closeIt() {
    return [this](QWidget* screen) { navigator->closeDialog(screen, QVariant()); };
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = navigator;
    return w;
  }

  FastKdf kdf;
};

TEST_F(ProtectionLateCallsTest, TheSavingOfANewPassphrase) {
  LateCallCase c{"passphrase save",
                 [this] {
                   // The service's reply names another salt: taken, it would derive again.
                   return std::make_unique<HeldServiceCall>(
                       service, *api, "POST", "/v1/vault",
                       qela::testing::ScriptedReply::json(
                           200, Json{{"salt", newSalt()}, {"check", "c"}}.dump()));
                 },
                 openSubmitted(VaultSettings{}), closeIt()};
  runLateCall(c, world());
  EXPECT_EQ(kdf.runs, 6);
}

TEST_F(ProtectionLateCallsTest, TheDerivationOfTheKey) {
  VaultSettings entered;
  entered.salt = QString::fromStdString(newSalt());
  entered.check = QStringLiteral("check");
  LateCallCase c{"key derivation",
                 [this]() -> std::unique_ptr<qela::testing::HeldCall> {
                   kdf.hold = true;
                   kdf.runs = 0;
                   kdf.release = ui::PendingResult();
                   return std::make_unique<HeldWait>(
                       std::vector<LateEnd>{LateEnd::success}, [this] { return kdf.runs > 0; },
                       [this](LateEnd) { kdf.release.deliver(true); });
                 },
                 openSubmitted(entered), closeIt()};
  runLateCall(c, world());
  EXPECT_EQ(kdf.runs, 1);
}

TEST_F(ProtectionLateCallsTest, TheSettingsTheKeyHolderFetchesForAScreen) {
  ProtectionKeyHolder holder(*api, kdf);
  for (const bool offer : {false, true}) {
    LateCallCase c{offer ? "passphrase offer" : "key request",
                   [this] {
                     return std::make_unique<HeldServiceCall>(
                         service, *api, "GET", "/v1/vault",
                         qela::testing::ScriptedReply::json(200, "{}"));
                   },
                   [this, &holder, offer]() -> QWidget* {
                     signIn("legacy-token-1");
                     auto* screen = new QWidget;
                     navigator->push(screen);
                     if (offer) {
                       qela::testing::start(holder.offerProtectionPassphrase(screen));
                     } else {
                       qela::testing::start(holder.obtainKey(screen));
                     }
                     return screen;
                   },
                   {}};
    runLateCall(c, world());
  }
  EXPECT_FALSE(holder.hasKey());
}

}  // namespace
}  // namespace qela::app
