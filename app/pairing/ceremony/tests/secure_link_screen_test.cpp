// The link screen as the start-screen router shows it for a device-key session signed in with a
// bootstrap token, against the fake service (and, under "/witness", the witness) and a scripted
// host.

#include "qela/app/ceremony/secure_link_screen.h"

#include <QLabel>
#include <QPushButton>

#include "qela/app/ceremony/witness_client.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/auth_frame.h"
#include "shell_fixture.h"

namespace qela::app {
namespace {

using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::ScriptedReply;

const std::string kAccountRef(64, 'a');
const std::string kLinkNonce(43, 'N');
// 43 characters in all, the last one '-'; the sign-in test expects exactly this value from the
// client after the exchange.
const std::string kAccess = std::string(42, 'B') + "-";

// A test scripts its replies, brings the screen up with shown(), presses a button with click(),
// waits with idle() and then reads the labels, the host's calls and the service's requests.
class SecureLinkScreenTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
    // A ceremony that ends without success sends "cancel" to the host, so it needs an answer even
    // in tests that script nothing else.
    host.script(kScrPairChannel, "cancel", MethodResult::success());
    useWitness(service.baseUrl() + "/witness");
    // The witness is looked up when the router builds the screen, not here, so a test may still
    // replace it until it calls shown().
    context->pages.secureLinkScreen = [this](AppContext& c) -> QWidget* {
      return new SecureLinkScreen(c, *witness);
    };
    // A bare widget with a name is enough to tell which page the files button pushed.
    context->pages.scrFilePage = [](AppContext&) -> QWidget* {
      auto* page = new QWidget;
      page->setObjectName(QStringLiteral("scrFilePage"));
      return page;
    };
    storeLegacySession();
    scriptProfile(true, R"(,"auth_mode":"scr","token_kind":"bootstrap","account_ref":")" +
                            kAccountRef + "\"");
  }

  // Replaces the earlier client, so call it before shown(): a screen already built was given the
  // one that is destroyed here.
  void useWitness(const std::string& base) {
    WitnessSettings settings;
    settings.baseUrl = QString::fromStdString(base);
    settings.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    witness = std::make_unique<WitnessClient>(*api, settings);
  }

  // The restore and the exchange of the bootstrap token for device-key credentials.
  void scriptAuthentication() {
    // The replies have to agree with each other: the account is the profile's, both binding
    // replies are the same map, and "ch-1" is the challenge in the service's reply as well as in
    // the host's signature.
    host.script(kScrPairChannel, "beginRestore",
                MethodResult::success(ChannelMap{{"accountRef", kAccountRef},
                                                 {"checkpointNonce", kLinkNonce},
                                                 {"expiresMs", ChannelValue::integer(0)}}));
    const ChannelMap bound{
        {"bound", true}, {"accountRef", kAccountRef}, {"userId", "u1"}, {"deviceId", "dev-1"}};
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
    service.script("POST", "/v1/auth/exchange",
                   ScriptedReply::json(200, R"({"token_type":"Bearer","access_token":")" + kAccess +
                                                R"(","refresh_token":")" + std::string(42, 'S') +
                                                R"(_","expires_in":900,)"
                                                R"("refresh_expires_in":86400})"));
  }

  // The steps run in order and stop at the first that fails, so a start-up that went wrong does
  // not use up the later waits.
  bool shown() {
    // A screen placed in a shown router is shown on a later turn of the event loop.
    return startUp() && waitForScreen(RouterScreen::secureLink) &&
           QTest::qWaitFor([&] { return screen() != nullptr && screen()->isVisible(); }, 5000);
  }
  // Looked up anew on each use, since the router can change its screen at any time; null when
  // there is no router or it shows some other screen.
  SecureLinkScreen* screen() const {
    return router() == nullptr ? nullptr
                               : dynamic_cast<SecureLinkScreen*>(router()->screenWidget());
  }
  // Needs the link screen to be up. An unknown name gives null, which click() turns into a
  // failure.
  QPushButton* button(const char* name) const {
    return screen()->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  QString label(const char* name) const {
    return screen()->findChild<QLabel*>(QString::fromLatin1(name))->text();
  }
  QString banner() const { return screen()->errorBanner().message(); }
  // A hidden or disabled button fails here instead of being pressed in a way no user could. The
  // assertion leaves only this helper, so the test itself goes on to its next line.
  void click(const char* name) {
    QPushButton* b = button(name);
    ASSERT_TRUE(b != nullptr && b->isVisible() && b->isEnabled()) << name;
    b->click();
  }
  // True at once when nothing is running, so it does not prove that the click started anything;
  // the tests check the outcome as well.
  bool idle() {
    return QTest::qWaitFor([&] { return screen() != nullptr && !screen()->busy(); }, 20000);
  }
  // Keeps the order of the calls and drops other channels, so a test can compare a whole ceremony
  // with one list.
  std::vector<std::string> pairMethods() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls()) {
      if (c.channel == kScrPairChannel) out.push_back(c.method);
    }
    return out;
  }
  // rfind from position 0 matches only at the start: "/witness/v1/checkpoints" counts for
  // "/witness/", while a path with "/witness/" further in does not.
  std::size_t requestsUnder(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<WitnessClient> witness;
};

