// Protecting, registering and opening a file on a real host: the crypto core, key store, state
// store, engine and file operations of the bound-host kit, with one loopback fake that is the
// service, the phone (the core's approving side answers the request the PC made) and, under
// "/witness", the witness that signs a checkpoint with the kit's authority for the nonce sent.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <mutex>

#include "bound_files_kit.h"
#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/scr/scr_file_channel.h"
#include "qela/app/scr/scr_file_controller.h"
#include "qela/app/scr/scr_file_page.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/app/ui/navigator.h"
#include "qela/bound_host/device_key_session.h"
#include "qela/bound_host/phone_openings.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"
#include "scr_screen_tasks.h"

namespace qela::app {
namespace {

namespace ev = qela::evidence;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::run;
using qela::testing::ScriptedReply;

// The host's file channel of the current run, and what the service and phone would know of its
// replies: the target of the file last protected, inspected or saved. A fault can replace the
// answer of one method.
class FileHost final : public channels::MethodInvoker {
 public:
  explicit FileHost(std::unique_ptr<host::ScrFileOperations>& ops) : m_ops(ops) {}
  MethodResult invoke(std::string_view channel, std::string_view method,
                      const ChannelValue& arguments) override {
    // Only the file channel is served; a call on another channel gets the not-implemented answer.
    if (channel != kScrFileChannel) return MethodResult::notImplemented();
    // A fault is used up by the first call of its method and replaces the host's work altogether.
    // A faulted confirmSave therefore leaves the host's save pending, and the next confirmSave
    // reaches the host again.
    if (fault && faultMethod == method) {
      MethodResult injected = *fault;
      fault.reset();
      return injected;
    }
    MethodResult r = host::handleFileCall(*m_ops, method, arguments);
    if (r.isSuccess() && (method == "protect" || method == "inspectFile" || method == "saveEdit" ||
                          method == "pendingSave")) {
      std::lock_guard lock(mutex);
      // A successful reply without a target clears the old one, so the service cannot echo a
      // target left from an earlier call. The registration handler reads it under the same lock.
      target = r.value().find("target") != nullptr ? *r.value().find("target") : ChannelValue();
    }
    return r;
  }
  std::mutex mutex;
  ChannelValue target;
  std::string faultMethod;
  std::optional<MethodResult> fault;

 private:
  // Refers to the fixture's pointer and not to the operations behind it, so that calls reach the
  // new operations after restartHost has replaced them.
  std::unique_ptr<host::ScrFileOperations>& m_ops;
};

class ScrBoundHostTest : public host::testkit::BoundFilesTest {
 protected:
  void SetUp() override {
    BoundFilesTest::SetUp();
    // When the base setup skipped or failed, the members below stay null. TearDown still runs
    // then, which is why it tests m_api.
    if (IsSkipped() || HasFatalFailure()) return;
    m_fileHost = std::make_unique<FileHost>(m_ops);
    m_hostChannel = std::make_unique<HostChannel>(*m_fileHost);
    m_clock = std::make_unique<testkit::HostClock>(m_host.clock);
    // The session needs the channel and clock made above, and the controller needs the client and
    // witness taken from the session, so the order of these steps is fixed.
    testkit::DeviceKeySession session = testkit::startDeviceKeySession(
        m_host, m_service, m_prefs, m_store, *m_hostChannel, *m_clock, "dev-1");
    m_api = std::move(session.api);
    m_witness = std::move(session.witness);
    m_files = std::make_unique<ScrFileChannel>(*m_hostChannel);
    m_controller = std::make_unique<ScrFileController>(*m_api, *m_files, *m_witness, &m_timers);
    routeService();
  }
  void TearDown() override {
    // The page goes first, since it works through the channel, client and witness. Sending the
    // deferred deletions now removes widgets while those objects still exist, and the event loop
    // turns let work left by the controller finish before the service stops.
    m_nav.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_controller.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    // The client's idle keep-alive connections would hold the service's stop for seconds.
    if (m_api) m_api->httpClient().clearConnectionCache();
    m_service.stop();
  }

  static ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

