/*
 * Runs the wrappers of m_files against a scripted host and checks both directions: the argument
 * maps that reach the host, and the failure that each answer of the host turns into. The
 * ScrReplies tests need no host. They call the decoding, path, receipt and QR text functions
 * directly, with one good value beside near misses that differ in a single point. Failures are
 * compared as text, through failureOf, or by exception type, so a changed code or message breaks a
 * test here.
 */
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_errors.h"
#include "scr_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

class ScrChannelTest : public ScrFixture {};

// The message a task ended with, whatever the kind of app error.
template <typename T>
std::string failureOf(QCoro::Task<T>&& task) {
  auto p = start(std::move(task));
  if (!finish(p)) return "<did not end>";
  if (!p->error) return "<succeeded>";
  try {
    // The stored exception is thrown again because only a catch clause can recover its type.
    // AppError stands first so that its code is kept; the second clause has just what() to show.
    std::rethrow_exception(p->error);
  } catch (const AppError& e) {
    return e.code() + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

TEST_F(ScrChannelTest, AContainerOfTheLimitIsSentAndOneByteMoreIsRefusedBeforeTheHost) {
  m_host.script(kScrFileChannel, "beginOpen",
                MethodResult::success(ChannelMap{{"requestId", "r"}}));
  std::string bytes(kMaxEncryptedFileBytes, 'q');
  const std::string atLimit = writeFile("limit.qela", bytes);
  const ChannelMap reply =
      run(m_files->scrBeginOpen(QString::fromStdString(atLimit), std::nullopt));
  // The scripted answer holds only requestId, so encryptedFile was added on this side from the
  // bytes of the file. Its size shows that a container of exactly kMaxEncryptedFileBytes is read
  // whole.
  ASSERT_EQ(reply.at("encryptedFile").asBytes()->size(), kMaxEncryptedFileBytes);
  const auto calls = m_host.callsOf(kScrFileChannel, "beginOpen");
  ASSERT_EQ(calls.size(), 1u);
  // Comparing the whole map also proves that an edit id of nullopt adds no key at all.
  EXPECT_EQ(calls[0].arguments, ChannelValue(ChannelMap{{"protectedPath", atLimit}}));

  // The same buffer grows by one byte, so the second file differs from the accepted one in nothing
  // but its length.
  bytes.push_back('q');
  const std::string over = writeFile("over.qela", bytes);
  bytes.clear();
  EXPECT_EQ(failureOf(m_files->scrBeginOpen(QString::fromStdString(over), QStringLiteral("e1"))),
            "FORMAT_ERROR: 암호화 파일 크기 제한을 초과했습니다.");
  // The count is still the one of the first call. The script would have answered a second
  // beginOpen, so the refusal came before the host was asked.
  EXPECT_EQ(fileCalls("beginOpen"), 1u);
}

TEST_F(ScrChannelTest, WrappersSendExactlyTheirKeys) {
  for (const char* m : {"protect", "inspectFile", "finishOpen", "closeEdit", "confirmSave"}) {
    m_host.script(kScrFileChannel, m, MethodResult::success(ChannelMap{{"ok", true}}));
  }
  run(m_files->scrProtect(QStringLiteral("/a/b"), QStringLiteral("/a/b.qela")));
  run(m_files->scrCloseEdit(QStringLiteral("e1")));
  run(m_files->scrConfirmSave(QStringLiteral("e1"), ChannelMap{{"revision", 2}}));
  run(m_files->scrFinishOpen(QStringLiteral("r1"), bytesOf("a"), bytesOf("r"), bytesOf("i"),
                             bytesOf("c")));
  // The arguments are compared as whole maps, so a missing, renamed or additional key fails as
  // surely as a wrong value.
  EXPECT_EQ(m_host.callsOf(kScrFileChannel, "protect")[0].arguments,
            ChannelValue(ChannelMap{{"sourcePath", "/a/b"}, {"outputPath", "/a/b.qela"}}));
  // The caller passes only the edit id; the wrapper itself adds discardUnsaved as false.
  EXPECT_EQ(m_host.callsOf(kScrFileChannel, "closeEdit")[0].arguments,
            ChannelValue(ChannelMap{{"editId", "e1"}, {"discardUnsaved", false}}));
  EXPECT_EQ(m_host.callsOf(kScrFileChannel, "confirmSave")[0].arguments,
            ChannelValue(ChannelMap{{"editId", "e1"}, {"target", ChannelMap{{"revision", 2}}}}));
  EXPECT_EQ(m_host.callsOf(kScrFileChannel, "finishOpen")[0].arguments,
            ChannelValue(ChannelMap{{"requestId", "r1"},
                                    {"approval", bytesOf("a")},
                                    {"release", bytesOf("r")},
                                    {"integrity", bytesOf("i")},
                                    {"checkpointReceipt", bytesOf("c")}}));
}

TEST_F(ScrChannelTest, HostAnswersBecomeTheirFailures) {
  // The answers are used up in this order, one per call: a host error, a success without a value,
  // and a success whose value is a number. The three calls below depend on that order.
  m_host.script(kScrFileChannel, "inspectFile",
                std::vector<MethodResult>{MethodResult::error("SCR_FILE_INSPECT", "host text"),
                                          MethodResult::success(), MethodResult::success(7)});
  EXPECT_EQ(failureOf(m_files->scrInspectFile(QStringLiteral("/x"))),
            "SCR_FILE_INSPECT: host text");
  EXPECT_EQ(failureOf(m_files->scrInspectFile(QStringLiteral("/x"))),
            "FORMAT_ERROR: native SCR 응답이 없습니다.");
  // The answer 7 is there but is no map, which gives a format error with an empty message, unlike
  // the missing answer before it.
  EXPECT_EQ(failureOf(m_files->scrInspectFile(QStringLiteral("/x"))), "FORMAT_ERROR: ");
  // This test scripts no editStatus, so the call ends as not implemented.
  EXPECT_EQ(failureOf(m_files->scrEditStatus(QStringLiteral("e"))), "NOT_IMPLEMENTED: ");
}

TEST_F(ScrChannelTest, AnEditListWithAnElementThatIsNoMapFailsWhole) {
  // One answer per call, in order: a good map followed by the number 5, no value, and a list with
  // one empty map. The first fails although its first element is fine. The last succeeds with one
  // entry, so what a map contains is not checked at this level.
  m_host.script(kScrFileChannel, "listEdits",
                std::vector<MethodResult>{
                    MethodResult::success(ChannelList{ChannelMap{{"editId", "e1"}}, 5}),
                    MethodResult::success(), MethodResult::success(ChannelList{ChannelMap{}})});
  EXPECT_EQ(failureOf(m_files->scrListEdits()), "FORMAT_ERROR: 수정본 목록 형식이 다릅니다.");
  EXPECT_EQ(failureOf(m_files->scrListEdits()), "FORMAT_ERROR: 수정본 목록이 없습니다.");
  EXPECT_EQ(run(m_files->scrListEdits()).size(), 1u);
}

TEST(ScrReplies, SignedActionsWithAnotherShapeFailWithoutAMessage) {
  // Only the first text has exactly the two members, both strings. The others each break one rule:
  // an extra member, a number as signature, a missing signature, an array in place of the object,
  // and empty input.
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {R"({"payload_bytes":"p","signature":"s"})", true},
      {R"({"payload_bytes":"p","signature":"s","x":1})", false},
      {R"({"payload_bytes":"p","signature":5})", false},
      {R"({"payload_bytes":"p"})", false},
      {R"(["p","s"])", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    bool ok = true;
    try {
      (void)decodeSignedAction(bytesOf(c.text));
    } catch (const FormatError& e) {
      ok = false;
      // The message must be empty, so the error carries no detail about the rejected text; the
      // case is named by the test output instead.
      EXPECT_EQ(e.message(), "") << c.text;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_THROW((void)decodeSignedAction(ChannelBytes(65537, ' ')), FormatError);
}

TEST(ScrReplies, ActionPathsTakeOnlyIdentifiers) {
  // An id of 100 characters is still taken and one of 101 is not. The other refused values are a
  // dot, an empty id and a path that climbs out with "../".
  const QString id100(100, QLatin1Char('a'));
  EXPECT_EQ(securityActionPath(id100, QStringLiteral("/file")),
            QStringLiteral("/v1/security/actions/") + id100 + QStringLiteral("/file"));
  for (const QString& bad :
       {QString(101, QLatin1Char('a')), QStringLiteral("a.b"), QString(), QStringLiteral("../x")}) {
    // Catching by hand lets the test check code and message together. ADD_FAILURE is reached only
    // if the call returns.
    try {
      (void)securityActionPath(bad);
      ADD_FAILURE() << bad.toStdString();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), QStringLiteral("INVALID_REQUEST"));
      EXPECT_EQ(e.message(), QStringLiteral("승인 요청을 다시 시작해 주세요."));
    }
  }
}

TEST(ScrReplies, NoPathOrQrTextTakesAValueWithMoreThanItsForm) {
  const QString hash(64, QLatin1Char('0'));
  const QString token(43, QLatin1Char('t'));
  // One value is spoiled at a time while the others stay valid, so a throw can only come from the
  // spoiled one. The same bad id ends as ApiError in the action path but as FormatError in the QR
  // text.
  for (const SpoiledText& spoiled : spoiledForms("req1")) {
    SCOPED_TRACE(spoiled.how);
    EXPECT_THROW((void)securityActionPath(QString::fromStdString(spoiled.text)), ApiError);
    EXPECT_THROW((void)ScrFileController::scrApprovalUri(QString::fromStdString(spoiled.text),
                                                         hash, token),
                 FormatError);
  }
  for (const SpoiledText& spoiled : spoiledForms(hash.toStdString())) {
    SCOPED_TRACE(spoiled.how);
    EXPECT_THROW((void)ScrFileController::scrApprovalUri(
                     QStringLiteral("req1"), QString::fromStdString(spoiled.text), token),
                 FormatError);
  }
  for (const SpoiledText& spoiled : spoiledForms(token.toStdString())) {
    SCOPED_TRACE(spoiled.how);
    EXPECT_THROW((void)ScrFileController::scrApprovalUri(QStringLiteral("req1"), hash,
                                                         QString::fromStdString(spoiled.text)),
                 FormatError);
  }
}

TEST(ScrReplies, ActionRepliesMustBelongToTheRequestByTypeAndCase) {
  const std::string hash(64, 'a');
  const auto reply = [&](const std::string& tweak) {
    // The untouched reply is valid for "r1" and the hash. Each tweak then changes one member, and
    // an unknown or empty tweak changes none.
    OrderedJson r = OrderedJson::parse(R"({"request_id":"r1","request_hash":")" + hash +
                                       R"(","status":"WAITING_QR","expires_ms":5,"evidence":{}})");
    if (tweak == "upper hash") r["request_hash"] = std::string(64, 'A');
    // 5.0 equals 5 as a number, so only a check of the JSON type can tell this reply from the good
    // one.
    if (tweak == "float expiry") r["expires_ms"] = 5.0;
    if (tweak == "text expiry") r["expires_ms"] = "5";
    if (tweak == "evidence list") r["evidence"] = OrderedJson::array();
    if (tweak == "other id") r["request_id"] = "r2";
    if (tweak == "numeric status") r["status"] = 1;
    return r;
  };
  // The unchanged reply must pass first; otherwise the throws below would prove nothing about
  // their tweaks.
  EXPECT_NO_THROW((void)checkActionReply(reply(""), "r1", hash));
  for (const char* tweak : {"upper hash", "float expiry", "text expiry", "evidence list",
                            "other id", "numeric status"}) {
    EXPECT_THROW((void)checkActionReply(reply(tweak), "r1", hash), ApiError) << tweak;
  }
  // The request's own hash must be lower-case hex too.
  EXPECT_THROW((void)checkActionReply(reply("upper hash"), "r1", std::string(64, 'A')), ApiError);
}

