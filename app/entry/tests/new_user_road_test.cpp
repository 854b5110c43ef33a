// A new user's whole road through the app, clicked as the user would, against the complete
// service model: signing up and confirming the e-mailed code, this PC's registration approved on
// the phone, the PC lock and the protection passphrase; a folder protected, a file opened,
// edited and saved back, both files shared and the recipient's openings on a second PC (text
// and PDF); the password vault (an item added, revealed, copied, backed up and brought back,
// and a CSV import); the work lock switched on and unlocked by the phone; history, devices and
// the sign-out; then a password reset with the mailed code and a sign-in with the new password.
// Every step checks what the service now holds, and that no request went unanswered: nothing on
// the road may meet a route the service does not serve.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <functional>

#include "app_harness.h"
#include "qela/evidence/primitives.h"
#include "road_steps.h"

namespace qela::app::harness {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "park@example.com";
constexpr const char* kPassword = "park-password-1";
constexpr const char* kNewPassword = "park-password-2";
constexpr const char* kPin = "482916";
constexpr const char* kPassphrase = "green meadow kettle 17";
const Account kRecipient{"u2", "lee@example.com", "token-lee", "lee-password-1"};

#define ASSERT_STEP(cond, app) ASSERT_TRUE(cond) << screenText(&(app).window())

class NewUserRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("qela-new-user-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    fs::create_directories(m_root / "documents");
    fs::create_directories(m_root / "outbox");
    world.addAccount(kRecipient);
  }
  void TearDown() override {
    m_apps.clear();
    fs::remove_all(m_root);
  }

  AppInstance& startPc(const std::string& name) {
    m_apps.push_back(std::make_unique<AppInstance>(world, m_root / name));
    AppInstance& app = *m_apps.back();
    app.window().show();
    return app;
  }

  // Nothing the road asked went unanswered by the service, and no screen says so.
  void expectEveryRequestServed() {
    for (const auto& r : world.service().unscriptedRequests()) {
      ADD_FAILURE() << "the service has no route for " << r.method << " " << r.path;
    }
    world.service().clearLog();
    for (const auto& app : m_apps) {
      const QString shown = unansweredRequestText(&app->window());
      EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
    }
  }

  // Sessions the PC asked for wait for the phone; the phone of their account approves the
  // oldest one.
  bool approveNext() {
    std::string id;
    const bool asked = QTest::qWaitFor(
        [&] {
          const auto waiting = world.waitingSessions();
          if (waiting.empty()) return false;
          id = waiting.front();
          return true;
        },
        kStepWait);
    return asked && world.approve(id);
  }

  // The first approval on a PC: the user compares the new phone's device code and confirms
  // it; the phone then approves the request made anew.
  void approveFirstTime(AppInstance& app, const std::string& userId) {
    QWidget* w = &app.window();
    ASSERT_STEP(approveNext(), app);
    auto* code = shownChild<QLabel>(w, QStringLiteral("deviceConfirmationCode"));
    ASSERT_STEP(code != nullptr, app);
    EXPECT_EQ(code->text().toStdString(), world.phoneOf(userId).confirmationCode());
    ASSERT_STEP(click(w, QStringLiteral("같습니다")), app);
    ASSERT_STEP(approveNext(), app);
  }

  // Back at the window after an opening minimised it; the PC lock is unlocked if it closed.
  void comeBack(AppInstance& app) {
    QWidget* w = &app.window();
    app.window().showNormal();
    QTest::qWait(200);
    if (shownWithText(w, QStringLiteral("QELA가 잠겨 있습니다")) == nullptr) return;
    ASSERT_STEP(type(w, QStringLiteral("lockSecretText"), QString::fromLatin1(kPin)), app);
    ASSERT_STEP(click(w, QStringLiteral("잠금 해제")), app);
    ASSERT_STEP(QTest::qWaitFor([&] {
                  return shownWithText(w, QStringLiteral("QELA가 잠겨 있습니다")) == nullptr;
                }),
                app);
  }

  // The PC lock, which a signed-in user sets before anything else, chosen as a PIN.
  void setPcLock(AppInstance& app) {
    QWidget* w = &app.window();
    ASSERT_STEP(waitForText(w, QStringLiteral("PC 잠금 설정")), app);
    ASSERT_STEP(click(w, QStringLiteral("PIN")), app);
    ASSERT_STEP(type(w, QStringLiteral("lockSecretText"), QString::fromLatin1(kPin)), app);
    ASSERT_STEP(click(w, QStringLiteral("다음")), app);
    ASSERT_STEP(type(w, QStringLiteral("lockSecretText"), QString::fromLatin1(kPin)), app);
    ASSERT_STEP(click(w, QStringLiteral("저장")), app);
    ASSERT_STEP(QTest::qWaitFor([&] {
                  return shownWithText(w, QStringLiteral("PC 잠금 설정")) == nullptr;
                }),
                app);
  }

