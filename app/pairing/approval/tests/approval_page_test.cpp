// The approval page against the server model, as the user sees it: a first phone confirmed by
// its code and the approval repeated on a new session, evidence refused at page level, the QR
// code read back by a decoder of its own, and what assistive technology and navigation see.

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#undef FormatError

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "approval_fixture.h"
#include "qela/app/approval/approval_widgets.h"
#include "qela/app/approval/share_code_dialog.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/qr_widget.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;
namespace paths = qela::testing::server_paths;

// Adds lookups by object name or button text and shortcuts for the phone's side. Widgets are
// searched for at each call, so a test does not depend on a pointer from before the page changed.
class ApprovalPageTest : public ApprovalFixture {
 protected:
  // Null means either no current page or no such widget. Tests that expect a widget to be absent
  // rely on this.
  template <typename W>
  W* find(const char* name) {
    return page() ? page()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  QString labelText(const char* name) {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QString();
  }
  // Searches the top dialog by its visible label. Callers click the result without a null check,
  // so they first wait until the dialog is up.
  QPushButton* dialogButton(const QString& text) {
    QWidget* dialog = m_navigator.topDialog();
    if (dialog == nullptr) return nullptr;
    for (auto* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  // A new object over the fixture's preferences, keyed by the service URL and the account that
  // SetUp() signed in, so the checks look where the page stores its pins.
  PhoneKeyPins pins() {
    return PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"));
  }
  // The phone scans and approves the newest session; the next tick reads it.
  void phoneApproves(const evidence::Tweaks& tweaks = {}) {
    // Takes two ticks: the first poll sees the scan and moves the page to pendingA1, the second
    // sees the approval and completes it. A failed ASSERT here leaves this helper but not the
    // calling test.
    const std::string id = m_model->latestSessionId();
    ASSERT_TRUE(m_model->scan(id));
    tick();
    ASSERT_EQ(state().status(), ApprovalStatus::pendingA1);
    ASSERT_TRUE(m_model->approve(id, m_phone, tweaks));
    tick();
  }
  // Stores both public keys, classical and post-quantum, so the page already knows the phone and
  // does not stop at the code comparison.
  void pinPhone() {
    pins().pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
  }
};

// Follows two sessions: sess-1 serves to get to know the phone and is cancelled, and sess-2, made
// after the user confirms the code, is the one consumed.
TEST_F(ApprovalPageTest, FirstPhoneIsConfirmedPinnedAndApprovesANewSessionWithoutTheDialog) {
  auto result = open(vaultRequest());
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(page()->title(), QStringLiteral("보관함 열기 승인"));
  ASSERT_EQ(state().status(), ApprovalStatus::waitingQr);
  const QString firstNonce = state().currentRelyingNonce();
  EXPECT_EQ(firstNonce.size(), 43);
  // The nonce the page keeps for its later comparison must be the very one the service received.
  EXPECT_EQ(m_model->session("sess-1")->relyingNonce, firstNonce.toStdString());

  const std::string first = m_model->latestSessionId();
  ASSERT_TRUE(m_model->scan(first));
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::pendingA1);
  ASSERT_TRUE(m_model->approve(first, m_phone));
  // The wait that follows is for the dialog itself, because the checks below need the page stopped
  // at the code comparison.
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 10000));

