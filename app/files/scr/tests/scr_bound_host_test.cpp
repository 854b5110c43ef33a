// Protecting, registering and opening a file on a real host: the crypto core, key store, state
// store, engine and file operations of the bound-host kit, with one loopback fake that is the
// service, the phone (the core's approving side answers the request the PC made) and, under
// "/witness", the witness that signs a checkpoint with the kit's authority for the nonce sent.

#include <QSslCertificate>
#include <mutex>

#include "bound_files_kit.h"
#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/scr/scr_file_channel.h"
#include "qela/app/scr/scr_file_controller.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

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

// The app's wall clock reads the host's fake clock, so both sides judge deadlines alike.
class HostClock final : public WallClock {
 public:
  explicit HostClock(platform::FakeClock& clock) : m_clock(clock) {}
  std::int64_t nowUnixMs() const override { return m_clock.nowUnixMs(); }

 private:
  platform::FakeClock& m_clock;
};

// The host's file channel, and what the service and phone would know of its replies.
class FileHost final : public channels::MethodInvoker {
 public:
  explicit FileHost(host::ScrFileOperations& ops) : m_ops(ops) {}
  MethodResult invoke(std::string_view channel, std::string_view method,
                      const ChannelValue& arguments) override {
    if (channel != kScrFileChannel) return MethodResult::notImplemented();
    MethodResult r = host::handleFileCall(m_ops, method, arguments);
    if (r.isSuccess() && (method == "protect" || method == "inspectFile")) {
      std::lock_guard lock(mutex);
      target = r.value().find("target") != nullptr ? *r.value().find("target") : ChannelValue();
    }
    return r;
  }
  std::mutex mutex;
  ChannelValue target;

 private:
  host::ScrFileOperations& m_ops;
};

ev::Json jsonOf(const ChannelValue& v) {
  if (const auto* s = v.asString()) return *s;
  if (const auto n = v.asInteger()) return *n;
  if (const auto* b = v.asBool()) return *b;
  if (const auto* m = v.asMap()) {
    ev::Json o = ev::Json::object();
    for (const auto& [k, x] : *m) o[k] = jsonOf(x);
    return o;
  }
  return nullptr;
}

