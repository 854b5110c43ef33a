// The share dialog against the fake service with the server model, the evidence kit's phone
// approving as the owner's phone, and the approval page's real share branch: the refusals of
// createShare in their order, a whole grant whose posted wrap an independent script opens, the
// history, the copy of the code and a revocation.

#include "qela/app/share/share_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <fstream>
#include <mutex>

#include "approval_fixture.h"
#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/dialogs.h"
#include "qela/base64.h"
#include "qela/clock/fake_clock.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

const Json& golden() {
  static const Json value = [] {
    std::ifstream in(std::string(QELA_GOLDEN_SHARE_DIR) + "/share.json");
    if (!in) throw std::runtime_error("cannot read share.json");
    return Json::parse(in);
  }();
  return value;
}
QString goldenText(const char* key) { return QString::fromStdString(golden().at(key)); }

// The dialog's own work driven from the test like any task.
QCoro::Task<> shareAsTask(ui::ScreenTask<> task) { co_await std::move(task); }

// The script's answer on stdout, trimmed; empty when it failed.
QString runScript(const QStringList& arguments) {
  QProcess script;
  const QString path =
      QString::fromUtf8(QELA_GOLDEN_SHARE_DIR) + QStringLiteral("/share_golden.py");
  script.start(QStringLiteral(QELA_PYTHON3), QStringList{path} + arguments);
  if (!script.waitForFinished(120'000) || script.exitCode() != 0) {
    ADD_FAILURE() << script.readAllStandardError().toStdString();
    return {};
  }
  return QString::fromUtf8(script.readAllStandardOutput()).trimmed();
}

class FakeClipboard final : public SecretClipboard {
 public:
  void writeSecret(const QString& secret) override { text = secret; }
  std::optional<QString> readText() const override { return text; }
  void writeEmpty() override { text = QString(); }
  std::optional<QString> readSelection() const override { return std::nullopt; }
  void clearSelection() override {}
  std::optional<QString> text;
};

// The owner's protection key as if the passphrase had been entered already.
class HeldKey final : public ProtectionKeys {
 public:
  void forgetKey() override { ++forgotten; }
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override {
    ++asked;
    if (cancel) co_return std::nullopt;
    auto bytes = fromHex(golden().at("protection_key_hex").get<std::string>());
    if (wrongKey) (*bytes)[0] ^= 1;
    co_return SecretBytes(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
  int asked = 0;
  int forgotten = 0;
  bool cancel = false;
  bool wrongKey = false;
};

// The service's shares of file-1: the grant appears once the wrapped key was posted.
struct SharesModel {
  std::mutex mutex;
  std::optional<Json> postedBody;
  Json grants = Json::array();
  std::string replyFileId = "file-1";
};

class ShareDialogTest : public ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    ASSERT_TRUE(m_prefs.set("email", std::string(" Owner@Example.com ")).ok());
    PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string("u1"))
        .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
    m_model->setConsumeReply("SHARE_GRANT", Json{{"share_request", Json::object()},
                                                 {"dek", golden().at("dek")},
                                                 {"file_id", "file-1"}});
    auto shares = m_shares;
    m_service.route(
        "POST", "/v1/sessions/{id}/share",
        [shares](const qela::testing::LoggedRequest& r, const qela::testing::PathParams&) {
          std::lock_guard lock(shares->mutex);
          shares->postedBody = Json::parse(r.body);
          shares->grants.push_back(Json{{"share_id", "sh-1"},
                                        {"grantee_email", "lee@example.com"},
                                        {"status", "ACTIVE"},
                                        {"expires_at", 1'750'086'400},
                                        {"opens", 0},
                                        {"max_opens", nullptr}});
          return qela::testing::ScriptedReply::json(
              200, Json{{"ok", true}, {"file_id", shares->replyFileId}}.dump());
        });
    m_service.route(
        "GET", "/v1/files/{id}/shares",
        [shares](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
          std::lock_guard lock(shares->mutex);
          return qela::testing::ScriptedReply::json(200, shares->grants.dump());
        });
    m_service.route(
        "DELETE", "/v1/shares/{id}",
        [shares](const qela::testing::LoggedRequest&, const qela::testing::PathParams& p) {
          std::lock_guard lock(shares->mutex);
          for (Json& g : shares->grants) {
            if (g.at("share_id") == p.at("id")) g["status"] = "REVOKED";
          }
          return qela::testing::ScriptedReply::json(200, "{}");
        });
    m_branches.shareGrant = shareGrantBranch({*m_client, m_keys, m_kdf});
  }

  ShareEnvironment shareEnvironment() {
    ApprovalEnvironment approval = environment();
    approval.protectionKeys = &m_keys;
    return {approval, m_wipes};
  }

  // Shows the dialog and waits for its first grants list.
  ShareDialog* openDialog() {
    m_result = start(ShareDialog::show(
        m_navigator, shareEnvironment(),
        Json{{"file_id", "file-1"}, {"name", "계약서.pdf"}, {"sha256", kFileHash}}));
    auto* dialog = dynamic_cast<ShareDialog*>(m_navigator.topDialog());
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) waitFor([&] { return dialog->grants().has_value(); });
    return dialog;
  }
  static void waitFor(const std::function<bool()>& condition) {
    EXPECT_TRUE(QTest::qWaitFor(condition, 30'000));
  }
  template <typename W>
  static W* named(QWidget* root, const char* name) {
    for (W* w : root->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(root)) return w;
    }
    return nullptr;
  }
  std::size_t sessionRequests() const { return countOf("POST /v1/sessions"); }

  HeldKey m_keys;
  Argon2idKdf m_kdf;
  FakeClipboard m_clipboard;
  platform::FakeClock m_ticks;
  ClipboardWipes m_wipes{m_clipboard, m_timers, m_ticks};
  std::shared_ptr<SharesModel> m_shares = std::make_shared<SharesModel>();
  std::shared_ptr<qela::testing::Pending<bool>> m_result;
};

const QString kNoEmail = QStringLiteral("받는 사람의 QELA 이메일을 입력해 주세요.");
const QString kOwn = QStringLiteral("본인에게는 공유할 수 없습니다.");
const QString kShort = QStringLiteral("공유 코드를 8자 이상 입력해 주세요.");
const QString kRepeated =
    QStringLiteral("같은 문자를 반복한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");
const QString kSequence =
    QStringLiteral("연속된 문자나 흔한 값은 쉽게 추측됩니다. 다른 값을 입력해 주세요.");

// Each refusal stops before a session exists, keeps the inputs, and is the first that applies.
TEST_F(ShareDialogTest, CreateShareRefusesInItsOrder) {
  const struct {
    const char* email;
    const char* code;
    const QString& message;
  } cases[] = {
      {"lee@example", "aaaaaaa", kNoEmail},          // before anything about the code
      {"lee @example.com", "Kx7mQ2vR9p", kNoEmail},  // white space inside
      {"  OWNER@example.COM ", "aaaaaaa", kOwn},     // own address in another case
      {"lee@example.com", "aaaaaaa", kShort},        // 7 characters, before the strength test
      {"lee@example.com", "Kx7mQ2v", kShort},
      {"lee@example.com", "aBAbabBA", kRepeated},   // two distinct characters in any case
      {"lee@example.com", "abcdefgh", kSequence},   // a run up
      {"lee@example.com", "98765432", kSequence},   // a run down
      {"lee@example.com", "PASSWORD1", kSequence},  // a common value in capitals
      {"lee@example.com", "QelaQela", kSequence},
  };
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    dialog->emailInput()->setText(QString::fromUtf8(c.email));
    dialog->codeInput()->setText(QString::fromUtf8(c.code));
    qela::testing::run(shareAsTask(dialog->createShare()));
    EXPECT_EQ(dialog->errorText(), c.message);
    EXPECT_EQ(dialog->emailInput()->text(), QString::fromUtf8(c.email));
    EXPECT_EQ(dialog->codeInput()->text(), QString::fromUtf8(c.code));
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_EQ(m_navigator.pageCount(), 1);
  }
  EXPECT_EQ(sessionRequests(), 0u);
}

