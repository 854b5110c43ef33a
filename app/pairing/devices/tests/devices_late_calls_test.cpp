// The devices tab and the registration page deleted while each of their calls is out (the list,
// a rename, a revoke, a decision; the registration, its status poll and the sign-out's closing
// of opened copies): whatever the call ends with, nothing of the screen runs on.

#include <gtest/gtest.h>

#include <QLineEdit>

#include "devices_fixture.h"
#include "qela/app/devices/devices_page.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/dialogs.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;

// The devices the cases act on by id: dev1 is this PC, p1 and p3 are active phones, and p2 is a
// request still waiting for a decision. With two active phones, revoking p3 would still leave p1,
// so the rule about the last phone stays out of the revoke rows.
constexpr const char* kDevicesLateList =
    R"([{"device_id":"dev1","name":"사무실 PC","platform":"windows","status":"ACTIVE"},
        {"device_id":"p1","name":"내 폰","platform":"ANDROID","status":"ACTIVE"},
        {"device_id":"p3","name":"태블릿","platform":"IOS","status":"ACTIVE"},
        {"device_id":"p2","name":"새 폰","platform":"IOS","status":"PENDING"}])";

// Only the id and the status vary; name and platform are fixed, even for dev1, which the list
// gives as a windows PC. The id must be one from kDevicesLateList, and for a decision the p2 whose
// look-up is scripted.
DeviceRecord devicesLateRecord(const char* id, const char* status) {
  return DeviceRecord::fromJson(Json{{"device_id", id}, {"name", "기기"}, {"platform", "IOS"},
                                     {"status", status}});
}

// Each test describes a call as a LateCallCase: a factory that holds the call and a function that
// opens the screen and brings it to that call. runLateCall then plays the ends against
// m_navigator, a navigator of the test's own rather than the router's, so no shell has to start
// and each page is pushed directly.
class DevicesLateCallsTest : public DevicesFixture {
 protected:
  void SetUp() override {
    DevicesFixture::SetUp();
    // The client's own deadline short, so that a time-out ends within the row.
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    config.headerTimeout = qela::testing::kLateHeaderDeadline;
    config.bodyTimeout = qela::testing::kLateBodyDeadline;
    // The context was built on the old client, so it goes before that client is replaced and is
    // built again on the new one. The page factories that DevicesFixture::SetUp put into the old
    // context are lost with it, which is why the tests here construct their pages themselves.
    context.reset();
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, clock);
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore,
                                                      openedFiles, keys, launcher, lifecycle,
                                                      links()});
    m_navigator.resize(900, 800);
    // A plain widget lies at the bottom, so that the page under test is a route above it and
    // popToFirst has something to return to.
    m_navigator.setFirstRoute(new QWidget);
    m_navigator.show();
  }
  void TearDown() override {
    // Popped pages may be waiting for a deferred delete. Sending those events now destroys them
    // while the client, the context and the signer they were built with still exist; left to a
    // later event loop, their destructors could run after the fixture is gone.
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DevicesFixture::TearDown();
  }

  void signedIn() {
    storeLegacySession();
    scriptProfile(true);
    run(api->restoreSession());
    // An ASSERT inside a helper leaves only the helper: the test is marked as failed but goes on.
    ASSERT_TRUE(api->accessToken().has_value());
  }

  // Gives a factory instead of a held call, so that each use gets a fresh HeldServiceCall.
  // `success` is the body of the 200 reply for the end that succeeds. The three pointers are
  // captured as they are, so pass string literals or constants that outlive the run.
  std::function<std::unique_ptr<qela::testing::HeldCall>()> held(const char* method,
                                                                  const char* pattern,
                                                                  const char* success) {
    return [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(service, *api, method, pattern,
                                               testing::ScriptedReply::json(200, success));
    };
  }

  DevicesPage* openDevices() {
    auto* page = new DevicesPage(*context, signer);
    m_navigator.push(page);
    return page;
  }
  // The tab with its list loaded and `flow` started on it.
  std::function<QWidget*()> openDevicesThen(std::function<void(DevicesPage&)> flow) {
    return [this, flow = std::move(flow)]() -> QWidget* {
      DevicesPage* page = openDevices();
      // The list's own GET has to be over before the flow starts, or it could still be out beside
      // the held call. The lambda returns a value, so ASSERT cannot be used here: a time-out is
      // recorded and the flow starts all the same.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return page->findChild<QWidget*>(QStringLiteral("deviceRow")) != nullptr; },
          10000));
      flow(*page);
      return page;
    };
  }
  // Serves both kinds of dialog: only the rename has a nameField, and its new text differs from
  // the record's name, as an unchanged name would send nothing. The dialog is read without
  // waiting, so the flow must have opened it before its first suspension.
  void confirmTopDialog() {
    auto* card = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
    ASSERT_NE(card, nullptr);
    if (auto* field = card->findChild<QLineEdit*>(QStringLiteral("nameField"))) {
      field->setText(QStringLiteral("업무 폰"));
    }
    card->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = &m_navigator;
    return w;
  }

  DeviceSigner signer{store};
  ui::Navigator m_navigator;
};

