// The server-mode road through the whole app, as two users click it: the owner signs in,
// protects files, opens one after the phone's approval while an editor changes the copy,
// shares it with a generated code and exports it; the recipient signs in on a second PC,
// imports the export and opens it with the code after their own phone's approval. Each step
// is checked on screen and in the service's state.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app_harness.h"
#include "qela/app/ui/navigator.h"
#include "qela/evidence/primitives.h"
#include "road_steps.h"

namespace qela::app::harness {
namespace {

namespace fs = std::filesystem;

const Account kOwner{"u1", "kim@example.com", "token-kim", "kim-password-1"};
const Account kRecipient{"u2", "lee@example.com", "token-lee", "lee-password-1"};
constexpr const char* kPin = "482916";
constexpr const char* kPassphrase = "blue harbour lantern 42";

#define ASSERT_STEP(cond, app) ASSERT_TRUE(cond) << screenText(&(app).window())

class ServerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("qela-road-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    fs::create_directories(m_root / "documents");
    world.addAccount(kOwner);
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

  // From the first start to the main shell: server mode, the sign-in, this PC's registration
  // approved on the phone, the PC lock, and the protection passphrase made now or later.
  void signIn(AppInstance& app, const Account& account, bool makePassphrase) {
    QWidget* w = &app.window();
    ASSERT_STEP(click(w, QStringLiteral("서버형")), app);
    ASSERT_STEP(click(w, QStringLiteral("서버형으로 시작")), app);
    ASSERT_STEP(type(w, QStringLiteral("emailField"), QString::fromStdString(account.email)), app);
    ASSERT_STEP(type(w, QStringLiteral("passwordField"), QString::fromStdString(account.password)),
                app);
    ASSERT_STEP(click(w, QStringLiteral("➜ 로그인")), app);
    ASSERT_STEP(waitForText(w, QStringLiteral("기기 등록 승인이 필요합니다")), app);
    EXPECT_EQ(world.model().signIns(account.userId), 1);
    const auto pending = world.pendingDevices();
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(world.model().phoneApprovesDevice(pending.front()));
    ASSERT_STEP(waitForText(w, QStringLiteral("PC 잠금 설정")), app);
    ASSERT_STEP(click(w, QStringLiteral("PIN")), app);
    ASSERT_STEP(type(w, QStringLiteral("lockSecretText"), QString::fromLatin1(kPin)), app);
    ASSERT_STEP(click(w, QStringLiteral("다음")), app);
    ASSERT_STEP(type(w, QStringLiteral("lockSecretText"), QString::fromLatin1(kPin)), app);
    ASSERT_STEP(click(w, QStringLiteral("저장")), app);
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

  // The id of the account's one live file of that name; "" when there is none or several.
  std::string onlyFileOf(const std::string& userId, const std::string& name) {
    std::string id;
    for (int i = 1; i < 50; ++i) {
      const auto f = world.model().file("file-" + std::to_string(i));
      if (!f || f->ownerId != userId || f->name != name) continue;
      if (!id.empty()) return {};
      id = f->fileId;
    }
    return id;
  }

  // Waits for the app's next approval session and approves it on the account's phone.
  bool approveNext() {
    std::string id;
    const bool asked = QTest::qWaitFor(
        [&] {
          const auto waiting = world.waitingSessions();
          if (waiting.empty()) return false;
          id = waiting.front();
          return true;
        },
        15000);
    return asked && world.approve(id);
  }

  // The first approval on a PC: the phone's key is new to it, so the user compares the phone's
  // device code and confirms it; that request is dropped and the phone approves a new one.
  void approveFirstTime(AppInstance& app, const Account& account) {
    QWidget* w = &app.window();
    ASSERT_STEP(approveNext(), app);
    auto* code = shownChild<QLabel>(w, QStringLiteral("deviceConfirmationCode"));
    ASSERT_STEP(code != nullptr, app);
    EXPECT_EQ(code->text().toStdString(), world.phoneOf(account.userId).confirmationCode());
    ASSERT_STEP(click(w, QStringLiteral("같습니다")), app);
    ASSERT_STEP(approveNext(), app);
  }

  // The user comes back to the window an opening minimised, and unlocks the PC lock when the
  // app locked meanwhile.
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

  // Protects one file through the tab's button and the confirmation.
  void protect(AppInstance& app, const fs::path& source) {
    QWidget* w = &app.window();
    app.picker().answers.push_back(QString::fromStdString(source.string()));
    ASSERT_STEP(click(w, QStringLiteral("＋  파일 보호하기")), app);
    ASSERT_STEP(click(w, QStringLiteral("보호하기")), app);
    ASSERT_STEP(
        waitForText(w, QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.")), app);
    ASSERT_STEP(click(w, QStringLiteral("확인")), app);
  }

  // The share dialog of the named row: the recipient's e-mail, a generated code, the grant
  // approved on the phone.
  void share(AppInstance& app, const QString& fileName, QString& code) {
    QWidget* w = &app.window();
    const std::size_t before = world.model().shares().size();
    QWidget* button = nullptr;
    ASSERT_STEP(QTest::qWaitFor([&] {
                  button = rowButton(w, fileName, QStringLiteral("👤  공유"));
                  return button != nullptr;
                }),
                app);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_STEP(type(w, QStringLiteral("shareEmail"), QString::fromStdString(kRecipient.email)),
                app);
    ASSERT_STEP(click(w, QStringLiteral("코드 만들기")), app);
    auto* field = shownChild<QLineEdit>(w, QStringLiteral("shareCode"));
    ASSERT_STEP(field != nullptr && field->text().size() >= 8, app);
    code = field->text();
    ASSERT_STEP(click(w, QStringLiteral("공유 설정 승인")), app);
    ASSERT_STEP(approveNext(), app);
    ASSERT_STEP(QTest::qWaitFor([&] { return world.model().shares().size() == before + 1; }), app);
    ASSERT_STEP(waitForText(w, QStringLiteral("📋 코드 복사")), app);
  }

  // The dialog's export hands the container to the tab's export and the chosen file.
  void exportFromShare(AppInstance& app, const fs::path& target) {
    fs::create_directories(target.parent_path());
    app.picker().answers.push_back(QString::fromStdString(target.string()));
    ASSERT_STEP(click(&app.window(), QStringLiteral("↗ 보호된 파일(.qela) 내보내기")), app);
    ASSERT_STEP(QTest::qWaitFor([&] { return fs::exists(target); }), app);
  }

  // Answers what an opening of a received file asks until `done`: the share code, the device
  // code of a phone new to this PC, and the phone's approval of each session.
  void answerOpening(AppInstance& app, const Account& account, const QString& code,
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
            EXPECT_EQ(device->text().toStdString(),
                      world.phoneOf(account.userId).confirmationCode());
            (void)click(w, QStringLiteral("같습니다"), 1000);
          }
          for (const std::string& id : world.waitingSessions()) (void)world.approve(id);
          return false;
        },
        30000);
    ASSERT_STEP(finished, app);
  }

  // Protects the file, opens it after the phone's first approval on this PC; the copy.
  fs::path protectAndOpen(AppInstance& app, const Account& account, const fs::path& source) {
    protect(app, source);
    if (::testing::Test::HasFatalFailure()) return {};
    if (!click(&app.window(), QStringLiteral("열기"))) {
      ADD_FAILURE() << screenText(&app.window());
      return {};
    }
    approveFirstTime(app, account);
    if (::testing::Test::HasFatalFailure()) return {};
    if (!QTest::qWaitFor([&] { return !app.editor().opened.empty(); }, 15000)) {
      ADD_FAILURE() << screenText(&app.window());
      return {};
    }
    return app.editor().opened.back();
  }

  // Waits until the service was asked to commit this revision of the file (whatever it said).
  bool commitAsked(const std::string& fileId, std::int64_t revision) {
    return QTest::qWaitFor(
        [&] {
          for (const auto& c : world.model().commitLog()) {
            if (c.fileId == fileId && c.revision == revision) return true;
          }
          return false;
        },
        20000);
  }

  // The service took this revision of the file before the session of that index was asked for:
  // the commit was flushed at the start of that approval.
  void acceptedBefore(const std::string& fileId, std::int64_t revision, std::size_t session) {
    bool found = false;
    for (const auto& c : world.model().commitLog()) {
      if (c.fileId != fileId || c.revision != revision || c.outcome != "ACCEPTED") continue;
      found = true;
      EXPECT_LE(c.sessionsBefore, session) << "revision " << revision;
    }
    EXPECT_TRUE(found) << "revision " << revision << " never accepted";
  }

  ServiceWorld world;
  fs::path m_root;
  std::vector<std::unique_ptr<AppInstance>> m_apps;
};

// The network goes down while the owner edits: two saves, each commit refused; the second
// save's record replaces the first's. Back online, the next opening flushes it first, so the
// service holds the last revision and the file opens with the last edit.
TEST_F(ServerRoadTest, TwoSavesWhileCommitsFailThenTheNextOpeningHasTheLastEdit) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  QWidget* w = &owner.window();
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  const fs::path copy = protectAndOpen(owner, kOwner, plan);
  ASSERT_FALSE(copy.empty());
  const std::string planId = onlyFileOf(kOwner.userId, "plan.txt");
  ASSERT_FALSE(planId.empty());