  // The phone is new: the old session is cancelled before the user compares the codes.
  EXPECT_EQ(state().status(), ApprovalStatus::verifyingPhone);
  EXPECT_FALSE(state().session().has_value());
  EXPECT_FALSE(state().message().has_value());
  EXPECT_EQ(m_model->session(first)->status, "CANCELLED");
  EXPECT_EQ(m_model->session(first)->cancels, 1);
  auto* code =
      m_navigator.topDialog()->findChild<QLabel*>(QStringLiteral("deviceConfirmationCode"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text().toStdString(), m_phone.confirmationCode());
  // Nothing may be pinned before the user has said that the codes match.
  EXPECT_TRUE(storedApprovalKeys().empty());

  // Confirming both pins the keys and starts a new session with a new nonce; the evidence of the
  // cancelled session is not used to open anything.
  dialogButton(QStringLiteral("같습니다"))->click();
  settle();
  ASSERT_EQ(state().status(), ApprovalStatus::waitingQr);
  const std::string second = m_model->latestSessionId();
  EXPECT_NE(second, first);
  EXPECT_NE(state().currentRelyingNonce(), firstNonce);
  EXPECT_EQ(pins().classicalPins().at(m_phone.deviceId()), m_phone.publicKeyText());
  EXPECT_EQ(pins().pqPins().at(m_phone.deviceId()), *m_phone.pqPublicKeyText());

  // The same phone again: verified against its pins, consumed, closed with the vault's reply.
  ASSERT_TRUE(m_model->approve(second, m_phone));
  tick();
  // The page closes itself on success, which completes the pending showApprovalPage() call with
  // the service's JSON reply.
  ASSERT_TRUE(qela::testing::finish(result));
  EXPECT_EQ(m_navigator.dialogCount(), 0);
  ASSERT_TRUE(result->value->isValid());
  const Json reply = result->value->value<Json>();
  EXPECT_TRUE(reply.at("items").is_array());
  EXPECT_EQ(m_model->session(second)->status, "CONSUMED");
  EXPECT_TRUE(pins().isNonceUsed(m_model->session(second)->relyingNonce));
  // Deletes the closed page now and gives it a moment, so that a cancel sent on its way out would
  // be in the log compared below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QTest::qWait(50);

  // sess-1 is polled twice, once after the scan and once after the approval. sess-2 is approved
  // without a scan step, so a single poll finds it. The work-unlock check is repeated before each
  // session start.
  const std::vector<std::string> expected = {
      "GET /v1/work-unlock",
      "POST /v1/sessions",
      "GET /v1/sessions/sess-1",
      "GET /v1/sessions/sess-1",
      "GET /v1/sessions/sess-1/approval",
      "POST /v1/sessions/sess-1/cancel",
      "GET /v1/work-unlock",
      "POST /v1/sessions",
      "GET /v1/sessions/sess-2",
      "GET /v1/sessions/sess-2/approval",
      "POST /v1/approvals/consume",
  };
  EXPECT_EQ(requestLines(), expected);  // no cancel once consumed
  const auto requests = m_service.requests();
  // Index 1 is the first session start, behind the work-unlock check. The whole body is compared,
  // so an additional member would fail the test too.
  const Json create = Json::parse(requests[1].body);
  EXPECT_EQ(create, (Json{{"terminal_id", "pc-1"},
                          {"file_id", kVaultFileId},
                          {"relying_nonce", firstNonce.toStdString()}}));
  const Json consume = Json::parse(requests.back().body);
  EXPECT_EQ(consume, (Json{{"terminal_id", "pc-1"},
                           {"session_id", "sess-2"},
                           {"approval_token", "token-sess-2"}}));
  EXPECT_EQ(requests.back().header("authorization"), "Bearer legacy-token-1");
}

// The user's "no" ends the attempt: the page fails with its own message, and the single session in
// the model shows that no second one was started.
TEST_F(ApprovalPageTest, CodesThatDifferPinNothingAndFailTheOpening) {
  open(vaultRequest());
  const std::string first = m_model->latestSessionId();
  ASSERT_TRUE(m_model->approve(first, m_phone));
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 10000));
  dialogButton(QStringLiteral("다릅니다"))->click();
  settle();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral("휴대폰에 표시된 기기 확인 코드와 달라 열지 않았습니다."));
  EXPECT_TRUE(storedApprovalKeys().empty());
  EXPECT_EQ(m_model->sessions().size(), 1u);
  EXPECT_EQ(countOf("POST /v1/approvals/consume"), 0u);
  // The failed page still offers a new attempt.
  EXPECT_NE(find<QPushButton>("approvalRetry"), nullptr);
}

