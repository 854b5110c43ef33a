// The unlock screen deleted while each of its calls is out (the status query, the phone
// request and poll, the mail request, the QR check): whatever the call ends with, nothing of the
// screen runs on.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>

#include "api_client_fixture.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/worklock/work_unlock_screen.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::LateCallCase;
using qela::testing::ScriptedReply;

// Hands back one image file, as the user choosing the mailed QR would.
class OneImagePicker final : public ui::FilePicker {
 public:
  // SetUp fills it with the path of a PNG it has painted; pickFile hands it back without a dialog.
  QString path;
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_return ui::PickedFile{QStringLiteral("qr.png"), path};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
};

constexpr const char* kLockedPhone =
    R"({"enforced":true,"locked":true,"minutes":10,"method":"PHONE","desktop":true,"phone_available":true})";
// Without a method the policy falls back to EMAIL, so the screen opens on its mail path.
constexpr const char* kLockedMail = R"({"enforced":true,"locked":true,"minutes":5})";
constexpr const char* kOpen = R"({"enforced":true,"locked":false,"minutes":10})";

// Builds the rows that runLateCall works through: a row says which request to hold and how to
// bring a new screen to the point where it is out. The timers, picker and client the screen refers
// to belong to the fixture, so they outlast it.
class WorkUnlockLateCallsTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    // The client is made again with the late-call deadlines, so a held reply can also end as a
    // time-out.
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    m_navigator.resize(800, 900);
    m_navigator.setFirstRoute(new QWidget);
    ASSERT_TRUE(m_dir.isValid());
    // The mailed QR as the user saves it.
    ui::QrWidget qr(QStringLiteral("qela-unlock-mail:abc"), 240, 16, ui::QrErrorCorrection::medium);
    qr.resize(240, 240);
    m_picker.path = m_dir.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(qr.grab().toImage().save(m_picker.path, "PNG"));
  }
  void TearDown() override {
    // Popped screens wait for a deferred delete and still refer to the client, timers and picker.
    // Sending those deletes now destroys them before the base class tears down.
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ApiClientFixture::TearDown();
  }

  // The strings are kept as plain pointers and read later, so they must outlive the row; the
  // literals passed here do. Leave thenDo empty when opening the screen already leads to the call
  // under test.
  LateCallCase row(std::string name, const char* method, const char* pattern,
                   const char* success, std::function<void(WorkUnlockScreen&)> thenDo = {}) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, success));
    };
    c.open = [this, thenDo = std::move(thenDo)]() -> QWidget* {
      auto* screen = new WorkUnlockScreen(*m_client, m_timers, m_picker);
      m_navigator.push(screen);
      screen->begin();
      if (thenDo) {
        // The screen must have its policy and be idle before thenDo acts, or the action would meet
        // the first status query. A row without thenDo cannot wait like this, since its held call
        // keeps the screen busy.
        EXPECT_TRUE(QTest::qWaitFor([&] { return screen->policy() && !screen->isWaiting(); },
                                    5000));
        thenDo(*screen);
      }
      return screen;
    };
    return c;
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = &m_navigator;
    return w;
  }

  ManualTimers m_timers;
  OneImagePicker m_picker;
  QTemporaryDir m_dir;
  // Declared last, so it is destroyed first, while the timers and picker its pages use still
  // exist.
  ui::Navigator m_navigator;
};

TEST_F(WorkUnlockLateCallsTest, TheStatusQuery) {
  runLateCall(row("status query", "GET", "/v1/work-unlock", kOpen), world());
}

TEST_F(WorkUnlockLateCallsTest, ThePhoneRequestAndItsPoll) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kLockedPhone));
  // The phone method makes the screen ask for a code on its own once the status is in, so no
  // thenDo is needed.
  runLateCall(row("phone request", "POST", "/v1/work-unlock/phone/start",
                  R"({"qr_payload":"q","request_id":"req_1","expires_in":120})"),
              world());

  // A plain reply takes the place of the held one, so the next screen gets its code and reaches
  // the poll.
  m_service.script(
      "POST", "/v1/work-unlock/phone/start",
      ScriptedReply::json(200, R"({"qr_payload":"q","request_id":"req_1","expires_in":120})"));
  // Firing the timers by hand sends the poll; the id req_1 fills the {id} of the pattern.
  runLateCall(row("phone poll", "GET", "/v1/work-unlock/phone/{id}",
                  R"({"status":"APPROVED","work":{"enforced":true,"locked":false,"minutes":10}})",
                  [this](WorkUnlockScreen&) { m_timers.fire(); }),
              world());
}

TEST_F(WorkUnlockLateCallsTest, TheMailRequestAndTheQrCheck) {
  m_service.script("GET", "/v1/work-unlock", ScriptedReply::json(200, kLockedMail));
  // The mail request waits 20 s of its own rather than the client's deadline; a time-out ends
  // it no differently from the other calls' time-outs.
  using qela::testing::LateEnd;
  runLateCall(row("mail request", "POST", "/v1/work-unlock/email",
                  R"({"email":"a@example.com","resend_after":60})",
                  [](WorkUnlockScreen& s) { s.requestMail(); }),
              world(),
              {LateEnd::success, LateEnd::refused, LateEnd::unauthorized, LateEnd::serverError,
               LateEnd::malformed});
  // chooseImage takes the PNG painted in SetUp, reads its payload and posts it, so the image has
  // to be readable for the call to go out.
  runLateCall(row("QR check", "POST", "/v1/work-unlock/verify", kOpen,
                  [](WorkUnlockScreen& s) { s.chooseImage(); }),
              world());
}

}  // namespace
}  // namespace qela::app