TEST_F(DevicesLateCallsTest, TheDeviceList) {
  signedIn();
  // No flow is needed: opening the tab sends the held GET itself, so the list is not scripted
  // here.
  LateCallCase c{"device list", held("GET", "/v1/devices", kDevicesLateList),
                 [this]() -> QWidget* { return openDevices(); }, {}};
  runLateCall(c, world());
}

TEST_F(DevicesLateCallsTest, TheRowActions) {
  signedIn();
  service.script("GET", "/v1/devices", testing::ScriptedReply::json(200, kDevicesLateList));
  // A decision first reads the request's challenge. Answering that look-up at once lets the flow
  // get as far as the approve POST, which is the call held in the last row.
  service.script("GET", "/v1/devices/p2",
                 testing::ScriptedReply::json(
                     200, R"({"status":"PENDING","registration_challenge":"ch-1"})"));
  const auto startFlow = [this](std::function<void(DevicesPage&)> flow) {
    // The order matters: the flow runs up to its open dialog, and only the confirmation lets it go
    // on to the call the row holds.
    return openDevicesThen([this, flow = std::move(flow)](DevicesPage& page) {
      flow(page);
      confirmTopDialog();
    });
  };
  const std::vector<LateCallCase> rows = {
      {"rename", held("PATCH", "/v1/devices/{id}", "{}"), startFlow([](DevicesPage& page) {
         detach(page.renameDeviceFlow(devicesLateRecord("p1", "ACTIVE")), "rename");
       }),
       {}},
      {"revoke of another device", held("DELETE", "/v1/devices/{id}", "{}"),
       startFlow([](DevicesPage& page) {
         detach(page.revokeDeviceFlow(devicesLateRecord("p3", "ACTIVE")), "revoke");
       }),
       {}},
      // Once the service took this PC's revocation, the session is signed out: the session's
      // own calls, which may follow.
      {"revoke of this PC", held("DELETE", "/v1/devices/{id}", "{}"),
       startFlow([](DevicesPage& page) {
         // The id alone makes this the revocation of this PC; the call and its pattern are the
         // same as for p3 above.
         detach(page.revokeDeviceFlow(devicesLateRecord("dev1", "ACTIVE")), "revoke");
       }),
       {}},
      {"decision", held("POST", "/v1/devices/{id}/approve", "{}"),
       startFlow([](DevicesPage& page) {
         // true asks for an approval, matching the approve path held for this row.
         detach(page.decideDeviceFlow(devicesLateRecord("p2", "PENDING"), true), "decision");
       }),
       {}},
  };
  for (const LateCallCase& row : rows) runLateCall(row, world());
}

