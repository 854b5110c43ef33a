#pragma once
// The harness of the update tests: the fake HTTPS service as both the release-policy service
// and the official update host, a fake clock, in-memory preferences, private folders for the
// program and the work folders, and the golden packages with their signature files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QSslCertificate>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "memory_preferences.h"
#include "qela/app/update/update_controller.h"
#include "qela/app/update/update_installer.h"
#include "qela/clock/fake_clock.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

namespace qela::app {

inline std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(QELA_UPDATE_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string goldenDigest(const std::string& package) {
  return nlohmann::json::parse(readGolden("manifest.json"))["packages"][package];
}

// A folder of its own under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem = "qela-update-test") {
    std::string path = "/tmp/" + stem + "-XXXXXX";
    if (::mkdtemp(path.data()) != nullptr) m_path = path;
    ::chmod(m_path.c_str(), 0755);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text, int mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program.path() / "bin");
    writeFile(program.path() / "bin" / "qela", "#!/bin/sh\necho old program\n", 0755);
    settings.platform = QStringLiteral("windows");
    settings.serviceBaseUrl = QString::fromStdString(service.baseUrl());
    const std::string key = readGolden("update-signing.pub");
    settings.signingKey.assign(key.begin(), key.end());
    settings.officialHosts = {QStringLiteral("127.0.0.1")};
    settings.storeHosts = {QStringLiteral("apps.apple.com"), QStringLiteral("play.google.com")};
    settings.port = service.port();
    settings.downloadPage = QUrl(QStringLiteral("https://maker.test/download"));
    settings.makerDomain = QStringLiteral("maker.test");
    settings.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
    settings.programPath = program.path() / "bin" / "qela";
    settings.installFolder = program.path() / "bin";
    settings.workRoot = cache.path() / "QELA" / "tmp";
    settings.startScript = [this](const std::filesystem::path& script) {
      startedScripts.push_back(script);
      return true;
    };
  }

  void TearDown() override { service.stop(); }

  std::string packageUrl(const std::string& name) const {
    return service.baseUrl() + "/releases/" + name;
  }

  // Serves a golden package and its signature file at /releases/<name>.
  void servePackage(const std::string& name, const std::string& servedAs = {}) {
    const std::string path = "/releases/" + (servedAs.empty() ? name : servedAs);
    testing::ScriptedReply zip;
    zip.body = readGolden(name);
    zip.contentType = "application/zip";
    service.script("GET", path, zip);
    testing::ScriptedReply sig;
    sig.body = readGolden(name + ".sig");
    sig.contentType = "text/plain";
    service.script("GET", path + ".sig", sig);
  }

  ReleasePolicy policyFor(const std::string& name) const {
    ReleasePolicy p;
    p.platform = QStringLiteral("windows");
    p.minimumVersionCode = 13;
    p.latestVersionCode = 20;
    p.latestVersionName = QStringLiteral("2.0.0");
    p.downloadUrl = QString::fromStdString(packageUrl(name));
    p.sha256 = QString::fromStdString(goldenDigest(name));
    return p;
  }

  // The work folders left under the work root.
  std::vector<std::filesystem::path> workFolders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(settings.workRoot, ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  testing::FakeService service;
  platform::FakeClock clock;
  platform::MemoryPreferences prefs;
  TempFolder program{"qela-update-program"};
  TempFolder cache{"qela-update-cache"};
  UpdateSettings settings;
  std::vector<std::filesystem::path> startedScripts;
};

// Runs a task on the event loop until it ends or the bound passes; true when it ended, with
// its result or error handed out.
template <typename T>
bool runToEnd(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error,
              int ms = 20000) {
  const auto pending = qela::testing::start(std::move(task));
  if (!qela::testing::finish(pending, ms)) return false;
  result = std::move(pending->value);
  error = pending->error;
  return true;
}

}  // namespace qela::app
