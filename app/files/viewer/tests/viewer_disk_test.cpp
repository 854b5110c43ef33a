// Nothing the viewer shows reaches the disk: the probe program shows a PDF and an image that
// carry a random marker, with HOME, the XDG folders and TMPDIR on fresh folders, and no file
// under them, nor any file of /tmp or /dev/shm changed since the probe started, holds the
// marker while the pages are shown or after they were closed.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "disk_scan.h"
#include "test_support.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;

class ViewerDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "tmp"}) {
      fs::create_directory(m_root.path() / name);
    }
    fs::permissions(m_root.path() / "runtime", fs::perms::owner_all);
  }

  std::vector<std::string> leaks(std::time_t since) {
    return disk_scan::leaks(m_root.path(), m_marker, since);
  }

  bool readLine(QProcess& probe, const QByteArray& expected) {
    while (!probe.canReadLine()) {
      if (!probe.waitForReadyRead(60000)) return false;
    }
    return probe.readLine().trimmed() == expected;
  }

  testing::TempDir m_root;
  std::string m_marker = disk_scan::randomMarker();
};

TEST_F(ViewerDiskTest, AShownPdfAndImageLeaveTheirContentInNoFile) {
  QProcessEnvironment env = disk_scan::isolatedEnvironment(m_root.path());

  // File times have whole seconds here; a second's slack keeps the first changes in the scan.
  const std::time_t started = std::time(nullptr) - 1;
  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(QString::fromUtf8(QELA_BIN_DIR) + QStringLiteral("/qela_viewer_disk_probe"),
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
