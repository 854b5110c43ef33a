// Frozen ceremonies resumed on a real host (crypto core, key store, state store and engine of the
// bound-host kit), with one loopback fake as the service and, under "/witness", the witness that
// confirms with the kit's authority for the nonce it is sent; then the device-key login is
// renewed against the same host once the binding is restored from a witness checkpoint.

#include <gtest/gtest.h>

#include <mutex>

#include "bound_ceremony_kit.h"
#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/ceremony/ceremony_resumption.h"
#include "qela/bound_host/lock_transition.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"
#include "scr_state_test_kit.h"

namespace qela::app {
namespace {

namespace ev = qela::evidence;
using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::run;
using qela::testing::ScriptedReply;

using testkit::b64url;
using testkit::HostClock;
using testkit::PairHost;

class CeremonyBoundHostTest : public ::testing::Test {
 protected:
  using Frozen = testkit::FrozenCeremony;

  void SetUp() override {
    if (!host::testkit::BoundHost::available()) GTEST_SKIP() << "needs QELA_ALLOW_SOFTWARE_KEYS";
    if (m_pairFirst) {
      ASSERT_TRUE(m_host.pairAndBind());
    } else {
      ASSERT_TRUE(m_host.keys().activateAccount(m_host.account.accountRef));
    }
    m_pcSign = m_host.keys().signSpki(m_host.account.accountRef).value_or(host::Bytes{});
    m_pairHost = std::make_unique<PairHost>(m_host);
    m_channel = std::make_unique<HostChannel>(*m_pairHost);
    m_clock = std::make_unique<HostClock>(m_host.clock);
    testkit::DeviceKeySession session = testkit::startDeviceKeySession(
        m_host, m_service, m_prefs, m_store, *m_channel, *m_clock, m_host.account.pc->id());
    m_api = std::move(session.api);
    m_witness = std::move(session.witness);
    routeService();
  }
  void TearDown() override {
    // The client's idle keep-alive connections would hold the service's stop for seconds.
    if (m_api) m_api->httpClient().clearConnectionCache();
    m_service.stop();
  }

  static ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

  // The kit's lock transition from the account's pin at the host's time, signed by this host's
  // PC key.
  Frozen lockTransition(const std::string& purpose) {
    m_host.account.nowMs = m_host.clock.nowUnixMs();
    host::testkit::LockTransition lock =
        host::testkit::pcSignedLockTransition(m_host.account, m_host.keys(), purpose);
    return Frozen{std::move(lock.t), std::move(lock.spec), std::move(lock.auditEntry)};
  }

  // The host froze the ceremony in this run; the service holds the operation it prepared.
  void freeze(const Frozen& lock) {
    ASSERT_TRUE(host::ScrStateStoreInspector::reload(m_host.store()).ok());
    host::ScrState state = host::ScrStateStoreInspector::state(m_host.store());
    host::FrozenCeremony frozen;
    frozen.accountRef = m_host.account.accountRef;
    const std::string ceremony = ev::canonicalJson(lock.t.body);
    frozen.ceremonyJson = host::Bytes(ceremony.begin(), ceremony.end());
    frozen.deadlineTicks = m_host.clock.ticksMs() + 200000;
    state.frozenCeremony = frozen;
    ASSERT_TRUE(host::ScrStateStoreInspector::seed(m_host.store(), state).ok());
    std::lock_guard guard(m_mutex);
    m_frozen = lock;
  }

  void routeService() { testkit::routeCeremonyService(m_service, m_host, m_mutex, m_frozen); }

  QCoro::Task<ChannelMap> resume() { return resumeFrozenCeremony(*m_api, *m_channel, *m_witness); }