// Each refusal of the evidence: its message on the page, the session cancelled, no consume and
// nothing stored.
TEST_F(ApprovalPageTest, RefusedEvidenceCancelsTheSessionAndStoresNothing) {
  // Each row alters one thing in otherwise valid evidence. pinned says whether the phone is known
  // beforehand: the dropped key can only be noticed against stored pins, while the unpinned rows
  // must be refused before the code dialog could appear.
  const struct {
    const char* name;
    bool pinned;
    evidence::Tweaks tweaks;
    const char* message;
  } cases[] = {
      {"version 1",
       false,
       {"evidence", evidence::setAt("/version", 1)},
       "휴대폰 승인 서명을 받지 못했습니다. 서버와 휴대폰 앱을 최신 버전으로 업데이트해 주세요."},
      {"other nonce",
       true,
       {"evidence", evidence::setAt("/relying_nonce", "x")},
       "이 PC가 보낸 요청과 다른 승인입니다. 새 QR로 다시 승인해 주세요."},
      {"other file",
       true,
       {"evidence", evidence::setAt("/file_id", "file-2")},
       "휴대폰이 승인한 파일·작업이 이 PC의 요청과 다릅니다. 열지 않았습니다."},
      {"broken signature",
       false,
       {"signed", evidence::corruptProof()},
       "휴대폰 서명이 올바르지 않습니다. 열지 않았습니다."},
      {"pinned phone drops its PQ key",
       true,
       {"signed", evidence::dropPqMembers()},
       "등록할 때 확인한 휴대폰 키와 다릅니다. 서버 기록이 바뀌었을 수 있어 열지 않았습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one preference store, so pins left by an earlier row would make an unpinned
    // phone look known.
    for (const std::string& key : storedApprovalKeys()) ASSERT_TRUE(m_prefs.remove(key).ok());
    if (c.pinned) pinPhone();
    // Taken after pinning, so a pinned row compares against its own pins and not against an empty
    // list.
    const std::vector<std::string> storedBefore = storedApprovalKeys();
    // The request log runs on across the rows, hence a count before and after.
    const std::size_t consumesBefore = countOf("POST /v1/approvals/consume");
    auto result = open(vaultRequest());
    ASSERT_EQ(state().status(), ApprovalStatus::waitingQr);
    const std::string id = m_model->latestSessionId();
    phoneApproves(c.tweaks);
    EXPECT_EQ(state().status(), ApprovalStatus::failed);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    EXPECT_EQ(labelText("outcomeTitle"), QStringLiteral("보관함을 열지 못했습니다"));
    // The page shows the failure before its cancel has reached the service, so this has to wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_model->session(id)->status == "CANCELLED"; }, 5000));
    EXPECT_EQ(countOf("POST /v1/approvals/consume"), consumesBefore);
    EXPECT_EQ(storedApprovalKeys(), storedBefore);
    // The key list compared above holds names, not values, so the nonce is also looked up itself.
    // A refused approval must not use it up.
    EXPECT_FALSE(pins().isNonceUsed(m_model->session(id)->relyingNonce));
    EXPECT_EQ(m_navigator.dialogCount(), 0);
    page()->closeButton()->click();
    ASSERT_TRUE(qela::testing::finish(result));
    // An invalid QVariant tells the caller that nothing was opened; a success carries the reply
    // instead.
    EXPECT_FALSE(result->value->isValid());
    // Removes the closed page before the next row opens its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Decodes the pixels the widget really paints, so size, contrast and payload are tested together
// and not just the string handed to the widget.
TEST_F(ApprovalPageTest, QrCodeOfThePageReadsBackAsTheSessionPayload) {
  m_navigator.resize(900, 800);
  m_navigator.show();
  open(fileRequest());
  auto* qr = find<ui::QrWidget>("approvalQr");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->width(), 200);
  // One grey byte per pixel is the layout that ImageFormat::Lum describes. QImage pads its rows to
  // multiples of four bytes, so the row length is passed along instead of being taken from the
  // width. The view points into the image, which must outlive it.
  const QImage image = qr->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  const ZXing::ImageView view(image.constBits(), image.width(), image.height(),
                              ZXing::ImageFormat::Lum, static_cast<int>(image.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result read = ZXing::ReadBarcode(view, hints);
  ASSERT_TRUE(read.isValid());
  EXPECT_EQ(read.text(), "qela://approve?session=" + m_model->latestSessionId());

  // A window 600 units tall or less shows the smaller code.
  m_navigator.resize(900, 600);
  QTest::qWait(20);
  // Makes sure the window took the height asked for; a larger minimum size would leave it above
  // the 600 limit and the next check would mean nothing.
  ASSERT_EQ(m_navigator.height(), 600);
  // Looked up again in case the resize replaced the widget.
  qr = find<ui::QrWidget>("approvalQr");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->width(), 180);
}

TEST_F(ApprovalPageTest, CountdownStepsAndMatchCodeCarryTheirAccessibleNames) {
  m_navigator.show();
  // The bar is set to last four seconds but the wait below allows two, so a bar that merely ran
  // out of time does not easily pass for one the page removed.
  m_navigator.showSnackBar(QStringLiteral("목록을 새로 고쳤습니다."), std::chrono::seconds(4));
  open(fileRequest());
  // The message of the screen beneath goes once the page is drawn.
  EXPECT_TRUE(QTest::qWaitFor([&] { return m_navigator.snackBarText().isEmpty(); }, 2000));
  auto* countdown = find<ApprovalCountdown>("approvalCountdown");
  ASSERT_NE(countdown, nullptr);
  EXPECT_EQ(countdown->accessibleName(), QStringLiteral("남은 시간 30초"));
  EXPECT_FALSE(countdown->isWarning());
  EXPECT_EQ(find<QLabel>("matchCode")->accessibleName(), QStringLiteral("확인 숫자 42"));
  EXPECT_EQ(labelText("matchCode"), QStringLiteral("42"));

  const QString names[] = {QStringLiteral("1단계 QR 스캔"), QStringLiteral("2단계 휴대폰 승인"),
                           QStringLiteral("3단계 파일 열기")};
  for (int i = 0; i < 3; ++i) {
    // Object names count from 1 and the array from 0, so i = 0 pairs approvalStep1 with the scan
    // step. The temporary byte array lives until the end of this statement, long enough for find()
    // to read it.
    auto* step = find<ApprovalStep>(QStringLiteral("approvalStep%1").arg(i + 1).toLatin1());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->accessibleName(), names[i]);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(step);
    ASSERT_NE(a, nullptr);
    // The current step is exposed as the selected state, so a screen reader can tell it without
    // the colours. Before the scan that is the first step.
    EXPECT_EQ(a->state().selected, i == 0) << i;
  }
  EXPECT_EQ(page()->closeButton()->toolTip(), QStringLiteral("취소"));

  // 20 seconds on, the countdown turns to the error colour; the phone's scan moves the step.
  for (int i = 0; i < 20; ++i) tick();
  countdown = find<ApprovalCountdown>("approvalCountdown");
  EXPECT_EQ(countdown->secondsLeft(), 10);
  EXPECT_TRUE(countdown->isWarning());
  ASSERT_TRUE(m_model->scan(m_model->latestSessionId()));
  tick();
  auto* second = find<ApprovalStep>("approvalStep2");
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(second)->state().selected);
  // The scan finishes step 1 as well as selecting step 2.
  EXPECT_EQ(find<ApprovalStep>("approvalStep1")->state(), ApprovalStep::State::done);
}

// The first row is the largest unsigned 64-bit value: a signed integer would show -1 and a double
// would round it to ...616. The negative number keeps its sign. A floating-point number and a
// string are no match codes, so the label is left out.
TEST_F(ApprovalPageTest, AMatchCodeShowsTheDigitsTheServiceWrote) {
  const struct {
    Json code;
    const char* shown;
  } cases[] = {{Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
               {Json(-7), "-7"},
               {Json(1e300), nullptr},
               {Json("42"), nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump());
    qela::testing::ServerModel::SessionReplyOptions options;
    options.matchCode = c.code;
    // Has to come before open(), which creates the session whose reply carries the code.
    m_model->setSessionReplyOptions(options);
    open(fileRequest());
    if (c.shown == nullptr) {
      EXPECT_EQ(find<QLabel>("matchCode"), nullptr);
    } else {
      EXPECT_EQ(labelText("matchCode"), QString::fromLatin1(c.shown));
    }
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ApprovalPageTest, WhileCompletingTheCloseButtonAndBackNavigationAreHeld) {
  // With the phone pinned, no code dialog comes between the approval and its completion.
  pinPhone();
  // The 400 ms delay holds the page in its processing state long enough for the checks, and the
  // 503 then ends it in a failure.
  ScriptedReply slow = ScriptedReply::json(503, R"({"code":"X","message":"x"})");
  slow.headerDelay = std::chrono::milliseconds(400);
  auto result = open(vaultRequest());
  const std::string id = m_model->latestSessionId();
  // Scripted after the page is open because the path contains the session id.
  m_service.script("GET", "/v1/sessions/" + id + "/approval", slow);
  ASSERT_TRUE(m_model->approve(id, m_phone));
  // tick() would not do here: its settle() waits for the completion to end, and with it the state
  // under test would be gone.
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state().isProcessing(); }, 5000));
  EXPECT_EQ(state().status(), ApprovalStatus::approved);
  EXPECT_EQ(labelText("approvedLine"), QStringLiteral("승인 완료 · 보관함을 여는 중입니다"));
  EXPECT_FALSE(page()->closeButton()->isEnabled());
  // Both ways out, the navigator's back and the page's own close, are tried and must leave the
  // page in place.
  m_navigator.back(page());
  state().closeApprovalPage();
  EXPECT_NE(page(), nullptr);
  settle();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_TRUE(page()->closeButton()->isEnabled());
  // The same back call now goes through, since the failed completion released the page, and the
  // caller's pending result finishes.
  m_navigator.back(page());
  ASSERT_TRUE(qela::testing::finish(result));
}

