/*
 * Protects a file through the host and registers the result at the service, then checks what the
 * page keeps when one of the steps fails. The host's protect reply names a target, and
 * registration counts as done only when the service echoes that same target. Until then the reply
 * stays pending for a retry, except after a host failure or a change of account, where nothing is
 * kept. localTarget and echoOf describe one target in two forms, so a change to either must be
 * made in both.
 */
#include "scr_fixture.h"

namespace qela::app {
namespace {

const std::string kHash(64, '1');
const char* const kMismatch =
    "저장 결과가 현재 보호파일과 다릅니다. 수정본을 지우지 말고 최신 보호파일을 확인해 주세요.";

// Without the hash the member is absent, not null, which is the case where the registration has to
// send null by itself.
ChannelMap localTarget(bool withSha = true) {
  ChannelMap t{{"file_id", "f1"},
               {"revision", 1},
               {"body_hash", std::string(64, 'b')},
               {"access_manifest_hash", std::string(64, 'm')}};
  if (withSha) t.emplace("file_sha256", kHash);
  return t;
}

// The JSON counterpart of localTarget for the same argument. It ends in a single closing brace,
// which the extra member row cuts off to append to the object.
std::string echoOf(bool withSha = true) {
  return R"({"file_id":"f1","revision":1,"body_hash":")" + std::string(64, 'b') +
         R"(","access_manifest_hash":")" + std::string(64, 'm') + R"(")" +
         (withSha ? R"(,"file_sha256":")" + kHash + R"(")" : std::string()) + "}";
}

// The header lists v before alg, while the request bodies expected below have alg first, so the
// tests also pin the order in which members are sent.
ChannelMap protectReply(bool withSha = true) {
  return ChannelMap{{"protectedPath", "/w/plan.docx.qela"},
                    {"target", localTarget(withSha)},
                    {"header", ChannelMap{{"v", 3}, {"alg", "x"}}},
                    {"manifest", ChannelMap{{"owner", "a"}}},
                    {"candidatePath", "/w/.plan.tmp"}};
}

class ScrProtectTest : public ScrFixture {
 protected:
  void SetUp() override {
    ScrFixture::SetUp();
    if (HasFatalFailure()) return;
    // Both replies fit each other, so a test that scripts nothing more gets a successful
    // registration.
    m_host.script(kScrFileChannel, "protect", MethodResult::success(protectReply()));
    m_service.script("POST", "/v1/security/files",
                     ScriptedReply::json(200, R"({"target":)" + echoOf() + "}"));
  }
  void protectNow() {
    run(m_controller->scrProtectAndRegister(QStringLiteral("/w/plan.docx"),
                                            QStringLiteral("/w/plan.docx.qela")));
  }
};

TEST_F(ScrProtectTest, AProtectedFileIsRegisteredWhenTheServiceEchoesItsTarget) {
  protectNow();
  EXPECT_EQ(info(), QStringLiteral("파일을 보호하고 등록했어요."));
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  EXPECT_FALSE(m_controller->busy());
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  // Only the header, the manifest and the file hash are sent. The paths the host reported stay out
  // of the request.
  EXPECT_EQ(log[0].body, R"({"header":{"alg":"x","v":3},"manifest":{"owner":"a"},"file_sha256":")" +
                             kHash + R"("})");
  EXPECT_EQ(fileCalls("protect"), 1u);
}

TEST_F(ScrProtectTest, AnEchoThatDiffersKeepsTheContainerPendingForARetry) {
  const struct {
    const char* what;
    std::string echo;
  } kRows[] = {
      {"extra member", R"({"target":)" + echoOf().substr(0, echoOf().size() - 1) + R"(,"x":"y"}})"},
      {"revision as text", R"({"target":)" +
                               [] {
                                 // The text from the opening quote of revision through the digit
                                 // is 12 characters long, so the replacement changes the value's
                                 // type and leaves the comma after it in place.
                                 std::string e = echoOf();
                                 e.replace(e.find("\"revision\":1"), 12, "\"revision\":\"1\"");
                                 return e;
                               }() +
                               "}"},
      {"revision as 1.0", R"({"target":)" +
                              [] {
                                // Equal to 1 as a number but written as a fraction, so the echo
                                // has to match in type as well as in value.
                                std::string e = echoOf();
                                e.replace(e.find("\"revision\":1"), 12, "\"revision\":1.0");
                                return e;
                              }() +
                              "}"},
      {"a member missing", R"({"target":)" + echoOf(false) + "}"},
      {"no target", R"({"stored":true})"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    // Also makes a new controller without a pending registration. With the previous row's still
    // pending, the next protect would be refused before reaching the host.
    SetUp();
    m_service.script("POST", "/v1/security/files", ScriptedReply::json(200, row.echo));
    protectNow();
    EXPECT_EQ(error(), QString::fromUtf8(kMismatch));
    ASSERT_TRUE(m_controller->pendingRegistration().has_value());
    // The whole host reply is kept, including the header and manifest, so a retry can send the
    // registration without protecting the file again.
    EXPECT_EQ(*m_controller->pendingRegistration(), protectReply());
    EXPECT_FALSE(m_controller->busy());
  }
  // While a registration is pending no second file is protected, and the retry registers it.
  m_service.script("POST", "/v1/security/files",
                   ScriptedReply::json(200, R"({"target":)" + echoOf() + "}"));
  protectNow();
  // The table never clears the host's log, and SetUp leaves it alone too, so the five rows account
  // for all five calls. The attempt just made added none.
  EXPECT_EQ(fileCalls("protect"), 5u);
  // Works on what the last row left pending, now that the service echoes the right target.
  run(m_controller->retryScrRegistration());
  EXPECT_EQ(info(), QStringLiteral("파일을 보호하고 등록했어요."));
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  // Nothing of the host's was ever asked to go.
  for (const auto& call : m_host.calls()) EXPECT_NE(call.method, "closeEdit");
}

TEST_F(ScrProtectTest, ATargetWithoutItsFileHashSendsNull) {
  m_host.script(kScrFileChannel, "protect", MethodResult::success(protectReply(false)));
  // The echo leaves out the hash as well, so it matches the host's target even though the request
  // carried an explicit null.
  m_service.script("POST", "/v1/security/files",
                   ScriptedReply::json(200, R"({"target":)" + echoOf(false) + "}"));
  protectNow();
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body,
            R"({"header":{"alg":"x","v":3},"manifest":{"owner":"a"},"file_sha256":null})");
  EXPECT_EQ(info(), QStringLiteral("파일을 보호하고 등록했어요."));
}

