/*
 * Drives the picker's file and folder choosers through the Qt dialog they open. A test starts a
 * coroutine that awaits the picker, finds the visible dialog among the application's top-level
 * widgets, accepts or rejects it, and then runs the event loop until the coroutine has stored its
 * answer. That answer lives in the test's own frame, so the wait for it has to come before the
 * round ends.
 */
#include "qela/app/ui/file_picker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>

namespace qela::app::ui {
namespace {

namespace fs = std::filesystem;

// Polls for up to five seconds while Qt handles events, which gives the dialog time to appear.
// With several visible dialogs the last in the list wins, so a caller must have just one open.
// Null means that none appeared.
QFileDialog* openDialog() {
  QFileDialog* found = nullptr;
  const bool shown = QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* dialog = qobject_cast<QFileDialog*>(w);
          if (dialog != nullptr && dialog->isVisible()) found = dialog;
        }
        return found != nullptr;
      },
      5000);
  return shown ? found : nullptr;
}

// Counts visible dialogs, so one that is hidden but not yet deleted does not hold up the next
// round.
int openDialogCount() {
  int count = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QFileDialog*>(w) != nullptr && w->isVisible()) ++count;
  }
  return count;
}

TEST(QtFilePicker, AnswersWithTheChosenLocalFileAndNothingWhenCancelled) {
  const fs::path folder = fs::temp_directory_path() / "qela-picker-test";
  fs::create_directories(folder);
  std::ofstream(folder / "a.qelao") << "x";
  QWidget window;
  window.show();
  QtFilePicker picker;

  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    // The outer optional says whether the picker has answered, the inner one what it answered. A
    // cancel is therefore a set outer value holding an empty inner one.
    std::optional<std::optional<PickedFile>> answer;
    // The lambda captures nothing and takes its needs as parameters. It is a temporary that is
    // gone after this statement while its coroutine is still suspended, so captures would dangle;
    // parameters live in the coroutine frame.
    [](QtFilePicker& p, QWidget* over,
       std::optional<std::optional<PickedFile>>& out) -> QCoro::Task<> {
      QCoro::Task<std::optional<PickedFile>> task =
          p.pickFile(over, QStringLiteral("복원할 .qelao 파일 선택"),
                     QStringList{QStringLiteral("qelao")}, userHomeFolder());
      out = co_await std::move(task);
    }(picker, &window, answer);
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Qt's own dialog, opened without a nested event loop, with the title and the filter given.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("복원할 .qelao 파일 선택"));
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.qelao")});
    // Still unanswered while the dialog is open: the call came back at its first suspension.
    EXPECT_FALSE(answer.has_value());
    if (accept) {
      dialog->selectFile(QString::fromStdString((folder / "a.qelao").string()));
      static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept is protected
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    if (accept) {
      ASSERT_TRUE(answer->has_value());
      EXPECT_EQ((*answer)->name, QStringLiteral("a.qelao"));
      EXPECT_EQ((*answer)->path, QString::fromStdString((folder / "a.qelao").string()));
    } else {
      EXPECT_FALSE(answer->has_value());
    }
  }
  fs::remove_all(folder);
}

struct StartCase {
  const char* name;
  bool folderChooser;
  bool giveFolder;  // else none is given and the chooser must start in the home
};

TEST(QtFilePicker, OpensInTheGivenFolderOrTheHomeNeverTheWorkingDirectory) {
  const fs::path folder = fs::temp_directory_path() / "qela-picker-start";
  fs::create_directories(folder);
  // canonicalPath() resolves symbolic links, so a linked temporary folder still compares equal.
  // The folder must exist by now, or the result would be empty.
  const QString given = QDir(QString::fromStdString(folder.string())).canonicalPath();
  const QString home = QDir(userHomeFolder()).canonicalPath();
  // If either folder were the working directory, a chooser that wrongly started there would pass
  // unnoticed.
  ASSERT_NE(home, QDir::current().canonicalPath());
  ASSERT_NE(given, QDir::current().canonicalPath());
  QWidget window;
  window.show();
  QtFilePicker picker;
  const StartCase cases[] = {{"file chooser in a folder", false, true},
                             {"file chooser without one", false, false},
                             {"folder chooser in a folder", true, true},
                             {"folder chooser without one", true, false}};
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    const QString start = c.giveFolder ? given : QString();
    // The start folder is passed by value, so the coroutine keeps its own copy while suspended.
    [](QtFilePicker& p, QWidget* over, const StartCase& sc, QString from,
       bool& out) -> QCoro::Task<> {
      if (sc.folderChooser) {
        QCoro::Task<std::optional<QString>> task =
            p.pickFolder(over, QStringLiteral("저장할 폴더 선택: a.qelao"), from);
        co_await std::move(task);
      } else {
        QCoro::Task<std::optional<PickedFile>> task =
            p.pickFile(over, QStringLiteral("보호할 파일 선택"), {}, from);
        co_await std::move(task);
      }
      out = true;
    }(picker, &window, c, start, answered);
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), c.giveFolder ? given : home);
    dialog->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    // The next round must not find this one's dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return openDialogCount() == 0; }, 5000));
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qela::app::ui