  void routeService() {
    m_service.route("POST", "/v1/security/files", [this](const LoggedRequest&, const PathParams&) {
      std::lock_guard lock(m_fileHost->mutex);
      const Registration answer = m_registration;
      // A chosen answer serves one registration only. After a refusal the next attempt is echoed
      // unless the test sets another answer first.
      m_registration = Registration::echo;
      switch (answer) {
        case Registration::refuse:
          return ScriptedReply::json(409,
                                     R"({"code":"STALE_REVISION","message":"이전 판이 달라요"})");
        case Registration::otherTarget:
          // A success status with a target that is not the one registered, so the controller can
          // notice it only by comparing the targets.
          return json({{"target", {{"file_id", "other"}}}});
        case Registration::echo:
          break;
      }
      // Echoes the target the host last reported, as a service that accepted the file would.
      return json({{"target", host::testkit::jsonOf(m_fileHost->target)}});
    });
    m_phone.route(m_service);
    m_service.route(
        "POST", "/witness/v1/checkpoints", [this](const LoggedRequest& r, const PathParams&) {
          // The mutex is the one handed to m_phone as well; the registration route uses the one in
          // FileHost.
          std::lock_guard lock(m_mutex);
          const ev::Json body = ev::Json::parse(r.body);
          // The witness must not be sent the service's token, so a request carrying one is refused
          // like a request for another account.
          if (!r.header("authorization").empty() ||
              body.at("account_ref") != m_host.account.accountRef) {
            return ScriptedReply::json(403, "{}");
          }
          // The witness's checkpoint of the account one audit position on, for the nonce sent.
          m_auditSeq = m_host.account.pin.at("audit_seq").get<std::uint64_t>() + 1;
          // Number and hash go into the receipt and then into the account's pin, so the two agree.
          // With the pin at 7, the receipt says 8, the pin moves to 8 and a second request gets 9.
          m_auditHash = ev::randomHashText();
          ev::Tweaks tweaks;
          tweaks.on("checkpoint", ev::setAt("/nonce", body.at("nonce").get<std::string>()));
          tweaks.on("checkpoint", ev::setAt("/audit_seq", m_auditSeq));
          tweaks.on("checkpoint", ev::setAt("/audit_hash", m_auditHash));
          const ev::Json receipt = ev::buildCheckpoint(m_host.account, tweaks).receipt;
          // The host records the checkpoint when the opening finishes; the next one is one on.
          m_host.account.pin["audit_seq"] = m_auditSeq;
          m_host.account.pin["audit_hash"] = m_auditHash;
          return json(receipt);
        });
  }

  // How the next registration is answered: echo returns the host's own target, refuse a 409 with
  // STALE_REVISION, and otherTarget a 200 naming a different file.
  enum class Registration { echo, refuse, otherTarget };

