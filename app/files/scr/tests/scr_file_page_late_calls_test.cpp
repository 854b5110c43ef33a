// The page "SCR 파일" deleted while each of its waits is out (the worker's read of a container
// or a kept backup, every call of the file channel, every request to the service and the
// witness): whatever the wait ends with, nothing of the page or its controller runs on.

#include <QPushButton>
#include <QThreadPool>
#include <cstdio>

#include "qela/app/scr/scr_file_page.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/late_call.h"
#include "scr_fixture.h"

namespace qela::app {
namespace {

using namespace opening;
using qela::testing::HeldCall;
using qela::testing::HeldHostCall;
using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;

const std::string kScrLateFilesPath = "/v1/security/files";
const std::string kScrLateSha(64, '2');

ChannelMap scrLateTarget() {
  return ChannelMap{{"file_id", "f1"}, {"revision", ChannelValue::integer(2)},
                    {"file_sha256", kScrLateSha}};
}
std::string scrLateEcho() {
  return R"({"target":{"file_id":"f1","revision":2,"file_sha256":")" + kScrLateSha + R"("}})";
}

// A reply of protect, inspectFile, saveEdit and pendingSave: the revision to register.
ChannelMap scrLateRegistration(const std::string& backupPath) {
  return ChannelMap{{"protectedPath", "/w/plan.docx.qela"},
                    {"target", scrLateTarget()},
                    {"header", ChannelMap{{"v", ChannelValue::integer(3)}}},
                    {"manifest", ChannelMap{{"owner", "a"}}},
                    {"candidatePath", "/w/plan.docx.qela.candidate"},
                    {"backupPath", backupPath},
                    {"sourceTarget", ChannelMap{{"file_id", "f1"},
                                                {"file_sha256", std::string(64, '1')}}},
                    {"requestId", kRequestId}};
}

ChannelMap scrLateBegin(bool metadataOnly) {
  ChannelMap m{{"requestId", kRequestId},
               {"requestHash", kRequestHash},
               {"signedAction", bytesOf(kSignedAction)},
               {"checkpointNonce", kCheckpointNonce},
               {"expiresMs", ChannelValue::integer(kNow + 30'000)}};
  if (metadataOnly) m.insert_or_assign("metadataCommitOnly", true);
  return m;
}

// An edit whose save the host applied but the service never registered.
ChannelMap scrLateAppliedEdit() {
  return ChannelMap{{"editId", "e1"},
                    {"protectedPath", "/w/plan.docx.qela"},
                    {"name", "plan.docx"},
                    {"target", ChannelMap{{"file_id", "f1"}}},
                    {"changed", false},
                    {"authorizationExpired", true},
                    {"recoveryBlocked", false},
                    {"savePending", true},
                    {"saveRecoveryState", "APPLIED"}};
}

// The worker's read of a file: the page is deleted while the read is out (its result reaches
// the UI loop only on a later turn, and the loop does not turn between the start of the read and
// the deletion). It ends with the bytes read, or, standing for the host-error end, with a read
// that fails because the file is gone.
class ScrLateReadCall final : public HeldCall {
 public:
  ScrLateReadCall(std::string file, std::function<bool()> out)
      : m_file(std::move(file)), m_out(std::move(out)) {}
  ~ScrLateReadCall() override { restore(); }

  std::vector<LateEnd> ends() const override { return {LateEnd::success, LateEnd::hostError}; }
  void arm(LateEnd end, std::function<void()> deleteScreen) override {
    m_delete = std::move(deleteScreen);
    if (end == LateEnd::hostError) {
      m_away = std::rename(m_file.c_str(), (m_file + ".away").c_str()) == 0;
    }
  }
  bool play() override {
    // The read starts in the screen's own turn; nothing may turn the loop before the deletion.
    if (!m_out()) return false;
    m_delete();
    QThreadPool::globalInstance()->waitForDone();
    restore();
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
  }

 private:
  void restore() {
    if (m_away) std::rename((m_file + ".away").c_str(), m_file.c_str());
    m_away = false;
  }

  std::string m_file;
  std::function<bool()> m_out;
  std::function<void()> m_delete;
  bool m_away = false;
};

class ScrFilePageLateCallsTest : public ScrOpeningFixture {
 protected:
  void SetUp() override {
    ScrOpeningFixture::SetUp();
    if (HasFatalFailure()) return;
    // A client and a witness that give up soon, for the time-out ends.
    m_controller.reset();
    m_witness.reset();
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    restoreDeviceSession();
    if (HasFatalFailure()) return;
    WitnessSettings w = witnessSettings(witnessBase());
    w.responseTimeout = qela::testing::kLateHeaderDeadline;
    m_witness = std::make_unique<WitnessClient>(*m_client, w);

    m_source = QString::fromStdString(writeFile("plan.docx", "plain"));
    m_host.script(kScrFileChannel, "protect",
                  MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")));
    m_host.script(kScrFileChannel, "inspectFile",
                  MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")));
    m_host.script(kScrFileChannel, "editStatus",
                  MethodResult::success(ChannelMap{{"changed", true},
                                                   {"authorizationExpired", false},
                                                   {"savePending", false}}));
    m_host.script(kScrFileChannel, "saveEdit",
                  MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")));
    m_host.script(kScrFileChannel, "pendingSave",
                  MethodResult::success(scrLateRegistration(m_container)));
    m_host.script(kScrFileChannel, "beginSaveRecovery",
                  MethodResult::success(scrLateBegin(true)));
    m_host.script(kScrFileChannel, "confirmSave",
                  MethodResult::success(ChannelMap{{"confirmed", true}}));
    m_host.script(kScrFileChannel, "closeEdit",
                  MethodResult::success(ChannelMap{{"closed", true}, {"unsaved", false}}));
    m_service.script("POST", kScrLateFilesPath, ScriptedReply::json(200, scrLateEcho()));

    m_nav = std::make_unique<ui::Navigator>();
    m_nav->resize(1280, 720);
    m_nav->setFirstRoute(new QWidget);
    m_nav->show();
  }
  void TearDown() override {
    m_nav.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ScrOpeningFixture::TearDown();
  }

  void settlePage() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // A new page in the navigator (what an earlier row left there goes first), its first read of
  // the edits answered unless `answered` is false.
  ScrFilePage* openPage(bool answered = true) {
    m_nav->popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!m_client->isAccessValid()) signInAgain();
    auto* page = new ScrFilePage(
        ScrFilePageServices{*m_client, *m_channel, *m_witness, m_picker, m_suppression, &m_timers});
    m_nav->push(page);
    if (answered) settlePage();
    return page;
  }
  // After a row's sign-out (a 401 end, or the row's own): once the client has wiped the stored
  // session, the device-key session is restored for the next row.
  void signInAgain() {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return m_prefs.getBool("signed_out").value_or(false) &&
                 !m_prefs.getString("user_id").has_value();
        },
        5000));
    settlePage();
    ASSERT_TRUE(m_prefs.set("signed_out", false).ok());
    restoreDeviceSession();
  }
  static void click(ScrFilePage& page, const QString& label) {
    for (QPushButton* b : page.findChildren<QPushButton*>()) {
      if (b->objectName() == QStringLiteral("tabChip")) continue;
      if (b->text() == label || b->text().endsWith(QStringLiteral(" ") + label)) {
        EXPECT_TRUE(b->isEnabled()) << label.toStdString();
        b->click();
        return;
      }
    }
    ADD_FAILURE() << "no button " << label.toStdString();
  }
  static void waitIdle(ScrFilePage& page) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.controller().busy(); }, 10000));
  }
  // Up to the QR of a request for the container.
  void showQr(ScrFilePage& page) {
    m_picker.files = {QString::fromStdString(m_container)};
    click(page, QStringLiteral("보호파일 선택"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.controller().approvalActive(); }, 10000))
        << page.controller().errorText().value_or(QString()).toStdString();
    waitIdle(page);
  }
  // Up to the opened file.
  void showOpened(ScrFilePage& page) {
    showQr(page);
    click(page, QStringLiteral("승인 상태 확인"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.controller().openedEdit().has_value(); }, 10000))
        << page.controller().errorText().value_or(QString()).toStdString();
    waitIdle(page);
    settlePage();
  }
  // The edits tab with one edit whose save waits for its registration.
  void showAppliedEdit(ScrFilePage& page) {
    m_host.script(kScrFileChannel, "listEdits",
                  MethodResult::success(ChannelValue(ChannelList{scrLateAppliedEdit()})));
    page.selectTab(ScrFilePage::editsTab);
    click(page, QStringLiteral("목록 다시 확인"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.controller().edits().empty(); }, 10000));
    settlePage();
  }

  using Drive = std::function<void(ScrFilePage&)>;

  LateCallCase hostRow(std::string name, const char* method, MethodResult success, Drive drive) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, success] {
      return std::make_unique<HeldHostCall>(m_host, kScrFileChannel, method, success);
    };
    const bool answered = std::string(method) != "listEdits";
    c.open = [this, drive = std::move(drive), answered]() -> QWidget* {
      ScrFilePage* page = openPage(answered);
      if (drive) drive(*page);
      return page;
    };
    return c;
  }

  LateCallCase serviceRow(std::string name, const char* method, std::string path,
                          ScriptedReply success, Drive drive) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this, method, path, success] {
      // A scripted path is answered by its script: the row's path answers through the hold.
      m_service.script(method, path, std::vector<ScriptedReply>{});
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, path, success);
    };
    c.open = [this, drive = std::move(drive)]() -> QWidget* {
      ScrFilePage* page = openPage();
      drive(*page);
      return page;
    };
    return c;
  }

  LateCallCase readRow(std::string name, std::string file, std::function<bool()> out,
                       Drive drive) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [file, out]() -> std::unique_ptr<HeldCall> {
      return std::make_unique<ScrLateReadCall>(file, out);
    };
    c.open = [this, drive = std::move(drive)]() -> QWidget* {
      ScrFilePage* page = openPage();
      drive(*page);
      return page;
    };
    // The way the app loses the page: a 401 ends the session and the start screen's router
    // deletes the page, past its back guard.
    c.remove = [this](QWidget* page) {
      (void)start(m_client->clearLocalSession());
      delete page;
    };
    return c;
  }

  qela::testing::LateCallWorld world(bool requestHeld = false) {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = m_nav.get();
    // A page closed while the host holds its request withdraws it there on its way out.
    if (requestHeld) w.clientHostCalls.emplace_back(kScrFileChannel, "cancel");
    return w;
  }

  // The kit's held host method answers through a handler of the hold itself: once a row is
  // done, the method goes back to its script, so later rows never reach a hold that is gone.
  void hostLate(std::string name, const char* method, MethodResult success, Drive drive,
                bool requestHeld = false) {
    runLateCall(hostRow(std::move(name), method, success, std::move(drive)), world(requestHeld));
    m_host.script(kScrFileChannel, method, success);
  }
  void serviceLate(std::string name, const char* method, const std::string& path,
                   ScriptedReply success, Drive drive, bool requestHeld = false,
                   const std::vector<LateEnd>& only = {}) {
    runLateCall(serviceRow(std::move(name), method, path, success, std::move(drive)),
                world(requestHeld), only);
    m_service.script(method, path, success);
  }

  QString m_source;
  std::unique_ptr<ui::Navigator> m_nav;
};

