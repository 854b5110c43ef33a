// obtainKey and the passphrase screen against the fake service, the dialog driven as a user
// would: the session guard, the held key, the other device's salt, the screen's checks.

#include "qela/app/protection/protection_key_holder.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include "protection_test_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/app/ui/dialogs.h"
#include "qela/base64.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;

// Both phrases pass the create-mode rules, with 10 and 12 code units and no run, so a test can use
// either one for creating or entering.
const QString kPassphrase = QStringLiteral("봄날 오후의 산책길");
const QString kOtherPassphrase = QStringLiteral("겨울밤 눈 내리는 창가");

// Drives a real holder and a real passphrase screen against the scripted service, with a fast KDF
// in place of Argon2id. Tests start a coroutine, operate the dialog it opens and then wait for the
// coroutine's result.
class ProtectionKeyHolderTest : public ProtectionFixture {
 protected:
  // The salt and check that a device made with this passphrase (for user "u1").
  std::string vaultJson(const QString& passphrase) {
    // Each call makes a new salt, so two calls with the same passphrase give different records. A
    // test that needs the same record twice has to keep the string.
    const std::string salt = newSalt();
    const auto saltBytes = decodeBase64(salt, 16).value();
    const QByteArray utf8 = passphrase.toUtf8();
    // Uses the key function of the same fake KDF that the screen is given, so typing this
    // passphrase there leads to this key.
    const SecretBytes key = FastKdf::keyFor(
        bytesOf(std::string_view(utf8.constData(), utf8.size())), saltBytes, kCurrentArgon2Params);
    // The id has to be that of the signed-in user, or the screen would refuse even the right
    // passphrase.
    const QString check = makeVaultCheck(key.span(), QStringLiteral("u1"));
    return Json{{"salt", salt}, {"check", check.toStdString()}}.dump();
  }

  // The dialog opens only after the vault request has been answered, so this waits for it. It
  // gives null on a timeout or when the top dialog is of another type, which the tests assert
  // against.
  ProtectionPassphraseScreen* screen() {
    if (!QTest::qWaitFor([&] { return navigator->dialogCount() > 0; }, 10000)) return nullptr;
    return dynamic_cast<ProtectionPassphraseScreen*>(navigator->topDialog());
  }

  // Fills in what the current mode shows and submits. The confirm flag sets only the written-down
  // box and has no effect in enter mode; the confirmation always matches the passphrase.
  void type(ProtectionPassphraseScreen* s, const QString& passphrase, bool confirm = true) {
    s->passphraseField()->setText(passphrase);
    if (s->isCreateMode()) {
      s->confirmationField()->setText(passphrase);
      s->writtenDownBox()->setChecked(confirm);
    }
    s->primaryButton()->click();
  }

  // An accepted submission is already busy when type() returns, so this waits for its end and does
  // not pass before it has begun.
  bool idle(ProtectionPassphraseScreen* s) {
    return QTest::qWaitFor([&] { return !s->isBusy(); }, 10000);
  }

  void SetUp() override {
    ProtectionFixture::SetUp();
    // The holder takes a reference to the api, which the base SetUp() must have made ready first.
    holder = std::make_unique<ProtectionKeyHolder>(*api, kdf);
  }
  void TearDown() override {
    // The reverse order of SetUp(): the holder goes while the api it refers to still exists.
    holder.reset();
    ProtectionFixture::TearDown();
  }

  FastKdf kdf;
  std::unique_ptr<ProtectionKeyHolder> holder;
};

TEST_F(ProtectionKeyHolderTest, EnteredPassphraseGivesTheKeyAndASecondCallAsksNothing) {
  scriptVault(vaultJson(kPassphrase));
  auto first = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->isCreateMode());
  EXPECT_EQ(s->title(), QStringLiteral("보호 암호 입력"));
  // isVisibleTo() asks whether the field itself is hidden, regardless of whether the window is on
  // screen.
  EXPECT_FALSE(s->confirmationField()->isVisibleTo(s));
  EXPECT_FALSE(s->writtenDownBox()->isVisibleTo(s));
  type(s, kPassphrase);
  ASSERT_TRUE(finish(first));
  ASSERT_FALSE(first->error);
  ASSERT_TRUE(first->value->has_value());
  EXPECT_EQ((*first->value)->size(), 32u);
  EXPECT_TRUE(holder->hasKey());
  EXPECT_EQ(navigator->dialogCount(), 0);

  // The count before the second call is the baseline: an equal count afterwards shows that the key
  // came from memory and not from a new fetch.
  const std::size_t requests = service.requestCount("/v1/vault");
  const auto second = run(holder->obtainKey(page));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second == **first->value);
  EXPECT_EQ(service.requestCount("/v1/vault"), requests);
  EXPECT_EQ(navigator->dialogCount(), 0);
}

