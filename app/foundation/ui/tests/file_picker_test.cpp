// Qt's chooser driven as a user would: where it opens, what several chosen files give, and what
// a save writes.

#include "qela/app/ui/file_picker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "qela/testing/run_task.h"

namespace qela::app::ui {
namespace {

using qela::testing::finish;
using qela::testing::start;

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper, and the calling
// test runs on. The file is flushed and closed when f goes out of scope.
void writeText(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  // The marker tells a file that could not be opened from an empty one.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// The chooser that is open now.
QFileDialog* openDialog() {
  // Waiting runs the event loop, which lets the chooser appear. After five seconds without one the
  // result is null, so callers assert on it before use.
  QFileDialog* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          // The visibility test passes over a chooser that has been closed but not yet destroyed,
          // which matters in tests that open one after another.
          if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) found = d;
        }
        return found != nullptr;
      },
      5000);
  return found;
}

class FilePickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test's body from running without a folder.
    ASSERT_TRUE(m_dir.isValid());
    m_window.resize(600, 400);
    m_window.show();
  }
  QString path(const char* name) { return m_dir.filePath(QString::fromUtf8(name)); }

  // Declared first and so destroyed last: the folder is deleted only after the picker and the
  // window are gone.
  QTemporaryDir m_dir;
  QWidget m_window;
  QtFilePicker m_picker;
};

TEST_F(FilePickerTest, SeveralFilesComeBackWithTheirNamesAndPaths) {
  writeText(path("a.qela"), "a");
  writeText(path("보고서.qela"), "b");
  auto p = start(m_picker.pickFiles(&m_window, QStringLiteral("파일 선택"), {}, m_dir.path()));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(m_dir.path()).absolutePath());
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  // Several names go in as one string, each in quotes, the form in which Qt's file name field
  // takes more than one file.
  dialog->selectFile(QStringLiteral("\"a.qela\" \"보고서.qela\""));
  // Called through QDialog because QFileDialog makes accept() protected. The call is virtual, so
  // the file dialog's own handling still runs.
  static_cast<QDialog*>(dialog)->accept();  // the button's slot
  ASSERT_TRUE(finish(p));
  ASSERT_FALSE(p->error);
  ASSERT_EQ(p->value->size(), 2u);
  QStringList names;
  for (const PickedFile& f : *p->value) {
    names << f.name;
    EXPECT_EQ(f.path, path(f.name.toUtf8().constData()));
  }
  // Sorted so that the test does not depend on the order in which the chooser returns the files.
  names.sort();
  EXPECT_EQ(names, (QStringList{QStringLiteral("a.qela"), QStringLiteral("보고서.qela")}));
}

TEST_F(FilePickerTest, AFolderChooserOpensInItsStartingFolder) {
  ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("inner")));
  auto p = start(m_picker.pickFolder(&m_window, QStringLiteral("폴더 선택"), path("inner")));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), path("inner"));
  dialog->reject();
  ASSERT_TRUE(finish(p));
  // Cancelling is an ordinary result: the task finishes with an empty value.
  EXPECT_FALSE(p->value->has_value());
}

TEST_F(FilePickerTest, SavingWritesTheBytesUnderTheChosenNameAndCancelWritesNothing) {
  writeText(path("문서.qela"), "old");
  auto p = start(m_picker.saveBytes(&m_window, QStringLiteral("저장"), QStringLiteral("문서.qela"),
                                    QByteArrayLiteral("new bytes"), m_dir.path()));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  // The suggested file already exists, and the question about replacing it would otherwise hold up
  // accept().
  dialog->setOption(QFileDialog::DontConfirmOverwrite);
  static_cast<QDialog*>(dialog)->accept();  // the button's slot
  ASSERT_TRUE(finish(p));
  ASSERT_FALSE(p->error);
  EXPECT_EQ(p->value->value_or(QString()), path("문서.qela"));
  EXPECT_EQ(readAll(path("문서.qela")), QByteArrayLiteral("new bytes"));

  auto cancelled = start(m_picker.saveBytes(&m_window, QStringLiteral("저장"),
                                            QStringLiteral("other.qela"), "x", m_dir.path()));
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  ASSERT_TRUE(finish(cancelled));
  EXPECT_FALSE(cancelled->value->has_value());
  // The name was suggested but the chooser was cancelled, so not even an empty file may be left
  // behind.
  EXPECT_FALSE(QFile::exists(path("other.qela")));
}