  bool m_pairFirst = true;
  host::testkit::BoundHost m_host;
  host::Bytes m_pcSign;
  qela::testing::FakeService m_service;
  platform::MemoryPreferences m_prefs;
  platform::MemoryProtectedStore m_store;
  std::unique_ptr<PairHost> m_pairHost;
  std::unique_ptr<HostChannel> m_channel;
  std::unique_ptr<HostClock> m_clock;
  std::unique_ptr<ApiClient> m_api;
  std::unique_ptr<WitnessClient> m_witness;
  std::mutex m_mutex;
  Frozen m_frozen;
};

TEST_F(CeremonyBoundHostTest, ALockdownAndItsClearResumeOnTheHostAndTheLoginIsRenewed) {
  for (const std::string purpose : {"LOCKDOWN", "LOCKDOWN_CLEAR"}) {
    SCOPED_TRACE(purpose);
    const Frozen lock = lockTransition(purpose);
    ASSERT_FALSE(HasFatalFailure());
    freeze(lock);
    ASSERT_FALSE(HasFatalFailure());
    m_api->setAccessConfirmed(true);
    const int tick = m_api->sessionTick();
    const ChannelMap result = run(resume());
    EXPECT_EQ(result, (ChannelMap{{"accountRef", m_host.account.accountRef},
                                  {"locked", purpose == "LOCKDOWN"}}));
    EXPECT_FALSE(m_api->accessConfirmed());
    EXPECT_EQ(m_api->sessionTick(), tick + 1);
    EXPECT_EQ(m_prefs.getString("account_ref"), m_host.account.accountRef);
    EXPECT_EQ(*m_host.engine().frozenCeremonyStatus(), R"({"frozen":false})");
    EXPECT_EQ(m_service.requestCount(purpose == "LOCKDOWN" ? "/v1/security/lockdown"
                                                           : "/v1/security/lockdown/clear"),
              1u);
    EXPECT_EQ(m_pairHost->cancels, 0);
    ev::adopt(m_host.account, lock.spec, lock.t);
  }
  for (const LoggedRequest& r : m_service.requests()) {
    if (r.path.rfind("/witness/", 0) == 0) {
      EXPECT_EQ(r.header("authorization"), "") << r.path;
    }
  }

  // The binding comes back from a witness checkpoint of the new pin; then the device-key login
  // is renewed with a challenge the host signs with its key.
  const ChannelMap started = run(m_channel->beginRestore(m_host.account.accountRef));
  const QByteArray receipt = run(m_witness->requestSecurityCheckpoint(
      QString::fromStdString(*started.at("checkpointNonce").asString())));
  const ChannelMap restored =
      run(m_channel->finishRestore(ChannelBytes(receipt.begin(), receipt.end())));
  EXPECT_EQ(restored.at("bound"), ChannelValue(true));

  std::string challengePayload;
  m_service.route("POST", "/v1/auth/challenge", [&](const LoggedRequest& r, const PathParams&) {
    const ev::Json body = ev::Json::parse(r.body);
    const std::uint64_t now = m_host.clock.nowUnixMs();
    const ev::Json payload = {
        {"version", 1},
        {"purpose", "REFRESH"},
        {"challenge_id", "ch-1"},
        {"nonce", ev::randomNonce()},
        {"user_id", m_host.account.userId},
        {"device_id", body.at("device_id")},
        {"credential_hash", ev::sha256Hex(body.at("refresh_token").get<std::string>())},
        {"method", "POST"},
        {"path", "/v1/auth/refresh"},
        {"auth_epoch", 3},
        {"binding_epoch", m_host.account.pin.at("epoch")},
        {"issued_ms", now - 1000},
        {"expires_ms", now + 20000}};
    challengePayload = ev::canonicalJson(payload);
    return json({{"payload_bytes", b64url(challengePayload)},
                 {"challenge_id", "ch-1"},
                 {"proof_format", "P1363_LOW_S"}});
  });
  m_service.route("POST", "/v1/auth/refresh", [&](const LoggedRequest& r, const PathParams&) {
    const ev::Json body = ev::Json::parse(r.body);
    const ev::Json payload = ev::Json::parse(challengePayload);
    if (!ev::opensslVerify(m_pcSign, ev::frame("auth", payload),
                           ev::unb64(body.at("proof").get<std::string>()))) {
      return ScriptedReply::json(401, R"({"code":"PROOF"})");
    }
    return json({{"token_type", "Bearer"},
                 {"access_token", std::string(42, 'B') + "-"},
                 {"refresh_token", std::string(42, 'S') + "_"},
                 {"expires_in", 900},
                 {"refresh_expires_in", 86400}});
  });
  run(m_api->renewDeviceSession());
  EXPECT_TRUE(m_api->accessConfirmed());
  EXPECT_EQ(m_api->accessToken(), std::string(42, 'B') + "-");
}

// A first pairing that the host froze half-way: the test drives the first half as the service
// and the phone would (no screen starts a ceremony), the app resumes it.
class EnrolmentBoundHostTest : public CeremonyBoundHostTest {
 protected:
  EnrolmentBoundHostTest() { m_pairFirst = false; }

  Frozen frozenEnrolment() {
    Frozen run = testkit::freezeEnrolment(m_host, *m_pairHost);
    std::lock_guard guard(m_mutex);
    m_frozen = run;
    return run;
  }
};

TEST_F(EnrolmentBoundHostTest, AFrozenEnrolmentIsResumedIntoABoundPairing) {
  const Frozen enrolment = frozenEnrolment();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(m_host.engine().bindingStatus().bound);
  const int tick = m_api->sessionTick();
  const ChannelMap result = run(resume());
  EXPECT_EQ(result.at("bound"), ChannelValue(true));
  EXPECT_EQ(*result.at("accountRef").asString(), m_host.account.accountRef);
  EXPECT_EQ(*result.at("userId").asString(), m_host.account.userId);
  EXPECT_EQ(*result.at("certHash").asString(), enrolment.t.certHash);
  EXPECT_TRUE(m_host.engine().bindingStatus().bound);
  EXPECT_EQ(m_service.requestCount("/v1/security/enroll"), 1u);
  EXPECT_EQ(m_prefs.getString("account_ref"), m_host.account.accountRef);
  EXPECT_FALSE(m_api->accessConfirmed());
  EXPECT_EQ(m_api->sessionTick(), tick + 1);
  EXPECT_EQ(m_pairHost->cancels, 0);
}

}  // namespace
}  // namespace qela::app
