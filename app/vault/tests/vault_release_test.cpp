// The key release through the real approval page, against the server model with the evidence
// kit's phone: names open before the approval, contents only after it, and the window closes
// on the tick clock 5 minutes after the approval whether or not any timer fired; a password
// copied from the released contents leaves the clipboard a minute later.

#include <gtest/gtest.h>

#include <QMimeData>
#include <QToolButton>

#include "qela/app/approval/approval_page.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultservice/vault_approval.h"
#include "qela/evidence/approval_phone.h"
#include "qela/testing/server_model.h"
#include "vault_fixture.h"

namespace qela::app {
namespace {

const VaultItemMeta kSiteMail{VaultItemType::login, QStringLiteral("메일"),
                              QStringLiteral("mail.example")};

class VaultReleaseTest : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    model = std::make_unique<qela::testing::ServerModel>(service, "u1");
    model->addFile(kVaultUnlockFileId, vaultScopeHash(QStringLiteral("u1")).toStdString());
    // The phone was confirmed earlier, so its approval goes straight to the consume.
    PhoneKeyPins(prefs, QString::fromStdString(service.baseUrl()), std::string("u1"))
        .pinPhoneKeys(phone.deviceId(), phone.publicKeyText(), phone.pqPublicKeyText());
    env->approve = vaultApprovalPage(*api, timers, [this](QWidget*, ApiClient&) {
      ++unlockScreens;
      return answer(unlockAnswer);
    });
  }
  void TearDown() override {
    navigator->popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    model.reset();
    VaultFixture::TearDown();
  }
  static QCoro::Task<bool> answer(bool value) { co_return value; }

  ApprovalPage* approvalPage() const {
    return dynamic_cast<ApprovalPage*>(navigator->currentPage());
  }
  // Waits until the approval page shows its QR code.
  void waitForQr() {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          ApprovalPage* p = approvalPage();
          return p && p->state().status() == ApprovalStatus::waitingQr && !p->state().isStarting();
        },
        10000));
  }
  // The phone scans and approves the newest session; the next poll reads it.
  void phoneApproves() {
    const std::string id = model->latestSessionId();
    ASSERT_TRUE(model->scan(id));
    ASSERT_TRUE(model->approve(id, phone));
    timers.fire();
  }

  ManualTimers timers;
  std::unique_ptr<qela::testing::ServerModel> model;
  evidence::ApprovalPhone phone;
  ClipboardHarness clipboard{timers, ticks};
  NoLauncher launcher;
  CancellingFilePicker picker;
};

TEST_F(VaultReleaseTest, ContentsOpenOnlyAfterThePhoneApprovesAndCloseFiveMinutesLater) {
  holdProtectionKey();
  const SecretBytes older = key32(7);
  SecretBytes mailKey;
  const Json items =
      Json::array({storedItem(QStringLiteral("pv_mail"), kSiteMail, mailFields(),
                              protectionKey.span(), &mailKey),
                   storedItem(QStringLiteral("pv_old"), kSiteMail, mailFields(), older.span())});
  const std::vector<VaultItem> rows =
      openVaultItemList(items, protectionKey.span(), QStringLiteral("u1"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].meta, kSiteMail);  // the name needs no approval
  EXPECT_FALSE(rows[1].meta.has_value());

  model->setConsumeReply(
      "VAULT_UNLOCK",
      Json{{"items", Json::array({{{"id", "pv_mail"}, {"dek", lastDek["pv_mail"]}},
                                  {{"id", "pv_old"}, {"dek", lastDek["pv_old"]}}})}});
  VaultItemKeyCache cache(ticks);
  auto pending = start(unlockVaultContents(*env, page, cache));
  waitForQr();
  EXPECT_EQ(approvalPage()->title(), QStringLiteral("보관함 열기 승인"));
  // Before the phone approves nothing is released.
  EXPECT_FALSE(cache.isVaultUnlocked());
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("pv_mail")).has_value());
  const auto session = model->session(model->latestSessionId());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->actionType, "VAULT_UNLOCK");
  EXPECT_EQ(session->fileId, "PASSWORD_VAULT");

  phoneApproves();
  ASSERT_TRUE(finish(pending));
  ASSERT_FALSE(pending->error);
  EXPECT_TRUE(*pending->value);
  EXPECT_EQ(model->session(session->id)->status, "CONSUMED");
  EXPECT_EQ(navigator->currentPage(), page);
  // The item under the older passphrase stays closed; the other one opens.
  EXPECT_EQ(cache.keyCount(), 1u);
  const auto key = cache.vaultItemKey(QStringLiteral("pv_mail"));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(openItemSecret(rows[0].secret.toStdString(), key->span(), QStringLiteral("u1"),
                             QStringLiteral("pv_mail")) == mailFields());

  // Within the window no new session; 5 minutes and 1 ms after the approval a new one starts,
  // though no relock timer ever fired.
  ticks.advance(299999);
  EXPECT_TRUE(run(unlockVaultContents(*env, page, cache)));
  EXPECT_EQ(model->sessions().size(), 1u);
  ticks.advance(2);
  EXPECT_FALSE(cache.vaultItemKey(QStringLiteral("pv_mail")).has_value());
  auto again = start(unlockVaultContents(*env, page, cache));
  waitForQr();
  EXPECT_EQ(model->sessions().size(), 2u);
  // Leaving the page without an approval releases nothing.
  approvalPage()->closeButton()->click();
  ASSERT_TRUE(finish(again));
  ASSERT_FALSE(again->error);
  EXPECT_FALSE(*again->value);
  EXPECT_FALSE(cache.isVaultUnlocked());
}