TEST_F(ScrFilePageLateCallsTest, TheContainerReadOfAnOpening) {
  runLateCall(readRow("container read of an opening", m_container,
                      [this] {
                        auto* page = dynamic_cast<ScrFilePage*>(m_nav->currentPage());
                        return page != nullptr && page->controller().busy();
                      },
                      [this](ScrFilePage& page) {
                        m_picker.files = {QString::fromStdString(m_container)};
                        click(page, QStringLiteral("보호파일 선택"));
                      }),
              world(true));
  // The read of a save recovery's backup follows the host's pendingSave answer within one turn
  // of the loop; the row "kept save of a save recovery" deletes the page while the host answers,
  // so that read and what follows it run after the page is gone.
}

// The host channel takes a call on the loop's next turn: a page deleted in the turn its call
// started (the first read of the edits here; an opening whose read of the container was done
// before it was awaited likewise) leaves nothing for the host to be called with.
TEST_F(ScrFilePageLateCallsTest, TheHandOverOfAHostCall) {
  LateCallCase c;
  c.name = "hand-over of the first read of the edits";
  c.hold = []() -> std::unique_ptr<HeldCall> {
    return std::make_unique<HeldWait>(std::vector<LateEnd>{LateEnd::success},
                                      [] { return true; }, [](LateEnd) {});
  };
  c.open = [this]() -> QWidget* { return openPage(false); };
  runLateCall(c, world());
}

