// The devices tab in the running main shell against the fake service: the rows' buttons and
// notes; against the server model, a rename that changes nothing and one that does, decisions
// from the row as the service verifies them, and revoking another device or this PC, each
// followed by the list the service then holds.

#include "qela/app/devices/devices_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "devices_fixture.h"
#include "qela/app/file_list/file_list_view.h"
#include "qela/app/shell/main_shell.h"
#include "qela/app/ui/dialogs.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// p1 is the only active phone here: dev1 is a PC and p2 is still pending, so the count of active
// phones is 1.
constexpr const char* kOnePhone =
    R"([{"device_id":"dev1","name":"사무실 PC","platform":"windows","status":"ACTIVE",
         "last_seen_at":1741305900},
        {"device_id":"p1","name":"내 폰","platform":"ANDROID","status":"ACTIVE"},
        {"device_id":"p2","name":"새 폰","platform":"IOS","status":"PENDING"}])";
// p3 takes the place of the pending p2 and is active, which raises the count of active phones to
// 2.
constexpr const char* kTwoPhones =
    R"([{"device_id":"dev1","name":"사무실 PC","platform":"windows","status":"ACTIVE"},
        {"device_id":"p1","name":"내 폰","platform":"ANDROID","status":"ACTIVE"},
        {"device_id":"p3","name":"태블릿","platform":"IOS","status":"ACTIVE"}])";

// Tests start the whole shell in one of two ways. openDevicesTab serves a fixed list, enough for
// what the rows show; openDevicesTabOnModel uses the stateful model, needed where an action must
// change what the next list returns. Both leave `page` pointing at the tab, and the helpers below
// find rows, buttons and labels in it by device id.
class DevicesPageTest : public DevicesFixture {
 protected:
  void SetUp() override {
    DevicesFixture::SetUp();
    // Set before startUp, so that the shell builds the tab with the signer whose public key the
    // model is given.
    context->pages.devicesTab = [this](AppContext& c) { return devicesTab(c, signer); };
    storeLegacySession();
    scriptProfile(true);
    scriptDeviceStatus("ACTIVE");
  }
  // Returns false instead of asserting, so that the caller's ASSERT_TRUE ends the test itself. It
  // is done when the row of p1 appears, so each list passed in must contain p1.
  bool openDevicesTab(const char* devices) {
    service.script("GET", "/v1/devices", ScriptedReply::json(200, devices));
    if (!startUp() || !waitForScreen(RouterScreen::mainShell)) return false;
    auto* shell = router()->findChild<MainShell*>();
    if (shell == nullptr) return false;
    // Index 3 is the devices tab; `page` is looked up only after the switch to it.
    shell->onShellTabChanged(3);
    page = router()->findChild<DevicesPage*>();
    return page != nullptr && QTest::qWaitFor([&] { return rowOf("p1") != nullptr; }, 10000);
  }
  // The same account as kOnePhone, kept by the server model, which holds this PC's key.
  bool openDevicesTabOnModel() {
    // A test may have started the model and added devices of its own before this call, as the one
    // with dev3 does; a new model here would drop them.
    if (!model) useModel();
    model->addDevice(modelDevice("dev1", "사무실 PC", "windows", "ACTIVE"));
    model->setLastSeen("dev1", 1741305900);
    model->addDevice(modelDevice("p1", "내 폰", "ANDROID", "ACTIVE"));
    model->addDevice(modelDevice("p2", "새 폰", "IOS", "PENDING"));
    // The model gets the public half of this PC's key under dev1, so that it can verify the
    // decisions the page signs with the same signer. Without it the approval could not be credited
    // to dev1.
    const QByteArray key = signer.publicKey();
    model->setDeviceSigningKeys("dev1", {key.begin(), key.end()});
    if (!startUp() || !waitForScreen(RouterScreen::mainShell)) return false;
    auto* shell = router()->findChild<MainShell*>();
    if (shell == nullptr) return false;
    shell->onShellTabChanged(3);
    page = router()->findChild<DevicesPage*>();
    return page != nullptr && QTest::qWaitFor([&] { return rowOf("p1") != nullptr; }, 10000);
  }
  // A dialog must be open, as the pointer is used unchecked; tests that need a clear failure
  // assert dialog() first.
  void confirmDialog() {
    dialog()->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  }
  // Matches on the deviceId property, not on the position in the list, and searches anew on each
  // call. That lets a wait poll it across a reload: null means the device is not in the list now.
  QWidget* rowOf(const char* id) {
    for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
      if (row->property("deviceId").toString() == QLatin1String(id)) return row;
    }
    return nullptr;
  }
  // Null means that either the row or the button is missing. To show that only the button is gone,
  // a test must also show that the row is there.
  QPushButton* button(const char* id, const char* name) {
    QWidget* row = rowOf(id);
    return row ? row->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
  }
  // A missing row, a missing label and an empty label all give an empty string, so comparing with
  // QString() checks that no text is shown, not which of the three it is.
  QString label(const char* id, const char* name) {
    QWidget* row = rowOf(id);
    auto* l = row ? row->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
  // Null when no dialog is open or the top one is not a DialogCard.
  ui::DialogCard* dialog() { return dynamic_cast<ui::DialogCard*>(root->navigator().topDialog()); }
  std::size_t calls(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    // Adds 1 for each match. The path is compared whole, so a count for /v1/devices/p1 leaves out
    // the GETs of the list and calls below p1.
    for (const auto& r : service.requests()) n += r.method == method && r.path == path;
    return n;
  }

  DeviceSigner signer{store};
  DevicesPage* page = nullptr;
};

