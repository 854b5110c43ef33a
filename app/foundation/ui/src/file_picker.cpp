#include "qela/app/ui/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QList>
#include <QUrl>

#include "qela/app/ui/pending_result.h"

namespace qela::app::ui {
namespace {

// Opens the dialog with open() and yields the chosen URL, or none when it is cancelled or torn
// down. The dialog deletes itself once it has answered.
QCoro::Task<std::optional<QUrl>> chooseWith(QFileDialog* dialog) {
  PendingResult result;
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, result](int code) {
    const QList<QUrl> urls = dialog->selectedUrls();
    dialog->deleteLater();
    result.deliver(code == QDialog::Accepted && !urls.isEmpty() ? QVariant(urls.first())
                                                                : QVariant());
  });
  QObject::connect(dialog, &QObject::destroyed, [result] { result.deliver({}); });
  dialog->open();
  const QVariant chosen = co_await result.wait();
  if (!chosen.isValid()) co_return std::nullopt;
  co_return chosen.toUrl();
}

QFileDialog* newDialog(QWidget* over, const QString& title, const QString& startFolder) {
  // Without a folder of its own, QFileDialog opens in the working directory.
  auto* dialog = new QFileDialog(over != nullptr ? over->window() : nullptr, title,
                                 startFolder.isEmpty() ? userHomeFolder() : startFolder);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

}  // namespace

QString userHomeFolder() { return QDir::homePath(); }

QCoro::Task<std::optional<PickedFile>> QtFilePicker::pickFile(QWidget* over, QString title,
                                                              QStringList extensions,
                                                              QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (!extensions.isEmpty()) {
    QStringList patterns;
    for (const QString& extension : extensions) patterns.append(QStringLiteral("*.") + extension);
    dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
  }
  const std::optional<QUrl> url = co_await chooseWith(dialog);
  if (!url) co_return std::nullopt;
  co_return PickedFile{url->fileName(), url->isLocalFile() ? url->toLocalFile() : QString()};
}

QCoro::Task<std::optional<QString>> QtFilePicker::pickFolder(QWidget* over, QString title,
                                                             QString startFolder) {
  QFileDialog* dialog = newDialog(over, title, startFolder);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  const std::optional<QUrl> url = co_await chooseWith(dialog);
  if (!url || !url->isLocalFile()) co_return std::nullopt;
  co_return url->toLocalFile();
}

}  // namespace qela::app::ui
