// A new user's whole road through the app, clicked as the user would, against the complete
// service model: the update check and the privacy notice before anything else; signing up and
// confirming the e-mailed code, this PC's registration approved on the phone, the PC lock and
// the protection passphrase; a folder protected, a file opened, edited and saved back, both
// files shared and the recipient's openings on a second PC (text and PDF); the password vault
// (an item added, revealed, copied, backed up and brought back, and a CSV import); the work lock
// switched on and unlocked by the phone; history, devices and the sign-out; a password reset
// with the mailed code and a sign-in with the new password; the privacy notice from the
// settings and, last, the account's deletion. Every step checks what the service now holds,
// and that no request went unanswered: nothing on the road may meet a route the service does
// not serve.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <functional>

#include "app_harness.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/components.h"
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
constexpr const char* kPrivacyNotice =
    "QELA 개인정보처리 안내\n\n보호 암호와 파일 내용은 서버로 보내지 않습니다.";

#define ASSERT_STEP(cond, app) ASSERT_TRUE(cond) << screenText(&(app).window())

class NewUserRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("qela-new-user-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    fs::create_directories(m_root / "documents");
    fs::create_directories(m_root / "outbox");
    world.addAccount(kRecipient);
    // The installed build is the newest: the update check finds nothing to offer.
    world.model().setReleasePolicy(
        "windows",
        {{"platform", "windows"}, {"minimum_version_code", 0}, {"latest_version_code", 0}});
    world.model().setPrivacyNotice(kPrivacyNotice);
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

  // No request so far carried the text (a secret that stays on the PC).
  void expectNeverSent(const std::string& secret) {
    for (const auto& r : world.service().requests()) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.method << " " << r.path;
      EXPECT_EQ(r.query.find(secret), std::string::npos) << r.method << " " << r.path;
    }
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
    ASSERT_STEP(QTest::qWaitFor(
                    [&] { return shownWithText(w, QStringLiteral("PC 잠금 설정")) == nullptr; }),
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

  // The id of the account's one live file of that name; "" when there is none or several.
  std::string onlyFileOf(const std::string& userId, const std::string& name) {
    std::string id;
    for (int i = 1; i < 50; ++i) {
      const auto f = world.model().file("file-" + std::to_string(i));
      if (!f || f->deleted || f->ownerId != userId || f->name != name) continue;
      if (!id.empty()) return {};
      id = f->fileId;
    }
    return id;
  }

  // The share dialog of the named row: the recipient's e-mail, a generated code, the grant
  // approved on the phone, then the container exported for the recipient. The code.
  QString shareAndExport(AppInstance& app, const QString& fileName, const fs::path& target) {
    QWidget* w = &app.window();
    const std::size_t before = world.model().shares().size();
    QWidget* button = nullptr;
    if (!QTest::qWaitFor([&] {
          button = rowButton(w, fileName, QStringLiteral("👤  공유"));
          return button != nullptr;
        })) {
      ADD_FAILURE() << "no share button for " << fileName.toStdString() << "\n" << screenText(w);
      return {};
    }
    QTest::mouseClick(button, Qt::LeftButton);
    const bool asked =
        type(w, QStringLiteral("shareEmail"), QString::fromStdString(kRecipient.email)) &&
        click(w, QStringLiteral("코드 만들기"));
    auto* field = asked ? shownChild<QLineEdit>(w, QStringLiteral("shareCode")) : nullptr;
    if (field == nullptr || field->text().size() < 8) {
      ADD_FAILURE() << "no share code\n" << screenText(w);
      return {};
    }
    const QString code = field->text();
    if (!click(w, QStringLiteral("공유 설정 승인")) || !approveNext() ||
        !QTest::qWaitFor([&] { return world.model().shares().size() == before + 1; }) ||
        !waitForText(w, QStringLiteral("📋 코드 복사"))) {
      ADD_FAILURE() << "the grant was not posted\n" << screenText(w);
      return {};
    }
    app.picker().answers.push_back(QString::fromStdString(target.string()));
    if (!click(w, QStringLiteral("↗ 보호된 파일(.qela) 내보내기")) ||
        !QTest::qWaitFor([&] { return fs::exists(target); })) {
      ADD_FAILURE() << "nothing exported\n" << screenText(w);
      return {};
    }
    // The export hands the container over and closes the dialog.
    if (!QTest::qWaitFor(
            [&] { return shownChild<QLineEdit>(w, QStringLiteral("shareEmail"), 0) == nullptr; })) {
      ADD_FAILURE() << "the share dialog stayed\n" << screenText(w);
    }
    return code;
  }

  // Answers what an opening of a received file asks until `done`: the share code, the device
  // code of a phone new to this PC, and the phone's approval of each session.
  void answerOpening(AppInstance& app, const std::string& userId, const QString& code,
                     const std::function<bool()>& done) {
    QWidget* w = &app.window();
    const bool finished = QTest::qWaitFor(
        [&] {
          if (done()) return true;
          if (auto* field = shownChild<QLineEdit>(w, QStringLiteral("shareCodeField"), 0);
              field != nullptr && field->text().isEmpty()) {
            QTest::keyClicks(field, code);
            (void)click(w, QStringLiteral("승인으로 계속"), 1000);
          }
          if (auto* device = shownChild<QLabel>(w, QStringLiteral("deviceConfirmationCode"), 0)) {
            EXPECT_EQ(device->text().toStdString(), world.phoneOf(userId).confirmationCode());
            (void)click(w, QStringLiteral("같습니다"), 1000);
          }
          for (const std::string& id : world.waitingSessions()) (void)world.approve(id);
          return false;
        },
        30000);
    ASSERT_STEP(finished, app);
  }

  // The vault page's "⋮" menu entry of that text.
  bool vaultMenu(AppInstance& app, const QString& entry) {
    for (QMenu* menu : app.window().findChildren<QMenu*>()) {
      for (QAction* action : menu->actions()) {
        if (action->text() == entry && action->isEnabled()) {
          action->trigger();
          return true;
        }
      }
    }
    return false;
  }

  // Types the backup password into the dialog's fields and confirms it.
  bool answerBackupPassword(AppInstance& app, const QString& password, const QString& confirm) {
    auto* dialog = shownChild<QWidget>(&app.window(), QStringLiteral("qelaBackupPasswordDialog"));
    if (dialog == nullptr) return false;
    for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) QTest::keyClicks(field, password);
    return click(dialog, confirm);
  }

  // The settings row of that title on the shown settings page, tapped.
  bool tapRow(AppInstance& app, const QString& title) {
    ui::StatusRow* row = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
          for (QWidget* candidate : app.window().findChildren<QWidget*>()) {
            auto* status = dynamic_cast<ui::StatusRow*>(candidate);
            if (status != nullptr && status->isVisible() && status->title() == title) row = status;
          }
          return row != nullptr;
        },
        kStepWait);
    if (shown) QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    return shown;
  }

  // The privacy page that `open` brings up shows the service's notice, line by line, read anew;
  // then back to the page before.
  void readPrivacyNotice(AppInstance& app, const std::function<bool()>& open) {
    QWidget* w = &app.window();
    const int reads = world.model().privacyNoticeReads();
    ASSERT_STEP(open(), app);
    auto* notice = shownChild<QLabel>(w, QStringLiteral("privacyText"));
    ASSERT_STEP(notice != nullptr, app);
    for (const QString& line : QString::fromUtf8(kPrivacyNotice).split(QLatin1Char('\n'))) {
      EXPECT_TRUE(notice->text().contains(line)) << notice->text().toStdString();
    }
    EXPECT_EQ(world.model().privacyNoticeReads(), reads + 1);
    ASSERT_STEP(click(w, QStringLiteral("←")), app);
    ASSERT_STEP(QTest::qWaitFor([&] {
                  return shownChild<QLabel>(w, QStringLiteral("privacyText"), 0) == nullptr;
                }),
                app);
  }

  // The account's phone approves the work-unlock request the PC shows as a QR code.
  bool phoneApprovesWorkUnlock(AppInstance& app) {
    std::string id;
    const bool asked = QTest::qWaitFor(
        [&] {
          for (const auto& r : world.model().workUnlockRequests()) {
            if (r.status == "PENDING") id = r.id;
          }
          return !id.empty() && shownChild<QWidget>(&app.window(), QStringLiteral("qr"), 0);
        },
        kStepWait);
    return asked && world.model().phoneApprovesWorkUnlock(id);
  }

  ServiceWorld world;
  fs::path m_root;
  std::vector<std::unique_ptr<AppInstance>> m_apps;
  std::map<std::string, std::string> m_pcOf;  // this PC's device id per account
};

