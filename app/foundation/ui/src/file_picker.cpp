/*
 * Asks the user for files, a folder or a save path through Qt's own file dialog and returns the
 * choice from coroutines. Each request builds a dialog, sets its mode and filter, opens it without
 * blocking and waits on a pending result that the dialog's signals fill. A cancelled dialog gives
 * an empty optional or list. Saving bytes first asks for a path in the same way and then writes
 * the file, throwing if that fails.
 */
#include "qela/app/ui/file_picker.h"

#include <fcntl.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QList>
#include <QLocale>
#include <QUrl>

#include "qela/app/ui/pending_result.h"
#include "qela/app/ui/translations.h"
#include "qela/fs/atomic_file.h"
#include "qela/unique_fd.h"

namespace qela::app::ui {
namespace {

// Opens the dialog with open() and yields the chosen URLs, empty when it is cancelled or torn
// down. The dialog deletes itself once it has answered.
QCoro::Task<QList<QUrl>> chooseAllWith(QFileDialog* dialog) {
  // Both handlers hold a copy of this result. After a normal answer the dialog is deleted and the
  // second handler delivers too, so the code counts on a later delivery being harmless.
  PendingResult result;
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, result](int code) {
    const QList<QUrl> urls = dialog->selectedUrls();
    dialog->deleteLater();
    result.deliver(code == QDialog::Accepted ? QVariant::fromValue(urls) : QVariant());
  });
  // Covers a dialog that is destroyed without an answer, for instance along with its parent
  // window; the wait below would otherwise not end.
  QObject::connect(dialog, &QObject::destroyed, [result] { result.deliver({}); });
  dialog->open();
  const QVariant chosen = co_await result.wait();
  co_return chosen.isValid() ? chosen.value<QList<QUrl>>() : QList<QUrl>();
}

QCoro::Task<std::optional<QUrl>> chooseWith(QFileDialog* dialog) {
  const QList<QUrl> urls = co_await chooseAllWith(dialog);
  if (urls.isEmpty()) co_return std::nullopt;
  co_return urls.first();
}

// Extensions come without a dot: pdf and png give one filter, "*.pdf *.png", that shows both kinds
// together. An empty list sets no filter.
void filterExtensions(QFileDialog* dialog, const QStringList& extensions) {
  if (extensions.isEmpty()) return;
  QStringList patterns;
  for (const QString& extension : extensions) patterns.append(QStringLiteral("*.") + extension);
  dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
}

// Writes `bytes` as `path`, replacing what is there; false when it could not. The folder is the
// user's choice and is taken as it is.
bool writeChosenFile(const QString& path, const QByteArray& bytes) {
  // The folder is opened first and the file is written by its bare name relative to that
  // descriptor, so folder and name have to be split from the same path.
  const QFileInfo info(path);
  const UniqueFd folder(::open(QFile::encodeName(info.absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const QByteArray name = QFile::encodeName(info.fileName());
  // An ordinary user file: the umask decides who may read it, as for any other saved file.
  const auto written = platform::writeFileAtomicallyAt(
      folder.get(), std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())),
      {.mode = platform::WriteMode::replace, .permissions = 0666});
  return written.ok();
}

// A URL that is not local keeps its name but gets an empty path, so callers have to check the path
// before opening it.
PickedFile pickedOf(const QUrl& url) {
  return PickedFile{url.fileName(), url.isLocalFile() ? url.toLocalFile() : QString()};
}

// The chooser's columns that Qt writes by the system's locale (the process's LANG, often C),
// written by the app's own: sizes, a folder's type and the time a file was changed.
class AppLocaleFileColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  // Rewrites display text only. Other roles, invalid indexes and source models of another class
  // get the unchanged answer.
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr || !index.isValid()) {
      return QIdentityProxyModel::data(index, role);
    }
    // The file system model knows only its own indexes, so the proxy's index has to be mapped
    // before asking it for a size, a type or a date.
    const QModelIndex source = mapToSource(index);
    const QLocale locale = appLocale();
    switch (index.column()) {
      case kSizeColumn:
        // Folders leave the switch here and keep the source's text; in the type column below it is
        // the files that do.
        if (!files->isDir(source)) return locale.formattedDataSize(files->size(source));
        break;
      case kTypeColumn:
        if (files->isDir(source)) return QStringLiteral("폴더");
        break;
      case kDateColumn:
        return locale.toString(files->lastModified(source), QLocale::ShortFormat);
      default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
  }

 private:
  // QFileSystemModel's columns: name, size, type, date modified.
  static constexpr int kSizeColumn = 1;
  static constexpr int kTypeColumn = 2;
  static constexpr int kDateColumn = 3;
};

