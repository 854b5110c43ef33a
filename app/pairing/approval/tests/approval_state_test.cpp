// The controller on the fake clock: the window and its expiry, the polling with its transient
// failures, stale replies, the start's refusals (some before any session exists) and the
// cancels a closed or disposed page sends.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "approval_fixture.h"
#include "spoiled_text.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/shell/detach.h"
#include "qela/testing/account_scripts.h"

namespace qela::app {
namespace {

using qela::testing::errorReply;
using qela::testing::ScriptedReply;
using Options = qela::testing::ServerModel::SessionReplyOptions;

// Opens the real approval page against the fake service and moves it along by hand: the tests
// advance a fake clock, fire the timers, then read the page's state, its widgets and the request
// log. The server model holds the sessions, and a scripted reply takes the place of its answer
// where a test needs a fault. Fake time decides polling and expiry, while network replies still
// take real time, so tests wait for those separately. Tests that open several pages close each one
// and run its deferred delete before the next. Tests that must get past the phone check pin the
// phone's keys first, since an unknown phone brings up the code comparison.
class ApprovalStateTest : public ApprovalFixture {
 protected:
  // Gives null both when the page is gone and when it has no such widget, so a test can expect a
  // button to be absent.
  template <typename W>
  W* find(const char* name) {
    return page() ? page()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  // Sets what the model says about time in its session replies, so it has to be called before the
  // page opens. The remaining time is raw JSON so that a test can send null or text where a number
  // belongs; expiresAt is in whole seconds, while the fake clock counts in milliseconds.
  void sessionReply(Json remaining, std::optional<std::int64_t> expiresAt = std::nullopt) {
    Options o;
    o.remainingSeconds = std::move(remaining);
    o.expiresAt = expiresAt;
    m_model->setSessionReplyOptions(o);
  }
};

// The window is the remaining time cut to 0 to 30 s: 45 gives 30 000 ms, 12.5 gives 12 500 and -5
// gives 0. If that is null, expires_at counts: 1 750 000 020 s against a clock at 1 750 000 000 s
// leaves 20 000 ms. With neither usable the deadline is time zero, which lies the whole clock
// value in the past.
TEST_F(ApprovalStateTest, WindowIsClampedToThirtySecondsAndSetOnlyByTheCreateReply) {
  const struct {
    const char* name;
    Json remaining;
    std::optional<std::int64_t> expiresAt;
    std::int64_t windowMs;
  } cases[] = {
      {"45 s", 45, std::nullopt, 30'000},
      {"12.5 s", 12.5, std::nullopt, 12'500},
      {"-5 s", -5, std::nullopt, 0},
      {"expires_at in 20 s", nullptr, 1'750'000'020, 20'000},
      {"remaining as text, no expires_at", "20", std::nullopt, -1'750'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionReply(c.remaining, c.expiresAt);
    open(fileRequest());
    ASSERT_TRUE(state().deadlineMs().has_value());
    EXPECT_EQ(*state().deadlineMs() - m_clock.now, c.windowMs);
    // The seconds shown are rounded up: 12 500 ms gives 13 499 / 1000 = 13, and 0 ms stays 0. The
    // clamp turns the deadline far in the past into 0 instead of a negative count.
    EXPECT_EQ(state().remainingSeconds(),
              std::clamp<std::int64_t>((c.windowMs + 999) / 1000, 0, 30));
    page()->closeButton()->click();
    // A closed page is deleted through a posted event. Running it here removes the old page before
    // the next round opens its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ApprovalStateTest, WindowThatEndedExpiresAtTheFirstTickAndCancels) {
  sessionReply(-5);
  open(fileRequest());
  // A window that is already over does not fail the start; the page waits for its QR until a tick
  // notices the deadline.
  ASSERT_EQ(state().status(), ApprovalStatus::waitingQr);
  EXPECT_TRUE(state().isPolling());
  // Drops the requests of the start, so that the exact list below shows the expiring tick sent a
  // cancel and no poll.
  m_service.clearLog();
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::expired);
  EXPECT_FALSE(state().isPolling());
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_model->session("sess-1")->cancels == 1; }, 5000));
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /v1/sessions/sess-1/cancel"});
  EXPECT_EQ(find<QPushButton>("approvalRetry")->text(), QStringLiteral("새 QR"));

  // "새 QR" starts over with a new session and a new nonce.
  const QString oldNonce = state().currentRelyingNonce();
  // Without this the new session would again get -5 seconds and expire at its first tick.
  sessionReply(30);
  find<QPushButton>("approvalRetry")->click();
  settle();
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
  EXPECT_EQ(m_model->latestSessionId(), "sess-2");
  EXPECT_NE(state().currentRelyingNonce(), oldNonce);
}

TEST_F(ApprovalStateTest, ThirdTransientFailureShowsTheNoticeAndTheNextReplyClearsIt) {
  open(fileRequest());
  const ScriptedReply down = errorReply(503, "UNAVAILABLE", "down");
  // The replies are used in order, one for each poll: three failures, then a good one.
  m_service.script("GET", "/v1/sessions/sess-1",
                   {down, down, down, ScriptedReply::json(200, R"({"status":"PENDING_A1"})")});
  const QString notice =
      QStringLiteral("서버와 연결이 끊겼습니다. 남은 시간 안에 연결되면 자동으로 이어집니다.");
  tick();
  tick();
  // Two failures in a row are counted but not shown, and the page keeps its status.
  EXPECT_EQ(state().transientFailures(), 2);
  EXPECT_FALSE(state().message().has_value());
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
  tick();
  EXPECT_EQ(state().message(), notice);
  // The notice is a warning, not an end: polling has to go on, or the fourth reply could not bring
  // the page back.
  EXPECT_TRUE(state().isPolling());
  tick();
  EXPECT_FALSE(state().message().has_value());
  // One good reply sets the count back to zero, so the notice needs three new failures to return.
  EXPECT_EQ(state().transientFailures(), 0);
  EXPECT_EQ(state().status(), ApprovalStatus::pendingA1);
}

TEST_F(ApprovalStateTest, ReplyWithoutStatusIsTransientAndAClientErrorFailsAtOnce) {
  open(fileRequest());
  // A status that is a number is treated like a lost connection and polled again, while the 404 is
  // a definite answer and ends the page at the next poll with the service's own message.
  m_service.script("GET", "/v1/sessions/sess-1",
                   {ScriptedReply::json(200, R"({"status":7})"),
                    errorReply(404, "SESSION_NOT_FOUND", "세션을 찾을 수 없습니다.")});
  tick();
  EXPECT_EQ(state().transientFailures(), 1);
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(), QStringLiteral("세션을 찾을 수 없습니다."));
  EXPECT_FALSE(state().isPolling());
}

// Only this page's own completion consumes: a session the service reports consumed was spent
// by another device, so nothing was opened here and the page must not say so.
TEST_F(ApprovalStateTest, SessionConsumedElsewhereFailsAndOpensNothing) {
  const QString spent = QStringLiteral("이미 사용한 승인입니다. 새 QR로 다시 승인해 주세요.");
  // Collects the text of the labels on the page, so the test can look for the success heading and
  // the failure heading without knowing which label holds them.
  const auto shownTexts = [&] {
    QStringList texts;
    for (const QLabel* label : page()->findChildren<QLabel*>()) texts << label->text();
    return texts;
  };
  // The page can learn of the spent session from a poll or from the reply that creates it. The
  // poll round goes first, so its session is the model's sess-1.
  for (const char* when : {"poll", "create reply"}) {
    SCOPED_TRACE(when);
    m_service.clearLog();
    if (std::string(when) == "create reply") {
      m_service.script("POST", "/v1/sessions",
                       ScriptedReply::json(200, R"({"session_id":"sess-x","status":"CONSUMED",)"
                                                R"("remaining_seconds":30,"qr_payload":"q"})"));
      // The model did not create sess-x, so a poll for it has to be answered by a script too.
      m_service.script("GET", "/v1/sessions/sess-x",
                       ScriptedReply::json(200, R"({"status":"CONSUMED"})"));
      open(fileRequest());
    } else {
      open(fileRequest());
      m_model->setStatus(state().sessionId().toStdString(), "CONSUMED");
      tick();
    }
    EXPECT_EQ(state().status(), ApprovalStatus::failed);
    EXPECT_EQ(state().message(), spent);
    EXPECT_FALSE(shownTexts().contains(QStringLiteral("파일을 열었습니다")));
    EXPECT_TRUE(shownTexts().contains(QStringLiteral("파일을 열지 못했습니다")));
    // One more tick shows that the page has really stopped; the counts below then prove that
    // neither the evidence nor the consume was requested.
    tick();
    EXPECT_FALSE(state().isPolling());
    EXPECT_EQ(countOf("GET /v1/sessions/sess-1/approval"), 0u);
    EXPECT_EQ(countOf("GET /v1/sessions/sess-x/approval"), 0u);
    EXPECT_EQ(countOf("POST /v1/approvals/consume"), 0u);
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ApprovalStateTest, ReplyArrivingAfterTheWindowEndedChangesNothing) {
  open(fileRequest());
  ScriptedReply late = ScriptedReply::json(200, R"({"status":"DENIED"})");
  // The delay is real time. It keeps the reply on its way while the test moves the fake clock past
  // the deadline.
  late.headerDelay = std::chrono::milliseconds(500);
  m_service.script("GET", "/v1/sessions/sess-1", late);
  // Clock and timers are moved by hand here because the test needs the moment at which the poll is
  // still unanswered, which the next check confirms.
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(state().isPollBusy());
  // The window ends while the request is out.
  m_clock.now += 30'000;
  m_timers.fire();
  EXPECT_EQ(state().status(), ApprovalStatus::expired);
  settle();
  EXPECT_FALSE(state().isPollBusy());
  // The late DENIED must not replace expired. The single GET below shows that nothing was polled
  // after the window ended.
  EXPECT_EQ(state().status(), ApprovalStatus::expired);
  EXPECT_EQ(countOf("GET /v1/sessions/sess-1"), 1u);
}

TEST_F(ApprovalStateTest, ReplyArrivingAfterARestartChangesNothing) {
  open(fileRequest());
  ScriptedReply late = ScriptedReply::json(200, R"({"status":"DENIED"})");
  late.headerDelay = std::chrono::milliseconds(500);
  m_service.script("GET", "/v1/sessions/sess-1", late);
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(state().isPollBusy());
  // Restarts while the poll for sess-1 is still out. The task is detached, not awaited, so that
  // the old reply and the new start can overlap.
  detach(state().startApproval(), "test restart");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !state().isPollBusy() && !state().isStarting(); }, 5000));
  // Had the old reply been applied, the new session would show the DENIED that was meant for
  // sess-1.
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
  EXPECT_EQ(state().sessionId(), QStringLiteral("sess-2"));
  // A restart also cancels the session it leaves behind.
  EXPECT_EQ(m_model->session("sess-1")->status, "CANCELLED");
}

