// Registration of this PC against the fake service: what is sent and stored, the values that
// identify the PC, and the registration page from the router's point of view.

#include "qela/app/devices/device_registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QLabel>
#include <QPushButton>

#include "devices_fixture.h"
#include "qela/app/services/api_error.h"
#include "qela/protectedstore/protected_store.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// The machine id made into an app id with OpenSSL, apart from the code under test.
std::string opensslAppId(const std::string& machineId, const std::string& label) {
  // HMAC-SHA256 with the machine id as key and the label as message. The id goes in as its
  // hexadecimal characters, not as decoded bytes. The 32-byte result becomes 64 lowercase digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x4c gives 4 and then c.
    hex.push_back(digits[mac[i] >> 4]);
    hex.push_back(digits[mac[i] & 15]);
  }
  return hex;
}

// Hands every call to the test's store; reading one key first runs a hook.
class HookedStore final : public platform::ProtectedStore {
 public:
  // Keeps only a reference to the inner store, which therefore has to outlive this object.
  HookedStore(platform::ProtectedStore& inner, std::string key, std::function<void()> hook)
      : m_inner(inner), m_key(std::move(key)), m_hook(std::move(hook)) {}
  Result<std::optional<std::string>, platform::ProtectedStoreError> read(
      std::string_view key) override {
    // The hook runs before the value is fetched and on each read of that key, so a test can change
    // the state in the middle of an operation that is waiting for the store.
    if (key == m_key && m_hook) m_hook();
    return m_inner.read(key);
  }
  Status<platform::ProtectedStoreError> write(std::string_view key,
                                              std::string_view value) override {
    return m_inner.write(key, value);
  }
  Status<platform::ProtectedStoreError> remove(std::string_view key) override {
    return m_inner.remove(key);
  }

 private:
  platform::ProtectedStore& m_inner;
  std::string m_key;
  std::function<void()> m_hook;
};

// Serves two kinds of test. Some call registerDevice directly and use restored() first; the others
// start the app through openOnPage() and leave restoring the session to it.
class DeviceRegistrationTest : public DevicesFixture {
 protected:
  void restored() {
    signedInWithoutDevice();
    run(api->restoreSession());
    ASSERT_TRUE(api->accessToken().has_value());
  }
  void scriptRegistration(const std::string& reply) {
    service.script("POST", "/v1/devices", ScriptedReply::json(200, reply));
  }
  // Searches from the newest request backwards, so after a repeated registration it gives the
  // latest body. Without any post it returns an empty Json, which matches no expected body.
  Json lastPostBody() {
    const auto log = service.requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->method == "POST" && it->path == "/v1/devices") return Json::parse(it->body);
    }
    return {};
  }
  // True once the first registration attempt has ended, whether well or badly, so a test can check
  // the page straight away. The conditions run in order: page() is meaningful only after the
  // router has reached the registration screen.
  bool openOnPage() {
    return startUp() && waitForScreen(RouterScreen::deviceRegistration) &&
           QTest::qWaitFor([&] { return page() != nullptr && !page()->isChecking(); }, 10000);
  }
  QString label(const char* name) {
    auto* l = page()->findChild<QLabel*>(QString::fromLatin1(name));
    return l == nullptr ? QString() : l->text();
  }
  // A widget that does not exist counts as not visible, so the name has to match exactly for a
  // negative check to mean anything.
  bool visible(const char* name) {
    auto* w = page()->findChild<QWidget*>(QString::fromLatin1(name));
    return w != nullptr && w->isVisible();
  }
};

