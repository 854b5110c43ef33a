// The files tabs deleted while each of their calls is out: the lists' loads, the row actions'
// service calls and the waits on the opening, the share check, the share dialog and the file
// chooser. Whatever the call ends with, nothing of the tab runs on.

#include <gtest/gtest.h>

#include <QPushButton>

#include "qela/app/file_list/file_list_view.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/detach.h"
#include "qela/app/tabs/history_tab.h"
#include "qela/app/tabs/import_protected_file.h"
#include "qela/app/tabs/protected_files_tab.h"
#include "qela/app/tabs/received_files_tab.h"
#include "qela/testing/late_call.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

using qela::testing::HeldServiceCall;
using qela::testing::HeldWait;
using qela::testing::LateCallCase;
using qela::testing::LateEnd;
using qela::testing::ScriptedReply;

// Content hash of the one seeded file; no test here compares it.
const std::string kTabsLateHash(64, 'c');

// A wait the test holds: the stand-in awaiting it is out until `release` ends it the given way
// (a refusal of the service, or any other failure).
class TabsLateGate {
 public:
  bool out() const { return m_out; }
  QCoro::Task<> wait() {
    m_out = true;
    // A copy of its own, so that a reset for the next ending cannot swap the result from under a
    // wait still in progress.
    const ui::PendingResult result = m_result;
    const QVariant end = co_await result.wait();
    // The ending travels as a plain integer, put in by release; both casts must stay in step.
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
  // Made anew for every ending.
  void reset() {
    m_out = false;
    // A fresh result is needed because the old one has already been delivered.
    m_result = ui::PendingResult();
  }

 private:
  bool m_out = false;
  ui::PendingResult m_result;
};

// The endings that wait can tell apart. Deadlines are left to the held service calls, as nothing
// here travels over the network.
const std::vector<LateEnd> kTabsLateWaitEnds = {LateEnd::success, LateEnd::refused,
                                                LateEnd::serverError};

// A chooser whose every question waits on the gate; success picks `path`.
class TabsLatePicker final : public ui::FilePicker {
 public:
  // Keeps a reference, so the gate has to outlive the chooser.
  explicit TabsLatePicker(TabsLateGate& gate) : m_gate(gate) {}
  QString path;
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_await m_gate.wait();
    co_return ui::PickedFile{QStringLiteral("picked.qela"), path};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_await m_gate.wait();
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_await m_gate.wait();
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_await m_gate.wait();
    co_return QStringLiteral("/chosen/export.qela");
  }

 private:
  TabsLateGate& m_gate;
};

