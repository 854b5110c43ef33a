// Renders the main shell with the update banner, or the update-required screen, in a window of
// the program's size and writes it as a PNG, so the Korean texts can be looked at on a real X
// server (xvfb-run). The policy comes from the preferences cache, as after a start without
// network.

#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/main_shell.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/update/update_views.h"
#include "qela/clock/fake_clock.h"
#include "qela/testing/fake_host.h"

namespace {

// The preview asks for no passphrase.
class NoKeys final : public qela::app::ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<qela::SecretBytes>> obtainKey(QWidget*) override {
    co_return std::nullopt;
  }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

class NoLauncher final : public qela::app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  // QApplication is built first because it removes the options Qt itself handles, such as
  // -platform, from argc and argv, so these positions count what is left. QByteArray makes the
  // comparison one of text, not of pointers. A wrong call ends with 2, a failed shot with 1.
  if (argc < 3 || (QByteArray(argv[2]) != "banner" && QByteArray(argv[2]) != "required")) {
    std::fprintf(stderr, "usage: %s OUTPUT.png banner|required\n", argv[0]);
    return 2;
  }
  const bool banner = QByteArray(argv[2]) == "banner";
  qela::platform::MemoryPreferences prefs;
  qela::platform::MemoryProtectedStore store;
  qela::platform::FakeClock clock;
  (void)prefs.set("email", std::string("kim.minji@example.com"));
  ReleasePolicy cached;
  cached.platform = QStringLiteral("windows");
  // The installed build below is 12. With a minimum of 1 it may still run, and 12 < 20 leaves an
  // update to announce, so the banner shows. With a minimum of 20 it is too old, and the required
  // screen shows.
  cached.minimumVersionCode = banner ? 1 : 20;
  cached.latestVersionCode = 20;
  cached.latestVersionName = QStringLiteral("1.4.0");
  (void)prefs.set("app_release_policy:windows", releasePolicyJsonText(cached));

  qela::testing::FakeHost host;
  HostChannel channel(host);
  class Wall final : public WallClock {
   public:
    std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
  } wall;
  ApiClientConfig config;
  // The .invalid domain is reserved and never resolves, so no real service can answer a stray
  // request.
  config.baseUrl = QStringLiteral("https://service.invalid");
  ApiClient api(config, prefs, store, channel, wall);
  AppModeStore modeStore(prefs);
  NoOpenedFiles files;
  NoKeys keys;
  NoLauncher launcher;
  AppLifecycle lifecycle;
  UpdateSettings settings;
  settings.platform = QStringLiteral("windows");
  Updater updater(settings, clock);
  // The fetch yields nothing, which leaves the cached policy as the only source. The delay
  // function returns at once, so no waiting between tries slows the preview down.
  UpdateController controller(
      prefs, QStringLiteral("windows"),
      [](QString) -> QCoro::Task<std::optional<ReleasePolicy>> { co_return std::nullopt; },
      []() -> QCoro::Task<std::optional<InstalledVersion>> {
        co_return parseInstalledVersion(QStringLiteral("1.0.0"), QStringLiteral("12"));
      },
      [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; });
  UpdateUi updateUi{controller, updater, files, launcher, lifecycle, [] {}};

  AppContext context{
      prefs,
      api,
      channel,
      modeStore,
      files,
      keys,
      launcher,
      lifecycle,
      {QUrl(QStringLiteral("https://qela.example/account")),
       QUrl(QStringLiteral("https://qela.example/privacy")),
       QUrl(QStringLiteral("https://qela.example/download")), QStringLiteral("qela.example")}};
  // The lambda holds updateUi by reference. That works because the window, declared later, is
  // destroyed first and takes its widgets with it.
  context.pages.updateBanner = [&](AppContext&) -> QWidget* { return new UpdateBanner(updateUi); };

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  (void)prefs.set(kAppModePreference, std::string("server"));
  auto* root = new AppRoot(context);
  if (banner) {
    // In the program the gate above the router reads the cache and checks; here nobody else does.
    detach(controller.loadCachedReleasePolicy(), "cache");
    detach(controller.refreshReleasePolicy(false), "check");
    root->navigator().setFirstRoute(new MainShell(context));
  } else {
    // The gate loads the cached policy itself, so this branch starts no check. The empty widget
    // stands where the router would be.
    root->navigator().setFirstRoute(new UpdateGate(updateUi, new QWidget));
  }
  window.setCentralWidget(root);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  // Before the first check is done the controller may have no policy to show, and a shot taken
  // then could miss the banner or screen.
  if (!QTest::qWaitFor([&] { return controller.firstCheckDone(); }, 5000)) return 1;
  // Leaves the event loop time to lay out and paint what the check changed.
  QTest::qWait(300);
  // save() picks the format from the file name's extension and returns false when it cannot write,
  // which becomes exit code 1.
  return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