// The request to type the address stays while what is typed is no address yet, and goes once it
// is one, before anything is sent; other errors stay until the next try.
TEST_F(ShareDialogTest, RequestForTheAddressGoesOnceAnAddressIsTyped) {
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  ui::ErrorBanner* banner = nullptr;
  for (QWidget* child : dialog->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<ui::ErrorBanner*>(child)) banner = found;
  }
  ASSERT_NE(banner, nullptr);
  qela::testing::run(shareAsTask(dialog->createShare()));
  ASSERT_EQ(dialog->errorText(), kNoEmail);
  EXPECT_FALSE(banner->isHidden());
  for (const char* partial : {"l", "lee@", "lee@example"}) {
    dialog->emailInput()->setText(QString::fromUtf8(partial));
    EXPECT_EQ(dialog->errorText(), kNoEmail) << partial;
  }
  dialog->emailInput()->setText(QStringLiteral("lee@example.com"));
  EXPECT_EQ(dialog->errorText(), std::nullopt);
  EXPECT_TRUE(banner->isHidden());

  dialog->codeInput()->setText(QStringLiteral("short"));
  qela::testing::run(shareAsTask(dialog->createShare()));
  ASSERT_EQ(dialog->errorText(), kShort);
  dialog->emailInput()->setText(QStringLiteral("kim@example.com"));
  EXPECT_EQ(dialog->errorText(), kShort);
  EXPECT_EQ(sessionRequests(), 0u);
}

