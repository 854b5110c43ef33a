#include "qela/app/ui/file_picker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>

namespace qela::app::ui {
namespace {

namespace fs = std::filesystem;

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

TEST(QtFilePicker, AnswersWithTheChosenLocalFileAndNothingWhenCancelled) {
  const fs::path folder = fs::temp_directory_path() / "qela-picker-test";
  fs::create_directories(folder);
  std::ofstream(folder / "a.qelao") << "x";
  QWidget window;
  window.show();
  QtFilePicker picker;

  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::optional<std::optional<PickedFile>> answer;
    [](QtFilePicker& p, QWidget* over,
       std::optional<std::optional<PickedFile>>& out) -> QCoro::Task<> {
      QCoro::Task<std::optional<PickedFile>> task = p.pickFile(
          over, QStringLiteral("복원할 .qelao 파일 선택"), QStringList{QStringLiteral("qelao")});
      out = co_await std::move(task);
    }(picker, &window, answer);
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Qt's own dialog, opened without a nested event loop, with the title and the filter given.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("복원할 .qelao 파일 선택"));
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.qelao")});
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

}  // namespace
}  // namespace qela::app::ui
