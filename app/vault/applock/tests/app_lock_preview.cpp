// Not a test: the app's real root in server mode over in-memory stores, signed in as a test
// account, with the app lock joined as the program joins it, so its screens can be tried by
// hand (or with xdotool) under Xvfb. Nothing reaches a service: calls to it fail and are only
// logged.
//
//   qela_app_lock_preview [--lock pin:0420|password:SECRET|pattern:0-1-2-5] [--grace SECONDS]
//                         [--settings]
//
// --lock stores that lock before the start (a restored session starts locked), --grace the
// automatic-lock period, --settings opens the settings page beneath the lock.

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QMainWindow>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/applock/app_lock.h"
#include "qela/app/applock/app_lock_pages.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/translations.h"
#include "qela/clock/clock.h"
#include "qela/testing/fake_host.h"

namespace qela::app {
namespace {

// No protection passphrase is ever asked for around the lock.
class NoKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class NoLauncher final : public ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

struct Preview {
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  HostChannel channel{host};
  SystemWallClock wall;
  platform::SystemClock ticks;
  ApiClient api{defaultApiClientConfig(), prefs, store, channel, wall};
  AppModeStore modeStore{prefs};
  NoOpenedFiles openedFiles;
  NoKeys keys;
  NoLauncher launcher;
  AppLifecycle lifecycle;
  AppContext context{prefs, api,      channel,   modeStore,        openedFiles,
                     keys,  launcher, lifecycle, defaultWebLinks()};
  AppLock lock{api, prefs, store, ticks};
};

QCoro::Task<> start(Preview* p, QMainWindow* window, std::optional<AppLockMethod> method,
                    QString secret, bool settings) {
  if (method) co_await p->lock.saveAppLock(*method, secret);
  co_await p->api.restoreSession();
  p->modeStore.loadAppMode(p->api.accessToken().has_value());
  auto* root = new AppRoot(p->context);
  window->setCentralWidget(root);
  if (settings) root->navigator().push(new SettingsPage(p->context));
}

}  // namespace
}  // namespace qela::app

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  std::optional<AppLockMethod> method;
  QString secret;
  bool settings = false;
  std::optional<int> grace;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QStringLiteral("--lock") && i + 1 < argc) {
      const QString value = QString::fromLocal8Bit(argv[++i]);
      const qsizetype colon = value.indexOf(QLatin1Char(':'));
      method = lockMethodFromName(value.left(colon).toStdString());
      secret = value.mid(colon + 1);
      if (!method || colon < 0) {
        std::fprintf(stderr, "--lock takes pin:, password: or pattern: and the secret\n");
        return 2;
      }
    } else if (arg == QStringLiteral("--grace") && i + 1 < argc) {
      grace = QString::fromLocal8Bit(argv[++i]).toInt();
    } else if (arg == QStringLiteral("--settings")) {
      settings = true;
    } else {
      std::fprintf(stderr, "usage: %s [--lock METHOD:SECRET] [--grace SECONDS] [--settings]\n",
                   argv[0]);
      return 2;
    }
  }
  ui::installStandardDialogTranslations(app);
  Preview preview;
  preview.host.script(kScrLifecycleChannel, "logout", qela::channels::MethodResult::success());
  (void)preview.store.write("token", "preview-token");
  (void)preview.prefs.set("user_id", std::string("preview-user"));
  (void)preview.prefs.set("email", std::string("kim@example.com"));
  (void)preview.prefs.set("email_verified", true);
  (void)preview.prefs.set(kAppModePreference, std::string("server"));
  if (grace) preview.lock.setAppLockGrace(*grace);
  installAppLockPages(preview.context.pages, preview.lock, preview.ticks);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.resize(1280, 720);
  window.move(10, 10);
  preview.lifecycle.followApplication();
  preview.lifecycle.followWindow(window);
  window.show();
  start(&preview, &window, method, secret, settings);
  return app.exec();
}