TEST_F(ProtectionKeyHolderTest, AWrongPassphraseKeepsTheScreenOpenAndCancelGivesNone) {
  scriptVault(vaultJson(kPassphrase));
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  type(s, kOtherPassphrase);
  // The coroutine is still pending here, since a wrong passphrase leaves the dialog open; waiting
  // for the screen instead of the result avoids a timeout.
  ASSERT_TRUE(idle(s));
  EXPECT_EQ(s->errorText(), QStringLiteral("보호 암호가 올바르지 않습니다."));
  EXPECT_EQ(navigator->dialogCount(), 1);
  s->cancelButton()->click();
  ASSERT_TRUE(finish(pending));
  EXPECT_FALSE(pending->value->has_value());
  EXPECT_FALSE(holder->hasKey());
}

TEST_F(ProtectionKeyHolderTest, ASignOutDuringTheDialogGivesNoneEvenWhenItCompletes) {
  scriptVault(vaultJson(kPassphrase));
  // Connects the end of a session to forgetKey(), so signing out also raises the holder's tick.
  api->setOnSessionReset([this] { holder->forgetKey(); });
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  // The user signs out and the same user signs in again while the screen is open; the screen
  // then completes for the new session, but the key was asked for the old one.
  run(api->clearLocalSession());
  signIn("legacy-token-2");
  // The screen takes its session snapshot only now, at submission, so it accepts the new session
  // and closes with a key. The holder compares with the mark taken before the dialog opened and
  // drops that key.
  type(s, kPassphrase);
  ASSERT_TRUE(finish(pending));
  EXPECT_EQ(navigator->dialogCount(), 0);  // the screen did close with its key
  ASSERT_FALSE(pending->error);
  EXPECT_FALSE(pending->value->has_value());
  EXPECT_FALSE(holder->hasKey());
}

// Isolates the holder's own tick: the session, user and token stay the same, and only forgetKey()
// changes the mark.
TEST_F(ProtectionKeyHolderTest, AKeyForgottenDuringTheDialogIsNotKept) {
  scriptVault(vaultJson(kPassphrase));
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  holder->forgetKey();
  type(s, kPassphrase);
  ASSERT_TRUE(finish(pending));
  EXPECT_FALSE(pending->value->has_value());
  EXPECT_FALSE(holder->hasKey());
}

// The tick has to rise without a key as well, because that is the state in which an obtainKey()
// may be waiting.
TEST_F(ProtectionKeyHolderTest, ForgetKeyRaisesTheTickAlsoWithoutAKey) {
  QSignalSpy spy(holder.get(), &ProtectionKeyHolder::tickChanged);
  holder->forgetKey();
  holder->forgetKey();
  EXPECT_EQ(holder->tick(), 2);
  EXPECT_EQ(spy.count(), 2);
}

