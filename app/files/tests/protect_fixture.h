#pragma once
// The harness of the protecting tests: the fake service and host of the ApiClient tests, a tab
// inside a navigator, a scripted file picker, a protection key, a recording work-unlock screen
// and file manager, and a home folder of its own for the files.

#include <stdlib.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api_client_fixture.h"
#include "hooked_preferences.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/protect_dialogs.h"
#include "qela/app/files/protect_files.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {

// A protector's batch driven from a test like any task; a protector gone meanwhile ends it in
// ObjectGone.
template <typename T>
QCoro::Task<T> protectBatchAsTask(ui::ScreenTask<T> task) {
  // The task is a by-value parameter, so the coroutine frame owns it until the batch has ended.
  co_return co_await std::move(task);
}
// Takes rvalues only: the screen task is moved into the wrapper and the caller follows the
// returned handle instead.
template <typename T>
auto start(ui::ScreenTask<T>&& task) {
  return qela::testing::start(protectBatchAsTask(std::move(task)));
}

}  // namespace qela::app

namespace qela::app::testkit {

namespace fs = std::filesystem;

// Only the multiple-file and folder choices can be scripted; picking a single file and saving
// bytes act as if the user cancelled.
class ScriptedPicker final : public ui::FilePicker {
 public:
  // Handed out whole on each pickFiles call and not used up, so a second batch gets the same files
  // unless the test changes them.
  std::vector<ui::PickedFile> files;
  // Answers each folder choice; none cancels.
  std::function<std::optional<QString>(const QString& title, const QString& start)> folder;
  QStringList folderTitles;
  QStringList folderStarts;
  // Counts openings of the file choice, not the files chosen.
  int fileChoices = 0;

  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    ++fileChoices;
    // A copy: GCC 12 moves from a member named in co_return.
    std::vector<ui::PickedFile> copy = files;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString title, QString start) override {
    // Recorded before the answer is looked up, so a cancelled choice still leaves its title and
    // start folder.
    folderTitles.push_back(title);
    folderStarts.push_back(start);
    if (!folder) co_return std::nullopt;
    co_return folder(title, start);
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
};

class FixedKeys final : public ProtectionKeys {
 public:
  // When false, obtainKey yields no key, but the call is still counted in `asked`.
  bool give = true;
  int asked = 0;
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override {
    ++asked;
    if (!give) co_return std::nullopt;
    SecretBytes key(32);
    // The bytes run from 1 (i = 0) to 32 (i = 31), the same on each call, so a test can rebuild
    // the key to open what was protected.
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i + 1);
    co_return key;
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

inline std::string sha256Of(const std::string& content) {
  return sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

inline QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The temporary stream is closed at the end of the statement, so the content is on file before the
// function returns. An existing file is truncated; the parent folder must already exist.
inline void writeText(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string, just like an empty one.
inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches all descendants for the exact text and skips buttons hidden within `root`; returns null
// when none matches.
inline QPushButton* buttonLabelled(QWidget* root, const QString& label) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text() == label && b->isVisibleTo(root)) return b;
  }
  return nullptr;
}

class ProtectFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_client = std::make_unique<ApiClient>(config(), m_hooked, m_store, *m_channel, m_clock);
    m_paths = std::make_unique<LocalPathRegistry>(*m_client);
    ASSERT_TRUE(m_prefs.set("user_id", "u1").ok());
    m_service.script("GET", "/v1/work-unlock",
                     qela::testing::ScriptedReply::json(200, R"({"enforced":false})"));
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and m_home is
    // taken from it only afterwards.
    char pattern[] = "/tmp/qela-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_home = pattern;
    m_navigator = std::make_unique<ui::Navigator>();
    m_navigator->resize(1280, 720);
    m_tab = new QWidget;
    m_navigator->setFirstRoute(m_tab);
    m_navigator->show();
    makeProtector(kMaxProtectBytes);
  }
  // The protector goes before the navigator because it was built on m_tab, which sits inside that
  // navigator. The error code keeps a failed removal from throwing.
  void TearDown() override {
    m_protector.reset();
    m_navigator.reset();
    std::error_code ec;
    fs::remove_all(m_home, ec);
  }

  // May be called again in a test to swap in a smaller size limit or another host; without a host
  // the fixture's own channel is used. The new protector replaces the one from SetUp.
  void makeProtector(std::uint64_t maxBytes, HostChannel* host = nullptr) {
    ProtectServices services{*m_client,
                             host != nullptr ? *host : *m_channel,
                             *m_paths,
                             m_keys,
                             m_picker,
                             [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                               ++m_unlockScreens;
                               co_return true;
                             },
                             RevealRoutes{},
                             maxBytes};
    // Answers true, as a file manager that took the URI would, after noting it in m_revealed.
    services.reveal.showItems = [this](QString uri) -> QCoro::Task<bool> {
      m_revealed.push_back(uri);
      co_return true;
    };
    services.reveal.openFolder = [](QString) -> QCoro::Task<bool> { co_return true; };
    m_protector = std::make_unique<FileProtector>(std::move(services), m_tab);
  }

  // Registration replies for these contents, in order: file ids f1, f2, ...
  void scriptRegistrations(const std::vector<std::pair<std::string, std::string>>& files) {
    // Replies are handed out by position, not by name: for contents a and b, the first POST gets
    // f1 with a's hash and the second f2 with b's. The list must therefore follow the order in
    // which the batch registers.
    std::vector<qela::testing::ScriptedReply> replies;
    int n = 0;
    for (const auto& [name, content] : files) {
      const Json reply = {
          {"file_id", "f" + std::to_string(++n)}, {"name", name}, {"sha256", sha256Of(content)}};
      replies.push_back(qela::testing::ScriptedReply::json(200, reply.dump()));
      // Each id also gets a DELETE reply, so a batch that withdraws a registration finds an
      // answer; deleted() tells whether it did.
      m_service.script("DELETE", "/v1/files/f" + std::to_string(n),
                       qela::testing::ScriptedReply::json(200, "{}"));
    }
    m_service.script("POST", "/v1/files", std::move(replies));
  }

  fs::path file(const std::string& relative, const std::string& content) {
    const fs::path p = m_home / relative;
    fs::create_directories(p.parent_path());
    writeText(p, content);
    return p;
  }

  // Waiting spins the event loop, which lets a started batch reach its dialog. Returns null if no
  // T is on top within five seconds.
  template <typename T>
  T* waitForDialog() {
    T* found = nullptr;
    (void)QTest::qWaitFor(
        [&] { return (found = dynamic_cast<T*>(m_navigator->topDialog())) != nullptr; }, 5000);
    return found;
  }

  // Runs one press of a protect button, answering the confirmation with "보호하기" after
  // `onConfirm` (none: the batch is expected to end before the dialog).
  void runBatch(bool folderMode, std::function<void(ProtectConfirmDialog&)> onConfirm) {
    auto pending = start(m_protector->protectSelectedFiles(folderMode));
    if (onConfirm) {
      ProtectConfirmDialog* dialog = waitForDialog<ProtectConfirmDialog>();
      ASSERT_NE(dialog, nullptr) << "no confirmation";
      onConfirm(*dialog);
      QPushButton* protect = buttonLabelled(dialog, QStringLiteral("보호하기"));
      ASSERT_NE(protect, nullptr);
      protect->click();
    }
    // An error from the batch is rethrown to the caller only once it has finished. A failed ASSERT
    // leaves just this function, so the calling test goes on.
    ASSERT_TRUE(finish(pending));
    if (pending->error) std::rethrow_exception(pending->error);
    EXPECT_FALSE(m_protector->isProtecting());
  }

  ProtectResultDialog* resultDialog() { return waitForDialog<ProtectResultDialog>(); }
  static int entryCount(QWidget* dialog) {
    return static_cast<int>(dialog->findChildren<QWidget*>(QStringLiteral("resultEntry")).size());
  }

  // Counts the POST requests received, whatever reply they got.
  std::size_t registrations() const {
    std::size_t n = 0;
    for (const auto& r : m_service.requests()) n += (r.method == "POST" && r.path == "/v1/files");
    return n;
  }
  bool deleted(const std::string& fileId) const {
    for (const auto& r : m_service.requests()) {
      if (r.method == "DELETE" && r.path == "/v1/files/" + fileId) return true;
    }
    return false;
  }
  std::optional<std::string> recordedPath(const std::string& fileId) const {
    const LocalPaths paths = m_paths->loadLocalPaths();
    const auto it = paths.find(fileId);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }

  // The client works through this wrapper, while SetUp writes user_id straight to m_prefs, past
  // the wrapper.
  HookedPreferences m_hooked{m_prefs};
  std::unique_ptr<LocalPathRegistry> m_paths;
  ScriptedPicker m_picker;
  FixedKeys m_keys;
  int m_unlockScreens = 0;
  QStringList m_revealed;
  fs::path m_home;
  std::unique_ptr<ui::Navigator> m_navigator;
  QWidget* m_tab = nullptr;
  std::unique_ptr<FileProtector> m_protector;
};

}  // namespace qela::app::testkit
