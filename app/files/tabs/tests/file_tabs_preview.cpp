// Shows the main shell with the files and history tabs in a window of the program's size against
// the stateful service model, for a look on a real X server: "own" lists protected files (one
// here, one moved away, one never on this PC), "received" the shares of others, "history" the
// approval sessions, "narrow" the own files in a window too narrow for the share button. The
// window stays open for the given seconds (default 20).
//   qela_file_tabs_preview own|received|history|narrow [seconds]

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "qela/app/files/container_v2.h"
#include "qela/app/shell/main_shell.h"
#include "qela/app/tabs/files_tab_switcher.h"
#include "qela/app/tabs/history_tab.h"
#include "qela/app/tabs/received_files_tab.h"
#include "qela/clock/clock.h"
#include "qela/fs/file_system.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/preview_session.h"
#include "qela/testing/preview_window.h"
#include "qela/testing/server_model.h"

namespace {

using namespace qela;

// A header-only stand-in for a container: the rows only ask whether the file is there.
void writeFile(const std::string& path) { std::ofstream(path, std::ios::binary) << "QELA"; }

// Fills the model for both sides of the files tab: four files of u1, three files of u2 that are
// shared with u1's address, and u1's sessions. Which of them this PC holds is told separately
// through the path registry, so the sizes given here have nothing to do with the four bytes
// written to disk.
void seed(testing::ServerModel& model, const QTemporaryDir& dir, app::LocalPathRegistry& paths) {
  const std::string hash(64, 'a');
  model.addAccount("u1", "kim@example.com", "preview-token");
  model.addAccount("u2", "lee@example.com", "other-token");
  // 2025-12-16 05:00 UTC. The share times and session starts below are laid out around this
  // moment, so move them together with it.
  model.setNow(1765861200);
  const std::string here = dir.filePath(QStringLiteral("2025 사업계획서.pdf.qela")).toStdString();
  writeFile(here);
  model.seedFile("u1", "2025 사업계획서.pdf", hash, 2'457'600, "F-plan");
  model.seedFile("u1", "급여명세서_11월.xlsx", hash, 1'048'575, "F-pay");
  model.seedFile("u1", "회의록.txt", hash, 5120, "F-notes");
  model.seedFile("u1", "사진_여권.jpg", hash, 830'000, "F-photo");
  paths.rememberLocalPath("F-plan", here);
  // This path is remembered without a file being written for it, unlike F-plan's. F-notes and
  // F-photo get no path at all.
  paths.rememberLocalPath("F-pay", "/home/kim/Documents/급여/급여명세서_11월.xlsx.qela");

  model.seedFile("u2", "디자인 시안 v3.pdf", hash, 3'145'728, "F-design");
  model.seedFile("u2", "견적서.hwp", hash, 40'960, "F-quote");
  model.seedFile("u2", "계약 초안.docx", hash, 90'000, "F-draft");
  // Of the three shared files just this one gets a container on disk and a remembered path.
  const std::string received = dir.filePath(QStringLiteral("견적서.hwp.qela")).toStdString();
  writeFile(received);
  paths.rememberLocalPath("F-quote", received);
  // Counted from the model's now, these times lie 604800 s (7 days), 86400 s (1 day) and 38800 s
  // ahead. The last share is therefore ended by its REVOKED state and not by its time.
  model.seedShare("F-design", "kim@example.com", nullptr, 1766466000);
  model.seedShare("F-quote", "kim@example.com", 3, 1765947600, 1);
  model.seedShare("F-draft", "kim@example.com", 1, 1765900000, 1, "REVOKED");

  using Json = nlohmann::json;
  // The sessions go in newest first because the history tab keeps the order of the reply. This one
  // starts 2700 s, or 45 minutes, before the model's now.
  model.seedHistory(
      "u1", Json{{"file_name", "2025 사업계획서.pdf"},
                 {"action_type", "SHARE_GRANT"},
                 {"status", "CONSUMED"},
                 {"t0", 1765858500},
                 {"share_request",
                  Json{{"email", "lee@example.com"}, {"hours", 24.0}, {"max_opens", nullptr}}}});
  model.seedHistory("u1", Json{{"file_name", "급여명세서_11월.xlsx"},
                               {"action_type", "FILE_DECRYPT"},
                               {"status", "CONSUMED"},
                               {"t0", 1765850000}});
  model.seedHistory("u1", Json{{"file_name", "회의록.txt"},
                               {"action_type", "FILE_DECRYPT"},
                               {"status", "DENIED"},
                               {"t0", 1765790000}});
  // With both a duration and a limit the conditions read "168시간 · 최대 3회 열람"; the first session's
  // null limit reads as unlimited instead.
  model.seedHistory(
      "u1", Json{{"file_name", "사진_여권.jpg"},
                 {"action_type", "SHARE_GRANT"},
                 {"status", "EXPIRED"},
                 {"t0", 1765700000},
                 {"share_request",
                  Json{{"email", "park@example.com"}, {"hours", 168.0}, {"max_opens", 3}}}});
  // There is no t0 here, so this card is drawn without a start time.
  model.seedHistory("u1", Json{{"file_name", "계약서 최종본 (서명 완료).pdf"},
                               {"action_type", "FILE_DECRYPT"},
                               {"status", "PENDING_A1"}});
}

}  // namespace

// Restores a session, seeds the model, then builds the services and the shell on top of them.
// Returns 2 for arguments that do not parse, 1 when the session cannot be restored and 0 after the
// wait.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto args = testing::PreviewArgs::parse(
      argc, argv, {.modes = {"own", "received", "history", "narrow"}, .more = "[seconds]"});
  if (!args) return 2;
  const QByteArray& state = args->mode();
  const int seconds = args->number(0, 20);
  // Declared ahead of the objects that use it, so it is destroyed after them: the folder with the
  // containers and the opened files' cache is removed last.
  QTemporaryDir dir;

  testing::FakeService service;
  testing::ServerModel model(service, "u1");
  // The model learns of the account in seed(), which runs after the session is restored, so this
  // path has a scripted reply with the same user id and address.
  service.script("GET", "/v1/me",
                 testing::ScriptedReply::json(
                     200, R"({"user_id":"u1","email":"kim@example.com","email_verified":true})"));
  testing::PreviewClient client(service);
  (void)client.store.write("token", "preview-token");
  (void)client.prefs.set("user_id", std::string("u1"));
  (void)client.prefs.set("email", std::string("kim@example.com"));
  (void)client.prefs.set("email_verified", true);
  // The token and the preferences have to be stored before this call, since they are what a
  // session is restored from.
  if (!client.restoreSession()) return 1;
  app::ApiClient& api = client.api;

  app::LocalPathRegistry paths(api);
  seed(model, dir, paths);
  app::RevisionCommits commits(api, paths);
  platform::SystemFileSystem fileSystem;
  platform::SystemClock ticks;
  app::OpenedFileManager openedFiles(
      api, client.channel, paths, commits, fileSystem, ticks,
      app::OpenedFileSettings{.cacheHome = dir.filePath(QStringLiteral("cache")).toStdString()});
  // Comes before the tab services because protecting files takes its keys from this shell.
  testing::PreviewShell shell(client, &openedFiles);
  app::ui::QtFilePicker picker;
  // The unlock callback answers false at once, so no unlock window appears in the preview.
  app::FilesTabServices services{
      .api = api,
      .paths = paths,
      .commits = commits,
      .openedFiles = openedFiles,
      .protect = app::ProtectServices{.api = api,
                                      .host = client.channel,
                                      .paths = paths,
                                      .keys = shell.keys,
                                      .files = picker,
                                      .showWorkUnlock = [](QWidget*, app::ApiClient&)
                                          -> QCoro::Task<bool> { co_return false; }},
      .actions = {}};
  // The lambda holds a reference, so services has to outlive each use of this page builder. Both
  // builders are set before MainShell is made from the context.
  shell.context.pages.filesTab = [&services](app::AppContext&) { return app::filesTab(services); };
  shell.context.pages.recordsTab = [](app::AppContext& c) { return app::historyTab(c.api); };

  auto* mainShell = new app::MainShell(shell.context);
  testing::PreviewWindow window(mainShell,
                                state == "narrow" ? QSize(520, 720) : testing::kProgramWindowSize);
  (void)window.show();
  // Runs the event loop for half a second so the shell can start up before a tab is switched.
  QTest::qWait(500);
  if (state == "history") mainShell->onShellTabChanged(2);
  if (state == "received") {
    // The cast gives null if the first tab's body is something else; the preview then stays on the
    // own files.
    auto* switcher = dynamic_cast<app::FilesTabSwitcher*>(mainShell->tabBody(0));
    if (switcher != nullptr) switcher->chooseSegment(true);
  }
  // Waiting runs the event loop, so the window can be used meanwhile. The default of 20 becomes
  // 20000 ms.
  QTest::qWait(seconds * 1000);
  window.close();
  service.stop();
  return 0;
}