  world.model().setCommitsReachable(false);
  writeFile(copy, "second draft\n");
  ASSERT_STEP(commitAsked(planId, 2), owner);
  writeFile(copy, "third draft, the last\n");
  ASSERT_STEP(commitAsked(planId, 3), owner);
  EXPECT_EQ(world.model().file(planId)->current().revision, 1);
  EXPECT_EQ(world.model().commitsAccepted(planId), 0u);

  // The copy closes with its revisions saved; its commit still waits.
  ASSERT_NO_FATAL_FAILURE(comeBack(owner));
  ASSERT_STEP(click(w, QStringLiteral("보호 파일에 저장하고 닫기")), owner);
  ASSERT_STEP(QTest::qWaitFor([&] { return !fs::exists(copy); }, 15000), owner);

  world.model().setCommitsReachable(true);
  const std::size_t sessionsBefore = world.model().sessions().size();
  ASSERT_STEP(click(w, QStringLiteral("열기")), owner);
  ASSERT_STEP(approveNext(), owner);
  ASSERT_STEP(QTest::qWaitFor([&] { return owner.editor().opened.size() == 2; }, 15000), owner);
  EXPECT_EQ(readFile(owner.editor().opened.back()), "third draft, the last\n");
  const auto stored = world.model().file(planId);
  EXPECT_EQ(stored->current().revision, 3);
  EXPECT_EQ(stored->current().sha256,
            evidence::sha256Hex(std::string_view("third draft, the last\n")));
  acceptedBefore(planId, 3, sessionsBefore);
  // No commit was ever answered as stale: the service took the later revision.
  for (const auto& c : world.model().commitLog()) EXPECT_NE(c.outcome, "REVISION_STALE");
}

// A share grant and a vault unlock each begin by sending the commits that wait: a revision
// saved while the service could not be reached reaches it before the approval is asked for.
TEST_F(ServerRoadTest, AShareGrantAndAVaultUnlockEachStartWithAFlush) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  QWidget* w = &owner.window();
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  const fs::path copy = protectAndOpen(owner, kOwner, plan);
  ASSERT_FALSE(copy.empty());
  const std::string planId = onlyFileOf(kOwner.userId, "plan.txt");
  ASSERT_NO_FATAL_FAILURE(comeBack(owner));

