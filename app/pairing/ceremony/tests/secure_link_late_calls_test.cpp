// The link screen deleted while each of its calls is out (the device-key sign-in's exchange, the
// binding restore's first host call, the preserved ceremony's status, the sign-out): whatever
// the call ends with, nothing of the screen runs on.

#include <gtest/gtest.h>

#include "qela/app/ceremony/secure_link_screen.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/detach.h"
#include "qela/testing/late_call.h"
#include "qela/testing/run_task.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::HeldHostCall;
using qela::testing::HeldServiceCall;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

// The profile, the stored preference and the host's replies all carry this one 64-character value,
// so that every part of a sign-in names the same account.
const std::string kLinkLateAccountRef(64, 'a');

// Gives the rows a short-deadline client, a scripted ceremony and a navigator of their own, so
// that one screen after another can be pushed and deleted within a single test.
class SecureLinkLateCallsTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The client's own deadline short, so that a time-out ends within the row.
    ApiClientConfig config;
    config.baseUrl = QString::fromStdString(service.baseUrl());
    config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    config.headerTimeout = qela::testing::kLateHeaderDeadline;
    config.bodyTimeout = qela::testing::kLateBodyDeadline;
    // The context is built on *api, so it goes before the client is replaced and is made again on
    // the new one.
    context.reset();
    // The configuration is moved away here, which is why the witness settings below read the
    // service's certificate afresh.
    api = std::make_unique<ApiClient>(std::move(config), prefs, store, *channel, clock);
    context = std::make_unique<AppContext>(AppContext{prefs, *api, *channel, modeStore,
                                                      openedFiles, keys, launcher, lifecycle,
                                                      links()});
    ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
    host.script(kScrPairChannel, "cancel", MethodResult::success());
    WitnessSettings settings;
    settings.baseUrl = QString::fromStdString(service.baseUrl() + "/witness");
    settings.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    // Built on the replaced client, so this has to stay after the new ApiClient is made.
    witness = std::make_unique<WitnessClient>(*api, settings);
    // The second argument is a run of JSON members that starts with a comma, not an object of its
    // own.
    scriptProfile(true, R"(,"auth_mode":"scr","token_kind":"bootstrap","account_ref":")" +
                            kLinkLateAccountRef + "\"");
    scriptAuthentication();
    m_navigator.resize(900, 800);
    // A plain bottom page, so that the link screens lie above it and popToFirst can take them
    // away.
    m_navigator.setFirstRoute(new QWidget);
    m_navigator.show();
  }
  void TearDown() override {
    m_navigator.popToFirst();
    // No event loop turn comes between the pop and the base tear-down, so deletions put off with
    // deleteLater are carried out here, while the client and the witness the screens were given
    // still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ShellFixture::TearDown();
  }

  // Answers each step of the device-key sign-in up to the exchange: the restore's two host calls
  // with the checkpoint between them, then the binding status, the challenge and its signature.
  // The exchange has no reply here because the sign-in row holds that call itself.
  void scriptAuthentication() {
    host.script(kScrPairChannel, "beginRestore",
                MethodResult::success(ChannelMap{{"accountRef", kLinkLateAccountRef},
                                                 {"checkpointNonce", std::string(43, 'N')},
                                                 {"expiresMs", ChannelValue::integer(0)}}));
    // One map answers both finishRestore and bindingStatus, so the binding just restored and the
    // one read back agree.
    const ChannelMap bound{{"bound", true},
                           {"accountRef", kLinkLateAccountRef},
                           {"userId", "u1"},
                           {"deviceId", "dev-1"}};
    host.script(kScrPairChannel, "finishRestore", MethodResult::success(bound));
    host.script(kScrPairChannel, "bindingStatus", MethodResult::success(bound));
    host.script(kScrPairChannel, "signAuthChallenge",
                MethodResult::success(
                    ChannelMap{{"challengeId", "ch-1"}, {"proof", std::string(86, 'p')}}));
    service.script("POST", "/witness/v1/checkpoints", ScriptedReply::json(200, "receipt"));
    service.script(
        "POST", "/v1/auth/challenge",
        ScriptedReply::json(200, R"({"payload_bytes":"cGF5bG9hZA",)"
                                 R"("challenge_id":"ch-1","proof_format":"P1363_LOW_S"})"));
  }
  // Both tokens are 43 characters long, 42 letters and a closing '-' or '_', and they differ, so
  // one cannot pass for the other. The lifetimes are in seconds: 900 is a quarter of an hour,
  // 86400 a day.
  static std::string exchangeReply() {
    return R"({"token_type":"Bearer","access_token":")" + std::string(42, 'B') +
           R"(-","refresh_token":")" + std::string(42, 'S') +
           R"(_","expires_in":900,"refresh_expires_in":86400})";
  }

  // Signed in anew for each row (a 401 of an earlier row ended the session), then `action`
  // started on the screen.
  std::function<QWidget*()> openThen(std::function<void(SecureLinkScreen&)> action) {
    // Everything happens inside the returned function, so building the table of rows opens no
    // screen and starts no call. The action is detached, so the function can hand back the screen
    // while the call is still out.
    return [this, action = std::move(action)]() -> QWidget* {
      storeLegacySession();
      // All runs of a test share these preferences, and the sign-out is among them, so the marker
      // is cleared before the session is restored.
      EXPECT_TRUE(prefs.remove("signed_out").ok());
      EXPECT_TRUE(prefs.set("auth_mode", std::string("scr")).ok());
      EXPECT_TRUE(prefs.set("token_kind", std::string("bootstrap")).ok());
      EXPECT_TRUE(prefs.set("account_ref", kLinkLateAccountRef).ok());
      // Restored only after the token and all the preferences are in place, and before the screen
      // is built on the client.
      qela::testing::run(api->restoreSession());
      auto* screen = new SecureLinkScreen(*context, *witness);
      m_navigator.push(screen);
      action(*screen);
      return screen;
    };
  }

  // Holds plain pointers to the fixture's members, so it must not outlive the test; each row gets
  // a new one.
  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &service;
    w.host = &host;
    w.navigator = &m_navigator;
    // A failed ceremony step is undone in the host by the ceremony itself.
    w.clientHostCalls.emplace_back(kScrPairChannel, "cancel");
    return w;
  }

  std::unique_ptr<WitnessClient> witness;
  // Declared after the witness and so destroyed before it: pages still in the navigator go first.
  ui::Navigator m_navigator;
};

