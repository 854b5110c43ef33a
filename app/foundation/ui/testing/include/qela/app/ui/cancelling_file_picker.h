#pragma once
// A FilePicker whose every chooser answers as if the user cancelled, for screens and runs that
// must be given a picker but never offer a choice.

#include "qela/app/ui/file_picker.h"

namespace qela::app {

class CancellingFilePicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget*, QString, QString, QString) override {
    co_return std::nullopt;
  }
};

}  // namespace qela::app