TEST_F(ScrProtectTest, AServiceErrorShowsItsTextAndKeepsTheContainer) {
  m_service.script("POST", "/v1/security/files",
                   ScriptedReply::json(409, R"({"code":"FILE_EXISTS","message":"이미 있어요"})"));
  protectNow();
  EXPECT_EQ(error(), QStringLiteral("이미 있어요"));
  // The container already exists at the host when the service refuses, so the registration stays
  // pending and can be tried again.
  EXPECT_TRUE(m_controller->pendingRegistration().has_value());
}

TEST_F(ScrProtectTest, AHostFailureShowsTheHostsTextAndKeepsNothing) {
  m_host.script(kScrFileChannel, "protect", MethodResult::error("SCR_FILE_PROTECT", kHostText));
  // Scripted for the recheck further down, so that both ways to a registration, protecting a file
  // and inspecting an existing one, fail at the host.
  m_host.script(kScrFileChannel, "inspectFile", MethodResult::error("SCR_FILE_INSPECT", kHostText));
  protectNow();
  EXPECT_EQ(error(), QString::fromUtf8(kHostText));
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  run(m_controller->recheckScrRegistration(QStringLiteral("/w/not-a-container")));
  EXPECT_EQ(error(), QString::fromUtf8(kHostText));
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  // With no target from the host there is nothing to register, so neither attempt may contact the
  // service.
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ScrProtectTest, TheFlowProposesTheSourcesNameInItsFolder) {
  m_picker.files = {QStringLiteral("/x/docs/plan.docx")};
  m_picker.folders = {QStringLiteral("/y/out")};
  int suppressedDuringDialogs = 0;
  // Adds up the count seen in each dialog: one suppression held during each of the two gives 2,
  // and the count has to be back at 0 once the flow ends.
  m_picker.whileOpen = [&] { suppressedDuringDialogs += m_suppression.count(); };
  run(m_controller->scrProtectFlow(pickers()));
  ASSERT_EQ(m_picker.titles.size(), 2u);
  EXPECT_EQ(m_picker.titles[0], QStringLiteral("파일 선택"));
  EXPECT_EQ(m_picker.titles[1], QStringLiteral("보호파일을 저장할 폴더 선택"));
  // The folder dialog opens in the folder of the chosen source, /x/docs for /x/docs/plan.docx.
  EXPECT_EQ(m_picker.starts[0], QStringLiteral("/x/docs"));
  EXPECT_EQ(suppressedDuringDialogs, 2);
  EXPECT_EQ(m_suppression.count(), 0);
  const auto calls = m_host.callsOf(kScrFileChannel, "protect");
  ASSERT_EQ(calls.size(), 1u);
  // The output path joins the chosen folder, the source's file name and the .qela suffix.
  EXPECT_EQ(calls[0].arguments, ChannelValue(ChannelMap{{"sourcePath", "/x/docs/plan.docx"},
                                                        {"outputPath", "/y/out/plan.docx.qela"}}));
}

TEST_F(ScrProtectTest, ASignOutBetweenTheDialogsEndsTheFlowSilently) {
  m_picker.files = {QStringLiteral("/x/docs/plan.docx")};
  m_picker.folders = {QStringLiteral("/y/out")};
  m_picker.whileOpen = [&] {
    // The second title is recorded just before this hook runs, so the sign-out happens while the
    // folder dialog is open. The dialog still returns a folder afterwards, and the flow must not
    // use it.
    if (m_picker.titles.size() == 2) signOut();
  };
  run(m_controller->scrProtectFlow(pickers()));
  EXPECT_EQ(fileCalls("protect"), 0u);
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ScrProtectTest, ASignOutDuringTheRegistrationDropsEverythingAndShowsTheAccountLine) {
  // The held reply is a correct echo, so without the sign-out the registration would succeed. Only
  // the change of account can explain the result below.
  ScriptedReply slow = ScriptedReply::json(200, R"({"target":)" + echoOf() + "}");
  slow.headerDelay = std::chrono::milliseconds(300);
  m_service.script("POST", "/v1/security/files", slow);
  auto p = start(m_controller->scrProtectAndRegister(QStringLiteral("/w/plan.docx"),
                                                     QStringLiteral("/w/plan.docx.qela")));
  // The sign-out must come after the request has arrived and before its reply, so the test waits
  // for the server to have seen it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.requestCount("/v1/security/files") == 1; }));
  signOut();
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(error(), QStringLiteral("계정이 바뀌었습니다. 현재 계정에서 다시 시작해 주세요."));
  // Unlike a service error, a change of account does not leave the registration pending, so the
  // next account cannot retry it.
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  EXPECT_FALSE(m_controller->busy());
  EXPECT_EQ(fileCalls("cancel"), 0u);
}

}  // namespace
}  // namespace qela::app
