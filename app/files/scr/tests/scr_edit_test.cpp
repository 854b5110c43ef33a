// Saving, registering, confirming and closing an opened file against a scripted host: a save is
// kept through every fault until the service took it and the host confirmed it, and the retry
// sends the registration the first attempt sent.

#include "scr_fixture.h"

namespace qela::app {
namespace {

using namespace opening;

// Two hashes of the right length that cannot be confused: the ones stand for the file before the
// save, the twos for the file after it.
const std::string kPreviousSha(64, '1');
const std::string kNewSha(64, '2');

// The host's description of one revision. The tests pair revision 1 with kPreviousSha and revision
// 2 with kNewSha.
ChannelMap target(int revision, const std::string& sha) {
  return ChannelMap{{"file_id", "f1"},
                    {"revision", ChannelValue::integer(revision)},
                    {"body_hash", std::string(64, 'b')},
                    {"access_manifest_hash", std::string(64, 'm')},
                    {"file_sha256", sha}};
}

// The service's answer to a registration, with the same five members and values as target() but as
// JSON. Change the two together: a save counts as registered only when the echo agrees with the
// target that was kept.
std::string echoOf(int revision, const std::string& sha) {
  return R"({"target":{"file_id":"f1","revision":)" + std::to_string(revision) +
         R"(,"body_hash":")" + std::string(64, 'b') + R"(","access_manifest_hash":")" +
         std::string(64, 'm') + R"(","file_sha256":")" + sha + R"("}})";
}

// What the host returns once it has sealed a save. The registration draws on it: header and
// manifest are passed on, target gives the new hash, sourceTarget gives the expected previous hash
// and requestId becomes the session id. The source is a parameter so that a test can damage it.
ChannelMap savedReply(ChannelMap source = target(1, kPreviousSha)) {
  return ChannelMap{{"protectedPath", "/w/plan.docx.qela"},
                    {"target", target(2, kNewSha)},
                    {"header", ChannelMap{{"v", ChannelValue::integer(3)}}},
                    {"manifest", ChannelMap{{"owner", "a"}}},
                    {"candidatePath", "/w/plan.docx.qela.candidate.1"},
                    {"backupPath", "/w/plan.docx.qela.backup.1"},
                    {"sourceTarget", std::move(source)},
                    {"requestId", kRequestId}};
}

// The three flags decide whether a save may start. The recovery state follows savePending, so a
// pending save is also reported as APPLIED.
ChannelMap editStatus(bool changed, bool expired = false, bool savePending = false) {
  return ChannelMap{{"target", target(1, kPreviousSha)},
                    {"changed", changed},
                    {"authorizationExpired", expired},
                    {"savePending", savePending},
                    {"saveRecoveryState", savePending ? "APPLIED" : "NONE"}};
}

// One complete row of the host's edit list. The tests vary only id and path, and an empty path
// makes the row invalid.
ChannelMap entry(const std::string& editId, const std::string& path) {
  return ChannelMap{{"editId", editId},           {"protectedPath", path},
                    {"name", "plan.docx"},        {"target", target(1, kPreviousSha)},
                    {"changed", false},           {"authorizationExpired", true},
                    {"recoveryBlocked", false},   {"savePending", false},
                    {"saveRecoveryState", "NONE"}};
}

const std::string kFilesPath = "/v1/security/files";

class ScrEditTest : public ScrOpeningFixture {
 protected:
  // Scripts a host and a service with which a save succeeds from start to end. A test then
  // replaces just the answer it is about, and script() for the same method takes the place of what
  // is set here.
  void SetUp() override {
    ScrOpeningFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the fixture is used further.
    if (HasFatalFailure()) return;
    m_host.script(kScrFileChannel, "editStatus", MethodResult::success(editStatus(true)));
    m_host.script(kScrFileChannel, "saveEdit", MethodResult::success(savedReply()));
    m_host.script(kScrFileChannel, "pendingSave", MethodResult::success(savedReply()));
    m_host.script(kScrFileChannel, "confirmSave",
                  MethodResult::success(ChannelMap{{"confirmed", true}}));
    m_host.script(kScrFileChannel, "closeEdit",
                  MethodResult::success(ChannelMap{{"closed", true}, {"unsaved", false}}));
    m_service.script("POST", kFilesPath, ScriptedReply::json(200, echoOf(2, kNewSha)));
  }