// Goes through creation twice. The first attempt is held to inspect the busy state and then fails
// with a 500, which reveals the salt and check that were sent. The second is answered with those
// values.
TEST_F(ProtectionKeyHolderTest, CreatingSendsASaltAndACheckOfTheKey) {
  scriptVault("{}");
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->isCreateMode());
  EXPECT_EQ(s->title(), QStringLiteral("보호 암호 만들기"));
  // The service keeps what it was sent: script its answer from the request once it arrives.
  service.script("POST", "/v1/vault", ScriptedReply::json(500, R"({"code":"NOT_YET"})"));
  // Holding the derivation keeps the screen busy for as long as the checks below need.
  kdf.hold = true;
  type(s, kPassphrase);
  EXPECT_TRUE(s->isBusy());
  EXPECT_FALSE(s->passphraseField()->isEnabled());
  EXPECT_FALSE(s->cancelButton()->isEnabled());
  EXPECT_EQ(s->primaryButton()->text(), QStringLiteral("확인하는 중…"));
  EXPECT_FALSE(s->primaryButton()->isEnabled());
  (void)s->submitProtectionPassphrase();  // nothing happens while busy
  // Still one run: the second submission returned at the busy guard.
  EXPECT_EQ(kdf.runs, 1);
  // Derive the same key here to answer as the service does when it keeps the sent values.
  kdf.hold = false;
  kdf.release.deliver(true);
  ASSERT_TRUE(idle(s));
  const auto posts = service.requests();
  // Searches a copy of the request log, so the iterator stays valid while later requests arrive.
  const auto post =
      std::find_if(posts.begin(), posts.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(post, posts.end());
  const Json sent = Json::parse(post->body);
  ASSERT_EQ(sent.size(), 2u);
  // The second attempt sends a new salt, but the reply carries the first one. The screen therefore
  // treats it as another device's record, derives again with that salt and succeeds because the
  // passphrase is the same. That is why the key is verified against the first check below.
  service.script("POST", "/v1/vault", ScriptedReply::json(200, sent.dump()));
  type(s, kPassphrase);
  ASSERT_TRUE(finish(pending));
  ASSERT_TRUE(pending->value->has_value());
  const SecretBytes& key = **pending->value;
  EXPECT_TRUE(
      verifyVaultCheck(QString::fromStdString(sent.at("check")), key.span(), QStringLiteral("u1")));
  // The same key with another user id must fail, which shows that the check is bound to the
  // account.
  EXPECT_FALSE(
      verifyVaultCheck(QString::fromStdString(sent.at("check")), key.span(), QStringLiteral("u2")));
  // The cached copy holds the values of the service's reply, not the new salt of the second
  // attempt.
  EXPECT_EQ(prefs.getString("vault_salt"), sent.at("salt").get<std::string>());
  EXPECT_EQ(prefs.getString("vault_check"), sent.at("check").get<std::string>());
}

// The service stored the new salt and check: the passphrase exists, whether or not this PC's
// copy of them could be written, and the dialog closes with its key after one derivation.
TEST_F(ProtectionKeyHolderTest, CreatingSucceedsWhenOnlyTheLocalCopyCannotBeWritten) {
  // The empty record is fetched and the screen opened before writes start to fail, so the failure
  // meets only the caching of the saved record.
  scriptVault("{}");
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  // The service keeps what it is sent; answer with the body of the request once it is in.
  service.route("POST", "/v1/vault",
                [](const qela::testing::LoggedRequest& request, const qela::testing::PathParams&) {
                  // Echoing the body returns the very salt that was sent, so the screen recognises
                  // the record as its own.
                  return ScriptedReply::json(200, request.body);
                });
  prefs.failAfter(0);
  type(s, kPassphrase);
  ASSERT_TRUE(finish(pending));
  ASSERT_TRUE(pending->value->has_value());
  // A second run would mean that the screen had taken its own record for another device's, or had
  // needed a retry.
  EXPECT_EQ(kdf.runs, 1);
  EXPECT_EQ(service.requestCount("/v1/vault"), 2u);  // the fetch and the one save
  prefs.stopFailing();
  // Neither value may remain, since a salt without its check would be a half-written pair.
  EXPECT_FALSE(prefs.contains("vault_salt"));
  EXPECT_FALSE(prefs.contains("vault_check"));
}