// Two rows with six ends each make twelve runs. The sign-in passes through all the scripted steps
// before it reaches the held exchange, whereas the sign-out is held at its logout request.
TEST_F(SecureLinkLateCallsTest, TheDeviceKeySignInAndTheSignOut) {
  const std::vector<LateCallCase> rows = {
      {"device-key sign-in",
       [this] {
         return std::make_unique<HeldServiceCall>(service, *api, "POST", "/v1/auth/exchange",
                                                  ScriptedReply::json(200, exchangeReply()));
       },
       openThen([](SecureLinkScreen& s) { detach(s.authenticateWithDeviceKey(), "sign-in"); }),
       {}},
      {"sign-out",
       [this] {
         return std::make_unique<HeldServiceCall>(service, *api, "POST", "/v1/auth/logout",
                                                  ScriptedReply::json(200, "{}"));
       },
       openThen([](SecureLinkScreen& s) { detach(s.signOutFromLinkScreen(), "sign-out"); }),
       {}},
  };
  // A sign-in that succeeded leaves device-key credentials that the next one renews otherwise:
  // success comes last.
  for (const LateCallCase& row : rows) {
    runLateCall(row, world(),
                {LateEnd::refused, LateEnd::unauthorized, LateEnd::serverError, LateEnd::malformed,
                 LateEnd::timeout, LateEnd::success});
  }
}

// Two rows with two ends each make four runs, all of them held at the first host call of their
// action.
TEST_F(SecureLinkLateCallsTest, TheHostStepsThatFail) {
  // Once a host step succeeds the ceremony goes on with its next steps by itself; the rows end
  // where the host fails.
  const std::vector<LateCallCase> rows = {
      {"binding restore",
       [this] {
         // The success reply has no fields because neither end used below lets the call succeed.
         return std::make_unique<HeldHostCall>(host, kScrPairChannel, "beginRestore",
                                               MethodResult::success());
       },
       openThen([](SecureLinkScreen& s) { detach(s.authenticateWithDeviceKey(), "sign-in"); }),
       {}},
      {"preserved ceremony",
       [this] {
         return std::make_unique<HeldHostCall>(host, kScrPairChannel, "frozenCeremonyStatus",
                                               MethodResult::success());
       },
       openThen([](SecureLinkScreen& s) { detach(s.resumePreservedOperation(), "resume"); }),
       {}},
  };
  for (const LateCallCase& row : rows) {
    runLateCall(row, world(), {LateEnd::hostError, LateEnd::hostMissing});
  }
}

}  // namespace
}  // namespace qela::app