// Checks the request body, the three stored values and the API client's own view of the device id
// after one successful registration.
TEST_F(DeviceRegistrationTest, SendsThePcValuesAndStoresTheReplyInOrder) {
  restored();
  scriptRegistration(R"({"status":"PENDING","device_id":"dev9"})");
  EXPECT_EQ(run(registerDevice(*api, *identity)), QStringLiteral("PENDING"));

  const Json body = lastPostBody();
  // The credential is made during registration, so it is read back from the store and compared
  // with what was sent.
  const auto credential = store.read("device_credential").value();
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(body, (Json{{"platform", "windows"},
                        {"name", "DESKTOP-AB12CD.LOCAL"},
                        {"device_key", opensslAppId("4c4c4544004a3510804bb4c04f4e5a31",
                                                    "QELA desktop device key v1")},
                        {"credential", *credential}}));
  // Standard base64 of 32 bytes, padded.
  EXPECT_EQ(credential->size(), 44u);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(*credential),
                                   QByteArray::AbortOnBase64DecodingErrors)
                .size(),
            32);
  EXPECT_EQ(text("device_user_id"), "u1");
  EXPECT_EQ(text("device_status"), "PENDING");
  EXPECT_EQ(text("device_id"), "dev9");
  EXPECT_EQ(api->currentDeviceId(), std::optional<QString>(QStringLiteral("dev9")));

  // The same values go out again: nothing is made anew.
  run(registerDevice(*api, *identity));
  // Comparing the whole body covers the credential and the device key: registering again must
  // present this PC as the same device, not as a new one.
  EXPECT_EQ(lastPostBody(), body);
}

// An absent status means that the service accepted the PC at once. A status of another type is an
// error instead, as the next test shows.
TEST_F(DeviceRegistrationTest, AReplyWithoutStatusCountsAsActive) {
  restored();
  scriptRegistration(R"({"device_id":"dev9"})");
  EXPECT_EQ(run(registerDevice(*api, *identity)), QStringLiteral("ACTIVE"));
  EXPECT_EQ(text("device_status"), "ACTIVE");
}

// A reply whose id is missing or of the wrong type, or whose status is not a string, must leave no
// device id behind, not even the one from an earlier registration. Otherwise the app could go on
// under an id that does not fit the rest of the stored values.
TEST_F(DeviceRegistrationTest, AHalfStoredRegistrationLeavesNoDeviceId) {
  restored();
  ASSERT_TRUE(prefs.set("device_id", std::string("old")).ok());
  const std::vector<std::pair<const char*, std::string>> replies = {
      {"id not a string", R"({"status":"PENDING","device_id":7})"},
      {"no id", R"({"status":"PENDING"})"},
      {"status not a string", R"({"status":1,"device_id":"dev9"})"},
  };
  for (const auto& [what, reply] : replies) {
    SCOPED_TRACE(what);
    // The previous row has removed the id, so it is put back each time; without it the final check
    // would pass with nothing to clear.
    ASSERT_TRUE(prefs.set("device_id", std::string("old")).ok());
    scriptRegistration(reply);
    const auto error = apiErrorOf(registerDevice(*api, *identity));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), QStringLiteral("DEVICE_STORAGE_ERROR"));
    EXPECT_EQ(error->message(),
              QStringLiteral("기기 등록 정보를 저장하지 못했습니다. 다시 시도해 주세요."));
    EXPECT_EQ(text("device_id"), "<none>");
  }
}

// Lets one preference write through and fails the next. The new user is stored, the status is
// still the old REJECTED and no id exists, which fixes the order of the writes: a failure part way
// never leaves a device id that looks complete.
TEST_F(DeviceRegistrationTest, TheUserIsStoredBeforeTheStatus) {
  restored();
  ASSERT_TRUE(prefs.set("device_status", std::string("REJECTED")).ok());
  scriptRegistration(R"({"status":"PENDING","device_id":"dev9"})");
  prefs.failAfter(1);
  const auto error = apiErrorOf(registerDevice(*api, *identity));
  // Writing is allowed again before the checks, so the failure stays limited to the registration
  // call.
  prefs.stopFailing();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("DEVICE_STORAGE_ERROR"));
  EXPECT_EQ(text("device_user_id"), "u1");
  EXPECT_EQ(text("device_status"), "REJECTED");
  EXPECT_EQ(text("device_id"), "<none>");
}

