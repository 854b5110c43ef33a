#pragma once
// The harness of the opening tests: the approval harness (a signed-in ApiClient on the fake
// service with the server model, the kit's phone, a navigator, hand-fired timers) plus the
// opened-copy manager on the real host's file channel, a protected file on disk, and fakes of
// the protection key, the file picker, the launcher and the share-code derivation.

#include <sys/stat.h>

#include <QLineEdit>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "approval_fixture.h"
#include "container_test_support.h"
#include "legacy_host_calls_kit.h"
#include "qela/app/approval/share_code_dialog.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/open/open_protected_file.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/clock/fake_clock.h"
#include "qela/fs/recording_file_system.h"

namespace qela::app::open_testing {

namespace fs = std::filesystem;
using files_testing::bytesOf;
using files_testing::kGoldenKey;
using files_testing::readBytes;
using files_testing::TempDir;
using files_testing::writeBytes;

inline constexpr const char* kUser = "u1";
inline constexpr const char* kShareCode = "share-code-1";

// The held protection key, counted.
class FakeProtectionKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {
    ++forgets;
    held = false;
  }
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override {
    ++obtains;
    if (onObtain) onObtain();
    if (!willGive) co_return std::nullopt;
    held = true;
    co_return SecretBytes(std::span<const std::uint8_t>(key));
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }

  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 7);
  bool willGive = true;
  bool held = false;
  int obtains = 0;
  int forgets = 0;
  std::function<void()> onObtain;
};

// Records each hand-off and answers with the exit code set, after the real refusals.
class RecordingLauncher final : public platform::Launcher {
 public:
  Result<platform::LaunchedProgram, platform::LaunchError> open(const fs::path& file) override {
    QELA_TRY(platform::checkOpenable(file));
    opened.push_back(file);
    return platform::LaunchedProgram::finished(exitCode);
  }
  std::vector<fs::path> opened;
  int exitCode = 0;
};

// Answers the location picker with a set path, noting how it was asked.
class FakePicker final : public ui::FilePicker {
 public:
  explicit FakePicker(AppLockSuppression& suppression) : m_suppression(suppression) {}
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString title,
                                                      QStringList extensions, QString) override {
    titles.push_back(title);
    lastExtensions = extensions;
    suppressedWhileAsked = m_suppression.count() > 0;
    if (!answer) co_return std::nullopt;
    co_return ui::PickedFile{QString::fromStdString(fs::path(*answer).filename().string()),
                             QString::fromStdString(*answer)};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }

  std::optional<std::string> answer;
  std::vector<QString> titles;
  QStringList lastExtensions;
  bool suppressedWhileAsked = false;

 private:
  AppLockSuppression& m_suppression;
};

// A quick stand-in for Argon2id: the share code and salt mixed into 32 bytes.
class QuickKdf final : public PassphraseKdf {
 public:
  QCoro::Task<SecretBytes> derive(SecretBytes secret,
                                  std::array<std::uint8_t, kArgon2SaltBytes> salt,
                                  Argon2Params) override {
    SecretBytes key(32);
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint8_t s = secret.empty() ? 0 : secret[i % secret.size()];
      key[i] = static_cast<std::uint8_t>(s ^ salt[i % salt.size()] ^ (i * 37));
    }
    co_return key;
  }
};

// A version-2 container of `content` under the golden key.
inline void writeContainer(const std::string& path, const std::string& fileId,
                           const std::string& name, std::string_view content,
                           std::int64_t revision = 1) {
  HeaderFields fields;
  fields.fileId = fileId;
  fields.name = name;
  fields.owner = kUser;
  fields.sha256 = sha256Hex(bytesOf(content));
  fields.size = content.size();
  fields.revision = revision;
  writeBytes(path, encryptContainerV2(bytesOf(content), buildContainerHeader(fields), kGoldenKey));
}