// Letters stepping by two pass the test, and so does a code with spaces at its ends: the page
// is pushed with the code as typed; closing it leaves the dialog as it was, no longer busy.
TEST_F(ShareDialogTest, PassingCodesReachTheApprovalPageAsTyped) {
  ASSERT_TRUE(m_prefs.remove("email").ok());  // no own address: none is refused as one
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  for (const char* code : {"acegikmo", " Kx7mQ2v ", "OWNER@example.com"}) {
    SCOPED_TRACE(code);
    dialog->emailInput()->setText(QStringLiteral("owner@example.com"));
    dialog->codeInput()->setText(QString::fromUtf8(code));
    detach(dialog->createShare(), "share");
    waitFor([&] { return m_navigator.pageCount() == 2 && !state().isStarting(); });
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_EQ(state().request().shareCode, QString::fromUtf8(code));
    EXPECT_FALSE(dialog->isVisible());  // under the page until it closes
    page()->closeButton()->click();
    waitFor([&] { return !dialog->isBusy(); });
    EXPECT_EQ(dialog->errorText(), std::nullopt);
    EXPECT_EQ(dialog->codeInput()->text(), QString::fromUtf8(code));
    EXPECT_FALSE(dialog->isGranted());
  }
}

TEST_F(ShareDialogTest, GrantsRevokesAndPostsAWrapTheScriptOpens) {
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), QStringLiteral("공유 · 계약서.pdf"));
  dialog->emailInput()->setText(QStringLiteral("  lee@example.com \t"));
  dialog->codeInput()->setText(goldenText("code"));
  EXPECT_EQ(dialog->validityChoice()->currentText(), QStringLiteral("24시간"));
  dialog->limitChoice()->setCurrentIndex(
      dialog->limitChoice()->findText(QStringLiteral("제한 없음")));
  named<QPushButton>(dialog, "filledButton")->click();
  waitFor([&] { return m_navigator.pageCount() == 2 && state().isPolling(); });

  // The session asks for the share with the trimmed address, a floating-point 24 and no limit.
  for (const auto& r : m_service.requests()) {
    if (r.method == "POST" && r.path == "/v1/sessions") {
      const Json body = Json::parse(r.body);
      EXPECT_EQ(body.at("share").dump(),
                R"({"email":"lee@example.com","hours":24.0,"max_opens":null})");
    }
  }
  ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
  m_clock.now += 1000;
  m_timers.fire();
  waitFor([&] { return dialog->isGranted() || m_navigator.pageCount() == 1; });
  ASSERT_TRUE(dialog->isGranted())
      << (page() ? page()->state().message().value_or(QString()).toStdString() : std::string());
  EXPECT_EQ(m_keys.asked, 1);

  // After the consume the wrap was posted with this PC's id.
  std::optional<Json> posted;
  {
    std::lock_guard lock(m_shares->mutex);
    posted = m_shares->postedBody;
  }
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->at("terminal_id"), "pc-1");
  const QString wrapped = QString::fromStdString(posted->at("wrapped_dek").get<std::string>());
  ASSERT_TRUE(wrapped.startsWith(QLatin1String("v3s:")));
  // The script opens it to the owner's file key with the code, spaces and all ...
  EXPECT_EQ(runScript({QStringLiteral("unwrap"), goldenText("code"), wrapped}),
            goldenText("file_key"));
  // ... and, given our salt and nonce, writes exactly our bytes.
  const auto body = decodeBase64(wrapped.mid(4).toStdString(), 1024).value();
  ASSERT_EQ(body.size(), 16u + 12u + 32u + 16u);
  const std::span<const std::uint8_t> bytes(body);
  EXPECT_EQ(runScript({QStringLiteral("wrap"), goldenText("code"), goldenText("file_key"),
                       QString::fromStdString(toHex(bytes.first(16))),
                       QString::fromStdString(toHex(bytes.subspan(16, 12)))}),
            wrapped);

  // The dialog switched to the history, lists the grant and offers the copy and the export.
  waitFor([&] { return dialog->grants().has_value() && !dialog->grants()->empty(); });
  EXPECT_TRUE(dialog->showsHistory());
  EXPECT_TRUE(dialog->emailInput()->text().isEmpty());
  EXPECT_TRUE(dialog->codeInput()->text().isEmpty());
  EXPECT_TRUE(dialog->codeHidden());
  EXPECT_TRUE(dialog->resultText()->startsWith(
      QStringLiteral("lee@example.com 님에게 공유 권한을 줬습니다.")));
  EXPECT_EQ(named<QLabel>(dialog, "shareGrantTitle")->text(), QStringLiteral("lee@example.com"));
  EXPECT_EQ(named<QLabel>(dialog, "shareGrantSubtitle")->text(),
            QStringLiteral("유효 · ") + formatShortDateTime(1'750'086'400) +
                QStringLiteral("까지 · 열람 0회"));
  QToolButton* copy = named<QToolButton>(dialog, "copy-share-code");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(named<QPushButton>(dialog, "shareExport"), nullptr);
  copy->click();
  waitFor([&] { return m_clipboard.text == goldenText("code"); });
  EXPECT_EQ(dialog->resultText(),
            QStringLiteral("공유 코드를 복사했습니다. 60초 뒤 클립보드에서 지워집니다. "
                           "보호파일과 다른 방법으로 보내 주세요."));

  // Revoking asks first, then removes the copy and the export and reloads the list.
  named<QToolButton>(dialog, "shareRevoke")->click();
  waitFor([&] { return m_navigator.dialogCount() == 2; });
  auto* confirm = dynamic_cast<ui::DialogCard*>(m_navigator.topDialog());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->title(), QStringLiteral("공유를 취소할까요?"));
  EXPECT_TRUE(
      confirm->text().startsWith(QStringLiteral("lee@example.com 님의 공유를 취소합니다.\n")));
  for (auto* b : confirm->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("공유 취소")) b->click();
  }
  waitFor([&] {
    return !dialog->isBusy() && dialog->grants().has_value() &&
           named<QToolButton>(dialog, "shareRevoke") == nullptr;
  });
  EXPECT_EQ(countOf("DELETE /v1/shares/sh-1"), 1u);
  EXPECT_EQ(dialog->resultText(), QStringLiteral("lee@example.com 님의 공유를 취소했습니다."));
  EXPECT_EQ(named<QToolButton>(dialog, "copy-share-code"), nullptr);
  EXPECT_EQ(named<QPushButton>(dialog, "shareExport"), nullptr);
  EXPECT_FALSE(dialog->isGranted());
  EXPECT_TRUE(
      named<QLabel>(dialog, "shareGrantSubtitle")->text().startsWith(QStringLiteral("취소됨 · ")));

  // Closing gives no export; the copied code is still wiped a minute later.
  named<QPushButton>(dialog, "textButton")->click();
  ASSERT_TRUE(qela::testing::finish(m_result));
  EXPECT_FALSE(m_result->value.value_or(true));
  m_ticks.advance(60'000);
  m_timers.fire();
  EXPECT_EQ(m_clipboard.text, QString());
}