TEST_F(NewUserRoadTest, ANewUserSignsUpAndWalksTheWholeRoad) {
  AppInstance& pc = startPc("park-pc");
  QWidget* w = &pc.window();

  // --- Sign-up, after the privacy notice and the update check ----------------------------------
  ASSERT_STEP(click(w, QStringLiteral("서버형")), pc);
  ASSERT_STEP(click(w, QStringLiteral("서버형으로 시작")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().releasePolicyReads("windows") >= 1; }),
              pc);
  ASSERT_NO_FATAL_FAILURE(
      readPrivacyNotice(pc, [&] { return clickNamed(w, QStringLiteral("privacyButton")); }));
  ASSERT_STEP(clickNamed(w, QStringLiteral("signUpSegment")), pc);
  ASSERT_STEP(shownChild<QLineEdit>(w, QStringLiteral("confirmationField")) != nullptr, pc);
  ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromLatin1(kEmail)), pc);
  ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromLatin1(kPassword)), pc);
  ASSERT_STEP(type(w, QStringLiteral("confirmationField"), QString::fromLatin1(kPassword)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("submitButton")), pc);
  std::optional<testing::ServerModel::AccountView> account;
  ASSERT_STEP(
      QTest::qWaitFor([&] { return (account = world.model().accountByEmail(kEmail)).has_value(); },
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
  // Signed in, the app asks for the PC lock over whatever it shows; the lock stays on the PC.
  ASSERT_NO_FATAL_FAILURE(setPcLock(pc));
  expectNeverSent(kPin);

  // --- The e-mailed code: a mistyped one first, then the one in the mail -----------------------
  ASSERT_STEP(waitForText(w, QStringLiteral("이메일 인증으로 가입 완료")), pc);
  std::optional<std::string> code;
  ASSERT_STEP(
      QTest::qWaitFor(
          [&] { return (code = world.model().lastMailed(kEmail, "VERIFY_EMAIL")).has_value(); },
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
  ASSERT_STEP(QTest::qWaitFor(
                  [&] { return world.model().protectionSettings(user).at("salt").is_string(); }),
              pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("＋  파일 보호하기")), pc);
  expectNeverSent(kPassphrase);
  expectEveryRequestServed();

  // --- A folder protected: each file beside its source, registered with its content's hash ----
  const fs::path folder = m_root / "documents";
  writeFile(folder / "minutes.txt", "first draft\n");
  writePdf(folder / "guide.pdf", QStringLiteral("Quarterly guide"));
  const std::string guideBytes = readFile(folder / "guide.pdf");
  pc.picker().answers.push_back(QString::fromStdString(folder.string()));
  ASSERT_STEP(click(w, QStringLiteral("📁  폴더 보호하기")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("2개 파일을 보호할까요?")), pc);
  ASSERT_STEP(click(w, QStringLiteral("보호하기")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.")),
              pc);
  ASSERT_STEP(click(w, QStringLiteral("확인")), pc);
  const std::string minutesId = onlyFileOf(user, "minutes.txt");
  const std::string guideId = onlyFileOf(user, "guide.pdf");
  ASSERT_FALSE(minutesId.empty());
  ASSERT_FALSE(guideId.empty());
  EXPECT_EQ(world.model().file(minutesId)->current().sha256,
            evidence::sha256Hex(std::string_view("first draft\n")));
  EXPECT_EQ(world.model().file(guideId)->current().sha256, evidence::sha256Hex(guideBytes));
  EXPECT_TRUE(fs::exists(folder / "minutes.txt.qela"));
  EXPECT_TRUE(fs::exists(folder / "guide.pdf.qela"));
  expectEveryRequestServed();

  // --- Opened after the phone's approval, edited, saved back as revision 2 ---------------------
  QWidget* open = nullptr;
  ASSERT_STEP(QTest::qWaitFor([&] {
                open = rowButton(w, QStringLiteral("minutes.txt"), QStringLiteral("열기"));
                return open != nullptr;
              }),
              pc);
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(approveFirstTime(pc, user));
  ASSERT_STEP(QTest::qWaitFor([&] { return !pc.editor().opened.empty(); }), pc);
  const fs::path copy = pc.editor().opened.back();
  EXPECT_EQ(readFile(copy), "first draft\n");
  writeFile(copy, "second draft, edited\n");
  ASSERT_STEP(
      QTest::qWaitFor([&] { return world.model().file(minutesId)->revisions.size() == 2; }, 20000),
      pc);
  EXPECT_EQ(world.model().file(minutesId)->current().sha256,
            evidence::sha256Hex(std::string_view("second draft, edited\n")));
  EXPECT_EQ(world.model().commitsAccepted(minutesId), 1u);
  ASSERT_NO_FATAL_FAILURE(comeBack(pc));
  expectEveryRequestServed();

  // --- Both files shared with the recipient and exported for them ------------------------------
  const fs::path minutesExport = m_root / "outbox" / "minutes.txt.qela";
  const fs::path guideExport = m_root / "outbox" / "guide.pdf.qela";
  const QString minutesCode = shareAndExport(pc, QStringLiteral("minutes.txt"), minutesExport);
  ASSERT_FALSE(minutesCode.isEmpty());
  const QString guideCode = shareAndExport(pc, QStringLiteral("guide.pdf"), guideExport);
  ASSERT_FALSE(guideCode.isEmpty());
  const auto shares = world.model().shares();
  ASSERT_EQ(shares.size(), 2u);
  for (const auto& share : shares) {
    EXPECT_EQ(share.ownerId, user);
    EXPECT_EQ(share.granteeEmail, kRecipient.email);
    EXPECT_EQ(share.opens, 0);
  }
  EXPECT_EQ(readFile(minutesExport), readFile(folder / "minutes.txt.qela"));
  expectEveryRequestServed();

  // --- The recipient signs in on a PC of their own and opens the text and the PDF --------------
  AppInstance& other = startPc("lee-pc");
  QWidget* r = &other.window();
  ASSERT_STEP(click(r, QStringLiteral("서버형")), other);
  ASSERT_STEP(click(r, QStringLiteral("서버형으로 시작")), other);
  ASSERT_STEP(type(r, QStringLiteral("emailField"), QString::fromStdString(kRecipient.email)),
              other);
  ASSERT_STEP(type(r, QStringLiteral("passwordField"), QString::fromStdString(kRecipient.password)),
              other);
  ASSERT_STEP(clickNamed(r, QStringLiteral("submitButton")), other);
  ASSERT_NO_FATAL_FAILURE(setPcLock(other));
  ASSERT_NO_FATAL_FAILURE(phoneApprovesThisPc(other, kRecipient.userId));
  EXPECT_EQ(world.model().signIns(kRecipient.userId), 1);
  ASSERT_NO_FATAL_FAILURE(passphrase(other, false));
  ASSERT_STEP(click(r, QStringLiteral("받은 파일")), other);
  ASSERT_STEP(QTest::qWaitFor([&] {
                return rowButton(r, QStringLiteral("guide.pdf"), QStringLiteral("파일 가져오기")) !=
                       nullptr;
              }),
              other);
  other.picker().answers.push_back(QString::fromStdString(minutesExport.string()));
  ASSERT_STEP(click(r, QStringLiteral("📁  보호 파일(.qela) 가져오기")), other);
  ASSERT_NO_FATAL_FAILURE(answerOpening(other, kRecipient.userId, minutesCode,
                                        [&] { return !other.editor().opened.empty(); }));
  EXPECT_EQ(readFile(other.editor().opened.back()), "second draft, edited\n");
  const auto minutesShare = [&] {
    for (const auto& share : world.model().shares()) {
      if (share.fileId == minutesId) return share;
    }
    return testing::ServerModel::StoredShare{};
  };
  EXPECT_EQ(minutesShare().opens, 1);
  ASSERT_NO_FATAL_FAILURE(comeBack(other));
  other.picker().answers.push_back(QString::fromStdString(guideExport.string()));
  ASSERT_STEP(click(r, QStringLiteral("📁  보호 파일(.qela) 가져오기")), other);
  ASSERT_NO_FATAL_FAILURE(answerOpening(other, kRecipient.userId, guideCode, [&] {
    return shownChild<QWidget>(r, QStringLiteral("qelaSecureViewer"), 0) != nullptr;
  }));
  EXPECT_EQ(other.editor().opened.size(), 1u);
  for (const auto& share : world.model().shares()) EXPECT_EQ(share.opens, 1);
  ASSERT_STEP(click(r, QStringLiteral("닫기")), other);
  expectEveryRequestServed();

  // --- The password vault: an item added, revealed after the phone's approval, copied ----------
  ASSERT_NO_FATAL_FAILURE(comeBack(pc));
  ASSERT_STEP(clickTab(w, QStringLiteral("비밀번호")), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("vaultFirstItem")), pc);
  VaultItemEditor* editor = nullptr;
  ASSERT_STEP(
      QTest::qWaitFor([&] { return (editor = shownOfClass<VaultItemEditor>(w)) != nullptr; }), pc);
  const QString secret = QStringLiteral("mail-Secret-42!");
  typeInto(editor->titleField(), QStringLiteral("메일"));
  QTest::keyClicks(qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("username"))),
                   QStringLiteral("park"));
  QTest::keyClicks(qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("password"))),
                   secret);
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().vaultItems(user).size() == 1; }), pc);
  const auto item = world.model().vaultItems(user).front();
  EXPECT_EQ(item.version, 1);
  EXPECT_EQ(item.deviceId, m_pcOf[user]);
  // Sealed: neither the name nor the secret reaches the service in clear.
  EXPECT_EQ(item.meta.find("메일"), std::string::npos);
  EXPECT_EQ(item.secret.find(secret.toStdString()), std::string::npos);
  QFrame* row = nullptr;
  ASSERT_STEP(QTest::qWaitFor([&] {
                return (row = shownChild<QFrame>(w, QStringLiteral("vaultItemRow"), 0)) != nullptr;
              }),
              pc);
  const std::size_t beforeUnlock = world.model().sessions().size();
  QTest::mouseClick(row, Qt::LeftButton);
  if (QWidget* approve = shownChild<QWidget>(w, QStringLiteral("vaultApproveAndView"), 2000)) {
    QTest::mouseClick(approve, Qt::LeftButton);
  }
  ASSERT_STEP(approveNext(), pc);
  VaultItemView* view = nullptr;
  ASSERT_STEP(QTest::qWaitFor([&] {
                view = shownOfClass<VaultItemView>(w);
                return view != nullptr;
              }),
              pc);
  EXPECT_EQ(world.model().sessions()[beforeUnlock].actionType, "VAULT_UNLOCK");
  EXPECT_EQ(world.model().sessions()[beforeUnlock].status, "CONSUMED");
  EXPECT_NE(view->shownValue(QStringLiteral("password")), secret);
  QTest::mouseClick(view->revealButton(QStringLiteral("password")), Qt::LeftButton);
  EXPECT_EQ(view->shownValue(QStringLiteral("password")), secret);
  QTest::mouseClick(view->copyButton(QStringLiteral("password")), Qt::LeftButton);
  ASSERT_STEP(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == secret; }), pc);
  // An edit stores the item from the version the page read, as the service asks.
  ASSERT_STEP(clickNamed(w, QStringLiteral("vaultDetailEdit")), pc);
  ASSERT_STEP(
      QTest::qWaitFor([&] { return (editor = shownOfClass<VaultItemEditor>(w)) != nullptr; }), pc);
  typeInto(editor->titleField(), QStringLiteral(" 계정"));
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().vaultItems(user).front().version == 2; }),
              pc);
  EXPECT_EQ(world.model().vaultItems(user).size(), 1u);
  expectEveryRequestServed();

  // --- A backup of the vault, brought back as new items, and a CSV of another app -------------
  const fs::path backup = m_root / "outbox" / "vault-backup.qelavault";
  const QString backupPassword = QStringLiteral("backup-password-9");
  pc.picker().answers.push_back(QString::fromStdString(backup.string()));
  ASSERT_STEP(vaultMenu(pc, QStringLiteral("백업 파일 내보내기")), pc);
  ASSERT_STEP(answerBackupPassword(pc, backupPassword, QStringLiteral("백업 만들기")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return fs::exists(backup); }, 30000), pc);
  EXPECT_EQ(readFile(backup).find(secret.toStdString()), std::string::npos);
  pc.picker().answers.push_back(QString::fromStdString(backup.string()));
  ASSERT_STEP(vaultMenu(pc, QStringLiteral("백업 파일 가져오기")), pc);
  ASSERT_STEP(answerBackupPassword(pc, backupPassword, QStringLiteral("가져오기")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().vaultItems(user).size() == 2; }, 30000),
              pc);
  const fs::path csv = m_root / "documents" / "passwords.csv";
  writeFile(csv, "name,url,username,password\nshop,https://shop.example,park,shop-pass-1\n");
  pc.picker().answers.push_back(QString::fromStdString(csv.string()));
  ASSERT_STEP(vaultMenu(pc, QStringLiteral("다른 앱에서 가져오기 (CSV)")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("비밀번호 1개를 가져올까요?")), pc);
  ASSERT_STEP(click(w, QStringLiteral("가져오기")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().vaultItems(user).size() == 3; }), pc);
  // Each brought-back item is a new one at the service; the edited one is at its second version.
  for (const auto& stored : world.model().vaultItems(user)) {
    EXPECT_EQ(stored.version, stored.id == item.id ? 2 : 1) << stored.id;
  }
  EXPECT_TRUE(world.model().vaultItems(kRecipient.userId).empty());
  expectEveryRequestServed();

  // --- The work lock: switched on for the account, unlocked by the phone, locked again --------
  world.model().setWorkLockSettings(user, {.enforced = true});
  ASSERT_STEP(click(w, QStringLiteral("◉ 계정")), pc);
  ASSERT_STEP(tapRow(pc, QStringLiteral("작업 잠금(QR)")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("지금 잠겨 있어요.")), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("methodPhone")), pc);
  ASSERT_STEP(
      QTest::qWaitFor([&] { return world.model().workLockSettings(user).method == "PHONE"; }), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("unlockNow")), pc);
  ASSERT_STEP(phoneApprovesWorkUnlock(pc), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("지금 풀려 있어요 · 15분 남음")), pc);
  EXPECT_FALSE(world.model().workLockClosed(user));
  ASSERT_STEP(clickNamed(w, QStringLiteral("lockNow")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("지금 잠겨 있어요.")), pc);
  EXPECT_TRUE(world.model().workLockClosed(user));
  // Back in the files: protecting meets the closed lock, which the phone opens on the way.
  ASSERT_STEP(click(w, QStringLiteral("←")), pc);
  ASSERT_STEP(click(w, QStringLiteral("←")), pc);
  ASSERT_STEP(clickTab(w, QStringLiteral("파일 보호")), pc);
  const fs::path notes = folder / "notes.txt";
  writeFile(notes, "locked work\n");
  pc.picker().answers.push_back(QString::fromStdString(notes.string()));
  ASSERT_STEP(click(w, QStringLiteral("＋  파일 보호하기")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("파일 보호·열기·공유가 잠겨 있어요")), pc);
  ASSERT_STEP(phoneApprovesWorkUnlock(pc), pc);
  ASSERT_STEP(click(w, QStringLiteral("보호하기")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.")),
              pc);
  ASSERT_STEP(click(w, QStringLiteral("확인")), pc);
  const std::string notesId = onlyFileOf(user, "notes.txt");
  EXPECT_FALSE(notesId.empty());
  EXPECT_EQ(world.model().workUnlockRequests().size(), 2u);
  expectEveryRequestServed();

  // --- History: the account's openings, grants and vault unlock --------------------------------
  ASSERT_STEP(clickTab(w, QStringLiteral("기록")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("공유 완료")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("minutes.txt")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("guide.pdf")), pc);
  for (const auto& session : world.model().sessions()) {
    EXPECT_TRUE(session.userId == user || session.userId == kRecipient.userId) << session.id;
  }
  expectEveryRequestServed();

  // --- Devices: this PC and the phone, and none of the recipient's -----------------------------
  ASSERT_STEP(clickTab(w, QStringLiteral("내 기기")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("박 휴대폰")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("보호파일을 여는 PC · 이 기기")), pc);
  EXPECT_EQ(world.model().device(m_pcOf[kRecipient.userId])->userId, kRecipient.userId);
  std::size_t listed = 0;
  for (QLabel* label : w->findChildren<QLabel*>()) {
    if (label->isVisible() && label->text().startsWith(QStringLiteral("보호파일을 여는 PC")))
      ++listed;
  }
  EXPECT_EQ(listed, 1u);
  expectEveryRequestServed();

  // --- Sign-out: the service revokes the session's token -------------------------------------
  const int signOutsBefore = world.model().signOuts();
  ASSERT_STEP(click(w, QStringLiteral("⎋ 로그아웃")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("로그아웃할까요?")), pc);
  ASSERT_STEP(click(w, QStringLiteral("로그아웃")), pc);
  ASSERT_STEP(shownChild<QWidget>(w, QStringLiteral("forgotButton")) != nullptr, pc);
  // The local wipe comes first; the service's sign-out is waited for after it.
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().signOuts() == signOutsBefore + 1; }), pc);
  EXPECT_EQ(world.model().account(user)->liveTokens, 0);
  expectEveryRequestServed();

  // --- A password reset with the mailed code, then a sign-in with the new password -------------
  ASSERT_STEP(clickNamed(w, QStringLiteral("forgotButton")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("비밀번호 다시 설정")), pc);
  auto* resetEmail = shownChild<QLineEdit>(w, QStringLiteral("emailField"));
  ASSERT_STEP(resetEmail != nullptr, pc);
  if (resetEmail->text() != QString::fromLatin1(kEmail)) {
    ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromLatin1(kEmail)), pc);
  }
  ASSERT_STEP(clickNamed(w, QStringLiteral("mainButton")), pc);
  std::optional<std::string> resetCode;
  ASSERT_STEP(QTest::qWaitFor([&] {
                return (resetCode = world.model().lastMailed(kEmail, "PASSWORD_RESET")).has_value();
              }),
              pc);
  ASSERT_STEP(type(w, QStringLiteral("codeField"), QString::fromStdString(*resetCode)), pc);
  ASSERT_STEP(type(w, QStringLiteral("newPasswordField"), QString::fromLatin1(kNewPassword)), pc);
  ASSERT_STEP(type(w, QStringLiteral("confirmationField"), QString::fromLatin1(kNewPassword)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("mainButton")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("비밀번호를 변경했습니다")), pc);
  EXPECT_EQ(world.model().account(user)->password, kNewPassword);
  ASSERT_STEP(clickNamed(w, QStringLiteral("backButton")), pc);
  ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromLatin1(kEmail)), pc);
  ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromLatin1(kNewPassword)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("submitButton")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return world.model().signIns(user) == 1; }), pc);
  // This PC is still the account's: its registration is taken up again, no new one waits.
  ASSERT_STEP(waitForText(w, QStringLiteral("＋  파일 보호하기"), 30000) ||
                  shownWithText(w, QStringLiteral("보호 암호를 만들까요?")) != nullptr,
              pc);
  for (const auto& d : world.model().devices()) EXPECT_NE(d.status, "PENDING") << d.id;
  expectEveryRequestServed();

  // --- The privacy notice from the settings, then the account deleted for good -----------------
  if (shownWithText(w, QStringLiteral("보호 암호를 만들까요?")) != nullptr) {
    ASSERT_NO_FATAL_FAILURE(passphrase(pc, false));
  }
  ASSERT_STEP(click(w, QStringLiteral("◉ 계정")), pc);
  ASSERT_NO_FATAL_FAILURE(
      readPrivacyNotice(pc, [&] { return tapRow(pc, QStringLiteral("개인정보처리 안내")); }));
  ASSERT_STEP(tapRow(pc, QStringLiteral("계정 삭제")), pc);
  ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromLatin1(kNewPassword)), pc);
  ASSERT_STEP(
      click(w, QStringLiteral("필요한 파일을 별도 보관했으며 복구할 수 없음을 이해했습니다.")), pc);
  ASSERT_STEP(click(w, QStringLiteral("계정 영구 삭제")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("계정과 파일 키를 영구 삭제할까요?")), pc);
  ASSERT_TRUE(world.model().account(user).has_value());
  ASSERT_STEP(click(w, QStringLiteral("영구 삭제")), pc);
  ASSERT_STEP(QTest::qWaitFor([&] { return !world.model().account(user).has_value(); }), pc);
  // The router is back at the sign-in, and the service holds nothing of the account.
  ASSERT_STEP(shownChild<QWidget>(w, QStringLiteral("forgotButton")) != nullptr, pc);
  EXPECT_FALSE(world.model().accountByEmail(kEmail).has_value());
  for (const std::string& id : {minutesId, guideId, notesId}) EXPECT_FALSE(world.model().file(id));
  EXPECT_TRUE(world.model().shares().empty());
  EXPECT_TRUE(world.model().vaultItems(user).empty());
  EXPECT_TRUE(world.model().protectionSettings(user).at("salt").is_null());
  for (const auto& d : world.model().devices()) EXPECT_NE(d.userId, user) << d.id;
  for (const auto& s : world.model().sessions()) EXPECT_NE(s.userId, user) << s.id;
  // The recipient keeps their account and PC.
  EXPECT_TRUE(world.model().account(kRecipient.userId).has_value());
  EXPECT_EQ(world.model().device(m_pcOf[kRecipient.userId])->status, "ACTIVE");
  // The deleted account's password signs nothing in any more.
  ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromLatin1(kEmail)), pc);
  ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromLatin1(kNewPassword)), pc);
  ASSERT_STEP(clickNamed(w, QStringLiteral("submitButton")), pc);
  ASSERT_STEP(waitForText(w, QStringLiteral("이메일 또는 로그인 비밀번호가 올바르지 않습니다.")),
              pc);
  EXPECT_EQ(world.model().signIns(user), 1);
  expectEveryRequestServed();
}

}  // namespace
}  // namespace qela::app::harness