// The dialog belongs to the window around the given widget, or to none when that is null. It is
// not shown yet: the caller sets the mode first, and chooseAllWith() opens it and sees to its
// deletion.
QFileDialog* newDialog(QWidget* over, const QString& title, const QString& startFolder) {
  // Without a folder of its own, QFileDialog opens in the working directory.
  auto* dialog = new QFileDialog(over != nullptr ? over->window() : nullptr, title,
                                 startFolder.isEmpty() ? userHomeFolder() : startFolder);
  // A native dialog would not use the proxy model set on the next line, so this option and the
  // translated columns belong together.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setProxyModel(new AppLocaleFileColumns(dialog));
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

}  // namespace

QString userHomeFolder() { return QDir::homePath(); }

// The arguments are taken by value because the coroutine goes on after the call has returned.
QCoro::Task<std::optional<PickedFile>> QtFilePicker::pickFile(QWidget* over, QString title,
                                                              QStringList extensions,
                                                              QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  filterExtensions(dialog, extensions);
  const std::optional<QUrl> url = co_await chooseWith(dialog);
  if (!url) co_return std::nullopt;
  co_return pickedOf(*url);
}

QCoro::Task<std::vector<PickedFile>> QtFilePicker::pickFiles(QWidget* over, QString title,
                                                             QStringList extensions,
                                                             QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  filterExtensions(dialog, extensions);
  const QList<QUrl> urls = co_await chooseAllWith(dialog);
  std::vector<PickedFile> picked;
  for (const QUrl& url : urls) picked.push_back(pickedOf(url));
  co_return picked;
}

QCoro::Task<std::optional<QString>> QtFilePicker::pickFolder(QWidget* over, QString title,
                                                             QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  const std::optional<QUrl> url = co_await chooseWith(dialog);
  // A place that is not local has no path to give, so it ends like a cancelled dialog.
  if (!url || !url->isLocalFile()) co_return std::nullopt;
  co_return url->toLocalFile();
}

QCoro::Task<std::optional<QString>> QtFilePicker::saveBytes(QWidget* over, QString title,
                                                            QString suggestedName, QByteArray bytes,
                                                            QString startFolder) {
  // The bytes stay in this coroutine while the user chooses, and nothing is written before a path
  // is there.
  QCoro::Task<std::optional<QString>> choice =
      pickSavePath(over, std::move(title), std::move(suggestedName), std::move(startFolder));
  const std::optional<QString> path = co_await std::move(choice);
  if (!path) co_return std::nullopt;
  // The exception tells a failed write apart from a cancelled dialog, which returns an empty
  // optional.
  if (!writeChosenFile(*path, bytes)) throw SaveFailed(*path);
  co_return path;
}

QCoro::Task<std::optional<QString>> QtFilePicker::pickSavePath(QWidget* over, QString title,
                                                               QString suggestedName,
                                                               QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->selectFile(suggestedName);
  const std::optional<QUrl> url = co_await chooseWith(dialog);
  if (!url || !url->isLocalFile()) co_return std::nullopt;
  co_return url->toLocalFile();
}

// The fallback for pickers that do not override it. The co_return is not reached, but it makes the
// function a coroutine, so the exception travels in the task and surfaces when it is awaited.
QCoro::Task<std::optional<QString>> FilePicker::pickSavePath(QWidget*, QString, QString, QString) {
  throw std::logic_error("this file picker cannot choose a save path");
  co_return std::nullopt;
}

}  // namespace qela::app::ui
