/*
 * Opens the preferences first, since AppServices takes ownership of them, and on failure shows an
 * error view and returns null. On success startApp returns without waiting for the start-up
 * coroutine, whose later steps run on the event loop.
 */
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <memory>

#include "qela/app/entry/app_services.h"
#include "qela/app/entry/start_app.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/translations.h"
#include "qela/preferences/preferences.h"

Q_LOGGING_CATEGORY(lcStart, "qela.app.shell.start", QtWarningMsg)

namespace qela::app {

namespace {

// A QCoro task begins at once and keeps running after its Task object is dropped, so the caller
// need not hold the result.
QCoro::Task<> startDetached(AppServices* services) { co_await services->start(); }

}  // namespace

QObject* startApp(QMainWindow& window, channels::MethodInvoker& host,
                  std::vector<std::string> /*arguments*/) {
  ui::installStandardDialogTranslations(*QCoreApplication::instance());
  auto prefs = platform::FilePreferences::open(platform::FilePreferences::defaultFile());
  if (!prefs.ok()) {
    // Without its preferences the app cannot tell who is signed in or which mode was chosen.
    qCWarning(lcStart) << "the preferences file could not be opened";
    window.setCentralWidget(new ui::StatusView(
        {.title = QStringLiteral("QELA를 시작하지 못했습니다"),
         .errorText = QStringLiteral("설정 파일을 읽지 못했습니다. 앱을 다시 열어 주세요.")}));
    return nullptr;
  }
  auto* services = new AppServices(window, host, std::move(prefs).value(), programOutside());
  startDetached(services);
  return services;
}

}  // namespace qela::app