TEST_F(VaultReleaseTest, ADeniedApprovalOrASignOutDuringItReleasesNothing) {
  holdProtectionKey();
  model->setConsumeReply("VAULT_UNLOCK", Json{{"items", Json::array()}});
  VaultItemKeyCache cache(ticks);
  auto denied = start(unlockVaultContents(*env, page, cache));
  waitForQr();
  ASSERT_TRUE(model->deny(model->latestSessionId()));
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return approvalPage() && approvalPage()->state().status() == ApprovalStatus::denied; },
      10000));
  approvalPage()->closeButton()->click();
  ASSERT_TRUE(finish(denied));
  EXPECT_FALSE(*denied->value);
  EXPECT_FALSE(cache.isVaultUnlocked());

  // The session changes while the page waits: its consume reply is not taken.
  auto signedOut = start(unlockVaultContents(*env, page, cache));
  waitForQr();
  const std::string id = model->latestSessionId();
  ASSERT_TRUE(model->scan(id));
  ASSERT_TRUE(model->approve(id, phone));
  api->raiseSessionTick();
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return signedOut->done || approvalPage() == nullptr; }, 10000));
  if (!signedOut->done) navigator->popToFirst();
  ASSERT_TRUE(finish(signedOut));
  EXPECT_FALSE(signedOut->value.value_or(true));
  EXPECT_FALSE(cache.isVaultUnlocked());
}

TEST_F(VaultReleaseTest, ACopiedPasswordLeavesTheClipboardAfterSixtySeconds) {
  holdProtectionKey();
  const Json items = Json::array(
      {storedItem(QStringLiteral("pv_mail"), kSiteMail, mailFields(), protectionKey.span())});
  service.script("GET", "/v1/password-vault/items",
                 ScriptedReply::json(200, Json{{"items", items}}.dump()));
  model->setConsumeReply(
      "VAULT_UNLOCK",
      Json{{"items", Json::array({{{"id", "pv_mail"}, {"dek", lastDek["pv_mail"]}}})}});
  window.resize(1280, 720);
  window.show();
  auto* vault =
      new PasswordVaultPage({*env, kdf, picker, launcher, timers, ticks, clipboard.wipes});
  navigator->setFirstRoute(vault);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !vault->isLoading() && !vault->rows().isEmpty(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->wideLayout(); }, 5000));
  vault->rows().front()->tap();
  waitForQr();
  phoneApproves();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vault->detailView() != nullptr; }, 10000));
  EXPECT_EQ(model->session(model->latestSessionId())->status, "CONSUMED");

  VaultItemView* view = vault->detailView();
  EXPECT_EQ(view->shownValue(QStringLiteral("password")), QStringLiteral("••••••••"));
  view->copyButton(QStringLiteral("password"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard.text() == QStringLiteral("s3cret!"); }));
  // Marked for clipboard histories as a secret.
  EXPECT_EQ(
      QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")),
      QByteArray("secret"));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return navigator->snackBarText() ==
           QStringLiteral("비밀번호을(를) 복사했습니다. 60초 뒤 클립보드에서 지웁니다.");
  }));
  // The wipe's check runs every second; the minute counts on the tick clock.
  for (int second = 1; second < 60; ++second) {
    ticks.advance(1000);
    timers.fire(ClipboardWipes::kCheckInterval);
  }
  EXPECT_EQ(clipboard.text(), QStringLiteral("s3cret!"));
  ticks.advance(1000);
  timers.fire(ClipboardWipes::kCheckInterval);
  EXPECT_EQ(clipboard.text(), QString());
  EXPECT_EQ(clipboard.wipes.pendingCount(), 0u);
}

}  // namespace
}  // namespace qela::app