TEST_F(SecureLinkScreenTest, NothingStartsByItselfAndTheFilePageWaitsForValidAccess) {
  ASSERT_TRUE(shown());
  // Going to the background and back must not start a ceremony either; the wait below gives queued
  // work time to show itself.
  lifecycle.report(LifecycleState::paused);
  lifecycle.report(LifecycleState::resumed);
  QTest::qWait(200);
  EXPECT_TRUE(pairMethods().empty());
  // Only the paths of a ceremony or a login are counted, so requests that start-up makes elsewhere
  // do not matter.
  EXPECT_EQ(requestsUnder("/witness/"), 0u);
  EXPECT_EQ(requestsUnder("/v1/security/"), 0u);
  EXPECT_EQ(requestsUnder("/v1/auth/"), 0u);

  EXPECT_EQ(label("title"), QStringLiteral("강화 보안 기기 연결"));
  EXPECT_EQ(label("email"), QStringLiteral("kim@example.com"));
  EXPECT_EQ(label("statusText"),
            QStringLiteral("Windows PC와 Android 휴대폰의 연결을 독립 보안 검증으로 확인한 뒤 "
                           "기기 키로 인증해 주세요."));
  EXPECT_EQ(button("authenticateButton")->text(), QStringLiteral("연결 확인 후 기기 키로 인증"));
  EXPECT_TRUE(button("resumeButton")->isVisible());
  EXPECT_FALSE(button("filesButton")->isVisible());
  EXPECT_TRUE(button("signOutButton")->isVisible());
  EXPECT_EQ(banner(), QString());
}

TEST_F(SecureLinkScreenTest, AuthenticatingRestoresRenewsAndOffersTheFilePage) {
  scriptAuthentication();
  ASSERT_TRUE(shown());
  // While the host is asked, every button is held and the main one says so.
  std::vector<bool> heldDuringRestore;
  QString labelDuringRestore;
  // Runs in the middle of the ceremony, the one moment when the held buttons can be seen. It
  // writes to locals of this test by reference.
  host.onCall([&](const qela::testing::HostCall& call) {
    if (call.method != "beginRestore") return;
    // The files button is left out because it is still hidden at this point.
    for (const char* name : {"authenticateButton", "resumeButton", "signOutButton"}) {
      heldDuringRestore.push_back(!button(name)->isEnabled());
    }
    labelDuringRestore = button("authenticateButton")->text();
  });
  click("authenticateButton");
  ASSERT_TRUE(idle());
  // Exactly three entries also mean that beginRestore was called once; a second call would have
  // added three more.
  EXPECT_EQ(heldDuringRestore, std::vector<bool>(3, true));
  EXPECT_EQ(labelDuringRestore, QStringLiteral("기기 인증 중…"));
  EXPECT_EQ(banner(), QString());
  // The full list in order, with no "cancel" after a ceremony that succeeded.
  EXPECT_EQ(pairMethods(), (std::vector<std::string>{"beginRestore", "finishRestore",
                                                     "bindingStatus", "signAuthChallenge"}));
  EXPECT_TRUE(api->isAccessValid());
  EXPECT_EQ(api->accessToken(), kAccess);

  EXPECT_EQ(label("statusText"), QStringLiteral("기기 키 인증을 완료했어요."));
  EXPECT_EQ(button("authenticateButton")->text(), QStringLiteral("기기 키로 로그인 갱신"));
  ui::Navigator* navigator = ui::Navigator::of(screen());
  ASSERT_NE(navigator, nullptr);
  // Read before the click, so that the check is for one added page whatever the depth was.
  const int pages = navigator->pageCount();
  click("filesButton");
  EXPECT_EQ(navigator->pageCount(), pages + 1);
  EXPECT_EQ(navigator->currentPage()->objectName(), QStringLiteral("scrFilePage"));
}

TEST_F(SecureLinkScreenTest, WithoutAWitnessBothChecksEndAtOnceAndNothingIsSent) {
  useWitness("");
  ASSERT_TRUE(shown());
  // Both buttons are pressed on the same screen, so the second round also shows that the first
  // failure left it usable.
  for (const char* name : {"authenticateButton", "resumeButton"}) {
    SCOPED_TRACE(name);
    click(name);
    ASSERT_TRUE(idle());
    EXPECT_EQ(banner(), QStringLiteral("독립 보안 검증자 연결 설정이 필요합니다."));
    EXPECT_FALSE(screen()->infoText().has_value());
  }
  // Not even "cancel" reached the host: the check for a witness comes before the first host call.
  EXPECT_TRUE(pairMethods().empty());
  EXPECT_EQ(requestsUnder("/witness/"), 0u);
  EXPECT_EQ(requestsUnder("/v1/security/"), 0u);
  EXPECT_EQ(requestsUnder("/v1/auth/"), 0u);
}