TEST_F(DevicesPageTest, TheOnlyActivePhoneCannotBeRevoked) {
  ASSERT_TRUE(openDevicesTab(kOnePhone));
  EXPECT_EQ(page->activePhoneCount(), 1);
  ASSERT_NE(button("p1", "revokeButton"), nullptr);
  EXPECT_FALSE(button("p1", "revokeButton")->isEnabled());
  EXPECT_EQ(label("p1", "lastPhoneNote"), QStringLiteral("마지막 인증 휴대폰은 해지할 수 없습니다. "
                                                         "다른 휴대폰을 먼저 등록해 주세요."));
  // The rule about the last one covers phones only: this PC can be revoked although it is the only
  // PC in the list.
  EXPECT_TRUE(button("dev1", "revokeButton")->isEnabled());
  EXPECT_EQ(label("dev1", "subtitle"), QStringLiteral("보호파일을 여는 PC · 이 기기"));
  EXPECT_EQ(label("p1", "subtitle"), QStringLiteral("파일 열람·승인용 휴대폰"));
  EXPECT_EQ(label("p2", "subtitle"), QStringLiteral("새 기기 등록 요청"));
  EXPECT_NE(button("p2", "approveButton"), nullptr);
  EXPECT_NE(button("p2", "rejectButton"), nullptr);
  // A pending request offers a decision in place of a revocation.
  EXPECT_EQ(button("p2", "revokeButton"), nullptr);
}

TEST_F(DevicesPageTest, WithTwoActivePhonesBothCanBeRevoked) {
  ASSERT_TRUE(openDevicesTab(kTwoPhones));
  EXPECT_EQ(page->activePhoneCount(), 2);
  EXPECT_TRUE(button("p1", "revokeButton")->isEnabled());
  EXPECT_TRUE(button("p3", "revokeButton")->isEnabled());
  // With p3 active as well, p1 is no longer the last phone and its note is gone.
  EXPECT_EQ(label("p1", "lastPhoneNote"), QString());
}

TEST_F(DevicesPageTest, RenamingToTheSameNameWithSpacesSendsNothing) {
  ASSERT_TRUE(openDevicesTabOnModel());
  button("p1", "renameButton")->click();
  ASSERT_NE(dialog(), nullptr);
  auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("nameField"));
  field->setText(QStringLiteral("  내 폰  "));
  QTest::keyClick(field, Qt::Key_Return);
  // A request that must not be sent gives no event to wait for, so a fixed pause gives a wrong
  // PATCH time to reach the service before the count is read.
  QTest::qWait(100);
  EXPECT_EQ(calls("PATCH", "/v1/devices/p1"), 0u);
  EXPECT_FALSE(page->isBusy());

  button("p1", "renameButton")->click();
  // The second click opens a new dialog, so the field has to be looked up again.
  field = dialog()->findChild<QLineEdit*>(QStringLiteral("nameField"));
  field->setText(QStringLiteral(" 업무 폰 "));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls("PATCH", "/v1/devices/p1") == 1; }, 10000));
  const auto log = service.requests();
  for (const auto& r : log) {
    if (r.method == "PATCH") {
      // Only the outer spaces are cut: " 업무 폰 " is sent as "업무 폰", with the inner space kept and
      // no other field in the body.
      EXPECT_EQ(Json::parse(r.body), (Json{{"name", "업무 폰"}}));
    }
  }
  // The service logs the PATCH when it arrives, before the page has handled the reply, so the end
  // of the work needs a wait of its own.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
  // The list is loaded again and shows the service's new name.
  EXPECT_EQ(model->device("p1")->name, "업무 폰");
  EXPECT_TRUE(QTest::qWaitFor([&] { return label("p1", "title") == QStringLiteral("업무 폰"); }));
  EXPECT_FALSE(page->errorText().has_value());
}

TEST_F(DevicesPageTest, ADecisionOnAnAlreadyDecidedRequestShowsTheRefreshNote) {
  ASSERT_TRUE(openDevicesTabOnModel());
  // Another device decided after the list was loaded: the service holds no challenge now.
  ASSERT_TRUE(model->phoneApprovesDevice("p2"));
  button("p2", "approveButton")->click();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), QStringLiteral("이 기기 등록을 승인할까요?"));
  confirmDialog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->errorText().has_value(); }, 10000));
  EXPECT_EQ(*page->errorText(),
            QStringLiteral("이미 처리된 기기 요청입니다. 목록을 새로고침해 주세요."));
  EXPECT_FALSE(page->isBusy());
  // The flow stops at the look-up of the request and posts nothing. The model's own approval above
  // is not in the request log either, so the count stays 0.
  EXPECT_EQ(calls("POST", "/v1/devices/p2/approve"), 0u);
}