  // Protects a file of `content`, opens it after approval and writes `edited` into its copy.
  struct Opened {
    // The protected file, plan.txt.qela, and not the plain source beside it.
    std::string path;
    std::string editId;
    // The working copy as it was handed to the launcher, which is what a user would edit.
    std::filesystem::path copy;
  };
  // Runs the whole way to an open edit: protect and register, ask for approval, then poll once to
  // take the phone's answer. If the opening fails the result has an empty editId; ADD_FAILURE does
  // not end the test, so callers assert on that member before going on.
  Opened openEdited(const std::string& content, const std::string& edited) {
    Opened o;
    const std::string source = (work() / "plan.txt").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the controller reads it.
    std::ofstream(source, std::ios::binary) << content;
    o.path = (work() / "plan.txt.qela").string();
    run(m_controller->scrProtectAndRegister(QString::fromStdString(source),
                                            QString::fromStdString(o.path)));
    EXPECT_EQ(m_controller->errorText(), std::nullopt);
    run(m_controller->startScrApproval(QString::fromStdString(o.path), std::nullopt));
    run(m_controller->pollScrApproval());
    EXPECT_EQ(m_controller->errorText(), std::nullopt);
    // Both conditions protect the accesses below: the edit that is dereferenced and the last
    // element of the launcher's list.
    if (!m_controller->openedEdit() || m_launcher.opened.empty()) {
      ADD_FAILURE() << "not opened";
      return o;
    }
    o.editId = *m_controller->openedEdit()->at("editId").asString();
    o.copy = m_launcher.opened.back();
    std::ofstream(o.copy, std::ios::binary | std::ios::trunc) << edited;
    return o;
  }
  // Bodies of the registrations still in the service's log, in its order. The result depends on
  // the last clearLog: without one, the first entry is the registration made when the file was
  // protected.
  std::vector<std::string> registrations() const {
    std::vector<std::string> bodies;
    for (const LoggedRequest& r : m_service.requests()) {
      if (r.path == "/v1/security/files") bodies.push_back(r.body);
    }
    return bodies;
  }
  // The host's view of one edit, asked of the current run directly.
  ChannelMap hostEntry(const std::string& editId) {
    // Goes to the operations directly and not through FileHost, so it cannot use up a fault the
    // test has set.
    const MethodResult r = host::handleFileCall(*m_ops, "listEdits", ChannelValue());
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    if (r.isSuccess()) {
      for (const ChannelValue& e : *r.value().asList()) {
        if (*e.asMap()->at("editId").asString() == editId) return *e.asMap();
      }
    }
    ADD_FAILURE() << "no entry " << editId;
    return {};
  }
  // Also bypasses FileHost, where an inspectFile would overwrite the target that the registration
  // route echoes. On failure it returns 0, which cannot pass for the revision 2 the tests expect.
  std::uint64_t revisionOnDisk(const std::string& path) {
    const MethodResult r = host::handleFileCall(*m_ops, "inspectFile",
                                                ChannelValue(ChannelMap{{"protectedPath", path}}));
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    return r.isSuccess() ? static_cast<std::uint64_t>(
                               *r.value().find("target")->asMap()->at("revision").asInteger())
                         : 0;
  }
  // A new run of the program: the page and its controller go, the host starts again on the
  // same folders.
  void restartHost() {
    // The controller goes before the operations it calls through the channel, and the operations
    // before the host restarts under them. m_controller stays null afterwards, so tests continue
    // with the controller of the page from showPage.
    m_controller.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    m_ops.reset();
    ASSERT_TRUE(m_host.restart());
    m_ops = operations(host::testkit::BoundHost::actionPolicy());
  }