// A cancelled passphrase prompt after the consume posts nothing and says so on the page.
TEST_F(ShareDialogTest, CancelledPassphrasePostsNoWrap) {
  m_keys.cancel = true;
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->emailInput()->setText(QStringLiteral("lee@example.com"));
  dialog->codeInput()->setText(QStringLiteral("Kx7mQ2vR9p"));
  detach(dialog->createShare(), "share");
  waitFor([&] { return m_navigator.pageCount() == 2 && state().isPolling(); });
  ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
  m_clock.now += 1000;
  m_timers.fire();
  waitFor([&] { return state().status() == ApprovalStatus::failed; });

  EXPECT_EQ(state().message(), QStringLiteral("보호 암호 입력이 취소됐습니다. 공유 내역을 확인한 "
                                              "뒤 다시 시도해 주세요."));
  EXPECT_EQ(countOf("POST /v1/approvals/consume"), 1u);
  std::lock_guard lock(m_shares->mutex);
  EXPECT_FALSE(m_shares->postedBody.has_value());
}

// After the consume: a key that does not open the owner's file key is forgotten and nothing is
// posted; a share-key reply for another file is not taken as a grant.
TEST_F(ShareDialogTest, CompletionFailuresShowOnThePageAndGrantNothing) {
  const struct {
    const char* name;
    bool wrongKey;
    const char* replyFileId;
    const char* message;
    bool posted;
  } cases[] = {
      {"wrong key", true, "file-1",
       "보호 암호가 올바르지 않아 파일 키를 풀지 못했습니다. 다시 시도하면 보호 암호를 다시 "
       "묻습니다.",
       false},
      {"other file", false, "file-2", "공유 완료 응답을 확인하지 못했습니다.", true},
  };
  ShareDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_keys.wrongKey = c.wrongKey;
    m_keys.forgotten = 0;
    {
      std::lock_guard lock(m_shares->mutex);
      m_shares->replyFileId = c.replyFileId;
      m_shares->postedBody.reset();
    }
    dialog->emailInput()->setText(QStringLiteral("lee@example.com"));
    dialog->codeInput()->setText(QStringLiteral("Kx7mQ2vR9p"));
    detach(dialog->createShare(), "share");
    waitFor([&] { return m_navigator.pageCount() == 2 && state().isPolling(); });
    ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
    m_clock.now += 1000;
    m_timers.fire();
    waitFor([&] { return page() == nullptr || state().status() == ApprovalStatus::failed; });
    ASSERT_NE(page(), nullptr);
    EXPECT_EQ(state().message(), QString::fromUtf8(c.message));
    EXPECT_EQ(m_keys.forgotten, c.wrongKey ? 1 : 0);
    {
      std::lock_guard lock(m_shares->mutex);
      EXPECT_EQ(m_shares->postedBody.has_value(), c.posted);
    }
    page()->closeButton()->click();
    waitFor([&] { return !dialog->isBusy(); });
    EXPECT_FALSE(dialog->isGranted());
    EXPECT_EQ(dialog->codeInput()->text(), QStringLiteral("Kx7mQ2vR9p"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The history's second line: the limit only when there is one, the last opening only when
// there was one, another status as it came.
TEST(ShareGrantSubtitle, ShowsLimitAndLastOpeningOnlyWhenPresent) {
  const auto at = [](double s) { return formatShortDateTime(s); };
  const struct {
    Json grant;
    QString expected;
  } cases[] = {
      {Json{{"status", "ACTIVE"}, {"expires_at", 1'750'000'000}, {"opens", 1}, {"max_opens", 3}},
       QStringLiteral("유효 · ") + at(1'750'000'000) + QStringLiteral("까지 · 열람 1/3회")},
      {Json{{"status", "EXHAUSTED"},
            {"expires_at", 1'750'000'000},
            {"opens", 1},
            {"max_opens", 1},
            {"last_opened_at", 1'749'990'000}},
       QStringLiteral("횟수 소진 · ") + at(1'750'000'000) +
           QStringLiteral("까지 · 열람 1/1회 · 마지막 ") + at(1'749'990'000)},
      {Json{{"status", "EXPIRED"},
            {"expires_at", 1'750'000'000},
            {"opens", 2},
            {"last_opened_at", nullptr}},
       QStringLiteral("만료 · ") + at(1'750'000'000) + QStringLiteral("까지 · 열람 2회")},
      {Json{{"status", "PAUSED"}, {"expires_at", 1'750'000'000}, {"opens", 0}},
       QStringLiteral("PAUSED · ") + at(1'750'000'000) + QStringLiteral("까지 · 열람 0회")},
  };
  for (const auto& c : cases) EXPECT_EQ(shareGrantSubtitle(c.grant), c.expected) << c.grant.dump();
}

}  // namespace
}  // namespace qela::app
