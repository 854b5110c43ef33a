// A file opened a second time on a real host while the device-key file page still shows its
// first edit: the second opening records its witness checkpoint in the pin, and the core holds
// the first edit's handle to the pin it was made under. The page learns that the first edit's
// authorization ended before it asks for a save, offers the re-approval, and after it the save
// goes through. The host is the bound-host kit's (real core, key store, state store, engine
// and file operations); one loopback fake is the service, the phone and, under "/witness", the
// witness.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <map>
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
#include "scr_screen_tasks.h"

namespace qela::app {
namespace {

namespace ev = qela::evidence;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::ScriptedReply;

// The host's file channel, counting the calls of each method; the target of the file last
// protected or saved is what the service echoes on registration.
class CountingFileHost final : public channels::MethodInvoker {
 public:
  explicit CountingFileHost(std::unique_ptr<host::ScrFileOperations>& ops) : m_ops(ops) {}
  MethodResult invoke(std::string_view channel, std::string_view method,
                      const ChannelValue& arguments) override {
    if (channel != kScrFileChannel) return MethodResult::notImplemented();
    MethodResult r = host::handleFileCall(*m_ops, method, arguments);
    std::lock_guard lock(mutex);
    ++calls[std::string(method)];
    if (r.isSuccess() && (method == "protect" || method == "saveEdit")) {
      target = *r.value().find("target");
    }
    return r;
  }
  int callsOf(const std::string& method) {
    std::lock_guard lock(mutex);
    return calls[method];
  }
  std::mutex mutex;
  ChannelValue target;
  std::map<std::string, int> calls;

 private:
  std::unique_ptr<host::ScrFileOperations>& m_ops;
};

class ScrSecondOpeningTest : public host::testkit::BoundFilesTest {
 protected:
  void SetUp() override {
    BoundFilesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_fileHost = std::make_unique<CountingFileHost>(m_ops);
    m_hostChannel = std::make_unique<HostChannel>(*m_fileHost);
    m_clock = std::make_unique<testkit::HostClock>(m_host.clock);
    testkit::DeviceKeySession session = testkit::startDeviceKeySession(
        m_host, m_service, m_prefs, m_store, *m_hostChannel, *m_clock, "dev-1");
    m_api = std::move(session.api);
    m_witness = std::move(session.witness);
    m_files = std::make_unique<ScrFileChannel>(*m_hostChannel);
    routeService();
  }
  void TearDown() override {
    m_nav.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_elsewhere.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    if (m_api) m_api->httpClient().clearConnectionCache();
    m_service.stop();
  }

  void routeService() {
    m_service.route("POST", "/v1/security/files", [this](const LoggedRequest&, const PathParams&) {
      std::lock_guard lock(m_fileHost->mutex);
      return ScriptedReply::json(
          200, ev::Json{{"target", host::testkit::jsonOf(m_fileHost->target)}}.dump());
    });
    m_phone.route(m_service);
    m_service.route(
        "POST", "/witness/v1/checkpoints", [this](const LoggedRequest& r, const PathParams&) {
          std::lock_guard lock(m_mutex);
          const ev::Json body = ev::Json::parse(r.body);
          // The witness's checkpoint of the account one audit position on, for the nonce sent;
          // the opening that finishes records it in the pin.
          const std::uint64_t seq = m_host.account.pin.at("audit_seq").get<std::uint64_t>() + 1;
          const std::string hash = ev::randomHashText();
          ev::Tweaks tweaks;
          tweaks.on("checkpoint", ev::setAt("/nonce", body.at("nonce").get<std::string>()));
          tweaks.on("checkpoint", ev::setAt("/audit_seq", seq));
          tweaks.on("checkpoint", ev::setAt("/audit_hash", hash));
          const ev::Json receipt = ev::buildCheckpoint(m_host.account, tweaks).receipt;
          m_host.account.pin["audit_seq"] = seq;
          m_host.account.pin["audit_hash"] = hash;
          return ScriptedReply::json(200, receipt.dump());
        });
  }

