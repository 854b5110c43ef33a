// The standalone page deleted while each of its waits is out (a file chooser, the audit record an
// action starts with): whatever the wait ends with, nothing of the page runs on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/standalone/institution_recovery.h"
#include "qela/app/standalone/standalone_page.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/base64.h"
#include "qela/testing/late_call.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;

class StandaloneLateHeadStore final : public AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return m_head; }
  void storeHead(const std::string& headJson) override { m_head = headJson; }

 private:
  std::optional<std::string> m_head;
};

// Holds every chooser until the test answers it: with a file (or folder), or a cancel.
class StandaloneLatePicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    ++asked;
    const QVariant answer = co_await release.wait();
    if (!answer.toBool()) co_return std::nullopt;
    co_return ui::PickedFile{QStringLiteral("a.qelao"), path};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    ++asked;
    const QVariant answer = co_await release.wait();
    if (!answer.toBool()) co_return std::nullopt;
    co_return QString::fromStdString(fs::temp_directory_path().string());
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }

  int asked = 0;
  QString path;
  ui::PendingResult release;
};

// Holds the audit writer's next record (its clock is read on the writer's thread) until let go,
// then lets it pass or fail.
class StandaloneLateAuditGate {
 public:
  std::int64_t pass() {
    std::unique_lock lock(m_mutex);
    if (m_holding) {
      m_arrived = true;
      m_changed.wait(lock, [&] { return m_open; });
      m_holding = false;
      if (m_fail) throw std::runtime_error("the audit log could not be written");
    }
    return ++m_clock;
  }
  void hold() {
    std::lock_guard lock(m_mutex);
    m_holding = true;
    m_arrived = false;
    m_open = false;
  }
  bool arrived() {
    std::lock_guard lock(m_mutex);
    return m_arrived;
  }
  void open(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail = fail;
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_holding = false;
  bool m_arrived = false;
  bool m_open = true;
  bool m_fail = false;
  std::int64_t m_clock = 0;
};

class StandaloneLateCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "qela-slate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    m_log = std::make_unique<AuditLog>(
        m_root / "audit.jsonl", m_head, [this] { return m_gate.pass(); },
        [] { return AuditIdentity{"tester", "pc"}; });
    m_queue = std::make_unique<AuditQueue>(*m_log);
    m_institutionKey = std::make_unique<InstitutionRecoveryKey>(m_root / "institution.pub.txt");
    m_navigator.resize(1000, 800);
    m_navigator.setFirstRoute(new QWidget);
    m_navigator.show();
  }
  void TearDown() override {
    m_gate.open(false);
    m_picker.release.deliver(false);
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_queue.reset();
    fs::remove_all(m_root);
  }

  // The page in the navigator with the action under `label` pressed.
  std::function<QWidget*()> openPressing(QString label) {
    return [this, label]() -> QWidget* {
      auto* page =
          new StandalonePage(StandaloneServices{m_picker, *m_log, *m_queue, *m_institutionKey,
                                                [] { return std::tm{}; }},
                             [](QWidget*) {});
      m_navigator.push(page);
      for (auto* button : page->findChildren<QPushButton*>()) {
        if (button->text() == label) button->click();
      }
      EXPECT_TRUE(page->isBusy()) << label.toStdString();
      return page;
    };
  }

  std::unique_ptr<qela::testing::HeldCall> holdChooser() {
    m_picker.asked = 0;
    m_picker.release = ui::PendingResult();
    m_picker.path = QString::fromStdString((m_root / "a.qelao").string());
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused},
        [this] { return m_picker.asked > 0; },
        [this](LateEnd end) { m_picker.release.deliver(end == LateEnd::success); });
  }
  std::unique_ptr<qela::testing::HeldCall> holdAuditRecord() {
    m_gate.hold();
    m_picker.asked = 0;
    return std::make_unique<HeldWait>(
        std::vector<LateEnd>{LateEnd::success, LateEnd::refused}, [this] { return m_gate.arrived(); },
        [this](LateEnd end) {
          m_gate.open(end != LateEnd::success);
          // The writer takes one record after the other and hands them back in order: once a
          // record of the test's own is back, the page's is too.
          auto probe = qela::testing::start(m_queue->recordAuditEvent(AuditEvent::kAuditExported));
          EXPECT_TRUE(QTest::qWaitFor([&] { return probe->done; }, 10000));
        });
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.navigator = &m_navigator;
    return w;
  }

  fs::path m_root;
  StandaloneLateHeadStore m_head;
  StandaloneLateAuditGate m_gate;
  StandaloneLatePicker m_picker;
  std::unique_ptr<AuditLog> m_log;
  std::unique_ptr<AuditQueue> m_queue;
  std::unique_ptr<InstitutionRecoveryKey> m_institutionKey;
  ui::Navigator m_navigator;
};

TEST_F(StandaloneLateCallsTest, TheChoosersOfTheFileActions) {
  // A chosen file would be read and its passphrase asked for in a dialog.
  for (const char* label :
       {"파일 보호", "보호 파일 복원", "기관 복구로 열기", "공개키 파일로 설정"}) {
    LateCallCase c{std::string("chooser of ") + label, [this] { return holdChooser(); },
                   openPressing(QString::fromUtf8(label)), {}};
    runLateCall(c, world());
    EXPECT_EQ(m_picker.asked, 1) << label;
  }
}

TEST_F(StandaloneLateCallsTest, TheAuditRecordsTheAdminActionsStartWith) {
  // Once recorded, the export would choose a folder, the new key would show its dialog and the
  // cleared institution key would be shown on the page.
  const std::vector<std::uint8_t> key =
      decodeBase64(createRecoveryKey().publicKeyText, 1216).value();
  for (const char* label : {"감사 기록 내보내기", "기관 복구 키 만들기", "기관 복구 해제"}) {
    const std::function<QWidget*()> pressing = openPressing(QString::fromUtf8(label));
    LateCallCase c{std::string("audit record of ") + label, [this] { return holdAuditRecord(); },
                   [this, &key, pressing] {
                     m_institutionKey->set(key);
                     return pressing();
                   },
                   {}};
    runLateCall(c, world());
    EXPECT_EQ(m_picker.asked, 0) << label;
  }
}

TEST_F(StandaloneLateCallsTest, BusyLineShowsWhileWorkRunsNotWhileTheUserIsAsked) {
  auto* page = new StandalonePage(
      StandaloneServices{m_picker, *m_log, *m_queue, *m_institutionKey, [] { return std::tm{}; }},
      [](QWidget*) {});
  m_navigator.push(page);
  m_picker.asked = 0;
  m_picker.release = ui::PendingResult();
  m_gate.hold();
  for (auto* button : page->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("감사 기록 내보내기")) button->click();
  }
  // The export's record is being written: work the user waits for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_gate.arrived(); }, 10000));
  EXPECT_TRUE(page->isBusy());
  EXPECT_TRUE(page->showsProgress());
  m_gate.open(false);
  // The folder chooser is up: the page waits for the user, not for work.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_picker.asked > 0; }, 10000));
  EXPECT_TRUE(page->isBusy());
  EXPECT_FALSE(page->showsProgress());
  m_picker.release.deliver(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, 10000));
  EXPECT_FALSE(page->showsProgress());
}

}  // namespace
}  // namespace qela::app
