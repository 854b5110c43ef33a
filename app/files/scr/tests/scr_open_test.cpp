/*
 * Drives an opening from the approval request to the opened edit, then breaks it at one point
 * after another. Starting the approval asks the host to begin, registers the request at the
 * service and uploads the container; a poll then reads the status, consumes the approval, fetches
 * the witness's checkpoint and lets the host finish. The refusal tables rebuild the whole fixture
 * for each row and check both what the page shows and which calls were made or withheld. The
 * remaining tests cover sign-out, the size limit, the upload's time limit and closing the page.
 */
#include "scr_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

using namespace opening;

class ScrOpenTest : public ScrOpeningFixture {};

TEST_F(ScrOpenTest, AnApprovedRequestIsConsumedCheckpointedAndFinishedAtTheHost) {
  startApproval();
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  ASSERT_TRUE(m_controller->approvalQr().has_value());
  EXPECT_EQ(*m_controller->approvalQr(),
            QString::fromStdString("qela://scr?v=1&rid=" + kRequestId + "&rh=" + kRequestHash +
                                   "&qt=" + kQrToken));
  EXPECT_TRUE(m_controller->pollTimerRunning());
  EXPECT_FALSE(m_controller->busy());
  // The host's signed action has to reach the service as the same text, since a re-serialised copy
  // would no longer be the bytes the host handed over.
  EXPECT_EQ(m_service.requests()[0].body, R"({"action":)" + kSignedAction + "}");
  const auto uploads = m_service.requests();
  ASSERT_EQ(uploads[1].method, "PUT");
  EXPECT_EQ(uploads[1].body, "QEL3" + std::string(100, 'x'));
  EXPECT_EQ(uploads[1].header("content-type"), "application/octet-stream");

  poll();
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_EQ(info(), QStringLiteral("승인을 확인하고 파일을 열었어요."));
  ASSERT_TRUE(m_controller->openedEdit().has_value());
  EXPECT_FALSE(m_controller->approvalActive());
  EXPECT_FALSE(m_controller->pollTimerRunning());
  EXPECT_FALSE(m_controller->busy());

  // Five requests in a fixed order: index 0 registers, 1 uploads, 2 reads the status, 3 consumes
  // and 4 asks the witness.
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].path, kActionsPath + "/consume");
  EXPECT_EQ(log[3].body, R"({"request_hash":")" + kRequestHash + R"(","approval_nonce":")" +
                             kApprovalNonce + R"("})");
  EXPECT_EQ(log[4].path, "/witness/v1/checkpoints");
  EXPECT_EQ(log[4].body, R"({"version":1,"account_ref":")" + kAccountRef + R"(","nonce":")" +
                             kCheckpointNonce + R"("})");
  // The witness answers on the same loopback server as the service, so this checks that the
  // session's authorization does not travel to it.
  EXPECT_EQ(log[4].header("authorization"), "");

  // The three receipts must arrive as the service's own text. Release has z before box and
  // integrity has seq before at, so a parse and dump that sorted members would fail here.
  const auto finished = m_host.callsOf(kScrFileChannel, "finishOpen");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].arguments,
            ChannelValue(ChannelMap{{"requestId", kRequestId},
                                    {"approval", bytesOf(approvalReceipt(kApprovalNonce))},
                                    {"release", bytesOf(R"({"z":1,"box":"b"})")},
                                    {"integrity", bytesOf(R"({"seq":2,"at":1})")},
                                    {"checkpointReceipt", bytesOf("checkpoint-receipt")}}));
  EXPECT_EQ(fileCalls("cancel"), 0u);
}

// The helpers are public because the table's functions hold a plain ScrOpeningRefusalTest
// reference. TEST_F derives a class from this one, and C++ lets that class reach protected members
// only through its own type.
class ScrOpeningRefusalTest : public ScrOpenTest {
 public:
  void script(const std::string& method, const std::string& path, std::string body) {
    m_service.script(method, path, ScriptedReply::json(200, std::move(body)));
  }
  // Takes effect only before startApproval, which reads m_container.
  void containerBytes(const std::string& bytes) { m_container = writeFile("other.qela", bytes); }
  void moveClock(std::int64_t to) { m_clock.now = to; }
};

struct OpeningRow {
  const char* what;
  std::function<void(ScrOpeningRefusalTest&)> arrange;
  const char* text;
  // Runs once the request is waiting for the phone.
  std::function<void(ScrOpeningRefusalTest&)> whileWaiting = {};
};