// Describes each call a tab can have out as a case with two halves: how to hold the call, and how
// to open a screen that makes it. The shared runner goes through the endings with these.
class TabsLateCallsTest : public TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    // The client anew with a short deadline, and everything that holds it.
    FileTabActions actions = std::move(services->actions);
    // Taken down from the users to what they use: services, manager, commits, paths. Only then may
    // the client be replaced; another order would leave one of them holding a client already gone.
    services.reset();
    m_manager.reset();
    m_commits.reset();
    m_paths.reset();
    ApiClientConfig c = config();
    // Short deadlines, so that an ending by timeout does not cost the usual waiting time.
    c.headerTimeout = qela::testing::kLateHeaderDeadline;
    c.bodyTimeout = qela::testing::kLateBodyDeadline;
    makeClient(c);
    // The new client has no session yet, and the lists need one to load.
    restoreLegacy("token-1", kUser);
    // Built up again in the reverse order, each on what already exists.
    m_paths = std::make_unique<LocalPathRegistry>(*m_client);
    m_commits = std::make_unique<RevisionCommits>(*m_client, *m_paths);
    makeManager();
    actions.openProtectedFile = [this](QWidget*, OpenRequest) -> QCoro::Task<> {
      // On by default, so any opening is held at the gate.
      if (holdActions) co_await gate.wait();
    };
    actions.requireSharingEnabled = [this]() -> QCoro::Task<> {
      // Passes unless a test asks otherwise. That is how sharing gets as far as its dialog, which
      // waits on the same gate.
      if (holdSharingCheck) co_await gate.wait();
    };
    actions.showShareDialog = [this](QWidget*, FileRow) -> QCoro::Task<bool> {
      co_await gate.wait();
      // Success answers yes, the answer after which a living tab would have the most left to do.
      co_return true;
    };
    services = std::make_unique<FilesTabServices>(FilesTabServices{
        .api = *m_client,
        .paths = *m_paths,
        .commits = *m_commits,
        .openedFiles = manager(),
        .protect = ProtectServices{.api = *m_client,
                                   .host = *m_channel,
                                   .paths = *m_paths,
                                   .keys = keys,
                                   .files = latePicker,
                                   .showWorkUnlock = [](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                                     co_return false;
                                   }},
        .actions = std::move(actions)});
    // A blank bottom route, so that the screens under test are pushed above something that
    // remains.
    navigator->setFirstRoute(new QWidget);
    navigator->show();
    // The id matches ownRecord and the container of ownTabWith.
    model->seedFile(kUser, "a.txt", kTabsLateHash, 7, "F-a");
  }

  // Pushes a tab and waits until its list has loaded, so that only the held call is out.
  template <typename Tab>
  Tab* pushLoaded(Tab* tab) {
    navigator->push(tab);
    // hasRows is also true for a loaded but empty list, as on the received tab, where no share is
    // seeded.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tab->list()->hasRows(); }, 10000));
    return tab;
  }

  // Case for a request to the service. The method and pattern pick the call to hold, and success
  // is the body of its good reply. The texts are kept as pointers, so pass literals.
  LateCallCase serviceRow(std::string name, const char* method, const char* pattern,
                          const char* success, std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    // A factory rather than a held call, since each ending needs a new one.
    c.hold = [this, method, pattern, success] {
      return std::make_unique<HeldServiceCall>(m_service, *m_client, method, pattern,
                                               ScriptedReply::json(200, success));
    };
    c.open = std::move(open);
    return c;
  }

  // Case for a wait that is not a request: the opening, the sharing check, the share dialog or a
  // chooser.
  LateCallCase waitRow(std::string name, std::function<QWidget*()> open) {
    LateCallCase c;
    c.name = std::move(name);
    c.hold = [this] {
      // Must happen before the screen is opened; otherwise the gate would still report the wait of
      // the previous ending as out.
      gate.reset();
      return std::make_unique<HeldWait>(
          kTabsLateWaitEnds, [this] { return gate.out(); },
          [this](LateEnd end) { gate.release(end); });
    };
    c.open = std::move(open);
    return c;
  }

  // Hands over plain pointers; the fixture keeps the objects and has to outlive the run.
  qela::testing::LateCallWorld world() {
    qela::testing::LateCallWorld w;
    w.service = &m_service;
    w.host = &m_host;
    w.navigator = navigator.get();
    return w;
  }

  FileRow ownRecord() const { return FileRow{{"file_id", "F-a"}, {"name", "a.txt"}}; }
  // Not seeded anywhere: the tab is handed this record directly, so its opening does not depend on
  // a row in the list.
  FileRow receivedShare() const {
    return FileRow{{"share_id", "S-1"},
                   {"file_id", "F-b"},
                   {"file_name", "b.txt"},
                   {"owner_email", kOtherEmail},
                   {"status", "ACTIVE"}};
  }

  // Opens the own files tab with a's container here, then starts `action` on it.
  std::function<QWidget*()> ownTabWith(std::function<void(ProtectedFilesTab&)> action) {
    // Done once, when the case is described, and not for every ending. Actions that need the
    // container on this PC then find it.
    m_paths->rememberLocalPath("F-a", containerAt("stored.qela", "F-a"));
    return [this, action]() -> QWidget* {
      // A new tab for every ending, since the one before has been deleted. The action starts after
      // the load, so the call caught is the action's own.
      ProtectedFilesTab* tab = pushLoaded(new ProtectedFilesTab(*services));
      action(*tab);
      return tab;
    };
  }
  // The same for the received tab, without a container, because its actions here do not need one.
  std::function<QWidget*()> receivedTabWith(std::function<void(ReceivedFilesTab&)> action) {
    return [this, action]() -> QWidget* {
      ReceivedFilesTab* tab = pushLoaded(new ReceivedFilesTab(*services));
      action(*tab);
      return tab;
    };
  }
  std::function<QWidget*()> importing(const std::string& path) {
    return [this, path = QString::fromStdString(path)]() -> QWidget* {
      // Any widget will do as the screen, which shows that the import is tied to the widget it was
      // given and not to a files tab.
      auto* screen = new QWidget;
      navigator->push(screen);
      // Left to run by itself, so the screen can be returned, and deleted, while the import is
      // still waiting.
      detach(importProtectedFile(screen, *services, path), "import");
      return screen;
    };
  }

  // Declared before the chooser that refers to it, so it is made first and destroyed last.
  TabsLateGate gate;
  TabsLatePicker latePicker{gate};
  bool holdActions = true;
  // Set this before the case runs, or the share goes past the check and waits at its dialog.
  bool holdSharingCheck = false;
};

TEST_F(TabsLateCallsTest, MyFilesLoad) {
  runLateCall(serviceRow("my files", "GET", "/v1/files", "[]",
                         [this]() -> QWidget* {
                           // Pushed without waiting for the list, because the first load is itself
                           // the call being held.
                           auto* tab = new ProtectedFilesTab(*services);
                           navigator->push(tab);
                           return tab;
                         }),
              world());
}

TEST_F(TabsLateCallsTest, ReceivedFilesLoad) {
  runLateCall(serviceRow("received files", "GET", "/v1/shares/received", "[]",
                         [this]() -> QWidget* {
                           // The list of shares is the held call here, so again nothing may wait
                           // for it to load.
                           auto* tab = new ReceivedFilesTab(*services);
                           navigator->push(tab);
                           return tab;
                         }),
              world());
}

TEST_F(TabsLateCallsTest, HistoryLoad) {
  runLateCall(serviceRow("history", "GET", "/v1/history", "[]",
                         [this]() -> QWidget* {
                           // This tab is made from the client alone; it needs none of the other
                           // services.
                           auto* tab = new HistoryTab(*m_client);
                           navigator->push(tab);
                           return tab;
                         }),
              world());
}