  // The page in a navigator, its open tab shown.
  ScrFilePage* showPage() {
    m_nav = std::make_unique<ui::Navigator>();
    m_nav->resize(1280, 720);
    m_nav->setFirstRoute(new QWidget);
    m_nav->show();
    auto* page = new ScrFilePage(ScrFilePageServices{*m_api, *m_hostChannel, *m_witness, m_picker,
                                                     m_suppression, &m_timers});
    m_nav->push(page);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return page;
  }
  static QPushButton* button(QWidget* within, const QString& label) {
    for (QPushButton* b : within->findChildren<QPushButton*>()) {
      if (b->text() == label && b->isVisible()) return b;
    }
    return nullptr;
  }
  static QStringList texts(QWidget* within) {
    QStringList out;
    for (QLabel* l : within->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  static void waitIdle(ScrFilePage* page) {
    ASSERT_TRUE(QTest::qWaitFor(
        [page] { return !page->controller().busy() && !page->controller().polling(); }, 30000));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Approves the opening the controller has begun and waits until it finished.
  static void approve(ScrFileController& controller) {
    ASSERT_TRUE(controller.approvalActive());
    ui::run(controller.pollScrApproval());
    ASSERT_EQ(controller.errorText(), std::nullopt);
  }

  ManualTimers m_timers;
  CancellingFilePicker m_picker;
  AppLockSuppression m_suppression;
  std::unique_ptr<ui::Navigator> m_nav;
  qela::testing::FakeService m_service;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  std::unique_ptr<CountingFileHost> m_fileHost;
  std::unique_ptr<HostChannel> m_hostChannel;
  std::unique_ptr<testkit::HostClock> m_clock;
  std::unique_ptr<ApiClient> m_api;
  std::unique_ptr<WitnessClient> m_witness;
  std::unique_ptr<ScrFileChannel> m_files;
  // Another screen of the program that opens files through the same host.
  std::unique_ptr<ScrFileController> m_elsewhere;

  std::mutex m_mutex;
  host::testkit::PhoneOpenings m_phone{m_host, m_mutex};
};

TEST_F(ScrSecondOpeningTest, AfterASecondOpeningThePageOffersTheReapprovalInsteadOfASave) {
  // The page protects a file and opens it; the user edits the copy.
  const std::string source = (work() / "plan.txt").string();
  std::ofstream(source, std::ios::binary) << "the first text";
  const std::string path = (work() / "plan.txt.qela").string();
  ScrFilePage* page = showPage();
  ScrFileController& controller = page->controller();
  ui::run(controller.scrProtectAndRegister(QString::fromStdString(source),
                                           QString::fromStdString(path)));
  ASSERT_EQ(controller.errorText(), std::nullopt);
  ui::run(controller.startScrApproval(QString::fromStdString(path), std::nullopt));
  approve(controller);
  ASSERT_TRUE(controller.openedEdit().has_value());
  const std::string first = *controller.openedEdit()->at("editId").asString();
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  const std::filesystem::path copy = m_launcher.opened[0];
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << "the edited text";

  // The same file is opened a second time elsewhere, and approved.
  m_elsewhere = std::make_unique<ScrFileController>(*m_api, *m_files, *m_witness, &m_timers);
  ui::run(m_elsewhere->startScrApproval(QString::fromStdString(path), std::nullopt));
  approve(*m_elsewhere);
  ASSERT_TRUE(m_elsewhere->openedEdit().has_value());
  ASSERT_NE(*m_elsewhere->openedEdit()->at("editId").asString(), first);

  // The first edit's status tells that its authorization ended.
  const MethodResult status =
      host::handleFileCall(*m_ops, "editStatus", ChannelValue(ChannelMap{{"editId", first}}));
  ASSERT_TRUE(status.isSuccess()) << status.errorCode();
  EXPECT_TRUE(*status.value().find("authorizationExpired")->asBool());

  // The page's save of the first edit asks for a new approval; the host is not asked to save,
  // so nothing is spent and nothing is written.
  const std::string revision1 = readAll(path);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QPushButton* save = button(page, QStringLiteral("수정본 저장"));
  ASSERT_NE(save, nullptr);
  save->click();
  waitIdle(page);
  EXPECT_EQ(controller.errorText(), QStringLiteral("수정본을 저장하려면 다시 승인해 주세요."));
  EXPECT_TRUE(texts(page).contains(QStringLiteral("수정본을 저장하려면 다시 승인해 주세요.")));
  EXPECT_EQ(m_fileHost->callsOf("saveEdit"), 0);
  EXPECT_EQ(readAll(path), revision1);
  EXPECT_EQ(readAll(copy), "the edited text");

  // Its card in the edit list offers the re-approval; after it the save goes through. The
  // cards stand in the order of the list.
  page->selectTab(ScrFilePage::editsTab);
  waitIdle(page);
  const auto& edits = controller.edits();
  const auto listed = std::find_if(edits.begin(), edits.end(), [&first](const ChannelMap& e) {
    return *e.at("editId").asString() == first;
  });
  ASSERT_NE(listed, edits.end());
  const auto cards = page->findChildren<QWidget*>(QStringLiteral("editCard"));
  ASSERT_EQ(static_cast<std::size_t>(cards.size()), edits.size());
  QWidget* card = cards[static_cast<qsizetype>(listed - edits.begin())];
  EXPECT_TRUE(texts(card).contains(QStringLiteral("열기 권한이 만료되었습니다.")));
  QPushButton* reopen = button(card, QStringLiteral("다시 승인하고 열기"));
  ASSERT_NE(reopen, nullptr);
  ASSERT_TRUE(reopen->isEnabled());
  reopen->click();
  ASSERT_TRUE(QTest::qWaitFor([page] { return page->controller().approvalActive(); }, 30000));
  waitIdle(page);
  approve(controller);
  waitIdle(page);
  ASSERT_TRUE(controller.openedEdit().has_value());
  EXPECT_EQ(*controller.openedEdit()->at("editId").asString(), first);
  EXPECT_TRUE(*controller.openedEdit()->at("editable").asBool());

  ui::run(controller.saveScrEdit(QString::fromStdString(first)));
  EXPECT_EQ(controller.errorText(), std::nullopt);
  EXPECT_EQ(controller.infoText(), QStringLiteral("수정본을 저장했어요."));
  EXPECT_EQ(m_fileHost->callsOf("saveEdit"), 1);
  EXPECT_NE(readAll(path), revision1);
}

}  // namespace
}  // namespace qela::app