TEST_F(ProtectionKeyHolderTest, AnotherDevicesSaltWinsTheRace) {
  scriptVault("{}");
  const std::string other = vaultJson(kOtherPassphrase);
  // The fetch says that no passphrase exists, yet the save is answered with another record. This
  // is what a device sees when a second one creates the passphrase between those two requests.
  service.script("POST", "/v1/vault", ScriptedReply::json(200, other));

  // Its passphrase closes the screen with the key...
  auto first = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  type(s, kOtherPassphrase);
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(first->value->has_value());
  EXPECT_EQ(kdf.runs, 2);  // one for the new salt, one for the service's

  // ...another one leaves it in enter mode with the message.
  holder->forgetKey();
  // Without the forgetKey() above, this call would return the held key and open no dialog.
  auto second = start(holder->obtainKey(page));
  s = screen();
  ASSERT_NE(s, nullptr);
  type(s, kPassphrase);
  ASSERT_TRUE(idle(s));
  // The screen opened in create mode and changed while open: the salt it received makes it an
  // enter screen, with the title and hidden confirmation to match.
  EXPECT_FALSE(s->isCreateMode());
  EXPECT_EQ(s->title(), QStringLiteral("보호 암호 입력"));
  EXPECT_EQ(s->errorText(),
            QStringLiteral("다른 기기에서 이미 보호 암호를 설정했습니다. 그 보호 암호를 입력해 "
                           "주세요."));
  EXPECT_FALSE(s->confirmationField()->isVisibleTo(s));
  // Only the passphrase is needed now. The salt and check of the other device are already in the
  // screen, so this submission goes straight to entering.
  s->passphraseField()->setText(kOtherPassphrase);
  s->primaryButton()->click();
  ASSERT_TRUE(finish(second));
  EXPECT_TRUE(second->value->has_value());
}

// Each row breaks one rule and passes the ones checked before it, so its message shows which check
// stopped it. The rows follow the order of the checks in submitProtectionPassphrase().
TEST_F(ProtectionKeyHolderTest, CreateModeChecksBeforeAnythingRuns) {
  scriptVault("{}");
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  const struct {
    QString passphrase;
    QString confirmation;
    bool writtenDown;
    QString error;
  } kCases[] = {
      {QStringLiteral("Kx7mQ2v"), QStringLiteral("Kx7mQ2v"), true,
       QStringLiteral("보호 암호는 8자 이상 입력해 주세요.")},
      {QStringLiteral("abcdefgh"), QStringLiteral("abcdefgh"), true,
       QStringLiteral("연속된 문자나 흔한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.")},
      {QStringLiteral("abababab"), QStringLiteral("abababab"), true,
       QStringLiteral("같은 문자를 반복한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.")},
      {QStringLiteral("Kx7mQ2vR"), QStringLiteral("Kx7mQ2vr"), true,
       QStringLiteral("두 번 입력한 보호 암호가 서로 다릅니다.")},
      {QStringLiteral("Kx7mQ2vR"), QStringLiteral("Kx7mQ2vR"), false,
       QStringLiteral("보호 암호를 따로 적어 두었는지 확인해 주세요.")},
  };
  // All rows use the same open screen, so each one also shows that a new error replaces the one
  // before.
  for (const auto& c : kCases) {
    s->passphraseField()->setText(c.passphrase);
    s->confirmationField()->setText(c.confirmation);
    s->writtenDownBox()->setChecked(c.writtenDown);
    s->primaryButton()->click();
    EXPECT_EQ(s->errorText(), c.error) << c.passphrase.toStdString();
  }
  // No row reached the derivation, so refused input costs nothing but the check.
  EXPECT_EQ(kdf.runs, 0);
  // Ticking the box clears its own message, and only that one.
  s->writtenDownBox()->setChecked(true);
  EXPECT_EQ(s->errorText(), QString());
  // Eight code units pass the length rule.
  service.script("POST", "/v1/vault", ScriptedReply::json(400, R"({"code":"INVALID_INPUT"})"));
  // The first row had seven units and was refused; this text has eight, the smallest length that
  // passes.
  s->passphraseField()->setText(QStringLiteral("Kx7mQ2vR"));
  s->confirmationField()->setText(QStringLiteral("Kx7mQ2vR"));
  s->primaryButton()->click();
  ASSERT_TRUE(idle(s));
  EXPECT_EQ(kdf.runs, 1);
  // For INVALID_INPUT the screen shows its own text instead of the message of the error.
  EXPECT_EQ(s->errorText(), QStringLiteral("보호 암호를 저장하지 못했습니다. 다시 시도해 주세요."));
  EXPECT_TRUE(s->cancelButton()->isEnabled());
  s->cancelButton()->click();
  ASSERT_TRUE(finish(pending));
  EXPECT_FALSE(pending->value->has_value());
}

