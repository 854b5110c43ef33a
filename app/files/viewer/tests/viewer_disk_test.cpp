// Nothing the viewer shows reaches the disk: the probe program shows a PDF and an image that
// carry a random marker, with HOME, the XDG folders and TMPDIR on fresh folders, and no file
// under them, nor any file of /tmp or /dev/shm changed since the probe started, holds the
// marker while the pages are shown or after they were closed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "qela/hex.h"
#include "test_support.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargestScanned = 256u << 20;

std::string randomMarker() {
  std::random_device device;
  std::vector<std::uint8_t> raw(16);
  for (auto& b : raw) b = static_cast<std::uint8_t>(device());
  return "QM" + toHex(raw);
}

bool holds(const fs::path& file, const std::string& marker) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return content.find(marker) != std::string::npos;
}

// Regular files under `root` (links not followed) that hold the marker; with `since`, only
// those whose content or inode changed at or after it.
std::vector<std::string> filesHolding(const fs::path& root, const std::string& marker,
                                      std::optional<std::time_t> since) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uintmax_t>(st.st_size) > kLargestScanned) continue;
    if (since && std::max(st.st_mtime, st.st_ctime) < *since) continue;
    if (holds(it->path(), marker)) found.push_back(it->path().string());
  }
  return found;
}

class ViewerDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "tmp"}) {
      fs::create_directory(m_root.path() / name);
    }
    fs::permissions(m_root.path() / "runtime", fs::perms::owner_all);
  }

  std::vector<std::string> leaks(std::time_t since) {
    std::vector<std::string> all = filesHolding(m_root.path(), m_marker, std::nullopt);
    for (const char* shared : {"/tmp", "/dev/shm"}) {
      for (std::string& hit : filesHolding(shared, m_marker, since)) {
        if (std::find(all.begin(), all.end(), hit) == all.end()) all.push_back(std::move(hit));
      }
    }
    return all;
  }

  bool readLine(QProcess& probe, const QByteArray& expected) {
    while (!probe.canReadLine()) {
      if (!probe.waitForReadyRead(60000)) return false;
    }
    return probe.readLine().trimmed() == expected;
  }

  testing::TempDir m_root;
  std::string m_marker = randomMarker();
};

TEST_F(ViewerDiskTest, AShownPdfAndImageLeaveTheirContentInNoFile) {
  QProcessEnvironment env;
  const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (mine.contains(QString::fromLatin1(kept)))
      env.insert(QString::fromLatin1(kept), mine.value(QString::fromLatin1(kept)));
  }
  const auto at = [&](const char* name) { return QString::fromStdString(m_root.file(name)); };
  env.insert(QStringLiteral("HOME"), at("home"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), at("config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), at("data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), at("cache"));
  env.insert(QStringLiteral("XDG_STATE_HOME"), at("state"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), at("runtime"));
  env.insert(QStringLiteral("TMPDIR"), at("tmp"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

  // File times have whole seconds here; a second's slack keeps the first changes in the scan.
  const std::time_t started = std::time(nullptr) - 1;
  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(QStringLiteral(QELA_BIN_DIR "/qela_viewer_disk_probe"),
              {QString::fromStdString(m_marker)});
  ASSERT_TRUE(probe.waitForStarted());

  ASSERT_TRUE(readLine(probe, "shown")) << "the probe did not show both documents";
  EXPECT_EQ(leaks(started), std::vector<std::string>{}) << "while shown";
  probe.write("\n");
  ASSERT_TRUE(readLine(probe, "closed")) << "the probe did not close both pages";
  EXPECT_EQ(leaks(started), std::vector<std::string>{}) << "after close";
  probe.write("\n");
  ASSERT_TRUE(probe.waitForFinished(60000));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0);

  // The scan itself finds what a file holds.
  testing::writeBytes(m_root.path() / "tmp" / "control", testing::bytesOf(m_marker));
  EXPECT_EQ(leaks(started).size(), 1u);
}

}  // namespace
}  // namespace qela::app