  world.model().setCommitsReachable(false);
  writeFile(copy, "second draft\n");
  ASSERT_STEP(commitAsked(planId, 2), owner);
  world.model().setCommitsReachable(true);
  const std::size_t beforeGrant = world.model().sessions().size();
  QString code;
  ASSERT_NO_FATAL_FAILURE(share(owner, QStringLiteral("plan.txt"), code));
  ASSERT_GT(world.model().sessions().size(), beforeGrant);
  EXPECT_EQ(world.model().sessions()[beforeGrant].actionType, "SHARE_GRANT");
  acceptedBefore(planId, 2, beforeGrant);
  ASSERT_STEP(click(w, QStringLiteral("닫기")), owner);

  world.model().setCommitsReachable(false);
  writeFile(copy, "third draft\n");
  ASSERT_STEP(commitAsked(planId, 3), owner);
  world.model().setCommitsReachable(true);
  // The vault: a first item, then its contents, which need the phone's approval.
  world.model().addFile("PASSWORD_VAULT",
                        evidence::sha256Hex("QELA-PASSWORD-VAULT|" + kOwner.userId));
  ASSERT_STEP(clickTab(w, QStringLiteral("비밀번호")), owner);
  ASSERT_STEP(click(w, QStringLiteral("＋ 첫 항목 추가")), owner);
  QLineEdit* title = nullptr;
  // The editor's first field is the item's title; the editor is what holds its error line.
  ASSERT_STEP(QTest::qWaitFor(
                  [&] {
                    auto* error = w->findChild<QWidget*>(QStringLiteral("vaultEditorError"));
                    for (QWidget* up = error; up != nullptr && title == nullptr;
                         up = up->parentWidget()) {
                      for (QLineEdit* field : up->findChildren<QLineEdit*>()) {
                        if (field->isVisible()) {
                          title = field;
                          break;
                        }
                      }
                    }
                    return title != nullptr;
                  },
                  15000),
              owner);
  QTest::keyClicks(title, QStringLiteral("Mail"));
  ASSERT_STEP(click(w, QStringLiteral("저장")), owner);
  QWidget* row = nullptr;
  ASSERT_STEP(QTest::qWaitFor(
                  [&] {
                    row = shownChild<QFrame>(w, QStringLiteral("vaultItemRow"), 0);
                    return row != nullptr;
                  },
                  15000),
              owner);
  const std::size_t beforeUnlock = world.model().sessions().size();
  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_STEP(approveNext(), owner);
  ASSERT_GT(world.model().sessions().size(), beforeUnlock);
  EXPECT_EQ(world.model().sessions()[beforeUnlock].actionType, "VAULT_UNLOCK");
  ASSERT_STEP(
      QTest::qWaitFor([&] { return world.model().sessions()[beforeUnlock].status == "CONSUMED"; },
                      15000),
      owner);
  acceptedBefore(planId, 3, beforeUnlock);
  EXPECT_EQ(world.model().file(planId)->current().revision, 3);
}