TEST_F(ApprovalStateTest, FeatureDisabledAtCreationIsUnsupportedWithoutRetry) {
  m_service.script("POST", "/v1/sessions",
                   errorReply(403, "FEATURE_DISABLED", "이 서버에서는 승인을 쓸 수 없습니다."));
  open(fileRequest());
  EXPECT_EQ(state().status(), ApprovalStatus::unsupported);
  EXPECT_EQ(state().message(), QStringLiteral("이 서버에서는 승인을 쓸 수 없습니다."));
  // Trying again cannot help when the server has the feature switched off, so the page offers a
  // button to dismiss it and no retry.
  EXPECT_EQ(find<QPushButton>("approvalRetry"), nullptr);
  EXPECT_NE(find<QPushButton>("approvalDismiss"), nullptr);
  EXPECT_FALSE(state().isPolling());
}

TEST_F(ApprovalStateTest, StartFailuresEndInStartFailedWithTheirMessage) {
  // Three ways for the create call to fail: a service error shows the service's text, an id unfit
  // for a path shows the general message, and a work lock also brings up the unlock screen.
  const struct {
    const char* name;
    ScriptedReply reply;
    const char* message;
    bool locked;
  } cases[] = {
      {"service error", errorReply(400, "FILE_NOT_FOUND", "파일을 찾을 수 없습니다."),
       "파일을 찾을 수 없습니다.", false},
      {"session id that is no identifier",
       ScriptedReply::json(200, R"({"session_id":"../admin","status":"WAITING_QR"})"),
       "서버 응답을 처리하지 못했습니다. 다시 시도해 주세요.", false},
      {"work locked", errorReply(423, "WORK_LOCKED", "작업 잠금 중입니다."), "작업 잠금 중입니다.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across rounds, so it is reset before each one.
    m_unlockScreens = 0;
    m_service.script("POST", "/v1/sessions", c.reply);
    // Clears the log of the previous round; the reply scripted just above stays in place.
    m_service.clearLog();
    open(fileRequest());
    EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    EXPECT_EQ(find<QLabel>("outcomeTitle")->text(), QStringLiteral("인증을 시작하지 못했습니다"));
    EXPECT_NE(find<QPushButton>("approvalRetry"), nullptr);
    EXPECT_EQ(m_unlockScreens, c.locked ? 1 : 0);
    for (const std::string& line : requestLines()) {
      // The id "../admin" came from the service, yet it must not turn up in a later request, not
      // even in the cancel of the page's closing.
      EXPECT_EQ(line.find("admin"), std::string::npos) << line;
    }
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ApprovalStateTest, RefusedWorkLockGateEndsCancelledWithRetryAndNoSession) {
  // The lock has to be both enforced and locked for the gate to ask. The answer set below is the
  // user's refusal.
  m_model->setWorkLock(Json{{"enforced", true}, {"locked", true}});
  m_unlockAnswer = false;
  open(fileRequest());
  EXPECT_EQ(m_unlockScreens, 1);
  // A refusal by the user ends as cancelled, not as a failed start, and the create call is not
  // sent.
  EXPECT_EQ(state().status(), ApprovalStatus::cancelled);
  EXPECT_FALSE(state().isStarting());
  EXPECT_EQ(countOf("POST /v1/sessions"), 0u);
  ASSERT_NE(find<QPushButton>("approvalRetry"), nullptr);

  // Unlocked meanwhile, the retry goes through.
  m_model->setWorkLock(Json{{"enforced", true}, {"locked", false}});
  find<QPushButton>("approvalRetry")->click();
  settle();
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
}

TEST_F(ApprovalStateTest, ContentHashAndFileIdAreCheckedBeforeAnySession) {
  // The first hash is one digit short; the second has the full 64 characters but begins with a z.
  // Length and alphabet are therefore tested apart.
  const struct {
    const char* name;
    const char* sha256;
    const char* message;
  } cases[] = {
      {"63 hex digits", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0",
       "승인할 파일의 내용 해시를 확인할 수 없습니다. 파일을 다시 가져와 주세요."},
      {"not hex", "zf86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "승인할 파일의 내용 해시를 확인할 수 없습니다. 파일을 다시 가져와 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRequest request = fileRequest();
    request.record["sha256"] = c.sha256;
    open(request);
    EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_EQ(countOf("POST /v1/sessions"), 0u);

  // Upper case is accepted and lower-cased before it is compared with the evidence.
  ApprovalRequest upper = fileRequest();
  upper.record["sha256"] = QString::fromLatin1(kFileHash).toUpper().toStdString();
  open(upper);
  EXPECT_EQ(state().status(), ApprovalStatus::waitingQr);
  EXPECT_EQ(state().currentApprovedSha256(), QString::fromLatin1(kFileHash));

  // A local file that cannot be read fails with the message that points to the import.
  page()->closeButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ApprovalRequest missing = fileRequest();
  // The record still carries a good hash, so the unreadable path is what makes this start fail.
  missing.localPath = QStringLiteral("/nonexistent/contract.qela");
  open(missing);
  EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
  EXPECT_EQ(state().message(),
            QStringLiteral("보호파일을 읽지 못했어요. 파일 가져오기에서 .qela 파일 위치를 다시 "
                           "지정해 주세요."));
}

// The content hash the page approves and the session id the service gives, each with more than
// its form: refused before any request carries them.
TEST_F(ApprovalStateTest, ValuesWithMoreThanTheirFormAreRefusedBeforeAnyRequestCarriesThem) {
  for (const SpoiledText& spoiled : spoiledForms(kFileHash)) {
    SCOPED_TRACE(std::string("content hash, ") + spoiled.how);
    m_service.clearLog();
    ApprovalRequest request = fileRequest();
    request.record["sha256"] = spoiled.text;
    open(request);
    EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
    EXPECT_EQ(state().message(),
              QStringLiteral("승인할 파일의 내용 해시를 확인할 수 없습니다. 파일을 다시 가져와 "
                             "주세요."));
    EXPECT_EQ(countOf("POST /v1/sessions"), 0u);
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  for (const SpoiledText& spoiled : spoiledForms("sess-9")) {
    SCOPED_TRACE(std::string("session id, ") + spoiled.how);
    m_service.clearLog();
    // Apart from its id the reply is complete and valid, so the refusal can only come from the id.
    m_service.script("POST", "/v1/sessions",
                     ScriptedReply::json(200, Json{{"session_id", spoiled.text},
                                                   {"status", "WAITING_QR"},
                                                   {"remaining_seconds", 30},
                                                   {"qr_payload", "q"}}
                                                  .dump()));
    open(fileRequest());
    EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
    // The tick would bring out a poll and the closing a cancel, if the page had kept the id. The
    // short real wait lets such a request reach the log.
    tick();
    page()->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    // Neither a poll, nor the evidence, nor a cancel: the id goes into no path.
    EXPECT_EQ(countOf("POST /v1/sessions"), 1u);
    for (const auto& request : m_service.requests()) {
      // The prefix ends in a slash, so the create call to /v1/sessions itself does not match.
      EXPECT_FALSE(request.path.starts_with("/v1/sessions/")) << request.path;
    }
  }
}

TEST_F(ApprovalStateTest, ShareCodeTooShortFailsTheStartBeforeASessionExists) {
  ApprovalRequest request = fileRequest();
  request.share = ShareRequest{"lee@example.com", 24.0, 3};
  // Seven characters are refused; the tests that get past this check use eight.
  request.shareCode = QStringLiteral("1234567");
  open(request);
  EXPECT_EQ(page()->title(), QStringLiteral("공유 승인"));
  EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
  EXPECT_EQ(state().message(), QStringLiteral("공유 코드를 확인하지 못했습니다."));
  EXPECT_EQ(find<QLabel>("outcomeTitle")->text(), QStringLiteral("공유할 수 없습니다"));
  EXPECT_EQ(countOf("POST /v1/sessions"), 0u);
  // The recipient and the limits stay readable on the page although the start failed.
  EXPECT_EQ(find<QLabel>("approvalShare")->text(),
            QStringLiteral("받는 사람 · lee@example.com\n승인 후 24시간 · 최대 3회 열람"));
}

TEST_F(ApprovalStateTest, ShareAnsweredWithAnotherActionTypeIsCancelled) {
  // The page asked for a share, but the reply names FILE_DECRYPT. Going on would have the user
  // approve a different action from the one shown.
  m_service.script(
      "POST", "/v1/sessions",
      ScriptedReply::json(200, R"({"session_id":"sess-9","status":"WAITING_QR",)"
                               R"("action_type":"FILE_DECRYPT","remaining_seconds":30})"));
  ApprovalRequest request = fileRequest();
  request.share = ShareRequest{"lee@example.com", 24.0, std::nullopt};
  request.shareCode = QStringLiteral("12345678");
  open(request);
  EXPECT_EQ(state().status(), ApprovalStatus::startFailed);
  EXPECT_EQ(
      state().message(),
      QStringLiteral("공유 승인 요청을 확인하지 못했습니다. 앱과 서버 버전을 확인해 주세요."));
  // Unlike a refusal before the create call, a session now exists on the service, so the page has
  // to cancel it.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return countOf("POST /v1/sessions/sess-9/cancel") == 1; }, 5000));
  // The create call is the second request in the log; another one goes out before it.
  const Json body = Json::parse(m_service.requests().at(1).body);
  // Comparing the text also fixes the number form: hours goes out as 24.0, not 24, and an open
  // limit as null, not as a missing key.
  EXPECT_EQ(body.at("share").dump(),
            R"({"email":"lee@example.com","hours":24.0,"max_opens":null})");
}

TEST_F(ApprovalStateTest, ClosingWaitingPageSendsOneCancelAndNoResult) {
  auto result = open(fileRequest());
  m_service.clearLog();
  page()->closeButton()->click();
  ASSERT_TRUE(qela::testing::finish(result));
  // Closing ends the awaited call with an invalid QVariant, which tells the caller that there is
  // no result.
  EXPECT_FALSE(result->value->isValid());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_model->session("sess-1")->cancels == 1; }, 5000));
  // Closing and destroying the page could each send a cancel. The wait gives a second one time to
  // show up in the list below.
  QTest::qWait(100);
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /v1/sessions/sess-1/cancel"});
  EXPECT_TRUE(m_timers.timers().empty());
}

TEST_F(ApprovalStateTest, ActionWithoutItsBranchFailsBeforeTheApprovalIsSpent) {
  // With the phone's keys already pinned, the evidence passes without the code comparison dialog
  // and the completion reaches the point under test.
  PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"))
      .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
  open(fileRequest());
  ASSERT_TRUE(m_model->approve("sess-1", m_phone));
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral(
                "보호파일을 읽거나 여는 데 실패했습니다. 파일이 그대로 있는지 확인해 주세요."));
  // The missing branch has to be noticed before the consume, since an approval can be spent once.
  // It is still APPROVED on the server afterwards.
  EXPECT_EQ(countOf("POST /v1/approvals/consume"), 0u);
  EXPECT_EQ(m_model->session("sess-1")->status, "APPROVED");
}

TEST_F(ApprovalStateTest, FileBranchTakesOverTheConsumeReply) {
  PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"))
      .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
  m_model->setConsumeReply("FILE_DECRYPT", Json{{"dek", "v3:x"}, {"file", Json::object()}});
  std::optional<ApprovalHandOver> seen;
  // The branch reports its own outcome: it sets the path, marks the page consumed and closes it.
  // The copy of the hand-over is kept for the checks below.
  m_branches.fileDecrypt = [&seen](ApprovalPageState& s, ApprovalHandOver h) -> QCoro::Task<> {
    seen = h;
    s.setResultPath(QStringLiteral("/tmp/계약서.pdf"));
    s.markConsumed();
    s.closeWithResult(QVariant());
    co_return;
  };
  auto result = open(fileRequest());
  ASSERT_TRUE(m_model->approve("sess-1", m_phone));
  tick();
  ASSERT_TRUE(qela::testing::finish(result));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->consumeReply.at("dek"), "v3:x");
  // The branch gets the account along with the reply, so it can tell for whom the approval was
  // consumed.
  EXPECT_EQ(seen->account.userId, QStringLiteral("u1"));
  EXPECT_EQ(seen->account.accessToken, std::optional<std::string>("legacy-token-1"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Leaves time for a cancel to arrive; closing a page whose approval was consumed must not send
  // one.
  QTest::qWait(50);
  EXPECT_EQ(countOf("POST /v1/sessions/sess-1/cancel"), 0u);
}

TEST_F(ApprovalStateTest, VaultReplyWithoutItemsFails) {
  PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"))
      .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
  // The items are an object here, where a list is expected.
  m_model->setConsumeReply("VAULT_UNLOCK", Json{{"items", Json::object()}});
  auto result = open(vaultRequest());
  ASSERT_TRUE(m_model->approve("sess-1", m_phone));
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(), QStringLiteral("보관함 열기 응답을 확인하지 못했습니다."));
  // The caller is still waiting: the page stays open with its error instead of closing with an
  // empty vault.
  EXPECT_FALSE(result->done);
}

TEST_F(ApprovalStateTest, OversizedEvidenceReplyIsRefusedBeforeItIsRead) {
  open(vaultRequest());
  ASSERT_TRUE(m_model->approve("sess-1", m_phone));
  // The padding alone is as long as the limit, so the JSON around it pushes the reply just over.
  // The text is well-formed, which leaves its size as the reason for the refusal.
  const std::string padding(kMaxEvidenceReplyBytes, 'a');
  m_service.script("GET", "/v1/sessions/sess-1/approval",
                   ScriptedReply::json(200, R"({"evidence":{},"pad":")" + padding + "\"}"));
  tick();
  EXPECT_EQ(state().status(), ApprovalStatus::failed);
  EXPECT_EQ(state().message(),
            QStringLiteral("서버 응답을 처리하지 못했습니다. 다시 시도해 주세요."));
  EXPECT_EQ(countOf("POST /v1/approvals/consume"), 0u);
}

