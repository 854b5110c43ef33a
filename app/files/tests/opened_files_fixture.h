#pragma once
// The harness of the opened-copy tests: the ApiClient harness (fake service, memory stores)
// with the service model holding the file and a consumed opening of it, the real host's file
// channel with its own cache folder, a fake clock, the recording file system, and helpers that
// make a protected file and open a copy of it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api_client_fixture.h"
#include "container_test_support.h"
#include "legacy_host_calls_kit.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/revision_commits.h"
#include "qela/clock/fake_clock.h"
#include "qela/fs/recording_file_system.h"
#include "qela/testing/server_model.h"

namespace qela::app::files_testing {

namespace fs = std::filesystem;

inline constexpr const char* kFileId = "F1";
inline constexpr const char* kUser = "u1";

inline SecretBytes goldenKey() { return SecretBytes(bytesOf(kGoldenKey)); }

// A version-2 container of `content` for kFileId owned by `owner`, written at `path`.
inline void writeContainer(const std::string& path, std::string_view content,
                           const std::string& owner = kUser, std::int64_t revision = 1) {
  HeaderFields fields;
  fields.fileId = kFileId;
  fields.name = "doc.txt";
  fields.owner = owner;
  fields.sha256 = sha256Hex(bytesOf(content));
  fields.size = content.size();
  fields.revision = revision;
  writeBytes(path, encryptContainerV2(bytesOf(content), buildContainerHeader(fields), kGoldenKey));
}

inline std::string plaintextOf(const std::string& containerPath) {
  const SecretBytes plain = decryptContainerV2(readBytes(containerPath), kGoldenKey);
  return {reinterpret_cast<const char*>(plain.data()), plain.size()};
}

class OpenedFilesFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    restoreLegacy("token-1", kUser);
    ASSERT_TRUE(m_prefs.set("device_user_id", std::string(kUser)).ok());
    ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-1")).ok());
    m_model = std::make_unique<qela::testing::ServerModel>(m_service, kUser);
    seedServiceFile();
    m_paths = std::make_unique<LocalPathRegistry>(*m_client);
    m_commits = std::make_unique<RevisionCommits>(*m_client, *m_paths);
    makeManager();
    protectedPath = m_dir.file("doc.txt.qela");
  }
  void TearDown() override {
    m_manager.reset();
    ApiClientFixture::TearDown();
  }

  void makeManager(const std::function<void(OpenedFileSettings&)>& adjust = {}) {
    m_manager.reset();
    OpenedFileSettings settings;
    settings.cacheHome = m_realHost.openRoot().parent_path().parent_path().parent_path();
    // The tests tick the watch themselves, on the fake clock.
    settings.watchPeriod = std::chrono::hours(1);
    if (adjust) adjust(settings);
    m_manager = std::make_unique<OpenedFileManager>(*m_client, m_realHost.channel(), *m_paths,
                                                    *m_commits, m_fs, m_ticks, settings);
  }

  // The service's record of the file at revision 1 (replacing an earlier one) and the opening
  // whose session the saves commit under.
  void seedServiceFile() {
    m_model->seedFile(kUser, "doc.txt", sha256Hex(bytesOf("first")), 5, kFileId);
    if (m_sessionId.empty()) m_sessionId = m_model->seedConsumedOpening(kFileId);
  }

  OpenedFileManager& manager() { return *m_manager; }
  std::string root() const { return m_realHost.openRoot().string(); }

  // A protected file of `content`, a copy folder with its copy, and the registration.
  std::shared_ptr<const OpenedFile> openCopy(std::string_view content = "first",
                                             std::string name = "doc.txt", bool readOnly = false) {
    writeContainer(protectedPath, content);
    const std::string folder = qela::testing::run(manager().makeCopyFolder());
    copyPath = folder + "/" + name;
    writeBytes(copyPath, bytesOf(content));
    ::chmod(copyPath.c_str(), 0600);
    OpenedFileStart start;
    start.fileKey = goldenKey();
    start.fileId = kFileId;
    start.displayName = name;
    start.readOnly = readOnly;
    start.protectedPath = protectedPath;
    start.copyPath = copyPath;
    start.sessionId = m_sessionId;
    return qela::testing::run(manager().startOpenedFile(std::move(start)));
  }

  // The editor writes the copy, in place as most programs do.
  void edit(std::string_view content) { writeBytes(copyPath, bytesOf(content)); }
  void tick() { qela::testing::run(manager().autoSaveOnce(kFileId)); }
  void advance(std::uint64_t ms) { m_ticks.advance(ms); }

  // The revisions the service took, not the requests sent.
  std::size_t commitsAccepted() const { return m_model->commitsAccepted(kFileId); }
  std::vector<std::string> besideProtected(std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.find(marker) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TempDir m_dir;
  testkit::RealFileHost m_realHost;
  platform::FakeClock m_ticks;
  platform::RecordingFileSystem m_fs;
  std::unique_ptr<qela::testing::ServerModel> m_model;
  std::string m_sessionId;
  std::unique_ptr<LocalPathRegistry> m_paths;
  std::unique_ptr<RevisionCommits> m_commits;
  std::unique_ptr<OpenedFileManager> m_manager;
  std::string protectedPath;
  std::string copyPath;
};

}  // namespace qela::app::files_testing
