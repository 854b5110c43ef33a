#pragma once
// The platform's file and folder choosers behind an interface, so that pages await a choice and
// tests answer with fakes. A choice is awaited, never run in a nested event loop.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace qela::app::ui {

struct PickedFile {
  QString name;  // the file's name as the user saw it
  QString path;  // the local path; empty when the choice is not a file of this PC
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Asks for one existing file; `extensions` (without dots) limits what is offered, empty offers
  // any file. None when the user cancels.
  virtual QCoro::Task<std::optional<PickedFile>> pickFile(QWidget* over, QString title,
                                                          QStringList extensions) = 0;
  // Asks for a folder; none when the user cancels.
  virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title) = 0;
};

// Qt's own (non-native) file dialog, window-modal over the window of `over`.
class QtFilePicker final : public FilePicker {
 public:
  QCoro::Task<std::optional<PickedFile>> pickFile(QWidget* over, QString title,
                                                  QStringList extensions) override;
  QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title) override;
};

}  // namespace qela::app::ui