TEST_F(ApprovalPageTest, ReceivedFileAsksForTheShareCodeFirst) {
  ApprovalRequest request = fileRequest();
  // This member is what makes the record a received file, and so makes the page ask for a code
  // before it starts a session.
  request.record["shared_by"] = "kim@example.com";
  auto result = start(showApprovalPage(m_caller, environment(), request));
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 5000));
  auto* dialog = dynamic_cast<ShareCodeDialog*>(m_navigator.topDialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
  // Seven characters, one short of the minimum: the dialog stays open with its error.
  dialog->field()->setText(QStringLiteral("1234567"));
  dialog->submitShareCode();
  EXPECT_EQ(dialog->errorText(), QStringLiteral("공유 코드를 8자 이상 입력해 주세요."));
  EXPECT_EQ(m_navigator.dialogCount(), 1);
  // With its leading space this is exactly 8 characters; trimmed it would be 7 and refused like
  // the first try.
  dialog->field()->setText(QStringLiteral(" 2345678"));  // as typed, not trimmed
  dialog->submitShareCode();
  // The dialog closes before the start begins, so settling alone can return in between.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return m_navigator.dialogCount() == 0 && state().status() == ApprovalStatus::waitingQr;
      },
      5000));
  settle();
  EXPECT_EQ(state().shareCodeInput(), QStringLiteral(" 2345678"));

  // Asked again at a new start; cancelled, the page says so and calls nothing more.
  m_service.clearLog();
  // A retry asks for the code anew although the page still holds the earlier one. The log was
  // cleared first so that it shows this attempt alone.
  state().retry();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 5000));
  dialogButton(QStringLiteral("취소"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state().status() == ApprovalStatus::cancelled; }, 5000));
  // The page says so before its cancel has reached the service.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service.requests().empty(); }, 5000));
  settle();
  EXPECT_EQ(labelText("outcomeTitle"), QStringLiteral("인증이 취소되었습니다"));
  // sess-1 belongs to the first start and was still open. Its cancel is the whole traffic: no
  // work-unlock check and no new session follow a cancelled code dialog.
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /v1/sessions/sess-1/cancel"});
}

}  // namespace
}  // namespace qela::app