TEST_F(DevicesLateCallsTest, TheDecisionsLookUpOfItsRequest) {
  signedIn();
  service.script("GET", "/v1/devices", testing::ScriptedReply::json(200, kDevicesLateList));
  // Once its request is read, a confirmed decision is sent whether or not the tab still stands;
  // the rows end where the look-up fails.
  LateCallCase c{"decision look-up",
                 held("GET", "/v1/devices/{id}", R"({"registration_challenge":"ch-1"})"),
                 openDevicesThen([this](DevicesPage& page) {
                   // false asks for a rejection. Neither decision is posted in these rows, because
                   // none of the ends listed below gives the flow a usable challenge.
                   detach(page.decideDeviceFlow(devicesLateRecord("p2", "PENDING"), false),
                          "decision");
                   confirmTopDialog();
                 }),
                 {}};
  runLateCall(c, world(),
              {LateEnd::refused, LateEnd::unauthorized, LateEnd::serverError, LateEnd::malformed,
               LateEnd::timeout});
}

TEST_F(DevicesLateCallsTest, TheRegistrationAndItsPoll) {
  const auto openRegistration = [this]() -> QWidget* {
    // Each row starts signed in with no device stored: an earlier row stored one, or its 401
    // ended the session.
    signedInWithoutDevice();
    run(api->restoreSession());
    // Opening the page is enough to send the registration, so the first case needs no further
    // step.
    auto* page = new DeviceRegistrationPage(*context, *identity, timers);
    m_navigator.push(page);
    return page;
  };
  runLateCall({"registration", held("POST", "/v1/devices",
                                    R"({"status":"PENDING","device_id":"dev9"})"),
               openRegistration, {}},
              world());

  // Scripted only after the first case has run, since that case holds this same POST. From here on
  // the registration is answered at once as PENDING, which leads the page on to polling.
  service.script("POST", "/v1/devices",
                 testing::ScriptedReply::json(200, R"({"status":"PENDING","device_id":"dev9"})"));
  const auto openPolling = [this, openRegistration]() -> QWidget* {
    auto* page = static_cast<DeviceRegistrationPage*>(openRegistration());
    // The poll timer exists only once the PENDING answer has been handled. Firing earlier would
    // find nothing to fire; firing now sends the status GET without waiting for real time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->isPolling(); }, 10000));
    timers.fire();
    return page;
  };
  runLateCall({"status poll", held("GET", "/v1/devices/{id}", R"({"status":"ACTIVE"})"),
               openPolling, {}},
              world());
}

TEST_F(DevicesLateCallsTest, TheSignOutFromRegistration) {
  service.script("POST", "/v1/devices",
                 testing::ScriptedReply::json(200, R"({"status":"REJECTED","device_id":"dev9"})"));
  const auto hold = [this]() -> std::unique_ptr<qela::testing::HeldCall> {
    // Holds a wait inside the app instead of a service call. The state is reset on each use: a
    // count left by an earlier run would make the wait look reached at once, and a result already
    // delivered could not hold the next close.
    openedFiles.holdClose = true;
    openedFiles.closeAlls = 0;
    openedFiles.release = ui::PendingResult();
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused},
        [this] { return openedFiles.closeAlls > 0; },
        [this](LateEnd end) {
          // The outcome is set before the delivery, because delivering lets the waiting close go
          // on and read it.
          openedFiles.closeFailure = end == LateEnd::success
                                         ? RecordingOpenedFiles::CloseFailure::none
                                         : RecordingOpenedFiles::CloseFailure::withMessage;
          openedFiles.release.deliver(true);
        });
  };
  const auto open = [this]() -> QWidget* {
    signedInWithoutDevice();
    run(api->restoreSession());
    auto* page = new DeviceRegistrationPage(*context, *identity, timers);
    m_navigator.push(page);
    // The REJECTED answer ends the check without starting a poll, so the close is the call left
    // out when the sign-out begins.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isChecking(); }, 10000));
    detach(page->signOutFromRegistration(), "sign out");
    return page;
  };
  runLateCall({"closing opened copies for the sign-out", hold, open, {}}, world());
}

}  // namespace
}  // namespace qela::app