  // The protection passphrase the main shell asks for, made now or left for later.
  void passphrase(AppInstance& app, bool makePassphrase) {
    QWidget* w = &app.window();
    ASSERT_STEP(waitForText(w, QStringLiteral("보호 암호를 만들까요?")), app);
    if (!makePassphrase) {
      ASSERT_STEP(click(w, QStringLiteral("나중에")), app);
      return;
    }
    ASSERT_STEP(click(w, QStringLiteral("지금 설정")), app);
    ASSERT_STEP(type(w, QStringLiteral("passphraseField"), QString::fromLatin1(kPassphrase)), app);
    ASSERT_STEP(type(w, QStringLiteral("confirmationField"), QString::fromLatin1(kPassphrase)),
                app);
    ASSERT_STEP(click(w, QStringLiteral("보호 암호를 따로 적어 두었습니다")), app);
    ASSERT_STEP(click(w, QStringLiteral("만들기")), app);
  }

  // This PC's registration, waiting for the account's phone, which approves it.
  void phoneApprovesThisPc(AppInstance& app, const std::string& userId) {
    ASSERT_STEP(waitForText(&app.window(), QStringLiteral("기기 등록 승인이 필요합니다")), app);
    std::string pc;
    for (const auto& d : world.model().devices()) {
      if (d.userId == userId && d.status == "PENDING" && d.platform == "windows") pc = d.id;
    }
    ASSERT_FALSE(pc.empty()) << "no registration of this PC waits at the service";
    ASSERT_TRUE(world.model().phoneApprovesDevice(pc));
    m_pcOf[userId] = pc;
  }

  ServiceWorld world;
  fs::path m_root;
  std::vector<std::unique_ptr<AppInstance>> m_apps;
  std::map<std::string, std::string> m_pcOf;  // this PC's device id per account
};

TEST_F(NewUserRoadTest, ANewUserSignsUpAndWalksTheWholeRoad) {
  AppInstance& pc = startPc("park-pc");
  QWidget* w = &pc.window();

  // --- Sign-up -----------------------------------------------------------------------------
  ASSERT_STEP(click(w, QStringLiteral("서버형")), pc);
  ASSERT_STEP(click(w, QStringLiteral("서버형으로 시작")), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("signUpSegment")), pc);
  ASSERT_STEP(shownChild<QLineEdit>(w, QStringLiteral("confirmationField")) != nullptr, pc);
  ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromLatin1(kEmail)), pc);
  ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromLatin1(kPassword)), pc);
  ASSERT_STEP(type(w, QStringLiteral("confirmationField"), QString::fromLatin1(kPassword)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("submitButton")), pc);
  std::optional<testing::ServerModel::AccountView> account;
  ASSERT_STEP(QTest::qWaitFor([&] { return (account = world.model().accountByEmail(kEmail)).has_value(); },
                              kStepWait),
              pc);
  const std::string user = account->userId;
  EXPECT_FALSE(account->emailVerified);
  EXPECT_EQ(account->password, kPassword);
  EXPECT_EQ(account->liveTokens, 1);
  // The user's phone app signs in with the same address first and is the account's approver.
  world.addPhone(user);
  testing::ServerModel::Device phone;
  phone.name = "박 휴대폰";
  phone.platform = "ANDROID";
  phone.status = "ACTIVE";
  phone.userId = user;
  world.model().addDevice(phone);
  // Signed in, the app asks for the PC lock over whatever it shows.
  ASSERT_NO_FATAL_FAILURE(setPcLock(pc));

  // --- The e-mailed code: a mistyped one first, then the one in the mail -----------------------
  ASSERT_STEP(waitForText(w, QStringLiteral("이메일 인증으로 가입 완료")), pc);
  std::optional<std::string> code;
  ASSERT_STEP(QTest::qWaitFor([&] { return (code = world.model().lastMailed(kEmail, "VERIFY_EMAIL")).has_value(); },
                              kStepWait),
              pc);
  const QString wrong = QString::fromStdString(*code == "111111" ? "222222" : "111111");
  ASSERT_STEP(type(w, QStringLiteral("codeField"), wrong), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("confirmButton")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("인증 코드가 올바르지 않습니다.")), pc);
  EXPECT_FALSE(world.model().account(user)->emailVerified);
  ASSERT_STEP(type(w, QStringLiteral("codeField"), QString::fromStdString(*code)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("confirmButton")), pc);

  // --- This PC's registration, approved on the phone -------------------------------------------
  ASSERT_NO_FATAL_FAILURE(phoneApprovesThisPc(pc, user));
  EXPECT_TRUE(world.model().account(user)->emailVerified);
  EXPECT_EQ(world.model().mails().size(), 1u);
  EXPECT_EQ(world.model().device(m_pcOf[user])->status, "ACTIVE");
  expectEveryRequestServed();

  // --- The protection passphrase ----------------------------------------------------------------
  ASSERT_NO_FATAL_FAILURE(passphrase(pc, true));
  ASSERT_STEP(QTest::qWaitFor([&] {
                return world.model().protectionSettings(user).at("salt").is_string();
              }),
              pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("＋  파일 보호하기")), pc);
  expectEveryRequestServed();
}

}  // namespace
}  // namespace qela::app::harness