class ScrBoundHostTest : public host::testkit::BoundFilesTest {
 protected:
  void SetUp() override {
    BoundFilesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_fileHost = std::make_unique<FileHost>(*m_ops);
    m_hostChannel = std::make_unique<HostChannel>(*m_fileHost);
    m_clock = std::make_unique<HostClock>(m_host.clock);
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(m_service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(m_service.caPem()));
    m_api = std::make_unique<ApiClient>(config, m_prefs, m_store, *m_hostChannel, *m_clock);
    const std::int64_t now = m_host.clock.nowUnixMs();
    const Credentials c{m_host.account.userId, m_host.account.accountRef, "dev-1",
                        std::string(43, 'A'),  std::string(43, 'R'),      now + 3'600'000,
                        now + 86'400'000};
    ASSERT_TRUE(m_store.write("scr_credentials", c.toJson().dump()).ok());
    ASSERT_TRUE(m_prefs.set("user_id", m_host.account.userId).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    ASSERT_TRUE(m_prefs.set("auth_mode", std::string("scr")).ok());
    run(m_api->restoreSession());
    m_api->setAccessConfirmed(true);
    WitnessSettings witness;
    witness.baseUrl = QString::fromStdString(m_service.baseUrl() + "/witness");
    witness.caCertificates = config.caCertificates;
    m_witness = std::make_unique<WitnessClient>(*m_api, witness);
    m_files = std::make_unique<ScrFileChannel>(*m_hostChannel);
    m_controller = std::make_unique<ScrFileController>(*m_api, *m_files, *m_witness);
    routeService();
  }
  void TearDown() override {
    m_controller.reset();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    m_service.stop();
  }

  static ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

  void routeService() {
    m_service.route("POST", "/v1/security/files", [this](const LoggedRequest&, const PathParams&) {
      std::lock_guard lock(m_fileHost->mutex);
      return json({{"target", jsonOf(m_fileHost->target)}});
    });
    m_service.route(
        "POST", "/v1/security/actions", [this](const LoggedRequest& r, const PathParams&) {
          std::lock_guard lock(m_mutex);
          m_signedAction = ev::Json::parse(r.body).at("action");
          const ev::Bytes payload =
              ev::unb64(m_signedAction.at("payload_bytes").get<std::string>());
          const ev::Json body = ev::Json::parse(std::string(payload.begin(), payload.end()));
          m_requestId = body.at("request_id").get<std::string>();
          m_requestHash = ev::domainHash("action", body);
          return json(actionReply("WAITING_QR", {{"action", m_signedAction}}));
        });
    m_service.route("PUT", "/v1/security/actions/{id}/file",
                    [this](const LoggedRequest& r, const PathParams&) {
                      std::lock_guard lock(m_mutex);
                      m_container = r.body;
                      return json({{"stored", true}});
                    });
    m_service.route("GET", "/v1/security/actions/{id}",
                    [this](const LoggedRequest&, const PathParams&) {
                      std::lock_guard lock(m_mutex);
                      // The phone approves the request as the service handed it over; the
                      // checkpoint is the witness's business, so the phone's own is not used.
                      const std::string text = m_signedAction.dump();
                      const auto answer = m_host.answerOpening(
                          ev::Bytes(text.begin(), text.end()),
                          ev::Bytes(m_container.begin(), m_container.end()), std::string(43, 'x'));
                      if (!answer) return ScriptedReply::json(500, R"({"code":"PHONE"})");
                      m_approvalNonce = answer->approvalNonce;
                      return json(actionReply("APPROVED", {{"action", m_signedAction},
                                                           {"proof",
                                                            {{"approval", answer->approval},
                                                             {"release", answer->release},
                                                             {"integrity", answer->integrity}}}}));
                    });
    m_service.route("POST", "/v1/security/actions/{id}/consume",
                    [this](const LoggedRequest& r, const PathParams&) {
                      std::lock_guard lock(m_mutex);
                      const ev::Json body = ev::Json::parse(r.body);
                      if (body.at("approval_nonce") != m_approvalNonce ||
                          body.at("request_hash") != m_requestHash) {
                        return ScriptedReply::json(409, R"({"code":"NONCE"})");
                      }
                      return json(actionReply("CONSUMED", ev::Json::object()));
                    });
    m_service.route(
        "POST", "/witness/v1/checkpoints", [this](const LoggedRequest& r, const PathParams&) {
          std::lock_guard lock(m_mutex);
          const ev::Json body = ev::Json::parse(r.body);
          if (!r.header("authorization").empty() ||
              body.at("account_ref") != m_host.account.accountRef) {
            return ScriptedReply::json(403, "{}");
          }
          // The witness's checkpoint of the account one audit position on, for the nonce sent.
          m_auditSeq = m_host.account.pin.at("audit_seq").get<std::uint64_t>() + 1;
          m_auditHash = ev::randomHashText();
          ev::Tweaks tweaks;
          tweaks.on("checkpoint", ev::setAt("/nonce", body.at("nonce").get<std::string>()));
          tweaks.on("checkpoint", ev::setAt("/audit_seq", m_auditSeq));
          tweaks.on("checkpoint", ev::setAt("/audit_hash", m_auditHash));
          return json(ev::buildCheckpoint(m_host.account, tweaks).receipt);
        });
  }

  ev::Json actionReply(const std::string& status, ev::Json evidence) const {
    return {{"request_id", m_requestId},
            {"request_hash", m_requestHash},
            {"status", status},
            {"expires_ms", m_host.clock.nowUnixMs() + 30'000},
            {"evidence", std::move(evidence)},
            {"qr_token", std::string(43, 'q')}};
  }

  qela::testing::FakeService m_service;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  std::unique_ptr<FileHost> m_fileHost;
  std::unique_ptr<HostChannel> m_hostChannel;
  std::unique_ptr<HostClock> m_clock;
  std::unique_ptr<ApiClient> m_api;
  std::unique_ptr<WitnessClient> m_witness;
  std::unique_ptr<ScrFileChannel> m_files;
  std::unique_ptr<ScrFileController> m_controller;

  std::mutex m_mutex;
  ev::Json m_signedAction;
  std::string m_requestId;
  std::string m_requestHash;
  std::string m_container;
  std::string m_approvalNonce;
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
  EXPECT_FALSE(m_controller->pendingRegistration().has_value());
  EXPECT_TRUE(std::filesystem::exists(source));

  run(m_controller->startScrApproval(QString::fromStdString(output), std::nullopt));
  ASSERT_EQ(m_controller->errorText(), std::nullopt);
  ASSERT_TRUE(m_controller->approvalActive());
  EXPECT_EQ(m_container, readAll(output));

  run(m_controller->pollScrApproval());
  ASSERT_EQ(m_controller->errorText(), std::nullopt);
  EXPECT_EQ(m_controller->infoText(), QStringLiteral("승인을 확인하고 파일을 열었어요."));
  ASSERT_TRUE(m_controller->openedEdit().has_value());
  const ChannelMap& opened = *m_controller->openedEdit();
  const std::string editId = *opened.at("editId").asString();
  const std::string name = *opened.at("name").asString();
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  EXPECT_EQ(readAll(m_launcher.opened[0]), readAll(source));
  EXPECT_EQ(m_launcher.opened[0].filename().string(), name);

  // The witness saw no token; the service saw the token on every call of its own.
  for (const LoggedRequest& r : m_service.requests()) {
    if (r.path.rfind("/witness/", 0) == 0) {
      EXPECT_EQ(r.header("authorization"), "") << r.path;
    } else {
      EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(43, 'A')) << r.path;
    }
  }
  EXPECT_EQ(m_service.requestCount("/witness/v1/checkpoints"), 1u);
  (void)editId;
}

}  // namespace
}  // namespace qela::app