TEST_F(SecureLinkScreenTest, APreservedOperationCheckShowsWhatTheHostHolds) {
  host.script(kScrPairChannel, "frozenCeremonyStatus",
              MethodResult::success(ChannelMap{{"frozen", false}}));
  ASSERT_TRUE(shown());
  click("resumeButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(banner(), QStringLiteral("이 기기에 보존한 연결 요청이 없습니다."));
  EXPECT_FALSE(screen()->infoText().has_value());
  // The status is asked once, and finding nothing preserved still ends in a "cancel".
  EXPECT_EQ(pairMethods(), (std::vector<std::string>{"frozenCeremonyStatus", "cancel"}));
  // The screen stays usable.
  EXPECT_TRUE(button("resumeButton")->isEnabled());
  EXPECT_TRUE(button("authenticateButton")->isEnabled());
}

TEST_F(SecureLinkScreenTest, AConfirmedLockdownIsReportedAsTheLockItIs) {
  // The preserved request as unpadded base64url. The host's status and the service's operation
  // both carry this same string, and its account and "op-1" match the fields around it. Its
  // purpose, LOCKDOWN, goes with the completeLockCeremony reply and the lockdown request below.
  const std::string original =
      QByteArray(R"({"user_id":"u1","account_ref":")" + QByteArray::fromStdString(kAccountRef) +
                 R"(","operation_id":"op-1","purpose":"LOCKDOWN"})")
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
          .toStdString();
  // The service's confirmation challenge and the host's beginConfirmation both give this nonce, so
  // the two sides speak of one confirmation.
  const std::string confirmNonce(43, 'c');
  host.script(kScrPairChannel, "frozenCeremonyStatus",
              MethodResult::success(ChannelMap{{"frozen", true},
                                               {"accountRef", kAccountRef},
                                               {"operationId", "op-1"},
                                               {"originalCeremony", original},
                                               {"auditPrepared", true}}));
  host.script(kScrPairChannel, "beginConfirmation",
              MethodResult::success(ChannelMap{{"operationId", "op-1"},
                                               {"nonce", confirmNonce},
                                               {"evidenceHash", std::string(64, 'e')},
                                               {"auditSeq", 4},
                                               {"auditHash", std::string(64, 'd')},
                                               {"expiresMs", ChannelValue::integer(0)}}));
  host.script(kScrPairChannel, "completeLockCeremony",
              MethodResult::success(ChannelMap{{"accountRef", kAccountRef}, {"locked", true}}));
  service.script(
      "GET", "/v1/security/operations/op-1",
      ScriptedReply::json(200, R"({"operation_id":"op-1","payload_bytes":")" + original +
                                   R"(","prepared":true,"frozen_evidence":"eyJhIjoxfQ"})"));
  service.script(
      "POST", "/v1/security/operations/op-1/confirmation-challenge",
      ScriptedReply::json(200, R"({"nonce":")" + confirmNonce + R"(","operation_id":"op-1"})"));
  service.script("POST", "/witness/v1/operations/confirm",
                 ScriptedReply::json(200, R"({"witness":{"w":1},"confirmation":{"c":2}})"));
  service.script("POST", "/v1/security/lockdown", ScriptedReply::json(200, "{}"));
  ASSERT_TRUE(shown());
  click("resumeButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(banner(), QString());
  EXPECT_EQ(screen()->infoText(),
            QStringLiteral("보안 잠금을 확인했어요. 잠금을 해제한 뒤 기기를 사용해 주세요."));
  EXPECT_EQ(label("infoText"), *screen()->infoText());
  // The lock is sent to the service exactly once, and a ceremony that was completed is not
  // cancelled in the host.
  EXPECT_EQ(service.requestCount("/v1/security/lockdown"), 1u);
  EXPECT_EQ(host.callsOf(kScrPairChannel, "cancel").size(), 0u);
  // The device-key login must run in full again.
  EXPECT_EQ(button("authenticateButton")->text(), QStringLiteral("연결 확인 후 기기 키로 인증"));
}

TEST_F(SecureLinkScreenTest, AFailedSignOutStillRechecksTheStartScreen) {
  ASSERT_TRUE(shown());
  // Scripted on the lifecycle channel, not the pairing one, so it is the host's logout that fails
  // and not a ceremony.
  host.script(kScrLifecycleChannel, "logout", MethodResult::error("SCR_LOGOUT", "x"));
  click("signOutButton");
  // The error does not keep the user on the link screen: the router still moves to the login, and
  // the client no longer has an access token.
  EXPECT_TRUE(waitForScreen(RouterScreen::login));
  EXPECT_EQ(api->accessToken(), std::nullopt);
}

}  // namespace
}  // namespace qela::app
