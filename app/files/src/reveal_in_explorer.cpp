/*
 * Shows a file in the desktop's file manager. The session bus is asked first, since ShowItems can
 * point at the file itself; if that fails, xdg-open opens the folder around it. Both routes are
 * passed in as functions, so the order and the error handling do not depend on how they work. A
 * missing file raises an error before either is tried.
 */
#include "qela/app/files/reveal_in_explorer.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QUrl>
#include <stdexcept>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/ui/links.h"

namespace qela::app {
namespace {

// A file manager that is not running is started by the bus; this bounds that start.
constexpr int kShowItemsTimeoutMs = 5000;

// No bus, an error reply and a timeout all give false, which sends the caller to the other route.
QCoro::Task<bool> showItemsOnSessionBus(QString fileUri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{fileUri} << QString();
  QDBusPendingCall pending = bus.asyncCall(call, kShowItemsTimeoutMs);
  const QDBusMessage reply = co_await pending;
  co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<bool> openFolderWithXdgOpen(QString folder) {
  QStringList arguments{folder};
  const std::optional<int> exitCode =
      co_await ui::runProcess(QStringLiteral("xdg-open"), std::move(arguments));
  // Any exit code counts as success; only a run without one is a failure.
  co_return exitCode.has_value();
}

}  // namespace

RevealRoutes desktopRevealRoutes() { return {showItemsOnSessionBus, openFolderWithXdgOpen}; }

QCoro::Task<> revealInExplorer(QString path, RevealRoutes routes) {
  const QFileInfo file(path);
  const QString absolute = file.absoluteFilePath();
  if (!QFileInfo::exists(absolute)) {
    throw FileSystemError("파일이 없습니다.", QFile::encodeName(absolute).toStdString());
  }
  const QString uri = QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded);
  if (co_await routes.showItems(uri)) co_return;
  // An absolute folder begins with "/", so xdg-open never reads it as an option.
  const QString folder = QFileInfo(absolute).absolutePath();
  if (!co_await routes.openFolder(folder)) {
    throw std::runtime_error("no file manager could be started");
  }
}

}  // namespace qela::app