TEST_F(ServerRoadTest, OwnerProtectsOpensEditsSharesAndTheRecipientOpensTheExport) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  QWidget* w = &owner.window();
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  owner.picker().answers.push_back(QString::fromStdString(plan.string()));
  ASSERT_STEP(click(w, QStringLiteral("＋  파일 보호하기")), owner);
  ASSERT_STEP(click(w, QStringLiteral("보호하기")), owner);
  ASSERT_STEP(waitForText(w, QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.")),
              owner);
  ASSERT_STEP(click(w, QStringLiteral("확인")), owner);
  // The container lies beside the source and the service holds its first revision.
  const fs::path planContainer = m_root / "documents" / "plan.txt.qela";
  ASSERT_TRUE(fs::exists(planContainer));
  const std::string planId = onlyFileOf(kOwner.userId, "plan.txt");
  ASSERT_FALSE(planId.empty());
  auto stored = world.model().file(planId);
  ASSERT_EQ(stored->revisions.size(), 1u);
  EXPECT_EQ(stored->current().sha256, evidence::sha256Hex(std::string_view("first draft\n")));

  // Opened after the phone approves; the editor then saves a new text into the copy.
  ASSERT_STEP(click(w, QStringLiteral("열기")), owner);
  ASSERT_NO_FATAL_FAILURE(approveFirstTime(owner, kOwner));
  ASSERT_STEP(QTest::qWaitFor([&] { return !owner.editor().opened.empty(); }, 15000), owner);
  const fs::path copy = owner.editor().opened.back();
  EXPECT_EQ(readFile(copy), "first draft\n");
  writeFile(copy, "second draft, edited\n");
  ASSERT_STEP(
      QTest::qWaitFor([&] { return world.model().file(planId)->revisions.size() == 2; }, 20000),
      owner);
  stored = world.model().file(planId);
  EXPECT_EQ(stored->current().revision, 2);
  EXPECT_EQ(stored->current().sha256,
            evidence::sha256Hex(std::string_view("second draft, edited\n")));
  ASSERT_NO_FATAL_FAILURE(comeBack(owner));
  ASSERT_STEP(waitForText(w, QStringLiteral("저장됨 · 2번째 버전"), 5000) ||
                  QTest::qWaitFor(
                      [&] {
                        const QString t =
                            textOf(shownChild<QLabel>(w, QStringLiteral("entrySubtitle"), 0));
                        return t.startsWith(QStringLiteral("저장됨 · 2번째 버전"));
                      },
                      5000),
              owner);

  // Shared with a generated code after the phone approves the grant, then exported.
  QString planCode;
  ASSERT_NO_FATAL_FAILURE(share(owner, QStringLiteral("plan.txt"), planCode));
  ASSERT_EQ(world.model().shares().size(), 1u);
  const auto planGrant = world.model().shares().front();
  EXPECT_EQ(planGrant.fileId, planId);
  EXPECT_EQ(planGrant.granteeEmail, kRecipient.email);
  EXPECT_EQ(planGrant.opens, 0);
  const fs::path planExport = m_root / "outbox" / "plan.txt.qela";
  ASSERT_NO_FATAL_FAILURE(exportFromShare(owner, planExport));
  EXPECT_EQ(readFile(planExport), readFile(planContainer));

  // A PDF goes the same way.
  const fs::path guide = m_root / "documents" / "guide.pdf";
  writePdf(guide, QStringLiteral("Quarterly guide"));
  ASSERT_NO_FATAL_FAILURE(protect(owner, guide));
  const std::string guideId = onlyFileOf(kOwner.userId, "guide.pdf");
  ASSERT_FALSE(guideId.empty());
  QString guideCode;
  ASSERT_NO_FATAL_FAILURE(share(owner, QStringLiteral("guide.pdf"), guideCode));
  const fs::path guideExport = m_root / "outbox" / "guide.pdf.qela";
  ASSERT_NO_FATAL_FAILURE(exportFromShare(owner, guideExport));

  // The recipient's PC: own folders, own sign-in and phone.
  AppInstance& recipient = startPc("recipient-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(recipient, kRecipient, false));
  QWidget* r = &recipient.window();
  ASSERT_STEP(click(r, QStringLiteral("받은 파일")), recipient);
  // Both shares are listed, neither file is on this PC yet.
  ASSERT_STEP(QTest::qWaitFor([&] {
                return rowButton(r, QStringLiteral("guide.pdf"), QStringLiteral("파일 가져오기")) !=
                       nullptr;
              }),
              recipient);
  recipient.picker().answers.push_back(QString::fromStdString(planExport.string()));
  ASSERT_STEP(click(r, QStringLiteral("📁  보호 파일(.qela) 가져오기")), recipient);
  // The import opens it: the code, the new phone's device code once, the phone's approval,
  // then a read-only copy for the program.
  ASSERT_NO_FATAL_FAILURE(answerOpening(recipient, kRecipient, planCode,
                                        [&] { return !recipient.editor().opened.empty(); }));
  const fs::path received = recipient.editor().opened.back();
  EXPECT_EQ(readFile(received), "second draft, edited\n");
  EXPECT_EQ(world.model().share(planGrant.shareId)->opens, 1);
  ASSERT_NO_FATAL_FAILURE(comeBack(recipient));
  // The copy is for reading: a change to it is never saved as a revision.
  writeFile(received, "changed by the recipient\n");
  QTest::qWait(5000);
  EXPECT_EQ(world.model().file(planId)->revisions.size(), 2u);
  EXPECT_EQ(world.model().file(planId)->current().sha256,
            evidence::sha256Hex(std::string_view("second draft, edited\n")));

  // The PDF opens in the viewer, in memory.
  recipient.picker().answers.push_back(QString::fromStdString(guideExport.string()));
  ASSERT_STEP(click(r, QStringLiteral("📁  보호 파일(.qela) 가져오기")), recipient);
  ASSERT_NO_FATAL_FAILURE(answerOpening(recipient, kRecipient, guideCode, [&] {
    return shownChild<QWidget>(r, QStringLiteral("qelaSecureViewer"), 0) != nullptr;
  }));
  EXPECT_EQ(recipient.editor().opened.size(), 1u);
  const auto guideGrant = world.model().shares().back();
  EXPECT_EQ(guideGrant.fileId, guideId);
  EXPECT_EQ(guideGrant.opens, 1);
  ASSERT_STEP(click(r, QStringLiteral("닫기")), recipient);

  // Each account's history: the owner's openings and grants, a grant as "공유 완료"; the
  // recipient's own openings of the shared files.
  ASSERT_NO_FATAL_FAILURE(comeBack(owner));
  ASSERT_STEP(clickTab(w, QStringLiteral("기록")), owner);
  ASSERT_STEP(waitForText(w, QStringLiteral("공유 완료")), owner);
  ASSERT_STEP(waitForText(w, QStringLiteral("guide.pdf")), owner);
  ASSERT_STEP(clickTab(r, QStringLiteral("기록")), recipient);
  ASSERT_STEP(waitForText(r, QStringLiteral("plan.txt")), recipient);
  ASSERT_STEP(waitForText(r, QStringLiteral("guide.pdf")), recipient);
  EXPECT_EQ(shownWithText(r, QStringLiteral("공유 완료")), nullptr);
  for (const auto& session : world.model().sessions()) {
    EXPECT_TRUE(session.userId == kOwner.userId || session.userId == kRecipient.userId);
  }
}

// The program ends with the share dialog still open over a busy row: the dialog's flow is
// answered while the services and widgets it reaches still exist.
TEST_F(ServerRoadTest, AShareDialogOpenAtTheEndIsAnsweredBeforeTheServicesGo) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  ASSERT_NO_FATAL_FAILURE(protect(owner, plan));
  QWidget* w = &owner.window();
  QWidget* button = nullptr;
  ASSERT_STEP(QTest::qWaitFor([&] {
                button = rowButton(w, QStringLiteral("plan.txt"), QStringLiteral("👤  공유"));
                return button != nullptr;
              }),
              owner);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_STEP(waitForText(w, QStringLiteral("공유 · plan.txt")), owner);
  m_apps.clear();
  EXPECT_TRUE(world.model().shares().empty());
}

