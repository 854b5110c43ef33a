/*
 * Drives the account deletion page through its own widgets: a test fills the form, clicks delete,
 * answers the dialog if one opens, and then checks the error text, the requests the fake service
 * received, the stored keys or the session. Replies and dialog answers are handled on the event
 * loop, so the tests wait for a visible effect before they go on. Each test starts signed in as u1
 * with fresh stores.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "qela/app/account/account_api.h"
#include "qela/app/account/account_deletion_page.h"
#include "qela/app/account/account_pages.h"
#include "qela/app/account/login_page.h"
#include "qela/app/files/revision_commits.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/ui/auth_frame.h"

namespace qela::app {
namespace {

using testing::errorReply;
using testing::okReply;
using testing::ScriptedReply;
namespace paths = testing::account_paths;

class AccountDeletionTest : public AccountFixture {
 protected:
  // The base class must run first: signInAs() uses the client it creates.
  void SetUp() override {
    AccountFixture::SetUp();
    signInAs("u1");
  }
  // A popped page is deleted later, so the returned pointer is good only while the page is on the
  // navigator.
  AccountDeletionPage* open() {
    auto* page = new AccountDeletionPage(*context);
    nav.push(page);
    QCoreApplication::processEvents();
    return page;
  }
  void fill(AccountDeletionPage* page, const QString& password, bool consent) {
    page->passwordField()->setText(password);
    page->consentBox()->setChecked(consent);
  }
  // Gives null when no dialog is open or none of its buttons has the name, so callers wait for
  // dialogCount() == 1 before they click the result.
  QPushButton* dialogButton(const char* name) {
    return nav.topDialog() == nullptr
               ? nullptr
               : nav.topDialog()->findChild<QPushButton*>(QString::fromUtf8(name));
  }
  // The preference key for one file's pending commit. Base URL and user are both part of the
  // prefix, so the same file id gives different keys for another user or service.
  std::string commitKey(const QString& baseUrl, const char* userId, const char* fileId) {
    return (pendingCommitPrefix(baseUrl, std::string(userId)) + QString::fromUtf8(fileId))
        .toStdString();
  }
};

TEST_F(AccountDeletionTest, OpenAndWaitingCopiesAreListedInOrderAndNoDialogOpens) {
  openedFiles.open = {{QStringLiteral("f1"), QStringLiteral("계약서.pdf")}};
  // The scripted files report leftOnDisk only after a scan, so the second bullet appears only if
  // the page scanned before it read the recovery list.
  openedFiles.leftOnDisk = {{QStringLiteral("보고서.docx")}};
  AccountDeletionPage* page = open();
  fill(page, QStringLiteral("password"), true);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->errorText().isEmpty(); }, 5000));
  EXPECT_EQ(openedFiles.scans, 1);
  EXPECT_EQ(
      page->errorText(),
      QStringLiteral("아래 파일을 먼저 정리해 주세요. 보호파일 목록에서 필요한 수정본은 필요한 "
                     "복사본을 저장한 뒤 파일을 닫으면 계정을 삭제할 수 있습니다.\n"
                     "• 계약서.pdf (열려 있음)\n• 보고서.docx (복구 필요)"));
  EXPECT_EQ(nav.dialogCount(), 0);
  EXPECT_EQ(service.requestCount(paths::kAccount), 0u);
}

// Consent without a password, a password without consent, and neither all end in the same message,
// with no dialog.
TEST_F(AccountDeletionTest, MissingConsentOrPasswordGivesOneText) {
  const struct {
    const char* password;
    bool consent;
  } cases[] = {{"", true}, {"password", false}, {"", false}};
  AccountDeletionPage* page = open();
  for (const auto& c : cases) {
    fill(page, QString::fromUtf8(c.password), c.consent);
    page->deleteButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->errorText().isEmpty(); }, 5000));
    EXPECT_EQ(page->errorText(),
              QStringLiteral("복구 불가 안내에 동의하고 로그인 비밀번호를 입력해 주세요."));
    EXPECT_EQ(nav.dialogCount(), 0);
  }
}

// A press on cancel and a close without a value must both count as a no.
TEST_F(AccountDeletionTest, CancelledOrDismissedDialogSendsNothing) {
  AccountDeletionPage* page = open();
  fill(page, QStringLiteral("password"), true);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.dialogCount() == 1; }, 5000));
  dialogButton("cancelButton")->click();
  QTest::qWait(50);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.dialogCount() == 1; }, 5000));
  nav.closeDialog(nav.topDialog());  // a tap outside: no value
  // Without this turn of the event loop the count below could be read before a request had time to
  // go out.
  QTest::qWait(50);
  EXPECT_EQ(service.requestCount(paths::kAccount), 0u);
  EXPECT_FALSE(page->isBusy());
  EXPECT_TRUE(page->deleteButton()->isEnabled());
  EXPECT_TRUE(api->accessToken().has_value());
}

TEST_F(AccountDeletionTest, SuccessRemovesOnlyThisAccountsCommitsAndEndsTheSession) {
  const QString base = api->baseUrl();
  // Two keys share user and service; the other two differ from them in one part each, so a removal
  // that ignored either part would show.
  const std::string mine = commitKey(base, "u1", "file-a");
  const std::string mineToo = commitKey(base, "u1", "file-b");
  const std::string otherUser = commitKey(base, "u2", "file-a");
  const std::string otherService = commitKey(QStringLiteral("https://other.test"), "u1", "file-a");
  for (const auto& key : {mine, mineToo, otherUser, otherService}) {
    ASSERT_TRUE(prefs.set(key, std::string("{}")).ok());
  }
  // The key subsystem 7 writes: the scope JSON exactly as the account scope key spells it.
  EXPECT_EQ(mine, "commit2:" + api->accountScopeKey().toStdString() + ":file-a");
  ScriptedReply slow = okReply();
  // The delayed reply keeps the page busy long enough to check the button text and the back
  // button.
  slow.headerDelay = std::chrono::milliseconds(500);
  service.script("DELETE", paths::kAccount, slow);
  AccountDeletionPage* page = open();
  // Spaces at the ends and in the middle show, in the request body below, that the password goes
  // out untrimmed.
  fill(page, QStringLiteral(" pass word "), true);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.dialogCount() == 1; }, 5000));
  dialogButton("filledButton")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->isBusy(); }, 5000));
  EXPECT_EQ(page->deleteButton()->text(), QStringLiteral("삭제하는 중…"));
  page->backButton()->click();  // held while busy
  EXPECT_EQ(nav.currentPage(), page);
  // The page closes itself with true once the deletion has ended the session.
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.pageCount() == 1; }, 10000));
  // The page may be deleted by now, so only the fixture's objects are used from here on.
  EXPECT_FALSE(api->accessToken().has_value());
  const auto request = service.requests().back();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(nlohmann::json::parse(request.body),
            nlohmann::json({{"password", " pass word "}, {"confirmation", "DELETE MY ACCOUNT"}}));
  EXPECT_FALSE(prefs.getString(mine).has_value());
  EXPECT_FALSE(prefs.getString(mineToo).has_value());
  EXPECT_TRUE(prefs.getString(otherUser).has_value());
  EXPECT_TRUE(prefs.getString(otherService).has_value());
  EXPECT_EQ(nav.snackBarText(), QStringLiteral("계정과 파일 키를 삭제했어요."));
}

// A 403 here refuses the password without ending the session: token, pending commit and form
// contents all stay, and the service's own message is shown.
TEST_F(AccountDeletionTest, RefusalShowsTheServiceMessageAndKeepsEverything) {
  const std::string mine = commitKey(api->baseUrl(), "u1", "file-a");
  ASSERT_TRUE(prefs.set(mine, std::string("{}")).ok());
  service.script("DELETE", paths::kAccount,
                 errorReply(403, "PASSWORD_MISMATCH", "로그인 비밀번호가 맞지 않습니다."));
  AccountDeletionPage* page = open();
  fill(page, QStringLiteral("wrong"), true);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.dialogCount() == 1; }, 5000));
  dialogButton("filledButton")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->errorText().isEmpty(); }, 10000));
  EXPECT_EQ(page->errorText(), QStringLiteral("로그인 비밀번호가 맞지 않습니다."));
  EXPECT_TRUE(prefs.getString(mine).has_value());
  EXPECT_TRUE(api->accessToken().has_value());
  EXPECT_EQ(page->passwordField()->text(), QStringLiteral("wrong"));
  EXPECT_TRUE(page->consentBox()->isChecked());
  EXPECT_FALSE(page->isBusy());
}

TEST_F(AccountDeletionTest, RouterShowsTheLoginPageAfterTheDeletion) {
  // Fills the page factories, from which the accountDeletionPage() call below gets its page.
  installAccountPages(context->pages, environment);
  // The stored values and the replies below agree on u1, a verified email and the ACTIVE device
  // dev1, so that the router reaches mainShell.
  ASSERT_TRUE(prefs.set("email_verified", true).ok());
  ASSERT_TRUE(prefs.set("device_id", std::string("dev1")).ok());
  ASSERT_TRUE(prefs.set("device_user_id", std::string("u1")).ok());
  ASSERT_TRUE(prefs.set("device_status", std::string("ACTIVE")).ok());
  service.script("GET", "/v1/me",
                 ScriptedReply::json(200, R"({"user_id":"u1","email":"kim@example.com",)"
                                          R"("email_verified":true})"));
  service.script("GET", "/v1/devices/dev1", ScriptedReply::json(200, R"({"status":"ACTIVE"})"));
  service.script("DELETE", paths::kAccount, okReply());
  auto* router = new HomeRouter(*context);
  nav.setFirstRoute(router);
  ASSERT_TRUE(QTest::qWaitFor([&] { return router->screen() == RouterScreen::mainShell; }, 10000));
  auto* page = dynamic_cast<AccountDeletionPage*>(context->pages.accountDeletionPage(*context));
  ASSERT_NE(page, nullptr);
  nav.push(page);
  fill(page, QStringLiteral("password"), true);
  page->deleteButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.dialogCount() == 1; }, 5000));
  dialogButton("filledButton")->click();
  // The test makes no call to the router; the change to the login screen follows from the session
  // that the deletion ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return router->screen() == RouterScreen::login; }, 10000));
  EXPECT_NE(dynamic_cast<LoginPage*>(router->screenWidget()), nullptr);
  EXPECT_EQ(nav.pageCount(), 1);
}

}  // namespace
}  // namespace qela::app
