// The verification step of the completion: a pinned phone passes, a new one is confirmed in
// the device-code dialog after its session was cancelled, then pinned and approved anew; a
// refusal, a "다릅니다" or a page or session that changed meanwhile pins nothing.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "evidence_fixture.h"
#include "memory_protected_store.h"
#include "qela/app/evidence/device_code_dialog.h"
#include "qela/app/evidence/verify_evidence_or_pin.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

using evidence::ApprovalPhone;
using qela::testing::finish;
using qela::testing::start;

// A constant time for the ApiClient, so no result here depends on when the test runs.
class FixedClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
};

// The page as the verification sees it; it records what it was asked in order.
class FakePage final : public ApprovalContext {
 public:
  explicit FakePage(ui::Navigator& nav) : m_nav(nav) {}

  // The getters read from request, the same object whose ask() the phone approves. A test that
  // changes request therefore changes the page's expectation and the evidence together, and they
  // keep matching.
  QString sessionId() const override { return QString::fromStdString(request.sessionId); }
  QString relyingNonce() const override { return QString::fromStdString(request.relyingNonce); }
  QString userId() const override { return QString::fromStdString(request.userId); }
  QString fileId() const override { return QString::fromStdString(request.fileId); }
  QString actionType() const override { return QString::fromStdString(request.actionType); }
  QString approvedSha256() const override { return QString::fromStdString(kFileHash); }
  std::optional<ShareRequest> shareRequest() const override { return request.share; }
  bool isMounted() const override { return mounted; }
  std::uint64_t pageGeneration() const override { return generation; }
  ui::Navigator& dialogParent() override { return m_nav; }

  // Logs first, then runs the hook, then fails if told to, so the log shows the attempt even when
  // it throws. Because this is a coroutine, the error travels in the task and reaches whoever
  // awaits it.
  QCoro::Task<> cancelSession() override {
    log.push_back("cancel");
    if (onCancel) onCancel();
    if (cancelFails) throw ApiError(QStringLiteral("NETWORK_ERROR"), QStringLiteral("연결 실패"));
    co_return;
  }
  void showVerifyingPhone() override {
    // The number of open dialogs is part of the entry: "VERIFYING_PHONE:0" proves that the page
    // changed its state before the dialog opened.
    log.push_back("VERIFYING_PHONE:" + std::to_string(m_nav.dialogCount()));
  }
  // Only records the call. A test that wants the following approval has to change request and call
  // verify() again itself.
  QCoro::Task<> restartApproval() override {
    log.push_back("restart");
    co_return;
  }

  ApprovalCase request;
  bool mounted = true;
  std::uint64_t generation = 1;
  bool cancelFails = false;
  std::function<void()> onCancel;
  std::vector<std::string> log;

 private:
  ui::Navigator& m_nav;
};

class VerifyOrPinTest : public ::testing::Test {
 protected:
  // The stored user_id, the userId of ApprovalCase and the user in pins() must all be "user-7",
  // otherwise pins() would read another scope than the one the verification writes to.
  VerifyOrPinTest()
      : m_channel(m_host), m_api(config(), m_prefs, m_store, m_channel, m_clock), m_page(m_nav) {
    (void)m_prefs.set("user_id", std::string("user-7"));
    m_nav.resize(900, 700);
  }

  // Static because the constructor calls it while the members are still being initialised. The
  // base URL must equal the one in pins(), as it is part of the scope.
  static ApiClientConfig config() {
    ApiClientConfig c;
    c.baseUrl = kBaseUrl;
    return c;
  }

  // Builds a new object on each call, so the tests read what is in the preferences and not a state
  // kept by an earlier object.
  PhoneKeyPins pins() { return PhoneKeyPins(m_prefs, kBaseUrl, std::string("user-7")); }

  // Starts the verification without waiting for its end, so a test can act while the dialog is
  // open. The returned state is then polled with finish() and read through done, error and value.
  auto verify(const Json& evidence) { return start(verifyEvidenceOrPin(m_page, m_api, evidence)); }

