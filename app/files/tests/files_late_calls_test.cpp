// The protect flow, its dialogs and the panels' plain copy with their screen gone while each of
// their waits is out: the work-lock check, the file and folder choosers, the protection key, the
// registration of a file and the reveal in the file manager. Whatever the wait ends with,
// nothing of the screen runs on.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "api_client_fixture.h"
#include "qela/app/files/protect_dialogs.h"
#include "qela/app/files/protect_files.h"
#include "qela/app/files/reveal_in_explorer.h"
#include "qela/app/panels/panel_flows.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/testing/late_call.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

constexpr const char* kFilesLateContent = "plain content";

// A wait the test holds until `release` ends it: with its answer, a refusal of the service, or
// another failure.
class FilesLateGate {
 public:
  // Stays true once a flow has reached wait(), even after release(); only reset() clears it.
  bool out() const { return m_out; }
  QCoro::Task<> wait() {
    m_out = true;
    // The waiter keeps its own copy because reset() replaces m_result. release() goes through the
    // member, so the two copies must share one outcome. Nothing after the co_await reads the gate.
    const ui::PendingResult result = m_result;
    const QVariant end = co_await result.wait();
    // The end travels as an int in the QVariant: refused throws an ApiError, serverError a
    // runtime_error, and any other value, success included, returns normally.
    switch (static_cast<LateEnd>(end.toInt())) {
      case LateEnd::refused:
        throw ApiError(QStringLiteral("CONFLICT"), QStringLiteral("요청을 처리하지 못했습니다."));
      case LateEnd::serverError:
        throw std::runtime_error("the wait failed");
      default:
        co_return;
    }
  }
  void release(LateEnd end) { m_result.deliver(static_cast<int>(end)); }
  void reset() {
    m_out = false;
    // A fresh result keeps an end delivered in an earlier run from reaching the next wait.
    m_result = ui::PendingResult();
  }

 private:
  bool m_out = false;
  ui::PendingResult m_result;
};

// A coroutine of its own, so the wait for the dialog's answer can be detached while the opener
// goes on. Its frame holds the card pointer and a reference to the navigator, which must therefore
// outlive it.
QCoro::Task<> filesLateShow(ui::Navigator& navigator, QWidget* card) {
  (void)co_await navigator.showDialog(card);
}

const std::vector<LateEnd> kFilesLateWaitEnds = {LateEnd::success, LateEnd::refused,
                                                 LateEnd::serverError};

// Choosers that wait on the gate while `hold` is set, else answer at once.
class FilesLatePicker final : public ui::FilePicker {
 public:
  explicit FilesLatePicker(FilesLateGate& gate) : m_gate(gate) {}
  bool hold = false;
  std::vector<ui::PickedFile> files;
  std::optional<QString> folder;

  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    if (hold) co_await m_gate.wait();
    // Read after the wait, so the answer is what files holds when the gate opens. co_return may
    // move from the local copy, while the member stays filled for the next run.
    std::vector<ui::PickedFile> copy = files;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    if (hold) co_await m_gate.wait();
    std::optional<QString> copy = folder;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }

 private:
  FilesLateGate& m_gate;
};

class FilesLateKeys final : public ProtectionKeys {
 public:
  explicit FilesLateKeys(FilesLateGate& gate) : m_gate(gate) {}
  bool hold = false;
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override {
    if (hold) co_await m_gate.wait();
    SecretBytes key(32);
    // Bytes 1 to 32: index 0 gives 1 and index 31 gives 32, so repeated runs obtain the same key.
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i + 1);
    co_return key;
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }

 private:
  FilesLateGate& m_gate;
};

class FilesLateCallsTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    ApiClientConfig c = config();
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    ASSERT_TRUE(m_prefs.set("user_id", "u1").ok());
    // The registry is built on the client, so it comes after makeClient() has put the one with the
    // late-call deadlines in place.
    m_paths = std::make_unique<LocalPathRegistry>(*m_client);
    // Answered by a route, not a script, so that a row can hold it.
    m_service.route("GET", "/v1/work-unlock",
                    [](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
                      return ScriptedReply::json(200, R"({"enforced":false})");
                    });
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a literal.
    char pattern[] = "/tmp/qela-files-late-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_home = pattern;
    m_source = m_home / "a.txt";
    std::ofstream(m_source, std::ios::binary) << kFilesLateContent;
    m_picker.files = {ui::PickedFile{QStringLiteral("a.txt"), QString::fromStdString(m_source)}};
    m_navigator.resize(1280, 720);
    m_navigator.setFirstRoute(new QWidget);
    m_navigator.show();
  }
  void TearDown() override {
    m_navigator.popToFirst();
    // Carries out pending deleteLater() calls now, while the client and the members that the
    // widgets refer to are still there; the base TearDown comes last.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::error_code ec;
    fs::remove_all(m_home, ec);
    ApiClientFixture::TearDown();
  }

  ProtectServices protectServices() {
    ProtectServices services{
        *m_client,     *m_channel,
        *m_paths,      m_keys,
        m_picker,      [](QWidget*, ApiClient&) -> QCoro::Task<bool> { co_return true; },
        RevealRoutes{}};
    // Both routes answer true at once, so a flow that gets as far as the reveal neither waits nor
    // starts a file manager.
    services.reveal.showItems = [](QString) -> QCoro::Task<bool> { co_return true; };
    services.reveal.openFolder = [](QString) -> QCoro::Task<bool> { co_return true; };
    return services;
  }

  // A tab with its protector (a child of the tab, as the files tab holds it), running one press
  // of "파일 보호하기"; the confirmation is answered with "보호하기" when `confirm` is set.
  std::function<QWidget*()> protecting(bool confirm) {
    // Runs once per opening, so each run gets a tab and a protector of its own; the returned tab
    // is the screen the row takes away.
    return [this, confirm]() -> QWidget* {
      auto* tab = new QWidget;
      m_navigator.push(tab);
      auto* protector = new FileProtector(protectServices(), tab, tab);
      detach(protector->protectSelectedFiles(false), "protect files");
      if (confirm) {
        ProtectConfirmDialog* dialog = nullptr;
        // qWaitFor turns the event loop for up to 5000 ms, letting the steps before the
        // confirmation finish. A timeout only records a failure, as ASSERT cannot be used in a
        // function returning a value, hence the null check below.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
              return (dialog = dynamic_cast<ProtectConfirmDialog*>(m_navigator.topDialog())) !=
                     nullptr;
            },
            5000));
        if (dialog != nullptr) {
          for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("보호하기")) b->click();
          }
        }
      }
      return tab;
    };
  }

  LateCallCase serviceRow(std::string name, const char* method, const char* pattern,
                          std::string success, std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    // method and pattern are captured as bare pointers and must outlive the case, as string
    // literals do; success is captured by value.
    c.hold = [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, success));
    };
    c.open = std::move(open);
    return c;
  }

  LateCallCase waitRow(std::string name, std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this] {
      // Cleared before each hold, or out() would still be true from the run before and report a
      // wait that the flow has not reached.
      m_gate.reset();
      return std::make_unique<HeldWait>(
          kFilesLateWaitEnds, [this] { return m_gate.out(); },
          [this](LateEnd end) { m_gate.release(end); });
    };
    c.open = std::move(open);
    return c;
  }

  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = &m_navigator;
    return w;
  }

  // Declared before the picker and the keys, which keep references to it; members are destroyed in
  // reverse order, so the gate goes after them.
  FilesLateGate m_gate;
  FilesLatePicker m_picker{m_gate};
  FilesLateKeys m_keys{m_gate};
  std::unique_ptr<LocalPathRegistry> m_paths;
  fs::path m_home;
  fs::path m_source;
  // Declared last and so destroyed first, before the registry, keys and picker that its widgets
  // may still refer to.
  ui::Navigator m_navigator;
};

// The hold falls before the confirmation, so the opener must not wait for a dialog that does not
// come up.
TEST_F(FilesLateCallsTest, ProtectWorkLockCheck) {
  runLateCall(serviceRow("work-lock check", "GET", "/v1/work-unlock", R"({"enforced":false})",
                         protecting(false)),
              world());
}

TEST_F(FilesLateCallsTest, ProtectFileChooser) {
  m_picker.hold = true;
  runLateCall(waitRow("file chooser", protecting(false)), world());
}

