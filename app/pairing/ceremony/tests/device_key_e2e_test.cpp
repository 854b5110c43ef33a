// A device-key session from its first pairing to a saved revision, in one run: the real host
// (crypto core, key store, state store, engine and file operations of the bound-host kit) with
// the app's start-up, router, link screen and file page on top, and one loopback fake that is
// the service, the phone (the core's approving side answers the PC's request, the evidence kit
// signs with the kit's keys) and, under "/witness", the witness. Only the first half of the
// pairing, which the service and the phone app drive, goes over the host's pairing channel from
// the test; everything else is clicked on the screens.

#include <QPushButton>
#include <fstream>

#include "bound_ceremony_kit.h"
#include "file_operations_kit.h"
#include "qela/app/ceremony/secure_link_screen.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/app/scr/scr_file_page.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/bound_host/phone_openings.h"
#include "qela/host/files/file_channel.h"
#include "shell_fixture.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#undef FormatError

namespace qela::app {
namespace {

namespace ev = qela::evidence;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::ScriptedReply;

const std::string kBootstrapToken = "bootstrap-token-1";
const std::string kQrToken = host::testkit::PhoneOpenings::qrToken();

ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

// The file chooser the user answers: the files and the folders, in the order asked.
class AnsweringPicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    if (files.empty()) co_return std::nullopt;
    const QString f = files.front();
    files.erase(files.begin());
    co_return ui::PickedFile{f, f};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    if (folders.empty()) co_return std::nullopt;
    const QString f = folders.front();
    folders.erase(folders.begin());
    co_return f;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  std::vector<QString> files;
  std::vector<QString> folders;
};

// What a phone's camera reads from the painted code, decoded by ZXing.
std::string readQr(QWidget& widget) {
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  const ZXing::ImageView view(image.constBits(), image.width(), image.height(),
                              ZXing::ImageFormat::Lum, static_cast<int>(image.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return result.isValid() ? result.text() : std::string("<unreadable>");
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DeviceKeyEndToEndTest : public ShellFixture {
 protected:
  void SetUp() override {
    if (!host::testkit::BoundHost::available()) GTEST_SKIP() << "needs QELA_ALLOW_SOFTWARE_KEYS";
    ShellFixture::SetUp();
    // No pairing yet: the PC's keys exist, the account has none of its records.
    ASSERT_TRUE(m_host.keys().activateAccount(m_host.account.accountRef));
    std::filesystem::create_directories(work());
    m_ops = std::make_unique<host::ScrFileOperations>(
        &m_host.engine(),
        host::ScrFileEnvironment{m_host.clock, m_fs, m_launcher,
                                 host::ScrFileFolders{m_host.dataHome(), m_host.root() / "cache",
                                                      m_host.protectKeyFile()},
                                 host::testkit::BoundHost::actionPolicy()});
    m_pairHost = std::make_unique<testkit::PairHost>(m_host, m_ops.get());
    m_hostClock = std::make_unique<testkit::HostClock>(m_host.clock);

    // The app's objects on the real host instead of the harness's scripted one.
    context.reset();
    api.reset();
    channel = std::make_unique<HostChannel>(*m_pairHost);
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    api = std::make_unique<ApiClient>(config, prefs, store, *channel, *m_hostClock);
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore, openedFiles,
                                                      keys, launcher, lifecycle, links()});
    context->timing.checkInterval = std::chrono::hours(1);
    WitnessSettings witness;
    witness.baseUrl = QString::fromStdString(service.baseUrl() + "/witness");
    witness.caCertificates = config.caCertificates;
    m_witness = std::make_unique<WitnessClient>(*api, witness);
    context->pages.secureLinkScreen = [this](AppContext& c) -> QWidget* {
      return new SecureLinkScreen(c, *m_witness);
    };
    context->pages.scrFilePage = [this](AppContext& c) -> QWidget* {
      return new ScrFilePage({c.api, c.host, *m_witness, m_picker, c.appLockSuppression});
    };

    // Signed in with a bootstrap token: the service names the account but no device-key login
    // has happened on this PC.
    ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
    ASSERT_TRUE(store.write("token", kBootstrapToken).ok());
    ASSERT_TRUE(prefs.set("user_id", m_host.account.userId).ok());
    ASSERT_TRUE(prefs.set("email", std::string("kim@example.com")).ok());
    ASSERT_TRUE(prefs.set("email_verified", true).ok());
    service.script("GET", "/v1/me",
                   json({{"user_id", m_host.account.userId},
                         {"email", "kim@example.com"},
                         {"email_verified", true},
                         {"auth_mode", "scr"},
                         {"token_kind", "bootstrap"},
                         {"account_ref", m_host.account.accountRef}}));
    testkit::routeCeremonyService(service, m_host, m_mutex, m_frozen);
    routeLogin();
    routeFiles();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    ShellFixture::TearDown();
    // Whatever holds the host goes before it.
    context.reset();
    m_witness.reset();
    api.reset();
    channel.reset();
    m_pairHost.reset();
    m_ops.reset();
  }

  std::filesystem::path work() const { return m_host.root() / "work"; }

  // The device-key login: the challenge the host signs for the bootstrap token, checked with the
  // PC's signing key before new credentials are issued.
  void routeLogin() {
    service.route("POST", "/v1/auth/challenge", [this](const LoggedRequest& r, const PathParams&) {
      std::lock_guard guard(m_mutex);
      const ev::Json body = ev::Json::parse(r.body);
      const std::uint64_t now = m_host.clock.nowUnixMs();
      const ev::Json payload = {{"version", 1},
                                {"purpose", body.at("purpose")},
                                {"challenge_id", "ch-1"},
                                {"nonce", ev::randomNonce()},
                                {"user_id", m_host.account.userId},
                                {"device_id", body.at("device_id")},
                                {"credential_hash", ev::sha256Hex(kBootstrapToken)},
                                {"method", "POST"},
                                {"path", "/v1/auth/exchange"},
                                {"auth_epoch", 1},
                                {"binding_epoch", m_host.account.pin.at("epoch")},
                                {"issued_ms", now - 1000},
                                {"expires_ms", now + 20000}};
      m_challengePayload = ev::canonicalJson(payload);
      return json({{"payload_bytes", testkit::b64url(m_challengePayload)},
                   {"challenge_id", "ch-1"},
                   {"proof_format", "P1363_LOW_S"}});
    });
    service.route("POST", "/v1/auth/exchange", [this](const LoggedRequest& r, const PathParams&) {
      std::lock_guard guard(m_mutex);
      const ev::Json body = ev::Json::parse(r.body);
      const auto pcSign = m_host.keys().signSpki(m_host.account.accountRef);
      if (!pcSign || r.header("authorization") != "Bearer " + kBootstrapToken ||
          !ev::opensslVerify(*pcSign, ev::frame("auth", ev::Json::parse(m_challengePayload)),
                             ev::unb64(body.at("proof").get<std::string>()))) {
        return ScriptedReply::json(401, R"({"code":"PROOF"})");
      }
      return json({{"token_type", "Bearer"},
                   {"access_token", m_accessToken},
                   {"refresh_token", std::string(42, 'S') + "_"},
                   {"expires_in", 900},
                   {"refresh_expires_in", 86400}});
    });
  }

  // The service's files and actions, and the phone that approves what the PC asked.
  void routeFiles() {
    service.route("POST", "/v1/security/files", [this](const LoggedRequest& r, const PathParams&) {
      std::lock_guard guard(m_mutex);
      const ev::Json body = ev::Json::parse(r.body);
      m_registrations.push_back(body);
      // The service keeps the revision the host made and hands its target back.
      const ev::Json target = host::testkit::jsonOf(m_pairHost->lastTarget());
      m_targets.push_back(target);
      return json({{"target", target}});
    });
    m_phone.route(service);
  }

  SecureLinkScreen* linkScreen() const {
    return router() == nullptr ? nullptr
                               : dynamic_cast<SecureLinkScreen*>(router()->screenWidget());
  }
  ui::Navigator* navigator() const { return ui::Navigator::of(linkScreen()); }
  ScrFilePage* filePage() const {
    ui::Navigator* nav = navigator();
    return nav == nullptr ? nullptr : dynamic_cast<ScrFilePage*>(nav->currentPage());
  }

  // Clicks the visible, enabled button whose label ends with `label` under `root`.
  static bool click(QWidget* root, const QString& label) {
    if (root == nullptr) return false;
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
      if (b->text().endsWith(label) && b->isVisible() && b->isEnabled()) {
        b->click();
        return true;
      }
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    return false;
  }
  bool linkIdle() {
    return QTest::qWaitFor([&] { return linkScreen() != nullptr && !linkScreen()->busy(); }, 30000);
  }
  bool pageIdle() {
    return QTest::qWaitFor(
        [&] { return filePage() != nullptr && !filePage()->controller().busy(); }, 30000);
  }
  std::string pageError() {
    return filePage()->controller().errorText().value_or(QString()).toStdString();
  }
  std::string pageInfo() {
    return filePage()->controller().infoText().value_or(QString()).toStdString();
  }

  // Opens the container through the open tab: the QR as the phone reads it, then the approval.
  void openAfterApproval(const QString& container, std::string& readFromQr) {
    filePage()->selectTab(ScrFilePage::openTab);
    m_picker.files = {container};
    ASSERT_TRUE(click(filePage(), QStringLiteral("보호파일 선택")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return filePage()->controller().approvalActive(); }, 30000))
        << pageError();
    QTest::qWait(50);
    auto* qr = filePage()->findChild<ui::QrWidget*>(QStringLiteral("approvalQr"));
    ASSERT_NE(qr, nullptr);
    readFromQr = readQr(*qr);
    ASSERT_TRUE(click(filePage(), QStringLiteral("승인 상태 확인")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const ScrFileController& c = filePage()->controller();
          return !c.busy() && (c.openedEdit().has_value() || c.errorText().has_value());
        },
        30000));
    ASSERT_EQ(pageError(), "");
    ASSERT_TRUE(filePage()->controller().openedEdit().has_value()) << pageInfo();
  }

