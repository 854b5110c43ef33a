// Showing a file in the file manager: the path made absolute and checked, the URI handed to
// ShowItems, and xdg-open of the folder only when no file manager took it.
#include "qela/app/files/reveal_in_explorer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <filesystem>
#include <fstream>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;
using qela::testing::run;

class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qela-reveal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    fs::create_directories(m_root / "보고서 폴더");
    // The space, the '#' and the Korean folder name all need escaping in a URI, so a path pasted
    // in unescaped would not match.
    std::ofstream(m_root / "보고서 폴더" / "a b#1.qela") << "x";
  }
  void TearDown() override { fs::remove_all(m_root); }

  // Each route notes its argument before answering, so a refused call shows in the lists too. The
  // flags choose the answers: (false, true) means no file manager took the URI but the folder
  // opened.
  RevealRoutes routes(bool managerTakesIt, bool xdgOpenStarts) {
    return {[this, managerTakesIt](QString uri) -> QCoro::Task<bool> {
              m_uris.push_back(uri);
              co_return managerTakesIt;
            },
            [this, xdgOpenStarts](QString folder) -> QCoro::Task<bool> {
              m_folders.push_back(folder);
              co_return xdgOpenStarts;
            }};
  }

  fs::path m_root;
  QStringList m_uris;
  QStringList m_folders;
};

TEST_F(RevealTest, HandsTheFileManagerTheAbsoluteFileUri) {
  // The relative path is resolved against the current folder, so the test steps into m_root. It
  // steps back before the assertions, which may return early, and before TearDown removes that
  // folder.
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(m_root.string())));
  run(revealInExplorer(QStringLiteral("보고서 폴더/a b#1.qela"), routes(true, true)));
  QDir::setCurrent(previous);
  ASSERT_EQ(m_uris.size(), 1);
  // Slashes are left out of the escaping, so the folders stay separate while "a b#1.qela" becomes
  // "a%20b%231.qela".
  EXPECT_EQ(m_uris[0],
            QStringLiteral("file://") + QString::fromUtf8(QUrl::toPercentEncoding(
                                            QString::fromStdString(m_root.string()) +
                                                QStringLiteral("/보고서 폴더/a b#1.qela"),
                                            "/")));
  EXPECT_TRUE(m_folders.isEmpty());
}

TEST_F(RevealTest, WithoutAFileManagerOpensTheFolder) {
  const QString file = QString::fromStdString((m_root / "보고서 폴더" / "a b#1.qela").string());
  run(revealInExplorer(file, routes(false, true)));
  ASSERT_EQ(m_folders.size(), 1);
  EXPECT_EQ(m_folders[0], QString::fromStdString((m_root / "보고서 폴더").string()));

  // With both routes refusing, the failure reaches the caller as an exception. This runs after the
  // checks above because it goes through the same recording lists.
  EXPECT_THROW(run(revealInExplorer(file, routes(false, false))), std::runtime_error);
}

// Both routes would accept here, so the empty lists show that the existence check comes before
// either is tried. The exception is caught by hand to compare its message and path.
TEST_F(RevealTest, AMissingFileIsAnErrorAndNothingIsStarted) {
  const QString missing = QString::fromStdString((m_root / "gone.qela").string());
  try {
    run(revealInExplorer(missing, routes(true, true)));
    ADD_FAILURE() << "revealed a missing file";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), "파일이 없습니다.");
    EXPECT_EQ(e.path(), (m_root / "gone.qela").string());
  }
  EXPECT_TRUE(m_uris.isEmpty());
  EXPECT_TRUE(m_folders.isEmpty());
}

}  // namespace
}  // namespace qela::app