  // Presses a button of the dialog on top.
  void press(const QString& label) {
    // A failed assertion here leaves only press(), not the calling test, which then usually stops
    // at its own finish() check after the time limit.
    QWidget* dialog = m_nav.topDialog();
    ASSERT_NE(dialog, nullptr);
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->text() == label) {
        button->click();
        return;
      }
    }
    FAIL() << "no button " << label.toStdString();
  }

  // Keeps the event loop running until exactly one dialog is open, for at most 5 seconds. False
  // means that it did not come in time.
  bool waitForDialog() {
    return QTest::qWaitFor([&] { return m_nav.dialogCount() == 1; }, 5000);
  }

  // Members are initialised in this order, and later ones take references to earlier ones:
  // m_channel needs m_host, m_api needs the stores, channel and clock, and m_page needs m_nav.
  // Moving one ahead of what it uses breaks the constructor.
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  qela::testing::FakeHost m_host;
  HostChannel m_channel;
  FixedClock m_clock;
  ApiClient m_api;
  ui::Navigator m_nav;
  FakePage m_page;
  ApprovalPhone m_phone;
};

// The counterpart of approvalErrorOf for a started task, whose exception is kept in the state and
// is rethrown here to tell its type. An empty result always comes with a recorded failure, so
// callers only need to stop on it.
template <typename P>
std::optional<ApprovalError> approvalErrorOfTask(const P& p) {
  if (!finish(p, 5000)) {
    ADD_FAILURE() << "task did not end";
    return std::nullopt;
  }
  try {
    if (p->error) std::rethrow_exception(p->error);
  } catch (const ApprovalError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected an ApprovalError, got " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected an ApprovalError";
  return std::nullopt;
}

TEST_F(VerifyOrPinTest, PinnedPhonePassesWithoutDialogOrCancel) {
  // A named object, because pinPhone takes a non-const reference and the temporary from pins()
  // would not bind to it.
  auto p = pins();
  pinPhone(p, m_phone);
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(finish(task, 5000));
  ASSERT_FALSE(task->error);
  EXPECT_EQ(*task->value, QString::fromStdString(m_phone.confirmationCode()));
  EXPECT_TRUE(m_page.log.empty());
  // Passing the check spends the nonce, so the same approval cannot count a second time.
  EXPECT_TRUE(pins().isNonceUsed(m_page.request.relyingNonce));
}

TEST_F(VerifyOrPinTest, NewPhoneIsCancelledConfirmedPinnedAndApprovedAnew) {
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(waitForDialog());
  // The session ended before the dialog opened; the page shows VERIFYING_PHONE beneath it.
  EXPECT_EQ(m_page.log, (std::vector<std::string>{"cancel", "VERIFYING_PHONE:0"}));
  auto* code = m_nav.topDialog()->findChild<QLabel*>(QStringLiteral("deviceConfirmationCode"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text(), QString::fromStdString(m_phone.confirmationCode()));
  // While the dialog waits for an answer nothing may be stored yet; the pins appear only after the
  // button is pressed.
  EXPECT_TRUE(pins().classicalPins().empty());

  press(QStringLiteral("같습니다"));
  ASSERT_TRUE(finish(task, 5000));
  ASSERT_FALSE(task->error);
  // The task ends without an error but with an empty value: the phone is now known, yet this
  // approval opens nothing. The page must obtain a new one, hence the restart.
  EXPECT_FALSE(*task->value);
  EXPECT_EQ(m_page.log.back(), "restart");
  EXPECT_EQ(pins().classicalPins().at(m_phone.deviceId()), m_phone.publicKeyText());
  EXPECT_EQ(pins().pqPins().at(m_phone.deviceId()), *m_phone.pqPublicKeyText());
  // The confirmed approval itself is never spent.
  EXPECT_FALSE(pins().isNonceUsed(m_page.request.relyingNonce));

  // The next approval of the same phone, in the new session, passes without the dialog.
  m_page.log.clear();
  // Both the session and the nonce change, as in a real new session. The evidence and the page
  // take them from the same request, so only the pins decide whether the dialog appears.
  m_page.request.sessionId = "sess-2";
  m_page.request.relyingNonce = "Nonce_second_session_0123456789abcdefghijk";
  auto again = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(finish(again, 5000));
  ASSERT_FALSE(again->error);
  EXPECT_EQ(*again->value, QString::fromStdString(m_phone.confirmationCode()));
  EXPECT_TRUE(m_page.log.empty());
}

TEST_F(VerifyOrPinTest, AddedPostQuantumKeyIsConfirmedAgainAndJoinsThePins) {
  // The phone is pinned with its classical key alone and gains the second key afterwards. The
  // classical pin still matches, but the added key is unknown, so the user has to compare the code
  // again.
  m_phone.dropPqKey();
  auto p = pins();
  pinPhone(p, m_phone);
  const std::string classical = m_phone.publicKeyText();
  m_phone.addPqKey();
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(waitForDialog());
  auto* code = m_nav.topDialog()->findChild<QLabel*>(QStringLiteral("deviceConfirmationCode"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text(), QString::fromStdString(m_phone.confirmationCode()));
  press(QStringLiteral("같습니다"));
  ASSERT_TRUE(finish(task, 5000));
  ASSERT_FALSE(task->error);
  EXPECT_EQ(pins().classicalPins().at(m_phone.deviceId()), classical);
  EXPECT_EQ(pins().pqPins().at(m_phone.deviceId()), *m_phone.pqPublicKeyText());
  EXPECT_EQ(m_page.log, (std::vector<std::string>{"cancel", "VERIFYING_PHONE:0", "restart"}));
}

TEST_F(VerifyOrPinTest, DialogCannotBeDismissedByTappingOutside) {
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(waitForDialog());
  // The point lies in the corner of the 900 by 700 window, away from the dialog card.
  QTest::mouseClick(&m_nav, Qt::LeftButton, {}, QPoint(3, 3));
  // Gives the event loop time to carry out a closing that the click might have caused; without the
  // wait the count could be read too early.
  QTest::qWait(50);
  EXPECT_EQ(m_nav.dialogCount(), 1);
  EXPECT_FALSE(task->done);
  // The dialog has to be answered so that the task can end. Its error is the subject of the next
  // test and is not looked at here.
  press(QStringLiteral("다릅니다"));
  ASSERT_TRUE(finish(task, 5000));
}

TEST_F(VerifyOrPinTest, DifferentCodeFailsAndPinsNothing) {
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(waitForDialog());
  press(QStringLiteral("다릅니다"));
  const auto error = approvalErrorOfTask(task);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "DEVICE_BINDING_MISMATCH");
  EXPECT_EQ(error->message(), "휴대폰에 표시된 기기 확인 코드와 달라 열지 않았습니다.");
  EXPECT_FALSE(error->confirmationCode());
  EXPECT_FALSE(error->evidence());
  EXPECT_TRUE(pins().classicalPins().empty());
  // The session was already cancelled before the dialog, so the refusal adds nothing to the log,
  // above all no "restart".
  EXPECT_EQ(m_page.log, (std::vector<std::string>{"cancel", "VERIFYING_PHONE:0"}));
}

TEST_F(VerifyOrPinTest, SessionOrPageChangeDuringDialogPinsNothing) {
  // Each change happens while the dialog is open: a session tick of the client, a new page
  // generation, or a page that is gone. Even the answer that the codes match must then neither pin
  // nor restart.
  const std::function<void()> changes[] = {
      [this] { m_api.raiseSessionTick(); },
      [this] { ++m_page.generation; },
      [this] { m_page.mounted = false; },
  };
  for (const auto& change : changes) {
    m_page.log.clear();
    // Undoes the change of the third case. The generation is not set back: the last round starts
    // at 2 and still reaches the dialog, as only a change during the run counts.
    m_page.mounted = true;
    auto task = verify(m_phone.approve(m_page.request.ask()));
    ASSERT_TRUE(waitForDialog());
    change();
    press(QStringLiteral("같습니다"));
    ASSERT_TRUE(finish(task, 5000));
    ASSERT_FALSE(task->error);
    EXPECT_FALSE(*task->value);
    EXPECT_TRUE(pins().classicalPins().empty());
    EXPECT_EQ(m_page.log, (std::vector<std::string>{"cancel", "VERIFYING_PHONE:0"}));
  }
}

TEST_F(VerifyOrPinTest, PageRestartedDuringCancelEndsWithoutDialog) {
  // The generation rises from 1 to 2 inside the cancel. The log must end at "cancel", so the page
  // is checked again before its state is touched or a dialog opens.
  m_page.onCancel = [this] { ++m_page.generation; };
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(finish(task, 5000));
  ASSERT_FALSE(task->error);
  EXPECT_FALSE(*task->value);
  EXPECT_EQ(m_nav.dialogCount(), 0);
  EXPECT_EQ(m_page.log, std::vector<std::string>{"cancel"});
}

TEST_F(VerifyOrPinTest, FailedCancelPassesOnBeforeAnyDialog) {
  // Without a confirmed cancel the dialog must not open. The ApiError arrives with its own type
  // and is not turned into an ApprovalError.
  m_page.cancelFails = true;
  auto task = verify(m_phone.approve(m_page.request.ask()));
  ASSERT_TRUE(finish(task, 5000));
  ASSERT_TRUE(task->error);
  EXPECT_THROW(std::rethrow_exception(task->error), ApiError);
  EXPECT_EQ(m_nav.dialogCount(), 0);
  EXPECT_TRUE(pins().classicalPins().empty());
}

TEST_F(VerifyOrPinTest, UnmountedPagePassesPinRequiredOnWithoutCancel) {
  // The page is gone before the verification starts, so there is nowhere to show a dialog, and the
  // caller receives the PIN_REQUIRED error itself.
  m_page.mounted = false;
  const auto error = approvalErrorOfTask(verify(m_phone.approve(m_page.request.ask())));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "PIN_REQUIRED");
  EXPECT_TRUE(m_page.log.empty());
}

// Other refusals leave the cancel to the page, which cancels without waiting.
TEST_F(VerifyOrPinTest, RefusalPassesOnWithoutCancelOrPin) {
  // The phone is pinned first, so that the corrupt proof is the reason for the refusal and not an
  // unknown key. The nonce stays unused, since only accepted evidence spends it.
  auto p = pins();
  pinPhone(p, m_phone);
  const auto error = approvalErrorOfTask(verify(
      m_phone.approve(m_page.request.ask(), evidence::Tweaks("signed", evidence::corruptProof()))));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "SIGNATURE_INVALID");
  EXPECT_TRUE(m_page.log.empty());
  EXPECT_FALSE(pins().isNonceUsed(m_page.request.relyingNonce));
}