// Stands in for the protection keys: it counts how often the key is forgotten, and offers no key
// and no passphrase.
class CountingKeys final : public ProtectionKeys {
 public:
  void forgetKey() override { ++forgotten; }
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
  int forgotten = 0;
};

// The co_return after the throw is not reached, but it makes the function a coroutine. The
// exception is then kept in the task and appears where the task is awaited, as with a real branch.
QCoro::Task<> throwDecrypt(ApprovalPageState&, ApprovalHandOver) {
  throw DecryptError();
  co_return;
}
// The text of this error is written for the user, and the page shows it unchanged.
QCoro::Task<> throwFormat(ApprovalPageState&, ApprovalHandOver) {
  throw FormatError("공유 코드 입력이 취소됐습니다. 다시 열려면 휴대폰에서 새로 승인해 주세요.");
  co_return;
}
// The text of this error must not reach the page, which shows a general message in its place.
QCoro::Task<> throwOther(ApprovalPageState&, ApprovalHandOver) {
  throw std::runtime_error("host gone");
  co_return;
}

// What the completion shows for each way a branch fails after the consume.
TEST_F(ApprovalStateTest, BranchFailuresShowTheirMessages) {
  PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"))
      .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
  m_model->setConsumeReply("FILE_DECRYPT", Json{{"dek", "v3:x"}});
  m_model->setConsumeReply("SHARE_GRANT", Json{{"dek", "v3:x"}, {"share_request", Json::object()}});
  // A wrong passphrase must also forget the key, or the retry would use the same one again. Other
  // errors leave the key alone. For a share the general message differs, because after the consume
  // the page cannot tell whether the share went through.
  const struct {
    const char* name;
    ApprovalBranch branch;
    bool share;
    const char* message;
    int forgotten;
  } cases[] = {
      {"wrong passphrase", throwDecrypt, false,
       "보호 암호가 올바르지 않아 파일 키를 풀지 못했습니다. 다시 시도하면 보호 암호를 다시 "
       "묻습니다.",
       1},
      {"format error", throwFormat, false,
       "공유 코드 입력이 취소됐습니다. 다시 열려면 휴대폰에서 새로 승인해 주세요.", 0},
      {"other error", throwOther, false,
       "보호파일을 읽거나 여는 데 실패했습니다. 파일이 그대로 있는지 확인해 주세요.", 0},
      {"other error of a share", throwOther, true,
       "공유 완료 여부를 확인하지 못했습니다. 공유 내역을 확인한 뒤 다시 시도해 주세요.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingKeys keys;
    // Clears the branch of the previous round, so that just the one under test is set.
    m_branches = {};
    (c.share ? m_branches.shareGrant : m_branches.fileDecrypt) = c.branch;
    ApprovalRequest request = fileRequest();
    if (c.share) {
      request.share = ShareRequest{"lee@example.com", 24.0, std::nullopt};
      request.shareCode = QStringLiteral("12345678");
    }
    ApprovalEnvironment env = environment();
    // The environment holds a plain pointer to a local object, so the page has to be closed and
    // deleted before this round ends.
    env.protectionKeys = &keys;
    auto result = start(showApprovalPage(m_caller, env, request));
    settle();
    // Each round opens a session of its own, so the id is asked for instead of written out.
    ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
    tick();
    EXPECT_EQ(state().status(), ApprovalStatus::failed);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    EXPECT_FALSE(state().isProcessing());
    EXPECT_EQ(keys.forgotten, c.forgotten);
    page()->closeButton()->click();
    ASSERT_TRUE(qela::testing::finish(result));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The account's session changes while the user compares the codes: nothing is pinned, no new
// session starts, and the page is left with its retry rather than held in VERIFYING_PHONE.
TEST_F(ApprovalStateTest, SessionChangeDuringTheCodeComparisonLeavesTheRetry) {
  open(vaultRequest());
  ASSERT_TRUE(m_model->approve("sess-1", m_phone));
  // The phone is not pinned here, so this poll leads to the code comparison. The flow then stops
  // at the dialog until somebody answers.
  m_clock.now += 1000;
  m_timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_navigator.dialogCount() == 1; }, 10000));
  // The session change has to come before the click: the user's yes then arrives for a session
  // that is no longer current.
  m_client->raiseSessionTick();
  for (auto* b : m_navigator.topDialog()->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("같습니다")) b->click();
  }
  settle();
  EXPECT_EQ(state().status(), ApprovalStatus::cancelled);
  EXPECT_FALSE(state().isProcessing());
  EXPECT_TRUE(page()->closeButton()->isEnabled());
  EXPECT_NE(find<QPushButton>("approvalRetry"), nullptr);
  // The codes were confirmed, yet no key is stored, and the single session below shows that the
  // page did not start over by itself.
  EXPECT_TRUE(storedApprovalKeys().empty());
  EXPECT_EQ(m_model->sessions().size(), 1u);
}

}  // namespace
}  // namespace qela::app
