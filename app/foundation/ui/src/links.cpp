/*
 * Opens URLs through a launcher and runs external programs, offering both as coroutines; a
 * process's signals are turned into one awaited value.
 */
#include "qela/app/ui/links.h"

#include <QDesktopServices>
#include <QProcess>
#include <memory>

#include "qela/app/services/api_client.h"
#include "qela/app/ui/pending_result.h"

namespace qela::app::ui {

bool DesktopUrlLauncher::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QCoro::Task<bool> openExternalUrl(UrlLauncher& launcher, QUrl url) {
  // Only an absolute URI names something another application can open.
  co_return url.isValid() && !url.isRelative() && launcher.openUrl(url);
}

// Text that does not parse ends the task silently, and the launch result is dropped. The launcher
// is held by reference and must outlive the task.
QCoro::Task<> openUrlQuietly(UrlLauncher& launcher, QString text) {
  const std::optional<QUrl> url = tryParseUri(text);
  if (!url) co_return;
  co_await openExternalUrl(launcher, *url);
}

QCoro::Task<std::optional<int>> runProcess(QString program, QStringList arguments,
                                           QString workingDirectory) {
  DeletedLater<QProcess> process(new QProcess);
  if (!workingDirectory.isEmpty()) process->setWorkingDirectory(workingDirectory);
  // A program that cannot be started reports only errorOccurred, never finished.
  PendingResult outcome;
  // Both handlers are connected before start(), which can report a failure at once. A normal exit
  // with code 3 yields 3; a crash yields nullopt.
  QObject::connect(
      process.get(), &QProcess::finished, process.get(),
      [outcome](int exitCode, QProcess::ExitStatus status) {
        outcome.deliver(status == QProcess::NormalExit ? QVariant(exitCode) : QVariant());
      });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                   [outcome](QProcess::ProcessError error) {
                     // Other errors are ignored here: a crash, for one, is also followed by
                     // finished, which delivers the outcome.
                     if (error == QProcess::FailedToStart) outcome.deliver(QVariant());
                   });
  process->start(program, arguments);
  const QVariant code = co_await outcome.wait();
  if (!code.isValid()) co_return std::nullopt;
  co_return code.toInt();
}

}  // namespace qela::app::ui
