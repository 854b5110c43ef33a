/*
 * Builds the world in which a files tab can be shown and driven by a test. The base fixture makes
 * the client, path registry, commits and manager; SetUp then binds the server model to the fake
 * service and gathers everything into the services a tab is constructed with. Calls the tab makes
 * outward end in members here, such as opens, shareDialogs and picker, which record them and hold
 * the answers to give. Answers have to be set before the action that asks for them, and a held
 * opening goes on only when openRelease is delivered.
 */
#pragma once
// The harness of the files tabs: the opened-copy harness (real ApiClient against the fake
// service, the real host's file channel, a real OpenedFileManager) with the stateful server
// model as the service, a recording picker, recording stand-ins for the opening and the share
// dialog, and a navigator in a shown window, since a list builds its cards only when visible.

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "opened_files_fixture.h"
#include "qela/app/tabs/files_tab_services.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/pending_result.h"
#include "qela/app/ui/screen_task.h"
#include "qela/testing/server_model.h"

namespace qela::app::tabs_testing {

using files_testing::kFileId;
using files_testing::kUser;
using qela::testing::run;
using qela::testing::start;

// A tab's own work driven from a test like any task; a tab gone meanwhile ends it in ObjectGone.
template <typename T>
QCoro::Task<T> asTask(ui::ScreenTask<T> task) {
  // The task is moved into this coroutine's own frame, so it stays alive until it has finished,
  // whatever becomes of the caller's variable.
  co_return co_await std::move(task);
}
// These two overloads let tests use start and run on a tab's own tasks exactly as on ordinary
// ones.
template <typename T>
auto start(ui::ScreenTask<T>&& task) {
  return qela::testing::start(asTask(std::move(task)));
}
// Blocks the test until the task ends, for 20 seconds unless told otherwise, and hands on its
// result.
template <typename T>
T run(ui::ScreenTask<T>&& task, int ms = 20000) {
  return qela::testing::run(asTask(std::move(task)), ms);
}

// Address of kUser, the account signed in at the start; the other one belongs to u2, who plays the
// sender or the recipient.
inline constexpr const char* kEmail = "kim@example.com";
inline constexpr const char* kOtherEmail = "lee@example.com";

// Answers every question at once from its members, so no real dialog appears.
class RecordingPicker final : public ui::FilePicker {
 public:
  // Empty stands for a cancelled choice, which is the default.
  std::optional<ui::PickedFile> picked;
  // Counts the single-file question only; the other questions leave it alone.
  int fileChoices = 0;
  QStringList fileTitles;
  struct Save {
    QString suggestedName;
    QByteArray bytes;
  };
  std::vector<Save> saves;
  // Where a save claims to have gone; nothing is written there. Empty it to play a cancelled save.
  std::optional<QString> saveAnswer = QStringLiteral("/chosen/export.qela");

  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString title, QStringList,
                                                      QString) override {
    ++fileChoices;
    fileTitles << title;
    // Answers with a copy, so the same choice is still there for a second question.
    std::optional<ui::PickedFile> copy = picked;
    co_return copy;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString suggestedName,
                                                QByteArray bytes, QString) override {
    // Recorded before the answer is looked at, so a save the user cancels can be examined as well.
    saves.push_back(Save{suggestedName, bytes});
    std::optional<QString> copy = saveAnswer;
    co_return copy;
  }
};

// Never yields a protection key, so work that needs one gets the answer of a user who declined.
class NoKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class TabsFixture : public files_testing::OpenedFilesFixture {
 protected:
  void SetUp() override {
    // Comes first, because the client, paths, commits and channel used below are made there.
    OpenedFilesFixture::SetUp();
    model = std::make_unique<qela::testing::ServerModel>(m_service, kUser);
    // The tokens are what restoreLegacy signs in with when a test changes accounts.
    model->addAccount(kUser, kEmail, "token-1");
    model->addAccount("u2", kOtherEmail, "token-2");
    FileTabActions actions;
    // This coroutine uses the lambda's captures after its wait, so the stored action must outlive
    // an opening that is still held.
    actions.openProtectedFile = [this](QWidget*, OpenRequest request) -> QCoro::Task<> {
      // Recorded before the wait, so a test can inspect the request while the opening is still
      // out.
      opens.push_back(request);
      if (holdOpen) co_await openRelease.wait();
    };
    actions.requireSharingEnabled = [this]() -> QCoro::Task<> {
      ++sharingChecks;
      // Lets a test play the sharing check failing; the check has been counted by then.
      if (sharingFailure) std::rethrow_exception(sharingFailure);
      co_return;
    };
    actions.showShareDialog = [this](QWidget*, FileRow record) -> QCoro::Task<bool> {
      shareDialogs.push_back(record);
      co_return shareDialogAnswer;
    };
    services = std::make_unique<FilesTabServices>(FilesTabServices{
        .api = *m_client,
        .paths = *m_paths,
        .commits = *m_commits,
        .openedFiles = manager(),
        .protect =
            ProtectServices{.api = *m_client,
                            .host = *m_channel,
                            .paths = *m_paths,
                            .keys = keys,
                            .files = picker,
                            .showWorkUnlock = [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                              // Counts the request and answers that the lock was not lifted.
                              ++unlockScreens;
                              co_return false;
                            }},
        .actions = std::move(actions)});
    navigator = std::make_unique<ui::Navigator>();
    navigator->resize(900, 700);
  }