// The session is restored anew while registerDevice waits for its credential. It has to notice
// this before sending, or the PC could be registered under a session that is no longer current.
TEST_F(DeviceRegistrationTest, ASessionChangeWhileTheCredentialIsReadSendsNothing) {
  restored();
  scriptRegistration(R"({"status":"PENDING","device_id":"dev9"})");
  std::shared_ptr<testing::Pending<void>> restart;
  // Only the identity reads through this wrapper; the API client keeps the plain store, so
  // restoring the session inside the hook does not trigger the hook again.
  HookedStore hooked(store, "device_credential", [&] { restart = start(api->restoreSession()); });
  DeviceIdentity watched(
      hooked, {.machineIdFile = machineIdFile, .hostName = [] { return QStringLiteral("PC"); }});
  const auto error = apiErrorOf(registerDevice(*api, watched));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("SESSION_CHANGED"));
  EXPECT_EQ(error->message(), QStringLiteral("로그인 상태가 변경되었습니다. 다시 시도해 주세요."));
  EXPECT_EQ(postsTo("/v1/devices"), 0u);
  // Proves that the hook ran, so the error really comes from the session change. The restore is
  // then finished, so that it does not outlive the objects it uses.
  ASSERT_TRUE(restart);
  EXPECT_TRUE(finish(restart));
}

TEST_F(DeviceRegistrationTest, AStoreThatCannotBeReadStopsBeforeSending) {
  restored();
  // Switched on only after the session is restored, because restoring needs the store as well.
  store.failReads();
  const auto error = apiErrorOf(registerDevice(*api, *identity));
  store.stopFailing();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("DEVICE_STORAGE_ERROR"));
  EXPECT_EQ(error->message(), QStringLiteral("기기 인증 키를 준비하지 못했습니다. 앱 권한과 보안 "
                                             "저장소를 확인해 주세요."));
  // The credential has to be ready before the request is made. A registration sent without it
  // would leave the service with a device that this PC could not prove to be.
  EXPECT_EQ(postsTo("/v1/devices"), 0u);
}

// Both refusals are decided locally from the preferences, which are read at the time of the call:
// changing them after the session was restored is enough to change the answer.
TEST_F(DeviceRegistrationTest, RefusesDeviceKeySessionsAndUnverifiedAccounts) {
  restored();
  ASSERT_TRUE(prefs.set("email_verified", false).ok());
  auto error = apiErrorOf(registerDevice(*api, *identity));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("EMAIL_NOT_VERIFIED"));
  // Set back to true so that the second refusal can come from auth_mode alone.
  ASSERT_TRUE(prefs.set("email_verified", true).ok());
  ASSERT_TRUE(prefs.set("auth_mode", std::string("scr")).ok());
  error = apiErrorOf(registerDevice(*api, *identity));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("SCR_PAIR_REQUIRED"));
  EXPECT_EQ(postsTo("/v1/devices"), 0u);
}

// With no usable machine id the device key falls back to the stored installation id. It must then
// be the same after a restart, or the PC would appear as a new device each time. A file holding
// just a newline counts as no id.
TEST_F(DeviceRegistrationTest, WithoutAMachineIdTheInstallationIdSurvivesARestart) {
  const std::filesystem::path folder = dir.path().toStdString();
  const auto storeFile = folder / "protected-store.bin";
  const auto keyFile = folder / "user-protect.key";
  const std::vector<std::pair<const char*, std::string>> machineIds = {{"missing", ""},
                                                                       {"empty", "\n"}};
  for (const auto& [what, content] : machineIds) {
    SCOPED_TRACE(what);
    // Starts each row with a fresh store, so the id from the row before cannot be reused.
    std::filesystem::remove(storeFile);
    std::filesystem::remove(machineIdFile);
    if (!content.empty()) writeMachineId(content);
    QString first;
    QString installation;
    {
      // Lives in its own block: the first store and identity are destroyed before the file is
      // opened again, so the second run can know the id only from disk.
      platform::FileProtectedStore fileStore(storeFile, platform::UserProtect(keyFile));
      DeviceIdentity run1(fileStore, {.machineIdFile = machineIdFile});
      first = run(run1.deviceKeyId());
      installation = run(run1.installationId());
    }
    platform::FileProtectedStore reopened(storeFile, platform::UserProtect(keyFile));
    DeviceIdentity run2(reopened, {.machineIdFile = machineIdFile});
    EXPECT_EQ(run(run2.deviceKeyId()), first);
    EXPECT_EQ(first, installation);
    // base64url of 32 bytes with its padding kept.
    EXPECT_EQ(first.size(), 44);
    EXPECT_TRUE(first.endsWith(QLatin1Char('=')));
    // These two characters belong to standard base64; the URL form uses - and _ in their place.
    EXPECT_FALSE(first.contains(QLatin1Char('+')) || first.contains(QLatin1Char('/')));
    // Without the abort option Qt skips invalid characters and still returns a result, so a
    // damaged text could pass the length check.
    EXPECT_EQ(QByteArray::fromBase64(first.toLatin1(), QByteArray::Base64UrlEncoding |
                                                           QByteArray::AbortOnBase64DecodingErrors)
                  .size(),
              32);
  }
}

