// The share dialog closed while each of its calls is out (the grants list and a revocation):
// whatever the call ends with, nothing of the dialog runs on.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QToolButton>

#include "approval_fixture.h"
#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/share/share_dialog.h"
#include "qela/app/shell/detach.h"
#include "qela/clock/fake_clock.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::LateCallCase;
using qela::testing::ScriptedReply;

// Serves twice: as the ordinary reply of the list route in SetUp and as the success reply of the
// held call in TheGrantsList. It holds one ACTIVE grant, so the revocation case has an entry at
// index 0 to revoke.
constexpr const char* kShareLateGrants =
    R"([{"share_id":"sh-1","grantee_email":"lee@example.com","status":"ACTIVE",)"
    R"("expires_at":1750086400,"opens":0,"max_opens":null}])";

class ShareLateClipboard final : public SecretClipboard {
 public:
  void writeSecret(const QString& secret) override { text = secret; }
  std::optional<QString> readText() const override { return text; }
  void writeEmpty() override { text = QString(); }
  std::optional<QString> readSelection() const override { return std::nullopt; }
  void clearSelection() override {}
  std::optional<QString> text;
};

// Takes the environment by value so that the coroutine frame owns it for as long as the dialog is
// up. The navigator is only referenced and must outlive the task. The dialog's answer is dropped,
// since these tests look only at what happens after closing.
QCoro::Task<> shareLateShow(ui::Navigator& navigator, ShareEnvironment environment) {
  // Named first: GCC 12 mishandles a braced temporary inside a co_await expression.
  Json record = {{"file_id", "file-1"}, {"name", "계약서.pdf"}};
  QCoro::Task<bool> showing =
      ShareDialog::show(navigator, std::move(environment), std::move(record));
  (void)co_await std::move(showing);
}

class ShareLateCallsTest : public ApprovalFixture {
 protected:
  // The deadlines must be in the config before makeClient builds the client from it. The list
  // route answers normally here because the revocation case needs a loaded list before its DELETE
  // goes out.
  void SetUp() override {
    ApprovalFixture::SetUp();
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    restoreLegacy("legacy-token-1", "u1");
    m_service.route("GET", "/v1/files/{id}/shares",
                    [](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
                      return ScriptedReply::json(200, kShareLateGrants);
                    });
  }

  // Shows the dialog over the navigator; `then` runs once it is up.
  std::function<QWidget*()> dialogWith(std::function<void(ShareDialog&)> then = {}) {
    // Nothing is shown yet: the returned function opens the dialog when it is called, so a call
    // can be held before the dialog sends it.
    return [this, then]() -> QWidget* {
      ApprovalEnvironment approval = environment();
      detach(shareLateShow(m_navigator, ShareEnvironment{approval, m_wipes}), "share dialog");
      // Read straight after detach, with no turn of the event loop between, so this relies on show
      // putting the dialog up before it first suspends.
      auto* dialog = dynamic_cast<ShareDialog*>(m_navigator.topDialog());
      EXPECT_NE(dialog, nullptr);
      if (dialog != nullptr && then) then(*dialog);
      return dialog;
    };
  }

  // Only stores the steps; the held call is constructed when hold is run. The closure keeps
  // method, pattern and success as bare pointers, so pass literals or other static strings.
  LateCallCase row(std::string name, const char* method, const char* pattern, const char* success,
                   std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, success));
    };
    c.open = std::move(open);
    // Closed as its "닫기" closes it; the navigator deletes it on the loop's next turn.
    c.remove = [this](QWidget* dialog) { m_navigator.closeDialog(dialog, {}); };
    return c;
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = &m_navigator;
    return w;
  }

  ShareLateClipboard m_clipboard;
  platform::FakeClock m_ticks;
  // Built from the clipboard and the clock above, so it has to stay declared after them.
  ClipboardWipes m_wipes{m_clipboard, m_timers, m_ticks};
};

TEST_F(ShareLateCallsTest, TheGrantsList) {
  // Opening the dialog already sends the list request, so no further step is passed to dialogWith.
  runLateCall(row("grants list", "GET", "/v1/files/{id}/shares", kShareLateGrants, dialogWith()),
              world());
}

TEST_F(ShareLateCallsTest, ARevocation) {
  runLateCall(
      row("revocation", "DELETE", "/v1/shares/{id}", "{}", dialogWith([this](ShareDialog& dialog) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.grants().has_value(); }, 10000));
            // A failed EXPECT does not leave the lambda, so this return keeps at(0) from being
            // reached without a grant.
            if (!dialog.grants() || dialog.grants()->empty()) return;
            // Detached because the flow waits for the confirmation, which the lines below have to
            // answer.
            detach(dialog.revokeShareFlow(dialog.grants()->at(0)), "revoke");
            // Two dialogs are the share dialog and the confirmation on top of it.
            EXPECT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 2; }, 5000));
            for (QPushButton* b : m_navigator.topDialog()->findChildren<QPushButton*>()) {
              if (b->text() == QStringLiteral("공유 취소")) b->click();
            }
          })),
      world());
}

}  // namespace
}  // namespace qela::app
