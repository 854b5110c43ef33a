// Nothing of a received PDF reaches the disk on the whole road from the approval to the viewer:
// this binary runs its own probe case as a child with HOME, the XDG folders and TMPDIR on fresh
// folders; the probe opens a received PDF carrying a random marker through openProtectedFile,
// against the fake service with the kit's phone approving, and the marker is in no file under
// those folders, nor in any file of /tmp or /dev/shm changed since, while the page is shown
// and after it was closed.

#include <QPdfDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "disk_scan.h"
#include "open_fixture.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "viewer_test_documents.h"

namespace qela::app::open_testing {
namespace {

constexpr const char* kMarkerVariable = "QELA_OPEN_PROBE_MARKER";

// Not run by itself: the child of the test below.
TEST_F(OpenFixture, DISABLED_ProbeShowsAReceivedPdf) {
  const char* marker = std::getenv(kMarkerVariable);
  ASSERT_NE(marker, nullptr);
  const std::vector<std::uint8_t> pdfBytes = viewer_testing::onePagePdf(marker);
  const std::string pdf(pdfBytes.begin(), pdfBytes.end());
  const std::string path = m_dir.file("보고서.pdf.qela");
  writeContainer(path, "file-2", "보고서.pdf", pdf);
  const std::string sha = sha256Hex(bytesOf(pdf));
  m_model->addFile("file-2", sha);
  m_model->setConsumeReply("FILE_DECRYPT", receivedConsume("file-2", sha));
  auto pending = openFile(receivedRecord("file-2", "보고서.pdf", sha), {.givenPath = path});
  enterShareCode(QString::fromLatin1(kShareCode));
  approveOnPhone();
  auto* viewer = dynamic_cast<SecureViewerPage*>(m_navigator.currentPage());
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return viewer->pdfDocument()->status() == QPdfDocument::Status::Ready; }, 20000));
  m_navigator.show();
  ASSERT_FALSE(viewer->pdfDocument()->render(0, QSize(420, 300)).isNull());
  (void)m_navigator.grab();
  std::cout << "shown" << std::endl;
  std::string line;
  std::getline(std::cin, line);

  viewer->closeButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(qela::testing::finish(pending));
  std::cout << "closed" << std::endl;
  std::getline(std::cin, line);
}

bool readUntil(QProcess& probe, const QByteArray& expected) {
  while (true) {
    while (!probe.canReadLine()) {
      if (!probe.waitForReadyRead(60000)) return false;
    }
    if (probe.readLine().trimmed() == expected) return true;
  }
}

TEST(OpenDiskTest, AReceivedPdfOpenedAfterApprovalLeavesItsContentInNoFile) {
  files_testing::TempDir root;
  for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "tmp"}) {
    fs::create_directory(root.path() / name);
  }
  fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  const std::string marker = disk_scan::randomMarker();

  QProcessEnvironment env = disk_scan::isolatedEnvironment(root.path());
  env.insert(QString::fromLatin1(kMarkerVariable), QString::fromStdString(marker));

  // File times have whole seconds here; a second's slack keeps the first changes in the scan.
  const std::time_t started = std::time(nullptr) - 1;
  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(QString::fromUtf8(QELA_BIN_DIR) + QStringLiteral("/app_open_tests"),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=OpenFixture.DISABLED_ProbeShowsAReceivedPdf")});
  ASSERT_TRUE(probe.waitForStarted());

  ASSERT_TRUE(readUntil(probe, "shown")) << "the probe did not show the PDF";
  EXPECT_EQ(disk_scan::leaks(root.path(), marker, started), std::vector<std::string>{})
      << "while shown";
  probe.write("\n");
  ASSERT_TRUE(readUntil(probe, "closed")) << "the probe did not close the viewer";
  EXPECT_EQ(disk_scan::leaks(root.path(), marker, started), std::vector<std::string>{})
      << "after close";
  probe.write("\n");
  ASSERT_TRUE(probe.waitForFinished(60000));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0);

  // The scan itself finds what a file holds.
  writeBytes(root.path() / "tmp" / "control", bytesOf(marker));
  EXPECT_EQ(disk_scan::leaks(root.path(), marker, started).size(), 1u);
}

}  // namespace
}  // namespace qela::app::open_testing