TEST_F(FilesLateCallsTest, ProtectKey) {
  // The picker answers at once here and the dialog is confirmed, since the key is asked for after
  // that.
  m_keys.hold = true;
  runLateCall(waitRow("protection key", protecting(true)), world());
}

TEST_F(FilesLateCallsTest, ProtectRegistration) {
  // The digest covers the 13 bytes that SetUp() wrote to the source; strlen leaves out the
  // terminating zero.
  const Json reply = {
      {"file_id", "f1"},
      {"name", "a.txt"},
      {"sha256", sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(kFilesLateContent),
                                     std::strlen(kFilesLateContent)))}};
  // The file in work is finished after its tab went; each run writes its own container.
  LateCallCase c = serviceRow("registration", "POST", "/v1/files", reply.dump(), protecting(true));
  // Copied first: the wrapper calls this earlier opener, while calling c.open from inside itself
  // would recurse without end.
  const auto open = c.open;
  c.open = [this, open] {
    std::error_code ec;
    // Takes away the container a previous run left beside the source; in the first run there is
    // nothing to remove, which is no error.
    fs::remove(m_home / "a.txt.qela", ec);
    return open();
  };
  runLateCall(c, world());
}

TEST_F(FilesLateCallsTest, ConfirmDialogsFolderChooser) {
  m_picker.hold = true;
  m_picker.folder = QString::fromStdString(m_home.string());
  LateCallCase c = waitRow("output folder chooser", [this]() -> QWidget* {
    auto* dialog = new ProtectConfirmDialog(m_picker, {QStringLiteral("a.txt")}, false,
                                            QString::fromStdString(m_home.string()));
    detach(filesLateShow(m_navigator, dialog), "confirm dialog");
    dialog->changeOutputFolder();
    return dialog;
  });
  // Closed as its "취소" closes it; the navigator deletes it on the loop's next turn.
  c.remove = [this](QWidget* dialog) { m_navigator.closeDialog(dialog, {}); };
  runLateCall(c, world());
}

TEST_F(FilesLateCallsTest, ResultDialogsReveal) {
  LateCallCase c = waitRow("reveal in the file manager", [this]() -> QWidget* {
    const QString written = QString::fromStdString(m_source.string());
    RevealRoutes routes;
    routes.showItems = [this](QString) -> QCoro::Task<bool> {
      // The captured this is read before the wait and not after it: captures live in the lambda
      // object, which is moved into the dialog's routes, while the suspended frame can outlast the
      // dialog.
      co_await m_gate.wait();
      co_return true;
    };
    routes.openFolder = [](QString) -> QCoro::Task<bool> { co_return true; };
    std::vector<ProtectResult> results{
        {QStringLiteral("a.txt"), written, written, OriginalState::kept, std::nullopt}};
    auto* dialog = new ProtectResultDialog(std::move(results), std::move(routes));
    detach(filesLateShow(m_navigator, dialog), "result dialog");
    dialog->reveal(written);
    return dialog;
  });
  c.remove = [this](QWidget* dialog) { m_navigator.closeDialog(dialog, {}); };
  runLateCall(c, world());
}

TEST_F(FilesLateCallsTest, PanelsPlainCopyFolderChooser) {
  m_picker.hold = true;
  fs::create_directories(m_home / "out");
  m_picker.folder = QString::fromStdString((m_home / "out").string());
  // Must live until runLateCall() returns, because the opener captures it by reference. The first
  // opening asks for copy1.txt, the second for copy2.txt.
  std::size_t run = 0;
  runLateCall(waitRow("plain copy's folder chooser",
                      [this, &run]() -> QWidget* {
                        auto* tab = new QWidget;
                        m_navigator.push(tab);
                        ui::PanelTab panelTab{.widget = tab,
                                              .picker = &m_picker,
                                              .openRoot = m_home / "open",
                                              .setMessage = [](const QString&) {}};
                        // A name of its own for each run: a plain copy never replaces a file.
                        detach(ui::saveAsPlainFile(std::move(panelTab), m_source.string(),
                                                   "copy" + std::to_string(++run) + ".txt"),
                               "plain copy");
                        return tab;
                      }),
              world());
}

}  // namespace
}  // namespace qela::app