TEST(ScrReplies, TheApprovalNonceIsTakenFromThePayloadsCore) {
  // Wraps the nonce in a core object and encodes it as base64url. With 43 characters the JSON is
  // 73 bytes, which leaves one byte over after groups of three. The padded form therefore really
  // ends in "==", and the two calls below test different texts.
  const auto approval = [](const std::string& nonce, bool padded) {
    std::string payload =
        QByteArray::fromStdString(R"({"core":{"approval_nonce":")" + nonce + R"("}})")
            .toBase64(QByteArray::Base64UrlEncoding |
                      (padded ? QByteArray::KeepTrailingEquals : QByteArray::OmitTrailingEquals))
            .toStdString();
    return OrderedJson{{"payload_bytes", payload}, {"signature", "s"}};
  };
  EXPECT_EQ(approvalNonceOf(approval(std::string(43, 'n'), false)), std::string(43, 'n'));
  EXPECT_EQ(approvalNonceOf(approval(std::string(43, 'n'), true)), std::string(43, 'n'));
  // 42 characters is one short of the accepted length, and the payload is otherwise well formed.
  try {
    (void)approvalNonceOf(approval(std::string(42, 'n'), false));
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "승인 nonce 형식이 다릅니다.");
  }
}

TEST(ScrReplies, ReceiptsKeepTheirOwnMemberOrder) {
  // The members stand out of alphabetical order on both levels. A JSON type that sorts its keys
  // would write "a" before "z" and change the bytes.
  const OrderedJson receipt = OrderedJson::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(receiptJsonBytes(&receipt), bytesOf(R"({"z":1,"a":{"y":2,"b":3}})"));
  const OrderedJson list = OrderedJson::array();
  EXPECT_THROW((void)receiptJsonBytes(&list), FormatError);
}

TEST(ScrReplies, TheQrTextIsTheFourParametersInOrder) {
  // The id mixes lower and upper case, a digit, an underscore and a hyphen, all of which must
  // reach the text unescaped.
  const QString id = QStringLiteral("req_1-A");
  const QString hash(64, QLatin1Char('0'));
  // 42 letters and a hyphen make the 43 characters a token needs; appending "x" below makes 44,
  // which is refused.
  const QString token = QString(42, QLatin1Char('t')) + QLatin1Char('-');
  EXPECT_EQ(
      ScrFileController::scrApprovalUri(id, hash, token),
      QStringLiteral("qela://scr?v=1&rid=req_1-A&rh=") + hash + QStringLiteral("&qt=") + token);
  EXPECT_THROW((void)ScrFileController::scrApprovalUri(id, hash, token + QLatin1Char('x')),
               FormatError);
  // An ampersand in the id would begin another parameter in the query, so it is refused rather
  // than escaped.
  EXPECT_THROW((void)ScrFileController::scrApprovalUri(QStringLiteral("a&b"), hash, token),
               FormatError);
}

}  // namespace
}  // namespace qela::app