  host::testkit::BoundHost m_host;
  platform::RecordingFileSystem m_fs;
  host::testkit::RecordingLauncher m_launcher;
  std::unique_ptr<host::ScrFileOperations> m_ops;
  std::unique_ptr<testkit::PairHost> m_pairHost;
  std::unique_ptr<testkit::HostClock> m_hostClock;
  std::unique_ptr<WitnessClient> m_witness;
  AnsweringPicker m_picker;

  std::mutex m_mutex;
  testkit::FrozenCeremony m_frozen;
  std::string m_challengePayload;
  const std::string m_accessToken = std::string(42, 'B') + "-";
  std::vector<ev::Json> m_registrations;
  std::vector<ev::Json> m_targets;
  host::testkit::PhoneOpenings m_phone{m_host, m_mutex};
};

TEST_F(DeviceKeyEndToEndTest, APairedPcProtectsOpensAfterApprovalAndSavesARevision) {
  ASSERT_TRUE(startUp());
  ASSERT_TRUE(waitForScreen(RouterScreen::secureLink));
  ASSERT_TRUE(QTest::qWaitFor([&] { return linkScreen() && linkScreen()->isVisible(); }, 5000));

  // The service and the phone app take the first pairing half-way; the host holds it frozen.
  {
    testkit::FrozenCeremony frozen = testkit::freezeEnrolment(m_host, *m_pairHost);
    ASSERT_FALSE(HasFatalFailure());
    std::lock_guard guard(m_mutex);
    m_frozen = std::move(frozen);
  }
  ASSERT_FALSE(m_host.engine().bindingStatus().bound);

  // The PC confirms the preserved pairing.
  ASSERT_TRUE(click(linkScreen(), QStringLiteral("보존한 연결 작업 확인")));
  ASSERT_TRUE(linkIdle());
  ASSERT_EQ(linkScreen()->errorText(), std::nullopt);
  EXPECT_EQ(linkScreen()->infoText(),
            QStringLiteral("보존한 연결 작업을 확인했어요. 기기 키로 인증해 주세요."));
  ASSERT_TRUE(m_host.engine().bindingStatus().bound);
  EXPECT_EQ(service.requestCount("/v1/security/enroll"), 1u);
  {
    std::lock_guard guard(m_mutex);
    testkit::adoptEnrolment(m_host, m_frozen);
  }

  // The binding is restored from a witness checkpoint, then the bootstrap token is exchanged.
  ASSERT_TRUE(click(linkScreen(), QStringLiteral("연결 확인 후 기기 키로 인증")));
  ASSERT_TRUE(linkIdle());
  ASSERT_EQ(linkScreen()->errorText(), std::nullopt);
  ASSERT_TRUE(api->isAccessValid());
  EXPECT_EQ(api->accessToken(), m_accessToken);
  EXPECT_EQ(service.requestCount("/witness/v1/checkpoints"), 1u);

  // The file page, pushed from the link screen.
  ASSERT_TRUE(click(linkScreen(), QStringLiteral("파일 보호·열기")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return filePage() && filePage()->isVisible(); }, 5000));

  // Protect.
  const std::string original = "the first revision of the plan\n";
  const std::filesystem::path source = work() / "plan.txt";
  std::ofstream(source, std::ios::binary) << original;
  filePage()->selectTab(ScrFilePage::protectTab);
  m_picker.files = {QString::fromStdString(source.string())};
  m_picker.folders = {QString::fromStdString(work().string())};
  ASSERT_TRUE(click(filePage(), QStringLiteral("파일 보호하기")));
  ASSERT_TRUE(pageIdle());
  ASSERT_EQ(pageError(), "");
  EXPECT_EQ(pageInfo(), "파일을 보호하고 등록했어요.");
  const QString container = QString::fromStdString((work() / "plan.txt.qela").string());
  ASSERT_TRUE(std::filesystem::exists(container.toStdString()));

  // Open after approval; the phone reads the request from the painted code.
  std::string qrText;
  openAfterApproval(container, qrText);
  ASSERT_FALSE(HasFatalFailure());
  const std::string firstRequest = m_phone.requestIds().at(0);
  EXPECT_EQ(qrText, "qela://scr?v=1&rid=" + firstRequest + "&rh=" + m_phone.requestHash() +
                        "&qt=" + kQrToken);
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_EQ(readAll(m_launcher.opened[0]), original);

  // Change the copy, save it back as revision 2, close it.
  const std::string edited = "the second revision of the plan, longer than the first\n";
  std::ofstream(m_launcher.opened[0], std::ios::binary | std::ios::trunc) << edited;
  ASSERT_TRUE(click(filePage(), QStringLiteral("수정본 저장")));
  ASSERT_TRUE(pageIdle());
  ASSERT_EQ(pageError(), "");
  EXPECT_EQ(pageInfo(), "수정본을 저장했어요.");
  EXPECT_FALSE(filePage()->controller().keptSave().has_value());
  {
    std::lock_guard guard(m_mutex);
    ASSERT_EQ(m_registrations.size(), 2u);
    const ev::Json& revision2 = m_registrations[1];
    EXPECT_EQ(m_targets[1].at("revision"), 2);
    EXPECT_EQ(revision2.at("session_id"), firstRequest);
    EXPECT_EQ(revision2.at("expected_previous_sha256"), m_targets[0].at("file_sha256"));
    EXPECT_FALSE(m_registrations[0].contains("session_id"));
  }
  ASSERT_TRUE(click(filePage(), QStringLiteral("파일 닫기")));
  ASSERT_TRUE(pageIdle());
  ASSERT_EQ(pageError(), "");
  EXPECT_FALSE(filePage()->controller().openedEdit().has_value());

  const MethodResult edits = host::handleFileCall(*m_ops, "listEdits", ChannelValue());
  ASSERT_TRUE(edits.isSuccess());
  ASSERT_NE(edits.value().asList(), nullptr);
  EXPECT_TRUE(edits.value().asList()->empty());

  // The file on disk is the new revision: opened again, it holds the edit.
  openAfterApproval(container, qrText);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(m_launcher.opened.size(), 2u);
  EXPECT_EQ(readAll(m_launcher.opened[1]), edited);
  ASSERT_TRUE(click(filePage(), QStringLiteral("파일 닫기")));
  ASSERT_TRUE(pageIdle());

  // The witness never saw the service's token.
  for (const LoggedRequest& r : service.requests()) {
    if (r.path.rfind("/witness/", 0) == 0) {
      EXPECT_EQ(r.header("authorization"), "") << r.path;
    }
  }
}

}  // namespace
}  // namespace qela::app