// The machine id itself must not leave the PC, so the key is a keyed hash of it. The last lines
// replace the id file under the same identity object: the key follows the file and is not
// remembered from the first call.
TEST_F(DeviceRegistrationTest, TheDeviceKeyIsAnAppIdNeverTheMachineId) {
  const QString key = run(identity->deviceKeyId());
  EXPECT_EQ(key.toStdString(),
            opensslAppId("4c4c4544004a3510804bb4c04f4e5a31", "QELA desktop device key v1"));
  EXPECT_FALSE(key.contains(QStringLiteral("4c4c4544004a3510804bb4c04f4e5a31")));
  EXPECT_EQ(run(identity->deviceKeyId()), key);
  writeMachineId("0123456789abcdef0123456789abcdef");
  EXPECT_NE(run(identity->deviceKeyId()), key);
}

// The .local ending is dropped in any letter case, runs of dashes become one space and the ends
// are trimmed: my--pc-.Local gives my pc. The second line shows the raw name where this changed
// something, so officepc has none. From --- nothing would remain, so the first line falls back to
// the raw name while the second still appears.
TEST(RegistrationStepsTest, TheNameLinesFollowTheComputerName) {
  struct Case {
    QString name;
    QString nameLine;
    QString phoneLine;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("DESKTOP-AB12CD.LOCAL"), QStringLiteral("등록할 PC · DESKTOP AB12CD"),
       QStringLiteral("휴대폰에 표시되는 이름 · DESKTOP-AB12CD.LOCAL")},
      {QStringLiteral("officepc"), QStringLiteral("등록할 PC · officepc"), QString()},
      {QStringLiteral("---"), QStringLiteral("등록할 PC · ---"),
       QStringLiteral("휴대폰에 표시되는 이름 · ---")},
      {QStringLiteral("my--pc-.Local"), QStringLiteral("등록할 PC · my pc"),
       QStringLiteral("휴대폰에 표시되는 이름 · my--pc-.Local")},
  };
  RegistrationSteps steps;
  steps.show();
  // Before the name is known the line says that it is being checked, and the phone line stays
  // empty.
  EXPECT_EQ(steps.nameLine(), QStringLiteral("등록할 PC · 확인 중"));
  EXPECT_EQ(steps.phoneNameLine(), QString());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    steps.setComputerName(c.name);
    EXPECT_EQ(steps.nameLine(), c.nameLine);
    EXPECT_EQ(steps.phoneNameLine(), c.phoneLine);
  }
}

// --- The page under the router ----------------------------------------------------------------