// What Qt writes by the process's locale (here C, as a shell's LANG may be) is written in the
// app's: a folder's type, a file's size and the time it was changed.
TEST_F(FilePickerTest, ChooserColumnsFollowTheAppsLocaleNotTheProcesss) {
  ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("보관")));
  writeText(path("a.txt"), QByteArray(2048, 'x'));
  const QDateTime changed(QDate(2025, 3, 4), QTime(15, 6));
  {
    // The time is set after writeText() has closed the file, since writing would move it to now.
    // The block closes this handle before the chooser lists the folder.
    QFile file(path("a.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(changed, QFileDevice::FileModificationTime));
  }
  auto p = start(m_picker.pickFile(&m_window, QStringLiteral("파일 선택"), {}, m_dir.path()));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(view, nullptr);
  // Finds the row by the name in column 0 and returns the text shown in the given column: 1 is the
  // size, 2 the type and 3 the time of change. A name not listed yet gives an empty string.
  const auto cell = [&](const QString& name, int column) {
    QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
      const QModelIndex first = model->index(row, 0, view->rootIndex());
      if (first.data().toString() == name) {
        return model->index(row, column, view->rootIndex()).data().toString();
      }
    }
    return QString();
  };
  // Qt's file system model fills in its rows in the background, so the test waits for the file's
  // date before it compares cells.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cell(QStringLiteral("a.txt"), 3).isEmpty(); }, 5000));
  // The expected texts come from an explicit Korean locale, so they do not shift with the
  // process's default one.
  const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
  EXPECT_EQ(cell(QStringLiteral("보관"), 2), QStringLiteral("폴더"));
  EXPECT_EQ(cell(QStringLiteral("a.txt"), 1), korean.formattedDataSize(2048));
  EXPECT_EQ(cell(QStringLiteral("a.txt"), 3), korean.toString(changed, QLocale::ShortFormat));
  dialog->reject();
  ASSERT_TRUE(finish(p));
}

// Without a window manager nothing hands the keys back once the chooser's window is gone: what
// the user types next, in the window the chooser came from (the dialog shown right after a
// choice included), would go nowhere. Chosen or cancelled, the keys go back to that window.
TEST_F(FilePickerTest, TheWindowItCameFromTakesTheKeysBackWhenTheChooserCloses) {
  auto* field = new QLineEdit(&m_window);
  field->show();
  m_window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
  field->setFocus();
  writeText(path("a.txt"), "a");
  // Each round types one letter into whatever has the focus, so the final "kk" shows that the keys
  // came back after the cancelled and the chosen run alike.
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "chosen" : "cancelled");
    auto p = start(m_picker.pickFile(&m_window, QStringLiteral("파일 선택"), {}, m_dir.path()));
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    if (chosen) {
      dialog->selectFile(QStringLiteral("a.txt"));
      static_cast<QDialog*>(dialog)->accept();  // the button's slot
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(finish(p));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    // Fatal, since the next line types into the focus widget, which may be null.
    ASSERT_EQ(QApplication::focusWidget(), field);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("k"));
  }
  EXPECT_EQ(field->text(), QStringLiteral("kk"));
}

TEST_F(FilePickerTest, ASaveIntoAFolderThatIsGoneFails) {
  auto p = start(m_picker.saveBytes(&m_window, QStringLiteral("저장"), QStringLiteral("x.qela"),
                                    "x", m_dir.path()));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  // The folder goes while the chooser is open on it, so the choice still goes through and it is
  // the writing that fails.
  ASSERT_TRUE(m_dir.remove());
  static_cast<QDialog*>(dialog)->accept();  // the button's slot
  ASSERT_TRUE(finish(p));
  // Checked first because rethrowing a null exception pointer is undefined. The failure has to
  // arrive as an exception, unlike a cancel, which gives an empty value.
  ASSERT_TRUE(p->error);
  EXPECT_THROW(std::rethrow_exception(p->error), SaveFailed);
}

}  // namespace
}  // namespace qela::app::ui