TEST_F(ProtectionKeyHolderTest, EnterModeSkipsTheCreateChecksAndEnterSubmits) {
  scriptVault(vaultJson(kPassphrase));
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  s->passphraseField()->setText(QStringLiteral("abcdefgh"));  // weak, but not judged here
  // Return in the passphrase field submits only in enter mode; in create mode the confirmation
  // field has that role.
  QTest::keyClick(s->passphraseField(), Qt::Key_Return);
  // Waiting for the run as well as for idle keeps the wait from passing before the key press has
  // started anything.
  ASSERT_TRUE(QTest::qWaitFor([&] { return kdf.runs == 1 && !s->isBusy(); }, 10000));
  EXPECT_EQ(s->errorText(), QStringLiteral("보호 암호가 올바르지 않습니다."));
  // The field starts masked, and the tooltip names what the next click will do, so it changes
  // along with the echo mode.
  EXPECT_EQ(s->passphraseField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(s->showTextButton()->toolTip(), QStringLiteral("표시"));
  s->showTextButton()->click();
  EXPECT_EQ(s->passphraseField()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(s->showTextButton()->toolTip(), QStringLiteral("숨기기"));
  s->cancelButton()->click();
  ASSERT_TRUE(finish(pending));
}

// A salt alone is enough to open the screen in enter mode. Without a check nothing can confirm a
// passphrase, so even a well-formed one is reported as wrong and no key is handed out.
TEST_F(ProtectionKeyHolderTest, ASaltWithoutACheckAcceptsNoPassphrase) {
  scriptVault(Json{{"salt", newSalt()}}.dump());
  auto pending = start(holder->obtainKey(page));
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  type(s, kPassphrase);
  ASSERT_TRUE(idle(s));
  EXPECT_EQ(s->errorText(), QStringLiteral("보호 암호가 올바르지 않습니다."));
  s->cancelButton()->click();
  ASSERT_TRUE(finish(pending));
}

TEST_F(ProtectionKeyHolderTest, ServiceErrorsReachTheCaller) {
  // An array is valid JSON but not a vault record, so fetchVaultSettings() throws before a dialog
  // is opened.
  service.script("GET", "/v1/vault", ScriptedReply::json(200, "[]"));
  auto pending = start(holder->obtainKey(page));
  ASSERT_TRUE(finish(pending));
  // The error travels through obtainKey() unchanged; only a cancelled dialog or a changed session
  // is turned into an empty result.
  ASSERT_TRUE(pending->error);
  try {
    std::rethrow_exception(pending->error);
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(e.message(), QStringLiteral("보호 암호 설정을 확인하지 못했습니다."));
  }
  EXPECT_EQ(navigator->dialogCount(), 0);
}

TEST_F(ProtectionKeyHolderTest, TheOfferAsksOnlyWhenThereIsNoPassphrase) {
  scriptVault(vaultJson(kPassphrase));
  // With a salt on record, the offer returns after the fetch, so run() can finish without anyone
  // answering a dialog.
  run(holder->offerProtectionPassphrase(page));
  EXPECT_EQ(navigator->dialogCount(), 0);

  scriptVault("{}");
  auto pending = start(holder->offerProtectionPassphrase(page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->dialogCount() == 1; }, 10000));
  auto* offer = dynamic_cast<ui::DialogCard*>(navigator->topDialog());
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->title(), QStringLiteral("보호 암호를 만들까요?"));
  QPushButton* yes = nullptr;
  for (auto* b : offer->findChildren<QPushButton*>()) {
    // The button is found by its text, so this has to match the label that
    // offerProtectionPassphrase() gives it.
    if (b->text() == QStringLiteral("지금 설정")) yes = b;
  }
  ASSERT_NE(yes, nullptr);
  yes->click();
  auto* s = screen();
  ASSERT_NE(s, nullptr);
  // Accepting the offer leads into obtainKey(), which fetches the record again and opens the
  // screen in create mode.
  EXPECT_TRUE(s->isCreateMode());
  s->cancelButton()->click();
  ASSERT_TRUE(finish(pending));
  // Cancelling after accepting the offer is an ordinary end: the missing key is ignored and no
  // error is raised.
  EXPECT_FALSE(pending->error);
}

}  // namespace
}  // namespace qela::app