TEST_F(ScrOpeningRefusalTest, EachRefusalShowsItsTextAndWithdrawsTheRequestAtBothEnds) {
  // Rows without a fourth entry leave whileWaiting empty. The first row moves the clock exactly to
  // expiresMs, kNow + 30'000, so the deadline itself already counts as passed.
  const OpeningRow kRows[] = {
      {"deadline passed on the fake clock", [](ScrOpeningRefusalTest&) {},
       "승인 시간이 지났습니다. 새 요청으로 다시 시도해 주세요.",
       [](ScrOpeningRefusalTest& t) { t.moveClock(kNow + 30'000); }},
      {"DENIED",
       [](ScrOpeningRefusalTest& t) { t.script("GET", kActionsPath, actionReply("DENIED")); },
       "휴대폰에서 승인을 거절했습니다. 새 요청으로 다시 시도해 주세요."},
      {"unknown status",
       [](ScrOpeningRefusalTest& t) { t.script("GET", kActionsPath, actionReply("EXPIRED")); },
       "승인 요청이 끝났습니다. 새 요청으로 다시 시도해 주세요."},
      {"consume answering APPROVED",
       [](ScrOpeningRefusalTest& t) {
         // A 200 reply is not enough: the status has to have become CONSUMED before the opening
         // goes on.
         t.script("POST", kActionsPath + "/consume", actionReply("APPROVED"));
       },
       "원 승인 증거를 소비하지 못했습니다. 새 요청으로 다시 시도해 주세요."},
      {"42-character approval nonce",
       [](ScrOpeningRefusalTest& t) {
         // One character short of the 43 that kApprovalNonce has, with the receipt otherwise well
         // formed, so the length alone causes the refusal.
         t.script("GET", kActionsPath,
                  actionReply("APPROVED", approvedEvidence(std::string(42, 'n'))));
       },
       "승인 nonce 형식이 다릅니다."},
      {"echo differing in signature",
       [](ScrOpeningRefusalTest& t) {
         std::string differing = kSignedAction;
         // Swaps four characters for four, changing only the last one of the signature. The echo
         // stays valid JSON of the same length, so only a comparison with the host's action can
         // catch it.
         differing.replace(differing.find("c2ln"), 4, "c2lX");
         t.script("POST", "/v1/security/actions",
                  actionReply("WAITING_QR", R"({"action":)" + differing + "}")
                      .insert(1, R"("qr_token":")" + kQrToken + R"(",)"));
       },
       "파일 승인 요청을 확인하지 못했습니다. 다시 시작해 주세요."},
      {"non-QEL3 bytes",
       [](ScrOpeningRefusalTest& t) { t.containerBytes("QELA" + std::string(100, 'x')); },
       "QEL3 암호화 파일을 확인해 주세요."},
      {"empty receipt",
       [](ScrOpeningRefusalTest& t) { t.script("POST", "/witness/v1/checkpoints", ""); },
       "독립 보안 확인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
  };
  for (const OpeningRow& row : kRows) {
    SCOPED_TRACE(row.what);
    // A fresh controller and the default replies for each row, so that nothing of the previous
    // refusal carries over.
    SetUp();
    // Cleared after SetUp, because dropping the last controller and preparing the session may
    // themselves add entries that the exact counts below would include.
    m_host.clearCalls();
    m_service.clearLog();
    row.arrange(*this);
    startApproval();
    // Some rows, such as the differing echo, are refused while the approval is being started. They
    // have no request left to poll.
    if (m_controller->approvalActive()) {
      if (row.whileWaiting) row.whileWaiting(*this);
      poll();
    }
    EXPECT_EQ(error(), QString::fromUtf8(row.text));
    expectWithdrawnAtBothEnds();
    EXPECT_EQ(fileCalls("finishOpen"), 0u);
    // The malformed nonce has to be caught before consume, which would otherwise send it to the
    // service.
    if (std::string(row.what) == "42-character approval nonce") {
      EXPECT_EQ(m_service.requestCount(kActionsPath + "/consume"), 0u);
    }
  }
}

// Every value of the host or the service that the opening hands on, with more than its form:
// refused before any request carries it, and the request withdrawn.
TEST_F(ScrOpeningRefusalTest, ValuesWithMoreThanTheirFormAreRefusedBeforeAnythingCarriesThem) {
  // Replaces one member of an otherwise valid beginOpen reply. The handler captures the value by
  // copy because it runs later, after this function has returned.
  const auto hostGives = [this](const char* member, std::string value) {
    m_host.handle(kScrFileChannel, "beginOpen", [member, value](const ChannelValue&) {
      ChannelMap reply{{"requestId", kRequestId},
                       {"requestHash", kRequestHash},
                       {"signedAction", bytesOf(kSignedAction)},
                       {"checkpointNonce", kCheckpointNonce},
                       {"expiresMs", ChannelValue::integer(kNow + 30'000)}};
      reply[member] = value;
      return MethodResult::success(std::move(reply));
    });
  };
  const struct {
    const char* what;
    std::string valid;
    std::function<void(std::string)> give;
    // The request that would carry the value, which must not be sent.
    std::string carrier;
  } kRows[] = {
      {"request id", kRequestId,
       [&](std::string v) { hostGives("requestId", std::move(v)); },
       "POST /v1/security/actions"},
      {"request hash", kRequestHash,
       [&](std::string v) { hostGives("requestHash", std::move(v)); },
       "POST /v1/security/actions"},
      {"checkpoint nonce", kCheckpointNonce,
       [&](std::string v) { hostGives("checkpointNonce", std::move(v)); },
       "POST /v1/security/actions"},
      {"QR token", kQrToken,
       [this](std::string v) {
         // Dumping the token as JSON escapes whatever was added to it, so the reply still parses
         // and the refusal comes from the token's form.
         script("POST", "/v1/security/actions",
                  actionReply("WAITING_QR", R"({"action":)" + kSignedAction + "}")
                      .insert(1, R"("qr_token":)" + Json(v).dump() + ","));
       },
       "PUT " + kActionsPath + "/file"},
      {"approval nonce", kApprovalNonce,
       [this](std::string v) {
         // As JSON text inside the payload, so the reader hands the value on as it is.
         const std::string quoted = Json(v).dump();
         // The outer quotes are cut off because approvalReceipt writes its own pair. A nonce
         // ending in a quote mark thus goes in as a backslash and a quote, and is read back as the
         // original value.
         script("GET", kActionsPath,
                  actionReply("APPROVED", approvedEvidence(quoted.substr(1, quoted.size() - 2))));
       },
       "POST " + kActionsPath + "/consume"},
  };
  for (const auto& row : kRows) {
    for (const SpoiledText& spoiled : spoiledForms(row.valid)) {
      SCOPED_TRACE(std::string(row.what) + ", " + spoiled.how);
      SetUp();
      m_host.clearCalls();
      m_service.clearLog();
      row.give(spoiled.text);
      startApproval();
      // The values in the host's reply and the QR token are refused during the start; only the
      // approval nonce needs the poll to be seen.
      if (m_controller->approvalActive()) poll();
      EXPECT_NE(error(), QStringLiteral("<none>"));
      EXPECT_FALSE(m_controller->approvalActive());
      // Only the host's cancel is counted here. In the first three rows the service never received
      // the request, so it has nothing to withdraw.
      EXPECT_EQ(fileCalls("cancel"), 1u);
      EXPECT_EQ(fileCalls("finishOpen"), 0u);
      // Checks two things for each request sent: it is not the one that would carry the value, and
      // its body does not contain the spoiled text anywhere.
      for (const auto& request : m_service.requests()) {
        EXPECT_NE(request.method + " " + request.path, row.carrier);
        EXPECT_EQ(request.body.find(spoiled.text), std::string::npos) << request.path;
      }
    }
  }
}

TEST_F(ScrOpenTest, ASignOutMidWayShowsTheAccountLineAndKeepsNothing) {
  startApproval();
  ASSERT_TRUE(m_controller->approvalActive());
  // The delayed reply is a full approval. If the controller acted on it after the sign-out,
  // consume and finishOpen would show up in the counts below.
  ScriptedReply slow = ScriptedReply::json(200, actionReply("APPROVED", approvedEvidence()));
  slow.headerDelay = std::chrono::milliseconds(300);
  m_service.script("GET", kActionsPath, slow);
  auto p = start(m_controller->pollScrApproval());
  // Waits until the GET has reached the server, so the sign-out falls inside the 300 ms in which
  // the reply is held back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.requestCount(kActionsPath) == 1; }));
  signOut();
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(error(), QStringLiteral("계정이 바뀌었습니다. 현재 계정에서 다시 시작해 주세요."));
  EXPECT_FALSE(m_controller->approvalActive());
  EXPECT_FALSE(m_controller->approvalQr().has_value());
  EXPECT_FALSE(m_controller->openedEdit().has_value());
  EXPECT_FALSE(m_controller->keptSave().has_value());
  EXPECT_TRUE(m_controller->edits().empty());
  EXPECT_FALSE(m_controller->pollTimerRunning());
  EXPECT_FALSE(m_controller->busy());
  // A change of account does not call the host.
  EXPECT_EQ(fileCalls("cancel"), 0u);
  EXPECT_EQ(fileCalls("finishOpen"), 0u);
  EXPECT_EQ(m_service.requestCount(kActionsPath + "/consume"), 0u);
}

TEST_F(ScrOpenTest, AContainerOverTheLimitNeverReachesTheHost) {
  // Four bytes of prefix plus the limit less three make exactly one byte more than the limit.
  std::string big = "QEL3" + std::string(kMaxEncryptedFileBytes - 3, 'x');
  m_container = writeFile("bigger.qela", big);
  big.clear();
  startApproval();
  EXPECT_EQ(error(), QStringLiteral("암호화 파일 크기 제한을 초과했습니다."));
  // The size is refused before the host begins a request, so there is nothing to cancel at either
  // end.
  EXPECT_EQ(fileCalls("beginOpen"), 0u);
  EXPECT_EQ(fileCalls("cancel"), 0u);
  EXPECT_TRUE(m_service.requests().empty());
  EXPECT_FALSE(m_controller->busy());
}

TEST_F(ScrOpenTest, TheUploadWaitsUntilTheRequestsDeadlineNotTheShortDefault) {
  // A client whose ordinary wait for a response is 200 ms.
  m_controller.reset();
  // The controller and the channel go before makeClient replaces the client they were built on.
  // The witness is then built again on the new client, and the controller last.
  m_files.reset();
  ApiClientConfig c = config();
  c.headerTimeout = std::chrono::milliseconds(200);
  makeClient(c);
  restoreDeviceSession();
  m_witness = std::make_unique<WitnessClient>(*m_client, witnessSettings(witnessBase()));
  m_files = std::make_unique<ScrFileChannel>(*m_channel);
  m_controller = std::make_unique<ScrFileController>(*m_client, *m_files, *m_witness);

  ScriptedReply slow = ScriptedReply::json(200, R"({"stored":true})");
  // Longer than the 200 ms default but far within the 30 seconds until the deadline, so the upload
  // succeeds only if its wait follows the deadline.
  slow.headerDelay = std::chrono::milliseconds(700);
  m_service.script("PUT", kActionsPath + "/file", slow);
  startApproval();
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_TRUE(m_controller->approvalActive());
  // Ends the first request, so that the second start below begins without one active.
  run(m_controller->cancelScrApprovalAction());
  EXPECT_EQ(info(), QStringLiteral("파일 승인 요청을 취소했어요."));

  // 300 ms before the deadline, the same upload runs out of time.
  m_host.onCall([this](const qela::testing::HostCall& call) {
    // The host still answers with a deadline of kNow + 30'000, which leaves 300 ms for an upload
    // that takes 700.
    if (call.method == "beginOpen") m_clock.now = kNow + 29'700;
  });
  startApproval();
  EXPECT_EQ(error(),
            QStringLiteral("서버 응답이 없습니다. 네트워크 상태를 확인하고 다시 시도해 주세요."));
  EXPECT_FALSE(m_controller->approvalActive());
  m_host.onCall({});
}

TEST_F(ScrOpenTest, ClosingThePageWithAnActiveRequestCancelsAtTheHostOnce) {
  startApproval();
  ASSERT_TRUE(m_controller->approvalActive());
  m_controller->dispose();
  // A second dispose has to do nothing more, which the count of one cancel proves.
  m_controller->dispose();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fileCalls("cancel") == 1; }));
  // The cancel is not awaited by dispose, so a second one could arrive late. This pause gives it
  // time to show.
  QTest::qWait(50);
  EXPECT_EQ(fileCalls("cancel"), 1u);
  EXPECT_FALSE(m_controller->pollTimerRunning());
}

}  // namespace
}  // namespace qela::app