  void nextRegistration(Registration answer) {
    // The handler reads and resets the answer under this lock.
    std::lock_guard lock(m_fileHost->mutex);
    m_registration = answer;
  }
  // The page of the new run, in a navigator.
  ScrFilePage* showPage() {
    m_nav = std::make_unique<ui::Navigator>();
    m_nav->resize(1280, 720);
    m_nav->setFirstRoute(new QWidget);
    m_nav->show();
    // The page is given services and not a controller; tests reach the one it works with through
    // page->controller(). It uses the same client, channel and witness as the first run, so only
    // the host's stored state tells it about earlier edits.
    auto* page = new ScrFilePage(ScrFilePageServices{*m_api, *m_hostChannel, *m_witness, m_picker,
                                                     m_suppression, &m_timers});
    m_nav->push(page);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    page->selectTab(ScrFilePage::editsTab);
    return page;
  }
  // Null means no button has that label, which the tests use to show that an action is not
  // offered.
  static QPushButton* button(QWidget* within, const QString& label) {
    for (QPushButton* b : within->findChildren<QPushButton*>()) {
      if (b->text() == label) return b;
    }
    return nullptr;
  }
  static void waitIdle(ScrFilePage* page) {
    // Waits up to 30 seconds for both the running operation and the polling to end. The event loop
    // turns afterwards let posted updates reach the widgets before a test looks at them.
    ASSERT_TRUE(QTest::qWaitFor(
        [page] { return !page->controller().busy() && !page->controller().polling(); }, 30000));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // Guarded by the mutex of m_fileHost, not by m_mutex.
  Registration m_registration = Registration::echo;
  // Handed to the controllers in place of real timers; the tests call pollScrApproval themselves,
  // so an approval is taken up at a known point.
  ManualTimers m_timers;
  CancellingFilePicker m_picker;
  AppLockSuppression m_suppression;
  std::unique_ptr<ui::Navigator> m_nav;
  qela::testing::FakeService m_service;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  // From here on each object is built on earlier ones. Members are destroyed in reverse order, so
  // the controller goes before the channel, witness and client it refers to.
  std::unique_ptr<FileHost> m_fileHost;
  std::unique_ptr<HostChannel> m_hostChannel;
  std::unique_ptr<testkit::HostClock> m_clock;
  std::unique_ptr<ApiClient> m_api;
  std::unique_ptr<WitnessClient> m_witness;
  std::unique_ptr<ScrFileChannel> m_files;
  std::unique_ptr<ScrFileController> m_controller;

  std::mutex m_mutex;
  // Holds on to m_host and m_mutex, so the mutex has to be declared before it.
  host::testkit::PhoneOpenings m_phone{m_host, m_mutex};
  std::uint64_t m_auditSeq = 0;
  std::string m_auditHash;
};

TEST_F(ScrBoundHostTest, AProtectedAndRegisteredFileOpensAfterApprovalAsItsSource) {
  const std::string source = writeSource("plan.txt", 200'000, 's');
  const std::string output = (work() / "plan.txt.qela").string();
  run(m_controller->scrProtectAndRegister(QString::fromStdString(source),
                                          QString::fromStdString(output)));
  ASSERT_EQ(m_controller->errorText(), std::nullopt);
  EXPECT_EQ(m_controller->infoText(), QStringLiteral("파일을 보호하고 등록했어요."));
  // Nothing pending means the service's echo was accepted as the registration of this file.
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  EXPECT_TRUE(std::filesystem::exists(source));

  run(m_controller->startScrApproval(QString::fromStdString(output), std::nullopt));
  ASSERT_EQ(m_controller->errorText(), std::nullopt);
  ASSERT_TRUE(m_controller->approvalActive());
  // The phone must have been given exactly the bytes of the protected file on disk.
  EXPECT_EQ(m_phone.container(), readAll(output));

  run(m_controller->pollScrApproval());
  ASSERT_EQ(m_controller->errorText(), std::nullopt);
  EXPECT_EQ(m_controller->infoText(), QStringLiteral("승인을 확인하고 파일을 열었어요."));
  ASSERT_TRUE(m_controller->openedEdit().has_value());
  const ChannelMap& opened = *m_controller->openedEdit();
  const std::string editId = *opened.at("editId").asString();
  const std::string name = *opened.at("name").asString();
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  // Compares the copy given to the launcher with the source, so the contents have survived both
  // protecting and opening.
  EXPECT_EQ(readAll(m_launcher.opened[0]), readAll(source));
  EXPECT_EQ(m_launcher.opened[0].filename().string(), name);

  // The witness saw no token; the service saw the token on every call of its own.
  for (const LoggedRequest& r : m_service.requests()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (r.path.rfind("/witness/", 0) == 0) {
      EXPECT_EQ(r.header("authorization"), "") << r.path;
    } else {
      EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(43, 'A')) << r.path;
    }
  }
  // Protecting, asking for approval and opening together take a single checkpoint.
  EXPECT_EQ(m_service.requestCount("/witness/v1/checkpoints"), 1u);
  (void)editId;
}

// Used both as the text of an injected confirmSave fault and as the text expected when the host's
// own save is cut off in the last test.
const char* const kHostFailureText =
    "파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 주세요.";

// One save through every fault in turn: the service refuses, the service echoes another target,
// the host's confirmation fails, the host does not confirm. After each the new revision is the
// protected file, the host still keeps the save, and the retry sends the same registration.
TEST_F(ScrBoundHostTest, ASaveIsKeptThroughEveryFaultAndNothingIsLost) {
  const Opened o = openEdited("the first text", "the edited text");
  ASSERT_FALSE(o.editId.empty());
  const std::string revision1 = readAll(o.path);
  // Kept for the end of the test, where the registrations must still name the approval that opened
  // the edit.
  const std::string openingRequest = m_phone.lastRequestId();
  // Drops the registration made while protecting, so that the count at the end covers the save and
  // its retries only.
  m_service.clearLog();

  // The first fault is set before the save itself. Each pass of the loop below then checks what
  // the previous fault left behind, sets its own and retries.
  nextRegistration(Registration::refuse);
  run(m_controller->saveScrEdit(QString::fromStdString(o.editId)));
  EXPECT_EQ(m_controller->errorText(), QStringLiteral("이전 판이 달라요"));

  // arm prepares the next retry's fault, and shown is the error expected after that retry; no text
  // means it must succeed.
  struct Step {
    std::function<void()> arm;
    std::optional<QString> shown;
  };
  const Step steps[] = {
      {[this] { nextRegistration(Registration::otherTarget); },
       QStringLiteral("저장 결과가 현재 보호파일과 다릅니다. 수정본을 지우지 말고 최신 보호파일을 "
                      "확인해 주세요.")},
      {[this] {
         // No other answer is set, so the registration is echoed and accepted. Only the host's
         // confirmation fails, after the service already has the file.
         m_fileHost->faultMethod = "confirmSave";
         m_fileHost->fault = MethodResult::error("SCR_FILE_CONFIRM", kHostFailureText);
       },
       QString::fromUtf8(kHostFailureText)},
      {[this] {
         // The call succeeds but says the save is not confirmed, so the controller has to read the
         // member and not just the success of the call.
         m_fileHost->faultMethod = "confirmSave";
         m_fileHost->fault = MethodResult::success(ChannelMap{{"confirmed", false}});
       },
       QStringLiteral("서버에 등록됐지만 로컬 저장 확인에 실패했습니다. 수정본을 보관하세요.")},
      {[] {}, std::nullopt},
  };
  for (const Step& step : steps) {
    // Nothing lost so far: revision 2 is in place, the old one kept beside it, the copy intact.
    ASSERT_TRUE(m_controller->keptSave().has_value());
    // A copy, because the retry below may change or clear the controller's own.
    const ChannelMap kept = *m_controller->keptSave();
    EXPECT_EQ(revisionOnDisk(o.path), 2u);
    EXPECT_EQ(readAll(*kept.at("backupPath").asString()), revision1);
    EXPECT_EQ(readAll(o.copy), "the edited text");
    const ChannelMap entry = hostEntry(o.editId);
    EXPECT_TRUE(*entry.at("savePending").asBool());
    // APPLIED means the new revision is already the file on disk while its registration is
    // unconfirmed. Once confirmed the state is NONE, as checked at the end.
    EXPECT_EQ(*entry.at("saveRecoveryState").asString(), "APPLIED");

    step.arm();
    run(m_controller->retryScrSaveRegistration());
    EXPECT_EQ(m_controller->errorText(), step.shown);
  }
  EXPECT_EQ(m_controller->infoText(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_FALSE(m_controller->keptSave().has_value());

  const std::vector<std::string> bodies = registrations();
  // One from the first save and one from each of the four retries.
  ASSERT_EQ(bodies.size(), 5u);
  for (const std::string& b : bodies) EXPECT_EQ(b, bodies[0]);
  const ev::Json sent = ev::Json::parse(bodies[0]);
  EXPECT_EQ(sent.at("session_id"), openingRequest);
  // Held to the end of the test. This works because hostEntry calls the operations directly; a
  // call through FileHost that records a target would wait for this same lock.
  std::lock_guard lock(m_fileHost->mutex);
  EXPECT_EQ(sent.at("file_sha256"), host::testkit::jsonOf(m_fileHost->target).at("file_sha256"));
  // The previous hash must belong to the replaced revision, not to the file being registered.
  EXPECT_NE(sent.at("expected_previous_sha256"), sent.at("file_sha256"));
  const ChannelMap entry = hostEntry(o.editId);
  EXPECT_FALSE(*entry.at("savePending").asBool());
  EXPECT_EQ(*entry.at("saveRecoveryState").asString(), "NONE");
}

// A save the service refused, then a new run: the card offers the two recovery buttons, the
// re-approval uploads the kept backup and commits the kept save under the new approval.
TEST_F(ScrBoundHostTest, AfterARestartTheReplacedRevisionIsApprovedAgainAndTheSaveCommitted) {
  const Opened o = openEdited("the first text", "the edited text");
  ASSERT_FALSE(o.editId.empty());
  const std::string revision1 = readAll(o.path);
  nextRegistration(Registration::refuse);
  run(m_controller->saveScrEdit(QString::fromStdString(o.editId)));
  ASSERT_TRUE(m_controller->keptSave().has_value());
  // Compared again after the recovery, to show that committing the kept save leaves the protected
  // file's bytes as they are.
  const std::string revision2 = readAll(o.path);
  // The log was not cleared, so the last entry is the refused save and the first is the
  // protecting.
  const std::string refused = registrations().back();

  // The controller that held the kept save is gone from here on, so what the card offers has to
  // come from the host's records.
  restartHost();
  ScrFilePage* page = showPage();
  waitIdle(page);
  ASSERT_EQ(page->controller().edits().size(), 1u);
  const auto cards = page->findChildren<QWidget*>(QStringLiteral("editCard"));
  ASSERT_EQ(cards.size(), 1);
  QPushButton* reopen = button(cards[0], QStringLiteral("다시 승인하고 열기"));
  QPushButton* registerKept = button(cards[0], QStringLiteral("보관한 저장 결과 등록"));
  QPushButton* reapprove = button(cards[0], QStringLiteral("원래 저장 대상 다시 승인"));
  ASSERT_TRUE(reopen && registerKept && reapprove);
  // Reopening is blocked while a replaced file still waits for its registration; the two recovery
  // buttons are the ways forward.
  EXPECT_FALSE(reopen->isEnabled());
  EXPECT_TRUE(registerKept->isEnabled());
  EXPECT_TRUE(reapprove->isEnabled());

  m_service.clearLog();
  reapprove->click();
  // Idle alone would also be true if the click had started nothing, so the test first waits for a
  // live approval.
  ASSERT_TRUE(QTest::qWaitFor([page] { return page->controller().approvalActive(); }, 30000));
  waitIdle(page);
  // The phone is shown the revision the save replaced.
  EXPECT_EQ(m_phone.container(), revision1);
  const std::string recoveryRequest = m_phone.lastRequestId();
  run(page->controller().pollScrApproval());
  waitIdle(page);
  EXPECT_EQ(page->controller().errorText(), std::nullopt);
  EXPECT_EQ(page->controller().infoText(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_FALSE(page->controller().keptSave().has_value());
  // This approval only completes the save; it does not open the file for editing.
  EXPECT_FALSE(page->controller().openedEdit().has_value());

  const std::vector<std::string> bodies = registrations();
  ASSERT_EQ(bodies.size(), 1u);
  const ev::Json sent = ev::Json::parse(bodies[0]);
  const ev::Json before = ev::Json::parse(refused);
  // The registration now names the new approval, while both file hashes stay those of the refused
  // attempt.
  EXPECT_EQ(sent.at("session_id"), recoveryRequest);
  EXPECT_NE(recoveryRequest, before.at("session_id"));
  EXPECT_EQ(sent.at("file_sha256"), before.at("file_sha256"));
  EXPECT_EQ(sent.at("expected_previous_sha256"), before.at("expected_previous_sha256"));
  EXPECT_EQ(readAll(o.path), revision2);
  EXPECT_EQ(revisionOnDisk(o.path), 2u);
  const ChannelMap entry = hostEntry(o.editId);
  EXPECT_FALSE(*entry.at("savePending").asBool());
  EXPECT_EQ(*entry.at("saveRecoveryState").asString(), "NONE");
  // The card now offers reopening only.
  const auto after = page->findChildren<QWidget*>(QStringLiteral("editCard"));
  // Looked up again, because the earlier pointers may belong to cards the page has since replaced.
  ASSERT_EQ(after.size(), 1);
  EXPECT_EQ(button(after[0], QStringLiteral("원래 저장 대상 다시 승인")), nullptr);
  EXPECT_TRUE(button(after[0], QStringLiteral("다시 승인하고 열기"))->isEnabled());
}

// A save cut off before the replacement finished, then a new run: the card offers reopening,
// and after it the save runs again to a registered revision 2.
TEST_F(ScrBoundHostTest, AfterARestartBeforeTheReplacementTheEditIsReopenedAndSaved) {
  const Opened o = openEdited("the first text", "the edited text");
  ASSERT_FALSE(o.editId.empty());
  const std::string revision1 = readAll(o.path);
  // Emptied so that the search below sees only the file operations of this save.
  m_fs.calls.clear();
  // Lets the save run until the call linking the apply file appears in the log, then names the
  // point just reached as the one to stop at. The save thus breaks off after its new file is
  // prepared and before it takes the place of the old one.
  m_fs.atPoint = [this](std::string_view point) {
    for (const std::string& c : m_fs.calls) {
      if (c.find("link plan.txt.qela.apply.") != std::string::npos)
        m_fs.stopAt = std::string(point);
    }
  };
  run(m_controller->saveScrEdit(QString::fromStdString(o.editId)));
  // Removed before the restart, so that the new run and its own save are not stopped as well.
  m_fs.atPoint = nullptr;
  m_fs.stopAt.clear();
  EXPECT_EQ(m_controller->errorText(), QString::fromUtf8(kHostFailureText));
  // The host failed before it returned a result, so there is nothing to keep for a later
  // registration.
  EXPECT_FALSE(m_controller->keptSave().has_value());
  EXPECT_TRUE(registrations().size() == 1u);  // the protect's only

  restartHost();
  ScrFilePage* page = showPage();
  waitIdle(page);
  const auto cards = page->findChildren<QWidget*>(QStringLiteral("editCard"));
  ASSERT_EQ(cards.size(), 1);
  QStringList notes;
  for (QLabel* l : cards[0]->findChildren<QLabel*>()) notes << l->text();
  EXPECT_TRUE(notes.contains(
      QStringLiteral("파일 교체가 끝나지 않았습니다. 다시 승인하고 수정본을 저장해 주세요.")));
  // Neither recovery button appears, because no replaced file is waiting: the protected file is
  // still revision 1, and the edit lives on in its copy.
  EXPECT_EQ(button(cards[0], QStringLiteral("원래 저장 대상 다시 승인")), nullptr);
  EXPECT_EQ(button(cards[0], QStringLiteral("보관한 저장 결과 등록")), nullptr);
  QPushButton* reopen = button(cards[0], QStringLiteral("다시 승인하고 열기"));
  ASSERT_NE(reopen, nullptr);
  ASSERT_TRUE(reopen->isEnabled());
  EXPECT_EQ(readAll(o.path), revision1);
  EXPECT_EQ(readAll(o.copy), "the edited text");

  reopen->click();
  ASSERT_TRUE(QTest::qWaitFor([page] { return page->controller().approvalActive(); }, 30000));
  waitIdle(page);
  run(page->controller().pollScrApproval());
  waitIdle(page);
  ASSERT_EQ(page->controller().errorText(), std::nullopt);
  ASSERT_TRUE(page->controller().openedEdit().has_value());
  // The same edit is opened again, not a new one, so the recovery entry and the new opening belong
  // together.
  EXPECT_EQ(*page->controller().openedEdit()->at("editId").asString(), o.editId);

  // Drops the registration from protecting, so the single one counted below is the repeated
  // save's.
  m_service.clearLog();
  run(page->controller().saveScrEdit(QString::fromStdString(o.editId)));
  EXPECT_EQ(page->controller().errorText(), std::nullopt);
  EXPECT_EQ(page->controller().infoText(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_EQ(registrations().size(), 1u);
  // Revision 2 and not 3: the interrupted save left revision 1 in place, so the repeated one
  // counts on from there.
  EXPECT_EQ(revisionOnDisk(o.path), 2u);
  EXPECT_EQ(*hostEntry(o.editId).at("saveRecoveryState").asString(), "NONE");
}

}  // namespace
}  // namespace qela::app
