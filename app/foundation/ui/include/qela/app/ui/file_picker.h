#pragma once
// The platform's file and folder choosers behind an interface, so that pages await a choice and
// tests answer with fakes. A choice is awaited, never run in a nested event loop.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>
#include <vector>

class QWidget;

namespace qela::app::ui {

struct PickedFile {
  QString name;  // the file's name as the user saw it
  QString path;  // the local path; empty when the choice is not a file of this PC
};

// Every chooser opens in the folder its caller names (`startFolder`); an empty one means the
// user's home, never the folder the program happened to be started from.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Asks for one existing file; `extensions` (without dots) limits what is offered, empty offers
  // any file. None when the user cancels.
  virtual QCoro::Task<std::optional<PickedFile>> pickFile(QWidget* over, QString title,
                                                          QStringList extensions,
                                                          QString startFolder) = 0;
  // Asks for one or several existing files, as pickFile; empty when the user cancels.
  virtual QCoro::Task<std::vector<PickedFile>> pickFiles(QWidget* over, QString title,
                                                         QStringList extensions,
                                                         QString startFolder) = 0;
  // Asks for a folder; none when the user cancels.
  virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title,
                                                         QString startFolder) = 0;
  // Asks where to save `bytes`, offering `suggestedName`, and writes them there (a file of that
  // name is replaced; a crash leaves the old file or the new one). The path written, or none
  // when the user cancels and nothing is written. A failed write throws SaveFailed.
  virtual QCoro::Task<std::optional<QString>> saveBytes(QWidget* over, QString title,
                                                        QString suggestedName, QByteArray bytes,
                                                        QString startFolder) = 0;
  // Asks where to save, offering `suggestedName`, for a caller that writes the file itself (with
  // a mode of its own); none when the user cancels. A picker that cannot offer this throws
  // std::logic_error.
  virtual QCoro::Task<std::optional<QString>> pickSavePath(QWidget* over, QString title,
                                                           QString suggestedName,
                                                           QString startFolder);
};

// The chosen path could not be written; nothing under it changed.
class SaveFailed : public std::runtime_error {
 public:
  explicit SaveFailed(const QString& path)
      : std::runtime_error("could not write " + path.toStdString()) {}
};

// The user's home folder, where a chooser starts when nothing nearer is known.
QString userHomeFolder();

// Qt's own (non-native) file dialog, window-modal over the window of `over`.
class QtFilePicker final : public FilePicker {
 public:
  QCoro::Task<std::optional<PickedFile>> pickFile(QWidget* over, QString title,
                                                  QStringList extensions,
                                                  QString startFolder) override;
  QCoro::Task<std::vector<PickedFile>> pickFiles(QWidget* over, QString title,
                                                 QStringList extensions,
                                                 QString startFolder) override;
  QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title,
                                                 QString startFolder) override;
  QCoro::Task<std::optional<QString>> saveBytes(QWidget* over, QString title, QString suggestedName,
                                                QByteArray bytes, QString startFolder) override;
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget* over, QString title,
                                                   QString suggestedName,
                                                   QString startFolder) override;
};

}  // namespace qela::app::ui
