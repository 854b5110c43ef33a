// The protect button of the protected-files tab says "보호하는 중…" only while files are being
// protected: not while the work-unlock screen, the folder chooser or the confirmation waits for
// the user, though the tab stays busy all the while.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <future>

#include "qela/app/files/protect_dialogs.h"
#include "qela/app/tabs/protected_files_tab.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

namespace fs = std::filesystem;

// The test compares the whole text, so the full-width plus and the two spaces after it count.
const QString kIdle = QStringLiteral("＋  파일 보호하기");
const QString kBusy = QStringLiteral("보호하는 중…");

// Answers the folder chooser when the test delivers a folder.
class LateFolderPicker final : public ui::FilePicker {
 public:
  ui::PendingResult answer;
  // Counted before the wait begins, so the test can see that the chooser is open while it has no
  // answer yet.
  int folderChoices = 0;

  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    ++folderChoices;
    const QVariant chosen = co_await answer.wait();
    // An invalid variant stands for a chooser closed without a choice.
    if (!chosen.isValid()) co_return std::nullopt;
    co_return chosen.toString();
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
};

class GivenKey final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override {
    // The key is the bytes 0 to 31 and is handed over at once, so no passphrase prompt adds
    // another wait between the stages the test looks at.
    SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    co_return key;
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

// Holds the service's answer to the registration until released, at the latest when the test
// ends, so a failed test never leaves the server thread waiting. It takes the place of the
// model's gate for revoked tokens, which this test does not use.
class HeldRegistration {
 public:
  explicit HeldRegistration(qela::testing::FakeService& service) : m_service(service) {
    // The gate captures its own copy of the shared future. That keeps the state alive if the gate
    // outlasts this object, and once released, later registrations pass without waiting.
    std::shared_future<void> released = m_release.get_future().share();
    m_service.setRouteGate([released](const qela::testing::LoggedRequest& request) {
      if (request.method == "POST" && request.path == "/v1/files") released.wait();
      return std::optional<qela::testing::ScriptedReply>();
    });
  }
  ~HeldRegistration() { release(); }
  void release() {
    // A promise throws when it is set twice, and the destructor calls release again after the test
    // has done so.
    if (m_released) return;
    m_released = true;
    m_release.set_value();
  }

 private:
  qela::testing::FakeService& m_service;
  std::promise<void> m_release;
  bool m_released = false;
};

// Swaps the tab's protection services for ones that wait on the test, so each stage of a batch
// stays open until the test answers it.
class ProtectBusyTextTest : public TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    const FilesTabServices& given = *services;
    ProtectServices protect{.api = given.api,
                            .host = given.protect.host,
                            .paths = given.paths,
                            .keys = m_key,
                            .files = m_picker,
                            .showWorkUnlock = [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                              // The count goes up before the wait, so a value of 1 means that the
                              // screen is up and unanswered.
                              ++m_unlockScreens;
                              const QVariant unlocked = co_await m_unlockAnswer.wait();
                              co_return unlocked.toBool();
                            }};
    // The reference given points at the object this assignment frees. The new services are built
    // in full first, so given may be used up to this statement and not after it.
    services = std::make_unique<FilesTabServices>(FilesTabServices{.api = given.api,
                                                                   .paths = given.paths,
                                                                   .commits = given.commits,
                                                                   .openedFiles = given.openedFiles,
                                                                   .protect = std::move(protect),
                                                                   .actions = given.actions});
  }

  LateFolderPicker m_picker;
  GivenKey m_key;
  ui::PendingResult m_unlockAnswer;
  int m_unlockScreens = 0;
};

TEST_F(ProtectBusyTextTest, TheButtonSaysProtectingOnlyWhileFilesAreProtected) {
  const fs::path folder = fs::path(m_dir.file("to protect"));
  fs::create_directories(folder);
  files_testing::writeBytes((folder / "a.txt").string(), files_testing::bytesOf("content"));
  // With the lock enforced and locked, the batch stops at the unlock screen before it asks for a
  // folder.
  model->setWorkLock(Json{{"enforced", true}, {"locked", true}, {"desktop", true}});

  auto* tab = new ProtectedFilesTab(*services);
  show(tab);
  QPushButton* button = tab->header()->protectButton();
  ASSERT_EQ(button->text().toStdString(), kIdle.toStdString());
  // The gate is set before the batch starts, so the registration cannot finish before the busy
  // text has been seen.
  HeldRegistration held(m_service);
  auto batch = start(tab->protector().protectSelectedFiles(true));

  // qWaitFor keeps the event loop running, which lets the batch move on while the test waits, here
  // for at most ten seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_unlockScreens == 1; }, 10000));
  EXPECT_EQ(button->text().toStdString(), kIdle.toStdString())
      << "while the work-unlock screen waits";
  // isEnabledTo leaves the state of the tab itself out, so this shows that the button, or
  // something between it and the tab, was disabled.
  EXPECT_FALSE(button->isEnabledTo(tab)) << "the tab is busy all the same";
  // The lock is lifted at the service before the screen is answered, so a batch that asks the
  // service again finds the work unlocked.
  model->setWorkLock(Json{{"enforced", false}});
  m_unlockAnswer.deliver(true);

  ASSERT_TRUE(QTest::qWaitFor([&] { return m_picker.folderChoices == 1; }, 10000));
  EXPECT_EQ(button->text().toStdString(), kIdle.toStdString()) << "while the folder chooser waits";
  EXPECT_FALSE(button->isEnabledTo(tab));
  m_picker.answer.deliver(QString::fromStdString(folder.string()));

  ProtectConfirmDialog* confirm = nullptr;
  // The lambda stores the dialog and tests it in one step; the cast gives null for no dialog or
  // one of another kind, and the wait goes on.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (confirm = dynamic_cast<ProtectConfirmDialog*>(navigator->topDialog())); },
      10000));
  EXPECT_EQ(button->text().toStdString(), kIdle.toStdString()) << "while the confirmation waits";
  EXPECT_FALSE(button->isEnabledTo(tab));
  ASSERT_TRUE(clickDialogButton(QStringLiteral("보호하기")));

  // The held registration keeps the batch in this stage, so the busy text cannot come and go
  // between two looks at it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return button->text() == kBusy; }, 10000))
      << "while the file is being protected";
  // Only now can the registration be answered; finishing the batch before this would wait on the
  // gate.
  held.release();
  ASSERT_TRUE(qela::testing::finish(batch));
  EXPECT_EQ(button->text().toStdString(), kIdle.toStdString());
  EXPECT_TRUE(button->isEnabledTo(tab));
  // The container beside the source shows that the batch did protect the file, so the busy text
  // belonged to real work.
  EXPECT_TRUE(fs::exists(folder / "a.txt.qela"));
}

}  // namespace
}  // namespace qela::app::tabs_testing