TEST_F(VerifyOrPinTest, PhoneWithoutNameIsCalledPhone) {
  // This phone has neither a post-quantum key nor a name, so confirming it must store a classical
  // pin only.
  ApprovalPhone unnamed(evidence::PhoneKeyKind::ed25519, false, "phone-9", std::nullopt);
  auto task = verify(unnamed.approve(m_page.request.ask()));
  ASSERT_TRUE(waitForDialog());
  bool found = false;
  for (auto* label : m_nav.topDialog()->findChildren<QLabel*>()) {
    // Compares only the start of the sentence, where the general word for a phone takes the place
    // of the name; a named phone gives "Galaxy 화면의" there.
    found = found || label->text().startsWith(
                         QStringLiteral("휴대폰 화면의 기기 확인 코드가 아래와 같은지"));
  }
  EXPECT_TRUE(found);
  press(QStringLiteral("같습니다"));
  ASSERT_TRUE(finish(task, 5000));
  EXPECT_EQ(pins().classicalPins().at("phone-9"), unnamed.publicKeyText());
  EXPECT_TRUE(pins().pqPins().empty());
}

TEST(DeviceCodeDialog, ShowsTheCodeSelectableInBoldMonospace22) {
  // No navigator takes over this card, so the test owns it and deletes it at the end together with
  // its labels and buttons.
  std::unique_ptr<ui::DialogCard> card(
      DeviceCodeDialog::makeCard(QStringLiteral("Galaxy"), QStringLiteral("0123-4567-89AB-CDEF")));
  EXPECT_EQ(card->title(), QStringLiteral("휴대폰 기기 확인 코드 비교"));
  auto* code = card->findChild<QLabel*>(QStringLiteral("deviceConfirmationCode"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text(), QStringLiteral("0123-4567-89AB-CDEF"));
  EXPECT_TRUE(code->font().bold());
  EXPECT_EQ(code->font().pointSize(), 22);
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  QStringList texts;
  for (auto* label : card->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "Galaxy 화면의 기기 확인 코드가 아래와 같은지 확인해 주세요. 코드는 승인 전후에 모두 "
      "표시됩니다.")));
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "한 번 확인하면 이 PC가 기억합니다. 다음부터 키가 바뀌면 열지 않고 알려드립니다.")));
  EXPECT_TRUE(texts.contains(
      QStringLiteral("이번 요청은 취소했습니다. 시간 제한 없이 확인해 주세요. 확인 후 새 QR을 "
                     "휴대폰에서 한 번 더 승인해 주세요.")));
  QStringList buttons;
  for (auto* b : card->findChildren<QPushButton*>()) buttons << b->text();
  // Comparing the whole list fixes the number and the order of the buttons: exactly two, with the
  // refusing one first.
  EXPECT_EQ(buttons, (QStringList{QStringLiteral("다릅니다"), QStringLiteral("같습니다")}));
}

}  // namespace
}  // namespace qela::app