TEST_F(ScrFilePageLateCallsTest, TheFileChannelCallsOfOpeningAndCancelling) {
  hostLate("first read of the edits", "listEdits",
           MethodResult::success(ChannelValue(ChannelList{})), {});
  hostLate("begin of an opening", "beginOpen", MethodResult::success(scrLateBegin(false)),
           [this](ScrFilePage& page) {
             m_picker.files = {QString::fromStdString(m_container)};
             click(page, QStringLiteral("보호파일 선택"));
           },
           true);
  hostLate("finish of an opening", "finishOpen",
           MethodResult::success(ChannelMap{{"opened", true},
                                            {"editId", "e1"},
                                            {"name", "plan.docx"},
                                            {"editable", true},
                                            {"expiresMs", ChannelValue::integer(kNow + 1)}}),
           [this](ScrFilePage& page) {
             showQr(page);
             click(page, QStringLiteral("승인 상태 확인"));
           },
           true);
  hostLate("cancel of a request", "cancel", MethodResult::success(), [this](ScrFilePage& page) {
    showQr(page);
    click(page, QStringLiteral("승인 취소"));
  });
  hostLate("cancel of a request on back", "cancel", MethodResult::success(),
           [this](ScrFilePage& page) {
             showQr(page);
             m_nav->back(&page);
           });
}