class OpenFixture : public ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    PhoneKeyPins(m_prefs, QString::fromStdString(m_service.baseUrl()), std::string(kUser))
        .pinPhoneKeys(m_phone.deviceId(), m_phone.publicKeyText(), m_phone.pqPublicKeyText());
    m_service.route("GET", "/v1/devices/{id}",
                    [this](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
                      const std::lock_guard lock(m_statusLock);
                      return qela::testing::ScriptedReply::json(
                          200, Json{{"device_id", "pc-1"}, {"status", m_deviceStatus}}.dump());
                    });
    m_service.route("POST", "/v1/sessions/{id}/opened",
                    [](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
                      return qela::testing::ScriptedReply::json(200, "{}");
                    });
    m_paths = std::make_unique<LocalPathRegistry>(*m_client);
    m_commits = std::make_unique<RevisionCommits>(*m_client, *m_paths);
    OpenedFileSettings settings;
    settings.cacheHome = m_realHost.openRoot().parent_path().parent_path().parent_path();
    settings.watchPeriod = std::chrono::hours(1);
    m_opened = std::make_unique<OpenedFileManager>(*m_client, m_realHost.channel(), *m_paths,
                                                   *m_commits, m_fileSystem, m_ticks, settings);
    m_opener = std::make_unique<FileOpener>(
        FileOpenEnvironment{*m_client, *m_opened, *m_paths, m_keys, m_kdf, m_launcher, m_fileSystem,
                            m_timers, m_picker, m_suppression,
                            [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                              ++m_unlockScreens;
                              co_return m_unlockAnswer;
                            },
                            [this] { ++m_minimised; }});
    m_protected = m_dir.file("계약서.txt.qela");
    writeContainer(m_protected, "file-1", "계약서.txt", "test");
    m_paths->recordLocalPath("file-1", m_protected);
    // The service's record of it, whose consumed openings answer the sealed golden key and which
    // takes the commits of its saves.
    m_model->seedFile(kUser, "계약서.txt", kFileHash, 4, "file-1",
                      ownConsume(kFileHash).at("dek").get<std::string>());
    m_service.clearLog();
  }
  void TearDown() override {
    m_navigator.popToFirst();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    m_opener.reset();
    m_opened.reset();
    ApprovalFixture::TearDown();
  }

  void setDeviceStatus(std::string status) {
    const std::lock_guard lock(m_statusLock);
    m_deviceStatus = std::move(status);
  }

  static Json ownRecord() {
    return Json{{"file_id", "file-1"}, {"name", "계약서.txt"}, {"sha256", kFileHash}};
  }
  static Json receivedRecord(const std::string& fileId, const std::string& name,
                             const std::string& sha) {
    return Json{{"file_id", fileId}, {"name", name}, {"sha256", sha}, {"shared_by", "owner@x"}};
  }
  // The consume reply of an own file: the golden key sealed under the protection key.
  Json ownConsume(const std::string& sha, const std::string& fileId = "file-1") {
    const std::vector<std::uint8_t> raw = [] {
      std::vector<std::uint8_t> k(32);
      for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
      return k;
    }();
    return Json{{"legacy", false},
                {"shared", false},
                {"dek", sealString(raw, m_keys.key, kUser)},
                {"file", {{"file_id", fileId}, {"sha256", sha}}}};
  }
  // The golden file key itself, as an owner's grant wraps it (the containers take its base64).
  static SecretBytes rawGoldenKey() {
    std::vector<std::uint8_t> raw(32);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    return SecretBytes(std::span<const std::uint8_t>(raw));
  }
  // The consume reply of a received file: the golden key wrapped under `code`.
  Json receivedConsume(const std::string& fileId, const std::string& sha,
                       const QString& code = QString::fromLatin1(kShareCode)) {
    const std::string wrapped = qela::testing::run(wrapShareKey(m_kdf, rawGoldenKey(), code));
    return Json{{"legacy", false},
                {"shared", true},
                {"dek", wrapped},
                {"file", {{"file_id", fileId}, {"sha256", sha}}}};
  }

  // The opening is work of its screen; the shared helpers drive QCoro tasks.
  static QCoro::Task<> openingTask(ui::ScreenTask<> opening) { co_await std::move(opening); }
  // Starts an opening over the first page and lets it run to the approval page.
  std::shared_ptr<qela::testing::Pending<void>> openFile(Json record, OpenOptions options = {}) {
    auto pending = qela::testing::start(
        openingTask(m_opener->openProtectedFile(m_caller, std::move(record), std::move(options))));
    waitForScreen(pending);
    return pending;
  }
  // Until the opening shows something (its page, a dialog) or ends, then until the page rests.
  template <typename T>
  void waitForScreen(const std::shared_ptr<qela::testing::Pending<T>>& pending) {
    (void)QTest::qWaitFor(
        [&] { return pending->done || page() != nullptr || m_navigator.dialogCount() > 0; }, 10000);
    settle();
  }
  // Types the share code into the dialog the page shows for a received file.
  void enterShareCode(const QString& code) {
    auto* dialog = dynamic_cast<ShareCodeDialog*>(m_navigator.topDialog());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(code);
    dialog->submitShareCode();
    settle();
  }
  // The phone approves the newest session and the next poll completes it.
  void approveOnPhone() {
    ASSERT_NE(page(), nullptr);
    ASSERT_TRUE(m_model->approve(m_model->latestSessionId(), m_phone));
    tick();
    settle();
  }
  // The statuses the current page passes through from now on.
  void followStatuses() {
    ApprovalPageState* s = &state();
    QObject::connect(s, &ApprovalPageState::changed, s,
                     [this, s] { m_statuses.push_back(s->status()); });
  }
  bool sawStatus(ApprovalStatus status) const {
    return std::find(m_statuses.begin(), m_statuses.end(), status) != m_statuses.end();
  }
  // Every regular file under the opened-copy root.
  std::vector<fs::path> copiesOnDisk() const {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path root = m_realHost.openRoot();
    if (!fs::exists(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file() && e.path().filename() != "session.json") out.push_back(e.path());
    }
    return out;
  }
  std::string sessionsOpenedPath() const {
    return "/v1/sessions/" + m_model->latestSessionId() + "/opened";
  }

  TempDir m_dir;
  testkit::RealFileHost m_realHost;
  platform::FakeClock m_ticks;
  platform::RecordingFileSystem m_fileSystem;
  std::unique_ptr<LocalPathRegistry> m_paths;
  std::unique_ptr<RevisionCommits> m_commits;
  std::unique_ptr<OpenedFileManager> m_opened;
  FakeProtectionKeys m_keys;
  QuickKdf m_kdf;
  RecordingLauncher m_launcher;
  AppLockSuppression m_suppression;
  FakePicker m_picker{m_suppression};
  std::unique_ptr<FileOpener> m_opener;
  std::string m_protected;
  std::mutex m_statusLock;
  std::string m_deviceStatus = "ACTIVE";
  int m_minimised = 0;
  std::vector<ApprovalStatus> m_statuses;
};

}  // namespace qela::app::open_testing