  // Brings the controller to an opened file through a real approval. The logs are cleared at the
  // end so that the counts in a test cover only what follows the opening.
  void openFile() {
    startApproval();
    poll();
    ASSERT_TRUE(m_controller->openedEdit().has_value()) << error().toStdString();
    m_host.clearCalls();
    m_service.clearLog();
  }
  // Collects the bodies of the requests to the files path in the order they were sent, so index 0
  // is the first attempt and index 1 the retry.
  std::vector<std::string> registrations() const {
    std::vector<std::string> bodies;
    for (const auto& r : m_service.requests()) {
      if (r.path == kFilesPath) bodies.push_back(r.body);
    }
    return bodies;
  }
  void save() { run(m_controller->saveScrEdit(QStringLiteral("e1"))); }
};

// The registration of revision 2: under the opening's request, on top of revision 1.
const std::string kRegistration = R"({"header":{"v":3},"manifest":{"owner":"a"},"file_sha256":")" +
                                  kNewSha + R"(","session_id":")" + kRequestId +
                                  R"(","expected_previous_sha256":")" + kPreviousSha + R"("})";

// The values index kNames in faultName, so a new fault needs its name at the same position there.
enum class Fault { serviceRefusal, noEcho, confirmFails, notConfirmed };

// The confirm count tells where the save stopped: 0 when the service's answer ended it before the
// host was asked to confirm, 1 when the confirmation itself went wrong.
struct FaultRow {
  Fault fault;
  const char* shown;
  std::size_t confirmsBeforeRetry;
};

std::string faultName(const ::testing::TestParamInfo<FaultRow>& p) {
  static const char* const kNames[] = {"serviceRefusal", "noEcho", "confirmFails", "notConfirmed"};
  return kNames[static_cast<int>(p.param.fault)];
}

class ScrKeptSaveTest : public ScrEditTest, public ::testing::WithParamInterface<FaultRow> {};