TEST_F(DeviceRegistrationTest, APendingPcIsPolledUntilActiveAndTheShellAppears) {
  signedInWithoutDevice();
  useModel();
  ASSERT_TRUE(openOnPage());
  const std::string id = text("device_id");
  const auto registered = model->device(id);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->status, "PENDING");
  EXPECT_EQ(registered->name, "DESKTOP-AB12CD.LOCAL");
  EXPECT_EQ(registered->platform, "windows");
  EXPECT_EQ(text("device_status"), "PENDING");
  EXPECT_EQ(label("title"), QStringLiteral("기기 등록 승인이 필요합니다"));
  EXPECT_TRUE(visible("waitRow"));
  EXPECT_FALSE(visible("retryButton"));
  ASSERT_TRUE(page()->isPolling());
  // The timers are test objects fired by hand, so the 3000 ms interval is checked without waiting
  // for it.
  ASSERT_EQ(timers.timers().size(), 1u);
  EXPECT_EQ(timers.timers().front()->interval(), std::chrono::milliseconds(3000));

  // Still waiting at the service: the page keeps polling.
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.requestCount("/v1/devices/" + id) == 1; }));
  // A tick while a poll is still out is skipped, so the next one waits for its answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page()->isPollInFlight(); }));
  EXPECT_EQ(router()->screen(), RouterScreen::deviceRegistration);
  EXPECT_TRUE(page()->isPolling());
  // The phone approves this PC; the next poll finds it ACTIVE.
  ASSERT_TRUE(model->phoneApprovesDevice(id));
  timers.fire();
  EXPECT_TRUE(waitForScreen(RouterScreen::mainShell, 10000));
  EXPECT_EQ(text("device_status"), "ACTIVE");
  // Polling asks for the state of the existing registration; one post in total shows that it never
  // registered a second time.
  EXPECT_EQ(postsTo("/v1/devices"), 1u);
}

// An unknown device is treated as a rejection: polling stops, the stored id goes, and nothing is
// registered again until the user presses retry.
TEST_F(DeviceRegistrationTest, ARejectedPollShowsTheRejectionAndRetryRegistersAgain) {
  signedInWithoutDevice();
  useModel();
  ASSERT_TRUE(openOnPage());
  const std::string first = text("device_id");
  // The service no longer knows the registration: DEVICE_NOT_FOUND on the poll.
  model->forgetDevice(first);
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->isBlocked(); }, 10000));
  EXPECT_FALSE(page()->isRevoked());
  EXPECT_FALSE(page()->isPolling());
  EXPECT_EQ(label("title"), QStringLiteral("등록이 거절되었습니다"));
  EXPECT_EQ(label("message"), QStringLiteral("기존 휴대폰에서 이 PC의 등록을 거절했습니다. 본인이 "
                                             "맞다면 다시 시도해 주세요."));
  EXPECT_FALSE(visible("waitRow"));
  EXPECT_EQ(text("device_id"), "<none>");
  EXPECT_EQ(postsTo("/v1/devices"), 1u);

  auto* retry = page()->findChild<QPushButton*>(QStringLiteral("retryButton"));
  ASSERT_TRUE(retry != nullptr && retry->isVisible());
  retry->click();
  // The request is logged before its reply has been handled, so a second wait follows for the page
  // to finish with it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return postsTo("/v1/devices") == 2; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page()->isChecking(); }, 10000));
  EXPECT_FALSE(page()->isBlocked());
  EXPECT_TRUE(page()->isPolling());
  // A new registration, waiting for the phone again.
  const std::string second = text("device_id");
  EXPECT_NE(second, first);
  ASSERT_TRUE(model->device(second).has_value());
  EXPECT_EQ(model->device(second)->status, "PENDING");
}

// Here the service still knows the device and answers REJECTED, in contrast to the test before,
// where it had forgotten it. The page looks the same, but the status is stored.
TEST_F(DeviceRegistrationTest, APhonesRejectionEndsThePollWithTheRejectionTexts) {
  signedInWithoutDevice();
  useModel();
  ASSERT_TRUE(openOnPage());
  const std::string id = text("device_id");
  ASSERT_TRUE(model->phoneRejectsDevice(id));
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->isBlocked(); }, 10000));
  EXPECT_FALSE(page()->isRevoked());
  EXPECT_FALSE(page()->isPolling());
  EXPECT_EQ(label("title"), QStringLiteral("등록이 거절되었습니다"));
  EXPECT_EQ(text("device_status"), "REJECTED");
  // Retrying after a rejection is a new registration, not a status check of the old one.
  page()->findChild<QPushButton*>(QStringLiteral("retryButton"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return postsTo("/v1/devices") == 2; }, 10000));
  // The new id is stored only after the reply, so it is waited for and not compared at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("device_id") != id; }, 10000));
}

