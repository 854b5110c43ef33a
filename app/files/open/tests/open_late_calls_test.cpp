// The screen an opening runs over deleted while the opening waits (the device's status, the
// work lock's, the approval page, the unreadable-file dialog): whatever the wait ends with,
// nothing of the opening runs on over the screen.

#include "open_fixture.h"
#include "qela/app/ui/dialogs.h"
#include "qela/testing/late_call.h"

namespace qela::app::open_testing {
namespace {

using qela::testing::HeldCall;
using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

// The fixture's client waits 3 s for a reply: its time-out ends a wait no differently from the
// other failures, and is left out to keep the rows short.
const std::vector<LateEnd> kOpenLateEnds = {LateEnd::success, LateEnd::refused,
                                            LateEnd::unauthorized, LateEnd::serverError,
                                            LateEnd::malformed};

class OpenLateCallsTest : public OpenFixture {
 protected:
  // A screen of its own above the first page, and an opening over it.
  QWidget* openOver(Json record) {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!m_client->accessToken()) signInAgain();
    auto* screen = new QWidget;
    m_navigator.push(screen);
    m_openings.push_back(
        qela::testing::start(openingTask(m_opener->openProtectedFile(screen, std::move(record)))));
    return screen;
  }
  // After a 401 end: once the client has wiped the stored session, it is restored.
  void signInAgain() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_prefs.getBool("signed_out").value_or(false); },
                                5000));
    settle();
    ASSERT_TRUE(m_prefs.set("signed_out", false).ok());
    ASSERT_TRUE(m_prefs.set("device_id", std::string("pc-1")).ok());
    ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
    restoreLegacy("legacy-token-1", "u1");
  }
  LateCallCase serviceRow(std::string name, std::string pattern, std::string success) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, "GET", pattern,
                                               ScriptedReply::json(200, success));
    };
    c.open = [this] { return openOver(ownRecord()); };
    return c;
  }
  qela::testing::LateCallWorld world(bool navigator = true) {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = nullptr;
    // A row whose own release closes a page or a dialog checks the navigator itself.
    w.navigator = navigator ? &m_navigator : nullptr;
    return w;
  }

  std::vector<std::shared_ptr<qela::testing::Pending<void>>> m_openings;
};

TEST_F(OpenLateCallsTest, TheDeviceStatus) {
  runLateCall(serviceRow("device status", "/v1/devices/{id}",
                         R"({"device_id":"pc-1","status":"ACTIVE"})"),
              world(), kOpenLateEnds);
}

TEST_F(OpenLateCallsTest, TheWorkLockStatus) {
  runLateCall(serviceRow("work lock status", "/v1/work-unlock",
                         R"({"enforced":true,"locked":false,"minutes":10})"),
              world(), kOpenLateEnds);
}

TEST_F(OpenLateCallsTest, TheApprovalPageAndTheUnreadableFileDialog) {
  // The approval page closes with a note while the screen is gone: no snack bar shows it.
  LateCallCase page;
  page.name = "approval page";
  page.hold = [this]() -> std::unique_ptr<HeldCall> {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success}, [this] { return this->page() != nullptr; },
        [this](LateEnd) { m_navigator.pop(this->page(), QStringLiteral("승인 결과")); });
  };
  page.open = [this] { return openOver(ownRecord()); };
  qela::testing::LateCallWorld pageWorld;
  // The popped approval page withdraws its own request on its way out.
  pageWorld.service = nullptr;
  runLateCall(page, pageWorld);
  EXPECT_EQ(m_navigator.snackBarText(), QString());

  // "다른 파일 선택" while the screen is gone asks for no other file.
  setDeviceStatus("PENDING");
  LateCallCase dialog;
  dialog.name = "unreadable file dialog";
  dialog.hold = [this]() -> std::unique_ptr<HeldCall> {
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused},
        [this] { return m_navigator.dialogCount() > 0; },
        [this](LateEnd end) {
          m_navigator.closeDialog(m_navigator.topDialog(), end == LateEnd::success);
        });
  };
  dialog.open = [this] { return openOver(ownRecord()); };
  const std::size_t asked = m_picker.titles.size();
  runLateCall(dialog, world(false));
  EXPECT_EQ(m_picker.titles.size(), asked);
  EXPECT_EQ(m_navigator.dialogCount(), 0);
}

}  // namespace
}  // namespace qela::app::open_testing