// Each row fails the first attempt at one point and lets the second one through. After the failure
// the save must still be held and the file still open; after the retry the save is released.
TEST_P(ScrKeptSaveTest, TheSaveIsKeptAndTheRetrySendsTheSameRegistration) {
  const FaultRow& row = GetParam();
  openFile();
  // Each case scripts two answers for one step, the faulty one first and the good one second. The
  // other steps keep their answers from SetUp.
  switch (row.fault) {
    case Fault::serviceRefusal:
      m_service.script(
          "POST", kFilesPath,
          {ScriptedReply::json(409, R"({"code":"STALE_REVISION","message":"이전 판이 달라요"})"),
           ScriptedReply::json(200, echoOf(2, kNewSha))});
      break;
    // The service answers 200 here but echoes revision 1 with the old hash. Status alone must not
    // count as success, or the kept save would be dropped for a revision that was not registered.
    case Fault::noEcho:
      m_service.script("POST", kFilesPath,
                       {ScriptedReply::json(200, echoOf(1, kPreviousSha)),
                        ScriptedReply::json(200, echoOf(2, kNewSha))});
      break;
    case Fault::confirmFails:
      m_host.script(kScrFileChannel, "confirmSave",
                    {MethodResult::error("SCR_FILE_CONFIRM", kHostText),
                     MethodResult::success(ChannelMap{{"confirmed", true}})});
      break;
    // The call to the host succeeds, yet it says confirmed is false. That has to keep the save
    // just as an error does.
    case Fault::notConfirmed:
      m_host.script(kScrFileChannel, "confirmSave",
                    {MethodResult::success(ChannelMap{{"confirmed", false}}),
                     MethodResult::success(ChannelMap{{"confirmed", true}})});
      break;
  }
  save();
  EXPECT_EQ(error(), QString::fromUtf8(row.shown));
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(m_controller->keptSave().has_value());
  EXPECT_EQ(*m_controller->keptSave()->at("editId").asString(), "e1");
  EXPECT_FALSE(m_controller->busy());
  EXPECT_TRUE(m_controller->openedEdit().has_value());
  EXPECT_EQ(fileCalls("saveEdit"), 1u);
  // A refused or mismatched registration must not reach confirmSave, since that would tell the
  // host that the service had taken the revision.
  EXPECT_EQ(fileCalls("confirmSave"), row.confirmsBeforeRetry);
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_EQ(registrations()[0], kRegistration);

  run(m_controller->retryScrSaveRegistration());
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_EQ(info(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_FALSE(m_controller->keptSave().has_value());
  // Sealed once: the retry registers the kept revision, it does not save again.
  EXPECT_EQ(fileCalls("saveEdit"), 1u);
  ASSERT_EQ(registrations().size(), 2u);
  // Byte for byte the same body, even where the service had already accepted the first one, as in
  // the two confirm faults.
  EXPECT_EQ(registrations()[1], registrations()[0]);
  const auto confirms = m_host.callsOf(kScrFileChannel, "confirmSave");
  // The retry adds exactly one confirmation: 0 + 1 = 1 after a service fault, 1 + 1 = 2 after a
  // confirm fault.
  ASSERT_EQ(confirms.size(), row.confirmsBeforeRetry + 1);
  EXPECT_EQ(*confirms.back().arguments.asMap(),
            (ChannelMap{{"editId", "e1"}, {"target", target(2, kNewSha)}}));
  // The count spans both attempts, so the list of edits is read again only once for the failed
  // save and its retry together.
  EXPECT_EQ(fileCalls("listEdits"), 1u);
  EXPECT_EQ(fileCalls("closeEdit"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScrKeptSaveTest,
    ::testing::Values(
        FaultRow{Fault::serviceRefusal, "이전 판이 달라요", 0},
        FaultRow{
            Fault::noEcho,
            "저장 결과가 현재 보호파일과 다릅니다. 수정본을 지우지 말고 최신 보호파일을 확인해 "
            "주세요.",
            0},
        FaultRow{Fault::confirmFails, kHostText, 1},
        FaultRow{Fault::notConfirmed,
                 "서버에 등록됐지만 로컬 저장 확인에 실패했습니다. 수정본을 보관하세요.", 1}),
    faultName);

// A second save of the same edit takes the path of the retry. The counts of editStatus and
// saveEdit stay at 1, so the host is neither asked for the status again nor made to seal a second
// time.
TEST_F(ScrEditTest, SavingTheKeptEditAgainRetriesItsRegistrationWithoutSealingAgain) {
  openFile();
  m_service.script("POST", kFilesPath,
                   {ScriptedReply::json(503, R"({"code":"DOWN","message":"잠시 후에"})"),
                    ScriptedReply::json(200, echoOf(2, kNewSha))});
  save();
  ASSERT_TRUE(m_controller->keptSave().has_value());
  save();
  EXPECT_EQ(info(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_EQ(fileCalls("editStatus"), 1u);
  EXPECT_EQ(fileCalls("saveEdit"), 1u);
  ASSERT_EQ(registrations().size(), 2u);
  EXPECT_EQ(registrations()[1], kRegistration);
}

// Only one save can be kept at a time. Starting a save of e2 would otherwise replace e1's
// registration, which the service has not taken yet.
TEST_F(ScrEditTest, AnotherEditIsRefusedWhileASaveIsKept) {
  openFile();
  m_service.script("POST", kFilesPath, ScriptedReply::json(500, R"({"code":"X","message":"x"})"));
  save();
  ASSERT_TRUE(m_controller->keptSave().has_value());
  // Cleared here so that the empty log below speaks only of the refused call.
  m_host.clearCalls();
  run(m_controller->saveScrEdit(QStringLiteral("e2")));
  EXPECT_EQ(error(), QStringLiteral("먼저 보관 중인 수정본의 서버 등록을 확인해 주세요."));
  EXPECT_TRUE(m_host.calls().empty());
  EXPECT_EQ(*m_controller->keptSave()->at("editId").asString(), "e1");
}

struct StatusRow {
  const char* name;
  ChannelMap status;
  const char* error;
  const char* info;
};

std::string statusName(const ::testing::TestParamInfo<StatusRow>& p) { return p.param.name; }

class ScrSaveStatusTest : public ScrEditTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ScrSaveStatusTest, NothingIsSealedOrSentUnlessTheStatusAllowsIt) {
  openFile();
  // Scripted after openFile, so the status takes effect only for the save under test.
  m_host.script(kScrFileChannel, "editStatus", MethodResult::success(GetParam().status));
  save();
  EXPECT_EQ(error(), QString::fromUtf8(GetParam().error));
  EXPECT_EQ(info(), QString::fromUtf8(GetParam().info));
  EXPECT_EQ(fileCalls("saveEdit"), 0u);
  EXPECT_TRUE(registrations().empty());
  EXPECT_FALSE(m_controller->keptSave().has_value());
  EXPECT_FALSE(m_controller->busy());
}

// Expiry comes before the other flags: with changes, or with a save pending, an expired
// authorization asks for a new approval. Without expiry, unchanged and not pending just reports
// that there is nothing to save.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScrSaveStatusTest,
    ::testing::Values(StatusRow{"unchanged", editStatus(false), "<none>",
                                "저장할 변경 사항이 없습니다."},
                      StatusRow{"expired", editStatus(true, true),
                                "수정본을 저장하려면 다시 승인해 주세요.", "<none>"},
                      StatusRow{"expiredWhilePending", editStatus(false, true, true),
                                "수정본을 저장하려면 다시 승인해 주세요.", "<none>"}),
    statusName);

TEST_F(ScrEditTest, ASavePendingAtTheHostIsSavedEvenWithoutNewChanges) {
  openFile();
  // The flags are changed false, expired false and pending true. The row "unchanged" above differs
  // only in the last flag and seals nothing, so it is the pending save alone that lets this one go
  // on.
  ChannelMap status = editStatus(false, false, true);
  m_host.script(kScrFileChannel, "editStatus", MethodResult::success(status));
  save();
  EXPECT_EQ(fileCalls("saveEdit"), 1u);
  EXPECT_EQ(info(), QStringLiteral("수정본을 저장했어요."));
}

TEST_F(ScrEditTest, ASourceTargetWithoutItsHashIsRefusedBeforeAnythingIsSent) {
  openFile();
  ChannelMap source = target(1, kPreviousSha);
  // Without this hash there is no value for expected_previous_sha256, so no registration can be
  // built.
  source.erase("file_sha256");
  m_host.script(kScrFileChannel, "saveEdit", MethodResult::success(savedReply(source)));
  save();
  EXPECT_EQ(error(), QStringLiteral("보안 응답 형식이 다릅니다."));
  // The host has sealed the save by the time the fault is found, so it stays kept although nothing
  // was sent.
  EXPECT_TRUE(m_controller->keptSave().has_value());
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(fileCalls("confirmSave"), 0u);
}

// No file is opened in this test. The save comes from the host's pendingSave and must be
// registered with the request id stored in it, not with one of the current run.
TEST_F(ScrEditTest, AKeptSaveFromAnEarlierRunIsRegisteredUnderItsOwnRequest) {
  ChannelMap pending = savedReply();
  // savedReply already has a requestId, and a plain insert would leave that one in place.
  pending.insert_or_assign("requestId", "req-earlier");
  m_host.script(kScrFileChannel, "pendingSave", MethodResult::success(pending));
  run(m_controller->registerKeptScrSave(QStringLiteral("e7")));
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_EQ(info(), QStringLiteral("수정본을 저장했어요."));
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_NE(registrations()[0].find(R"("session_id":"req-earlier")"), std::string::npos);
  const auto confirms = m_host.callsOf(kScrFileChannel, "confirmSave");
  ASSERT_EQ(confirms.size(), 1u);
  // The pending reply carries no edit id, so e7 can only come from the argument of the call.
  EXPECT_EQ(*confirms[0].arguments.asMap()->at("editId").asString(), "e7");

  // A refusal keeps it; while it is kept, another kept save is not taken up.
  m_service.script("POST", kFilesPath, ScriptedReply::json(409, R"({"code":"X","message":"x"})"));
  run(m_controller->registerKeptScrSave(QStringLiteral("e7")));
  ASSERT_TRUE(m_controller->keptSave().has_value());
  // Without this the pendingSave calls made for e7 would still be counted, and the 0 below would
  // not show that e8 was turned away before the host was asked.
  m_host.clearCalls();
  run(m_controller->registerKeptScrSave(QStringLiteral("e8")));
  EXPECT_EQ(fileCalls("pendingSave"), 0u);
  EXPECT_EQ(*m_controller->keptSave()->at("editId").asString(), "e7");
}

TEST_F(ScrEditTest, ACopyWithUnsavedChangesStaysOpenAndACleanOneCloses) {
  openFile();
  // The first answer refuses to close because of unsaved changes and the second one closes. Both
  // are successful calls, so the outcome is read from the closed flag.
  m_host.script(kScrFileChannel, "closeEdit",
                {MethodResult::success(ChannelMap{{"closed", false}, {"unsaved", true}}),
                 MethodResult::success(ChannelMap{{"closed", true}, {"unsaved", false}})});
  run(m_controller->closeScrEdit(QStringLiteral("e1")));
  EXPECT_EQ(
      error(),
      QStringLiteral("수정본이 남아 있어 파일을 닫지 못했습니다. 복구 목록에서 확인해 주세요."));
  EXPECT_TRUE(m_controller->openedEdit().has_value());
  // A close that was refused changes nothing in the list, so it is not read again; the successful
  // close below reads it once.
  EXPECT_EQ(fileCalls("listEdits"), 0u);

  run(m_controller->closeScrEdit(QStringLiteral("e1")));
  EXPECT_EQ(error(), QStringLiteral("<none>"));
  EXPECT_EQ(info(), QStringLiteral("파일을 닫았어요."));
  EXPECT_FALSE(m_controller->openedEdit().has_value());
  EXPECT_EQ(fileCalls("listEdits"), 1u);
  // Both calls must say false, so a refusal is not followed by an attempt that throws the changes
  // away.
  for (const auto& call : m_host.callsOf(kScrFileChannel, "closeEdit")) {
    EXPECT_EQ(*call.arguments.asMap(), (ChannelMap{{"editId", "e1"}, {"discardUnsaved", false}}));
  }
}

TEST_F(ScrEditTest, AListWithABadEntryKeepsTheListShownBefore) {
  // The second list repeats the good entry and adds one with an empty path. That single entry
  // rejects the whole list, and the one entry from the first read stays, rather than a partial
  // list or an empty one.
  m_host.script(kScrFileChannel, "listEdits",
                {MethodResult::success(ChannelValue(ChannelList{entry("e1", "/w/a.qela")})),
                 MethodResult::success(
                     ChannelValue(ChannelList{entry("e1", "/w/a.qela"), entry("e2", "")}))});
  run(m_controller->reloadScrEdits());
  ASSERT_EQ(m_controller->edits().size(), 1u);
  run(m_controller->reloadScrEdits());
  EXPECT_EQ(error(), QStringLiteral("보안 응답 형식이 다릅니다."));
  ASSERT_EQ(m_controller->edits().size(), 1u);
  EXPECT_EQ(*m_controller->edits()[0].at("editId").asString(), "e1");
}

// An error from the host brings a text of its own, which is shown as it is. A method that is not
// implemented brings none, so the controller falls back to its general message.
TEST_F(ScrEditTest, AHostFailureOfTheListShowsTheHostsText) {
  m_host.script(kScrFileChannel, "listEdits", MethodResult::error("SCR_FILE_RECOVERY", kHostText));
  run(m_controller->reloadScrEdits());
  EXPECT_EQ(error(), QString::fromUtf8(kHostText));
  m_host.script(kScrFileChannel, "listEdits", MethodResult::notImplemented());
  run(m_controller->reloadScrEdits());
  EXPECT_EQ(error(), QStringLiteral("수정본을 확인하지 못했습니다. 다시 확인해 주세요."));
}

// Takes a kept save through a new approval that is meant only to register it, lets that
// registration fail, and then retries it without a further approval.
TEST_F(ScrEditTest, AReapprovedTargetWhoseRegistrationFailsKeepsTheSaveForTheRetry) {
  ChannelMap pending = savedReply();
  // The backup is read from disk and uploaded, so the path has to name a file that exists; the one
  // in savedReply is only a name.
  pending.insert_or_assign("backupPath", m_container);
  m_host.script(kScrFileChannel, "pendingSave", MethodResult::success(pending));
  m_host.script(
      kScrFileChannel, "beginSaveRecovery",
      MethodResult::success(ChannelMap{{"requestId", kRequestId},
                                       {"requestHash", kRequestHash},
                                       {"signedAction", bytesOf(kSignedAction)},
                                       {"checkpointNonce", kCheckpointNonce},
                                       {"expiresMs", ChannelValue::integer(kNow + 30'000)},
                                       {"metadataCommitOnly", true}}));
  // The host finishes the approval without opening a file: opened is false and metadataCommitOnly
  // is true. The controller then goes on to the registration instead of showing an opened edit.
  m_host.script(kScrFileChannel, "finishOpen",
                MethodResult::success(ChannelMap{{"opened", false},
                                                 {"metadataCommitOnly", true},
                                                 {"editId", "e1"},
                                                 {"editable", false},
                                                 {"expiresMs", ChannelValue::integer(0)}}));
  m_service.script("POST", kFilesPath,
                   {ScriptedReply::json(409, R"({"code":"STALE","message":"판이 달라요"})"),
                    ScriptedReply::json(200, echoOf(2, kNewSha))});
  run(m_controller->reapproveScrSaveTarget(QStringLiteral("e1")));
  ASSERT_TRUE(m_controller->approvalActive());
  // The kept backup goes up as the request's file.
  const auto log = m_service.requests();
  // Guards the index below. The upload is the second request, after the one that precedes it in
  // the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].method, "PUT");
  // The four letters and 100 times "x" are the content of m_container, which shows that the bytes
  // of the backup were sent.
  EXPECT_EQ(log[1].body, "QEL3" + std::string(100, 'x'));

  // One poll carries the approval through to the registration, where the scripted 409 stops it.
  // The approval is over by then, but the save is kept.
  poll();
  EXPECT_EQ(error(), QStringLiteral("판이 달라요"));
  ASSERT_TRUE(m_controller->keptSave().has_value());
  EXPECT_FALSE(m_controller->openedEdit().has_value());
  EXPECT_FALSE(m_controller->approvalActive());
  EXPECT_EQ(fileCalls("confirmSave"), 0u);

  // The approval is used up, so the retry sends just the registration and the confirmation. Its
  // body equals kRegistration, the same as for an ordinary save, because the kept reply supplies
  // the same values.
  run(m_controller->retryScrSaveRegistration());
  EXPECT_EQ(info(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_FALSE(m_controller->keptSave().has_value());
  ASSERT_EQ(registrations().size(), 2u);
  EXPECT_EQ(registrations()[1], registrations()[0]);
  EXPECT_EQ(registrations()[0], kRegistration);
  EXPECT_EQ(fileCalls("confirmSave"), 1u);
}

}  // namespace
}  // namespace qela::app
