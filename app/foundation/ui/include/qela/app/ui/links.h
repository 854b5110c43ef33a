#pragma once
// Opening links in an external application and running a program to its end without a shell.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace qela::app::ui {

// Opens a URI in the user's external application; tests hand in a recording fake.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual bool openUrl(const QUrl& url) = 0;
};

class DesktopUrlLauncher final : public UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override;
};

// True when the platform opened the URI.
QCoro::Task<bool> openExternalUrl(UrlLauncher& launcher, QUrl url);
// Opens the text when it is a valid absolute URI; every failure is ignored.
QCoro::Task<> openUrlQuietly(UrlLauncher& launcher, QString text);

// The exit code of a program run with an argument vector (never a shell); none when it could
// not be started or did not exit normally.
QCoro::Task<std::optional<int>> runProcess(QString program, QStringList arguments,
                                           QString workingDirectory = {});

}  // namespace qela::app::ui