// The window's close button with a copy open and unchanged: the close handler's cleanup runs,
// the program's event loop ends with 0 (the window was hidden first, so it never counted as
// the last one closing), the view has ended with it, and the copy's folder is gone.
TEST_F(ServerRoadTest, ClosingTheWindowEndsTheProgramAndRemovesAnUnchangedCopy) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  ASSERT_NO_FATAL_FAILURE(protect(owner, plan));
  ASSERT_STEP(click(&owner.window(), QStringLiteral("열기")), owner);
  ASSERT_NO_FATAL_FAILURE(approveFirstTime(owner, kOwner));
  ASSERT_STEP(QTest::qWaitFor([&] { return !owner.editor().opened.empty(); }, 15000), owner);
  const fs::path folder = owner.editor().opened.back().parent_path();
  ASSERT_TRUE(fs::exists(folder));

  // As the window manager's close button does: the request reaches the window's QWindow.
  QTimer::singleShot(0, &owner.window(), [&owner] { owner.window().windowHandle()->close(); });
  // Only a loop left running would meet this; it stands for the process that never ends.
  QTimer neverEnded;
  neverEnded.setSingleShot(true);
  QObject::connect(&neverEnded, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  neverEnded.start(30000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(owner.window().isHidden());
  EXPECT_TRUE(owner.window().findChildren<ui::Navigator*>().empty());
  EXPECT_FALSE(fs::exists(folder));
  // Then the rest of the program's way out: the services, then the window with the host.
  m_apps.clear();
  EXPECT_FALSE(fs::exists(folder));
}

// A share code copied a moment before the window's close button: its wipe is still pending
// when the program's event loop ends, and the way out takes the code off the clipboard then,
// not a minute later when no program is left to do it.
TEST_F(ServerRoadTest, ClosingTheWindowTakesACopiedShareCodeOffTheClipboard) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  QWidget* w = &owner.window();
  const fs::path plan = m_root / "documents" / "plan.txt";
  writeFile(plan, "first draft\n");
  ASSERT_NO_FATAL_FAILURE(protect(owner, plan));
  ASSERT_STEP(click(w, QStringLiteral("열기")), owner);
  ASSERT_NO_FATAL_FAILURE(approveFirstTime(owner, kOwner));
  ASSERT_STEP(QTest::qWaitFor([&] { return !owner.editor().opened.empty(); }, 15000), owner);
  ASSERT_NO_FATAL_FAILURE(comeBack(owner));
  QString code;
  ASSERT_NO_FATAL_FAILURE(share(owner, QStringLiteral("plan.txt"), code));
  ASSERT_STEP(click(w, QStringLiteral("📋 코드 복사")), owner);
  ASSERT_STEP(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == code; }), owner);

  QTimer::singleShot(0, w, [w] { w->windowHandle()->close(); });
  QTimer neverEnded;
  neverEnded.setSingleShot(true);
  QObject::connect(&neverEnded, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  neverEnded.start(30000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
  m_apps.clear();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

// A pool worker still reads the app's services when the program's way out reaches them (as a
// save back reads through the app's file system): the services wait for it before they go.
// Under AddressSanitizer a read of the freed services crashes the test.
TEST_F(ServerRoadTest, AWorkerRunningAtTheEndIsWaitedForBeforeTheServicesGo) {
  AppInstance& pc = startPc("pc");
  ASSERT_STEP(waitForText(&pc.window(), QStringLiteral("서버형")), pc);
  const AppContext& context = pc.context();
  std::atomic<bool> started{false};
  std::atomic<bool> endBegun{false};
  std::atomic<qsizetype> reads{0};
  QThreadPool::globalInstance()->start([&] {
    started = true;
    while (!endBegun) std::this_thread::yield();
    // Some work past the start of the end, reading the services the whole time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
      reads += context.links.makerDomain.size() >= 0 ? 1 : 0;
    }
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }));
  endBegun = true;
  m_apps.clear();
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace qela::app::harness