TEST_F(TabsLateCallsTest, ShareWorkLockCheck) {
  // The good reply says that nothing is locked, the answer after which a living tab would go on
  // with the share.
  runLateCall(serviceRow("share's work-lock check", "GET", "/v1/work-unlock",
                         R"({"enforced":false,"locked":false,"minutes":10})",
                         ownTabWith([this](ProtectedFilesTab& tab) {
                           detach(tab.shareFromFilesTab(ownRecord()), "share");
                         })),
              world());
}

TEST_F(TabsLateCallsTest, ShareSharingCheck) {
  // Moves the wait from the dialog to the check before it. After success the deleted tab must not
  // go on to the dialog.
  holdSharingCheck = true;
  runLateCall(waitRow("share's sharing check", ownTabWith([this](ProtectedFilesTab& tab) {
                        detach(tab.shareFromFilesTab(ownRecord()), "share");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, ShareDialog) {
  // The same action as in the test before, but with the check passing, so the gate is reached at
  // the dialog.
  runLateCall(waitRow("share dialog", ownTabWith([this](ProtectedFilesTab& tab) {
                        detach(tab.shareFromFilesTab(ownRecord()), "share");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, ExportSave) {
  // The export gets as far as the chooser's saveBytes, which waits at the gate, using the
  // container remembered for F-a.
  runLateCall(waitRow("export's save", ownTabWith([this](ProtectedFilesTab& tab) {
                        detach(tab.exportProtectedFile(ownRecord()), "export");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, OwnFileOpening) {
  runLateCall(waitRow("opening", ownTabWith([this](ProtectedFilesTab& tab) {
                        detach(tab.openFileRow(ownRecord()), "open");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, RecoveryOpening) {
  runLateCall(waitRow("recovery's opening", ownTabWith([](ProtectedFilesTab& tab) {
                        // Only the id and the name are filled in, and the recovery still has to
                        // reach the opening.
                        RecoverableCopy copy;
                        copy.fileId = "F-a";
                        copy.name = "a.txt";
                        detach(tab.resumeRecovery(copy), "recovery");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, OwnTabImportChooser) {
  // The question for a file is held before anything is read, so even a successful choice must lead
  // nowhere once the tab is gone.
  runLateCall(waitRow("import's chooser", ownTabWith([](ProtectedFilesTab& tab) {
                        detach(tab.importFromTab(), "import");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, UnregisterDeletion) {
  // The deletion goes out only after the user confirms, so the action has to answer the dialog
  // before there is a call to hold.
  runLateCall(serviceRow("unregister's deletion", "DELETE", "/v1/files/{id}", "{}",
                         ownTabWith([this](ProtectedFilesTab& tab) {
                           detach(tab.unregisterFile(ownRecord()), "unregister");
                           // The dialog appears some turns of the event loop after the start;
                           // clicking without this wait would find nothing.
                           EXPECT_TRUE(QTest::qWaitFor(
                               [&] { return navigator->dialogCount() == 1; }, 5000));
                           EXPECT_TRUE(clickDialogButton(QStringLiteral("영구 삭제")));
                         })),
              world());
}

TEST_F(TabsLateCallsTest, ReceivedOpening) {
  // Uses a record the list does not show, while the tab itself has finished loading.
  runLateCall(waitRow("opening", receivedTabWith([this](ReceivedFilesTab& tab) {
                        detach(tab.openReceivedShare(receivedShare()), "open");
                      })),
              world());
}

TEST_F(TabsLateCallsTest, ReceivedTabImportChooser) {
  // The received tab's own entry to the import, held at the same question as on the own tab.
  runLateCall(waitRow("import's chooser", receivedTabWith([](ReceivedFilesTab& tab) {
                        detach(tab.importFromReceivedTab(), "import");
                      })),
              world());
}

// The import on any screen, with the file already chosen: its look-ups of the record and the
// opening it hands over to.
TEST_F(TabsLateCallsTest, ImportOwnRecord) {
  // The reply lists the very id in the container, so success is the ending in which the import has
  // a record to open and must still stop.
  runLateCall(
      serviceRow("own record", "GET", "/v1/files", R"([{"file_id":"F-a","name":"a.txt","size":7}])",
                 importing(containerAt("own.qela", "F-a"))),
      world());
}

TEST_F(TabsLateCallsTest, ImportReceivedRecord) {
  // F-r is not among the own files, where the model has only F-a, so the look-up goes on to the
  // received shares, and that second request is the one held.
  runLateCall(serviceRow("received record", "GET", "/v1/shares/received", "[]",
                         importing(containerAt("received.qela", "F-r"))),
              world());
}

TEST_F(TabsLateCallsTest, ImportOpening) {
  // Here the model answers the look-up itself and finds F-a, which takes the import to the
  // opening, where the gate holds it.
  runLateCall(waitRow("opening", importing(containerAt("own.qela", "F-a"))), world());
}

}  // namespace
}  // namespace qela::app::tabs_testing