TEST_F(ScrFilePageLateCallsTest, TheFileChannelCallsOfProtectingAndOfEdits) {
  hostLate("protect", "protect",
           MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")),
           [this](ScrFilePage& page) {
             m_picker.files = {m_source};
             m_picker.folders = {m_dir.path()};
             page.selectTab(ScrFilePage::protectTab);
             click(page, QStringLiteral("파일 보호하기"));
           });
  hostLate("inspection of a protected file", "inspectFile",
           MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")),
           [this](ScrFilePage& page) {
             m_picker.files = {QString::fromStdString(m_container)};
             page.selectTab(ScrFilePage::protectTab);
             click(page, QStringLiteral("보호파일 등록 다시 확인"));
           });
  const Drive save = [this](ScrFilePage& page) {
    showOpened(page);
    click(page, QStringLiteral("수정본 저장"));
  };
  hostLate("edit status", "editStatus",
           MethodResult::success(ChannelMap{
               {"changed", true}, {"authorizationExpired", false}, {"savePending", false}}),
           save);
  hostLate("save of an edit", "saveEdit",
           MethodResult::success(scrLateRegistration("/w/plan.docx.qela.backup")), save);
  hostLate("confirmation of a save", "confirmSave",
           MethodResult::success(ChannelMap{{"confirmed", true}}), save);
  hostLate("close of an edit", "closeEdit",
           MethodResult::success(ChannelMap{{"closed", true}, {"unsaved", false}}),
           [this](ScrFilePage& page) {
             showOpened(page);
             click(page, QStringLiteral("파일 닫기"));
           });
  hostLate("kept save of an edit", "pendingSave",
           MethodResult::success(scrLateRegistration(m_container)), [this](ScrFilePage& page) {
             showAppliedEdit(page);
             click(page, QStringLiteral("보관한 저장 결과 등록"));
           });
  hostLate("kept save of a save recovery", "pendingSave",
           MethodResult::success(scrLateRegistration(m_container)),
           [this](ScrFilePage& page) {
             showAppliedEdit(page);
             click(page, QStringLiteral("원래 저장 대상 다시 승인"));
           },
           true);
  hostLate("begin of a save recovery", "beginSaveRecovery",
           MethodResult::success(scrLateBegin(true)),
           [this](ScrFilePage& page) {
             showAppliedEdit(page);
             click(page, QStringLiteral("원래 저장 대상 다시 승인"));
           },
           true);
}