  void TearDown() override {
    // Frees an opening that a failed test may have left waiting, while the objects it returns to
    // still exist.
    openRelease.deliver(true);
    navigator.reset();
    // Gives events queued by the release and by the closing window a chance to run before the base
    // takes its objects down.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Drops the client's kept-alive connections before the base fixture is torn down.
    m_client->httpClient().clearConnectionCache();
    OpenedFilesFixture::TearDown();
  }

  // Puts the tab on the navigator and shows it.
  void show(QWidget* tab) {
    navigator->setFirstRoute(tab);
    navigator->show();
  }

  // A container file for kFileId (or another id) at a path of the temporary folder.
  std::string containerAt(const std::string& name, const std::string& fileId = kFileId) {
    // The header always names doc.txt and kUser, whatever id is asked for. Tests use that
    // difference to prove that names and owners come from the service.
    const std::string path = m_dir.file(name);
    HeaderFields fields;
    fields.fileId = fileId;
    fields.name = "doc.txt";
    fields.owner = kUser;
    // The hash and the size of 7 describe the same text, "content", that is encrypted below;
    // change all of them together.
    fields.sha256 = sha256Hex(files_testing::bytesOf("content"));
    fields.size = 7;
    files_testing::writeBytes(
        path, encryptContainerV2(files_testing::bytesOf("content"), buildContainerHeader(fields),
                                 files_testing::kGoldenKey));
    return path;
  }

  // A read-only copy of a received file kFileId, open now.
  void openReceivedCopy() {
    // Writes the container and the plain copy first and starts the manager on them afterwards, as
    // the start names both paths.
    files_testing::writeContainer(protectedPath, "shared");
    const std::string folder = run(manager().makeCopyFolder());
    copyPath = folder + "/doc.txt";
    files_testing::writeBytes(copyPath, files_testing::bytesOf("shared"));
    OpenedFileStart start;
    start.fileKey = files_testing::goldenKey();
    start.fileId = kFileId;
    start.displayName = "doc.txt";
    // Read-only and shared together mark the copy as received, which puts it in the received tab's
    // panel.
    start.readOnly = true;
    start.shared = true;
    start.protectedPath = protectedPath;
    start.copyPath = copyPath;
    start.sessionId = "sess-9";
    // This assertion leaves the helper only, not the test that called it, so callers still check
    // for the panel themselves.
    ASSERT_NE(run(manager().startOpenedFile(std::move(start))), nullptr);
  }

  // Counts over the whole test, the tab's first load included, so take a count beforehand and
  // compare the difference. The path must match exactly.
  std::size_t requestsTo(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : m_service.requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }

  // Clicks the dialog's button of that label.
  bool clickDialogButton(const QString& label) {
    // Looks in the topmost dialog alone and needs the exact label; false means no dialog or no
    // such button, and nothing was clicked.
    QWidget* dialog = navigator->topDialog();
    if (dialog == nullptr) return false;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == label) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<qela::testing::ServerModel> model;
  RecordingPicker picker;
  NoKeys keys;
  std::unique_ptr<FilesTabServices> services;
  std::unique_ptr<ui::Navigator> navigator;
  std::vector<OpenRequest> opens;
  bool holdOpen = false;
  ui::PendingResult openRelease;
  int sharingChecks = 0;
  // When set, the sharing check throws it instead of passing.
  std::exception_ptr sharingFailure;
  std::vector<FileRow> shareDialogs;
  bool shareDialogAnswer = false;
  int unlockScreens = 0;
};

}  // namespace qela::app::tabs_testing