// With an empty status the model's reply counts as ACTIVE. The test uses startUp() and not
// openOnPage(), because the registration page may be gone before it could be seen.
TEST_F(DeviceRegistrationTest, AnActiveRegistrationGoesStraightToTheShell) {
  signedInWithoutDevice();
  useModel();
  // The service takes this PC at once and says nothing of a status.
  model->setRegistrationStatus("");
  ASSERT_TRUE(startUp());
  EXPECT_TRUE(waitForScreen(RouterScreen::mainShell, 10000));
  EXPECT_EQ(text("device_status"), "ACTIVE");
  EXPECT_EQ(model->device(text("device_id"))->status, "ACTIVE");
  // An active registration leaves nothing to ask for, so the device's own path is never requested.
  EXPECT_EQ(service.requestCount("/v1/devices/" + text("device_id")), 0u);
}

// Revocation is a state of its own beside rejection, with another title, though both offer the
// retry button. The replies are scripted, since the poll just has to see REVOKED.
TEST_F(DeviceRegistrationTest, ARevokedPcShowsTheRevocationTexts) {
  signedInWithoutDevice();
  scriptRegistration(R"({"status":"PENDING","device_id":"dev9"})");
  service.script("GET", "/v1/devices/dev9", ScriptedReply::json(200, R"({"status":"REVOKED"})"));
  ASSERT_TRUE(openOnPage());
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->isRevoked(); }, 10000));
  EXPECT_EQ(label("title"), QStringLiteral("기기 등록이 해제되었습니다"));
  EXPECT_TRUE(visible("retryButton"));
}

TEST_F(DeviceRegistrationTest, AFailedPollShowsItsMessageAndTheNextBringsTheRowBack) {
  signedInWithoutDevice();
  scriptRegistration(R"({"status":"PENDING","device_id":"dev9"})");
  // The two replies are given in order: the first poll is turned away with 429, the second finds
  // the PC pending.
  service.script("GET", "/v1/devices/dev9",
                 {ScriptedReply::json(429, R"({"code":"RATE_LIMITED","message":"잠시만요."})"),
                  ScriptedReply::json(200, R"({"status":"PENDING"})")});
  ASSERT_TRUE(openOnPage());
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->errorText().has_value(); }, 10000));
  EXPECT_EQ(*page()->errorText(), QStringLiteral("잠시만요."));
  EXPECT_FALSE(visible("waitRow"));
  EXPECT_TRUE(visible("retryButton"));
  // A failed poll says nothing about the registration, so the timer keeps running and the next
  // success can clear the message without the user's help.
  EXPECT_TRUE(page()->isPolling());
  timers.fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page()->errorText().has_value(); }, 10000));
  EXPECT_TRUE(visible("waitRow"));
  EXPECT_FALSE(visible("retryButton"));
}

// When the registration itself fails there is no device to ask about. Unlike after a failed poll,
// nothing is polled and the retry button is the way on, next to the service's own message.
TEST_F(DeviceRegistrationTest, AFailedRegistrationShowsTheServiceMessage) {
  signedInWithoutDevice();
  service.script("POST", "/v1/devices",
                 ScriptedReply::json(403, R"({"code":"DEVICE_LIMIT","message":"기기가 많아요."})"));
  ASSERT_TRUE(openOnPage());
  EXPECT_EQ(page()->errorText(), std::optional<QString>(QStringLiteral("기기가 많아요.")));
  EXPECT_FALSE(page()->isPolling());
  EXPECT_TRUE(visible("retryButton"));
  EXPECT_FALSE(visible("waitRow"));
}

}  // namespace
}  // namespace qela::app
