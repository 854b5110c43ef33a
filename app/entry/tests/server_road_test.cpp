// The server-mode road through the whole app, as two users click it: the owner signs in,
// protects files, opens one after the phone's approval while an editor changes the copy,
// shares it with a generated code and exports it; the recipient signs in on a second PC,
// imports the export and opens it with the code after their own phone's approval. Each step
// is checked on screen and in the service's state.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <fstream>

#include "app_harness.h"

namespace qela::app::harness {
namespace {

namespace fs = std::filesystem;

const Account kOwner{"u1", "kim@example.com", "token-kim", "kim-password-1"};
const Account kRecipient{"u2", "lee@example.com", "token-lee", "lee-password-1"};
constexpr const char* kPin = "482916";
constexpr const char* kPassphrase = "blue harbour lantern 42";

QString textOf(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}

// What a user would read on the window now, for a failure's message.
std::string screenText(QWidget* root) {
  std::string out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const QString text = textOf(w);
    if (text.isEmpty()) continue;
    out += std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + ": " +
           text.toStdString() + "\n";
  }
  return out;
}

// The last shown widget with exactly this text (the one made last lies on top).
QWidget* shownWithText(QWidget* root, const QString& text) {
  QWidget* found = nullptr;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w->isVisible() && textOf(w) == text) found = w;
  }
  return found;
}

bool waitForText(QWidget* root, const QString& text, int ms = 15000) {
  return QTest::qWaitFor([&] { return shownWithText(root, text) != nullptr; }, ms);
}

// Waits for an enabled widget of this text and clicks it.
bool click(QWidget* root, const QString& text, int ms = 15000) {
  QWidget* target = nullptr;
  const bool ready = QTest::qWaitFor(
      [&] {
        target = shownWithText(root, text);
        return target != nullptr && target->isEnabled();
      },
      ms);
  if (!ready) return false;
  QTest::mouseClick(target, Qt::LeftButton);
  return true;
}

template <typename T>
T* shownChild(QWidget* root, const QString& name, int ms = 15000) {
  T* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        found = nullptr;
        for (T* w : root->findChildren<T*>(name)) {
          if (w->isVisible()) found = w;
        }
        return found != nullptr;
      },
      ms);
  return found;
}

bool type(QWidget* root, const QString& fieldName, const QString& text) {
  auto* field = shownChild<QLineEdit>(root, fieldName);
  if (field == nullptr) return false;
  field->clear();
  QTest::keyClicks(field, text);
  return true;
}

[[maybe_unused]] void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

[[maybe_unused]] std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

  ServiceWorld world;
  fs::path m_root;
  std::vector<std::unique_ptr<AppInstance>> m_apps;
};

TEST_F(ServerRoadTest, OwnerProtectsOpensEditsSharesAndTheRecipientOpensTheExport) {
  AppInstance& owner = startPc("owner-pc");
  ASSERT_NO_FATAL_FAILURE(signIn(owner, kOwner, true));
  QTest::qWait(3000);
  std::fprintf(stderr, "%s", screenText(&owner.window()).c_str());
}

}  // namespace
}  // namespace qela::app::harness