TEST_F(ScrFilePageLateCallsTest, TheServiceAndWitnessRequestsOfAnOpening) {
  const Drive pick = [this](ScrFilePage& page) {
    m_picker.files = {QString::fromStdString(m_container)};
    click(page, QStringLiteral("보호파일 선택"));
  };
  const Drive poll = [this](ScrFilePage& page) {
    showQr(page);
    click(page, QStringLiteral("승인 상태 확인"));
  };
  serviceLate("request of an opening", "POST", "/v1/security/actions",
              ScriptedReply::json(200, actionReply("WAITING_QR",
                                                   R"({"action":)" + kSignedAction + "}")
                                           .insert(1, R"("qr_token":")" + kQrToken + R"(",)")),
              pick, true);
  // The upload waits as long as the request lives (30 s), not the client's deadline; its
  // time-out ends it no differently from the other requests' time-outs.
  serviceLate("upload of the container", "PUT", kActionsPath + "/file",
              ScriptedReply::json(200, R"({"stored":true})"), pick, true,
              {LateEnd::success, LateEnd::refused, LateEnd::unauthorized, LateEnd::serverError,
               LateEnd::malformed});
  serviceLate("poll of the approval", "GET", kActionsPath,
              ScriptedReply::json(200, actionReply("APPROVED", approvedEvidence())), poll, true);
  serviceLate("consumption of the approval", "POST", kActionsPath + "/consume",
              ScriptedReply::json(200, actionReply("CONSUMED")), poll, true);
  serviceLate("checkpoint of the witness", "POST", "/witness/v1/checkpoints",
              ScriptedReply::json(200, "checkpoint-receipt"), poll, true);
  serviceLate("cancel at the service", "POST", kActionsPath + "/cancel",
              ScriptedReply::json(200, "{}"), [this](ScrFilePage& page) {
                showQr(page);
                click(page, QStringLiteral("승인 취소"));
              });
}

TEST_F(ScrFilePageLateCallsTest, TheRegistrationsOfAProtectedFileAndOfASave) {
  serviceLate("registration of a protected file", "POST", kScrLateFilesPath,
              ScriptedReply::json(200, scrLateEcho()), [this](ScrFilePage& page) {
                m_picker.files = {m_source};
                m_picker.folders = {m_dir.path()};
                page.selectTab(ScrFilePage::protectTab);
                click(page, QStringLiteral("파일 보호하기"));
              });
  serviceLate("registration of a save", "POST", kScrLateFilesPath,
              ScriptedReply::json(200, scrLateEcho()), [this](ScrFilePage& page) {
                showOpened(page);
                click(page, QStringLiteral("수정본 저장"));
              });
}

}  // namespace
}  // namespace qela::app