TEST_F(DevicesPageTest, AnApprovalFromTheRowPostsAndReportsIt) {
  ASSERT_TRUE(openDevicesTabOnModel());
  // The state before the decision: p1 is the only active phone. The checks at the end show the
  // same button enabled.
  EXPECT_FALSE(button("p1", "revokeButton")->isEnabled());
  button("p2", "approveButton")->click();
  confirmDialog();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return root->navigator().snackBarText() == QStringLiteral("기기 등록을 승인했습니다.");
      },
      10000));
  EXPECT_EQ(calls("POST", "/v1/devices/p2/approve"), 1u);
  EXPECT_FALSE(page->errorText().has_value());
  // The service verified the decision against this PC's key and took the phone in.
  ASSERT_EQ(model->deviceDecisions().size(), 1u);
  // The model names the decider by the key that was stored for dev1 when the tab was opened.
  EXPECT_EQ(model->deviceDecisions()[0].deciderId, "dev1");
  EXPECT_EQ(model->device("p2")->status, "ACTIVE");
  // The reloaded list: the new phone is a second active phone, so neither is the last one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return button("p2", "revokeButton") != nullptr; }, 10000));
  EXPECT_EQ(button("p2", "approveButton"), nullptr);
  EXPECT_EQ(label("p2", "subtitle"), QStringLiteral("파일 열람·승인용 휴대폰"));
  EXPECT_EQ(page->activePhoneCount(), 2);
  EXPECT_TRUE(button("p1", "revokeButton")->isEnabled());
  EXPECT_EQ(label("p1", "lastPhoneNote"), QString());
}

TEST_F(DevicesPageTest, ARejectionFromTheRowReportsItAndTheRequestLeavesTheList) {
  ASSERT_TRUE(openDevicesTabOnModel());
  button("p2", "rejectButton")->click();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), QStringLiteral("이 기기 등록을 거절할까요?"));
  confirmDialog();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return root->navigator().snackBarText() == QStringLiteral("기기 등록을 거절했습니다.");
      },
      10000));
  EXPECT_EQ(model->device("p2")->status, "REJECTED");
  EXPECT_EQ(calls("POST", "/v1/devices/p2/reject"), 1u);
  // The model keeps the device as REJECTED but its list leaves it out, so the row goes only when
  // the tab has loaded the list again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowOf("p2") == nullptr; }, 10000));
  EXPECT_NE(rowOf("p1"), nullptr);
}

TEST_F(DevicesPageTest, RevokingAnotherDeviceReloadsTheListWithoutIt) {
  // Started here so that dev3 is in the very first list; openDevicesTabOnModel then adds its three
  // devices to the same model.
  useModel();
  model->addDevice(modelDevice("dev3", "노트북", "windows", "ACTIVE"));
  ASSERT_TRUE(openDevicesTabOnModel());
  ASSERT_NE(rowOf("dev3"), nullptr);
  button("dev3", "revokeButton")->click();
  ASSERT_NE(dialog(), nullptr);
  // The warning belongs to the revocation of this PC alone; the last test checks that it is there
  // for dev1.
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("thisDeviceWarning")), nullptr);
  confirmDialog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf("dev3") == nullptr; }, 10000));
  EXPECT_EQ(model->device("dev3")->status, "REVOKED");
  EXPECT_FALSE(page->errorText().has_value());
  EXPECT_FALSE(page->isBusy());
  // Revoking another device must leave the session as it is: the shell stays up and the access
  // token is kept.
  EXPECT_EQ(router()->screen(), RouterScreen::mainShell);
  EXPECT_TRUE(api->accessToken().has_value());
}

TEST_F(DevicesPageTest, RevokingThisPcClosesTheCopiesAndEndsAtTheLogin) {
  ASSERT_TRUE(openDevicesTabOnModel());
  // Revoking this PC also signs the session out, so the logout gets a scripted answer beside the
  // model.
  service.script("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  // Start-up may already have closed copies, so the test looks for a rise over this count instead
  // of a fixed number.
  const int closesBefore = openedFiles.closeAlls;
  button("dev1", "revokeButton")->click();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), QStringLiteral("이 기기를 해지할까요?"));
  EXPECT_NE(dialog()->findChild<QLabel*>(QStringLiteral("thisDeviceWarning")), nullptr);
  dialog()->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  // The login replaces the main shell and the tab in it, so from here on the checks use the
  // service, the client and the model, no longer `page`.
  EXPECT_TRUE(waitForScreen(RouterScreen::login, 10000));
  EXPECT_EQ(calls("DELETE", "/v1/devices/dev1"), 1u);
  EXPECT_GT(openedFiles.closeAlls, closesBefore);
  EXPECT_FALSE(api->accessToken().has_value());
  EXPECT_EQ(model->device("dev1")->status, "REVOKED");
}

}  // namespace
}  // namespace qela::app
