#include "qela/app/entry/app_services.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <cstdio>
#include <memory>

#include "qela/app/account/account_pages.h"
#include "qela/app/applock/app_lock.h"
#include "qela/app/applock/app_lock_pages.h"
#include "qela/app/ceremony/secure_link_screen.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/devices/device_registration_page.h"
#include "qela/app/devices/devices_page.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/revision_commits.h"
#include "qela/app/open/open_protected_file.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/protection/protection_key_holder.h"
#include "qela/app/scr/scr_file_page.h"
#include "qela/app/share/share_dialog.h"
#include "qela/app/share/share_service.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/app_root.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/start_up.h"
#include "qela/app/shell/window_close_handler.h"
#include "qela/app/standalone/standalone_mode.h"
#include "qela/app/tabs/files_tab_switcher.h"
#include "qela/app/tabs/history_tab.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/translations.h"
#include "qela/app/update/update_controller.h"
#include "qela/app/update/update_views.h"
#include "qela/app/vaultpage/password_vault_page.h"
#include "qela/app/vaultservice/vault_approval.h"
#include "qela/app/worklock/work_lock_settings_screen.h"
#include "qela/app/worklock/work_unlock_screen.h"
#include "qela/clock/clock.h"
#include "qela/fs/file_system.h"
#include "qela/paths/xdg_paths.h"
#include "qela/protectedstore/protected_store.h"
#include "qela/shell/launcher.h"

// The module's one category, defined with the entry point.
Q_DECLARE_LOGGING_CATEGORY(lcStart)

namespace qela::app {

namespace {

// How long the end of the app waits for work still running on the pool's workers (a save back
// of a copy the close could not finish, a key derivation) before it leaves them the services
// they use.
constexpr std::chrono::milliseconds kWorkersAtEnd{5000};

// The user's cache folder, under which the opened copies live; empty (every opening then
// fails) when the user has no home folder.
std::filesystem::path userCacheHome() {
  auto paths = platform::XdgPaths::resolve(platform::XdgEnvironment::current());
  return paths.ok() ? paths.value().cacheHome() : std::filesystem::path();
}

// A files tab's opening, handed to the opener with its options.
QCoro::Task<> openFromTab(FileOpener& opener, QWidget* screen, OpenRequest request) {
  OpenOptions options;
  options.forcePicker = request.forcePicker;
  if (request.path) options.givenPath = request.path->toStdString();
  options.recovery = std::move(request.recovery);
  co_await opener.openProtectedFile(screen, std::move(request.record), std::move(options));
}

// The share dialog over the screen's navigator; no export once the screen is gone.
QCoro::Task<bool> shareFromTab(ShareEnvironment environment, QWidget* screen, FileRow record) {
  ui::Navigator* navigator = ui::Navigator::of(screen);
  if (navigator == nullptr) co_return false;
  co_return co_await ShareDialog::show(*navigator, std::move(environment), std::move(record));
}

}  // namespace

// Everything the running app owns; lives as long as the main window.
class AppServices::Parts final : public QObject {
 public:
  Parts(QMainWindow& window, channels::MethodInvoker& invoker,
        std::unique_ptr<platform::Preferences> prefs, AppOutside outside)
      : m_prefs(std::move(prefs)),
        m_store(platform::FileProtectedStore::defaultFile(),
                platform::UserProtect(platform::UserProtect::defaultKeyFile())),
        m_host(invoker),
        m_api(std::move(outside.service), *m_prefs, m_store, m_host, m_clock),
        m_modeStore(*m_prefs),
        m_context{*m_prefs,     m_api,      m_host,      m_modeStore,      m_openedFiles,
                  m_protection, m_launcher, m_lifecycle, defaultWebLinks()},
        m_closeHandler(
            window,
            [this]() -> QCoro::Task<> { co_await m_host.invoke(kScrLifecycleChannel, "cancel"); },
            [this]() -> QCoro::Task<> { co_await m_openedFiles.closeAllOpenedFiles(); }),
        m_filePicker(std::move(outside.filePicker)),
        m_copyLauncher(std::move(outside.copyLauncher)),
        m_fileOpener(FileOpenEnvironment{m_api, m_openedFiles, m_localPaths, m_protection, m_kdf,
                                         *m_copyLauncher, m_fileSystem, m_timers, *m_filePicker,
                                         m_context.appLockSuppression, m_showWorkUnlock,
                                         [window = QPointer<QMainWindow>(&window)] {
                                           if (window) window->showMinimized();
                                         }}) {
    m_lifecycle.followApplication();
    m_lifecycle.followWindow(window);
    m_context.pages.standalonePage = m_standalone.pageBuilder();
    installAccountPages(m_context.pages, m_accountEnvironment);
    m_context.pages.updateGate = [this](AppContext&, QWidget* inner) -> QWidget* {
      return new UpdateGate(m_updateUi, inner);
    };
    m_context.pages.updateBanner = [this](AppContext&) -> QWidget* {
      return new UpdateBanner(m_updateUi);
    };
    installAppLockPages(m_context.pages, m_appLock, m_ticks);
    m_context.pages.deviceRegistrationPage = [this](AppContext& context) -> QWidget* {
      return new DeviceRegistrationPage(context, m_deviceIdentity, m_timers);
    };
    m_context.pages.secureLinkScreen = [this](AppContext& context) -> QWidget* {
      return new SecureLinkScreen(context, m_witness);
    };
    m_context.pages.scrFilePage = [this](AppContext& context) -> QWidget* {
      return new ScrFilePage(
          {context.api, context.host, m_witness, *m_filePicker, context.appLockSuppression});
    };
    m_context.pages.devicesTab = [this](AppContext& context) {
      return devicesTab(context, m_deviceSigner);
    };
    m_filesTabs.actions.openProtectedFile = [this](QWidget* screen, OpenRequest request) {
      return openFromTab(m_fileOpener, screen, std::move(request));
    };
    m_filesTabs.actions.requireSharingEnabled = [this] {
      return requireSharingEnabled(m_api, true);
    };
    m_filesTabs.actions.showShareDialog = [this](QWidget* screen, FileRow record) {
      return shareFromTab(shareEnvironment(), screen, std::move(record));
    };
    m_context.pages.filesTab = [this](AppContext&) { return filesTab(m_filesTabs); };
    m_context.pages.recordsTab = [this](AppContext& context) { return historyTab(context.api); };
    m_context.pages.workLockSettingsScreen = [this](AppContext& context) -> QWidget* {
      auto* screen =
          new WorkLockSettingsScreen(context.api, [this](QWidget* caller, ApiClient& api) {
            return showWorkUnlockScreen(caller, api, m_timers, m_imagePicker);
          });
      screen->reload();
      return screen;
    };
    m_context.pages.vaultTab = [this](AppContext& context) -> ShellTab {
      return {new PasswordVaultPage({m_vaultEnvironment, m_kdf, *m_filePicker, m_launcher, m_timers,
                                     m_ticks, m_clipboardWipes, &context.appLockSuppression})};
    };
    // Copied codes and secrets leave the clipboard at sign-out and before the program quits,
    // when the platform would otherwise hand them to a clipboard manager.
    connect(&m_api, &ApiClient::sessionTickChanged, this, [this] {
      if (!m_api.accessToken().has_value()) m_clipboardWipes.wipePendingNow();
    });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { m_clipboardWipes.wipePendingNow(); });
  }

  AppContext& context() { return m_context; }
  WindowCloseHandler& closeHandler() { return m_closeHandler; }
  void wipeClipboardNow() { m_clipboardWipes.wipePendingNow(); }
  // The approval page's services for a share grant. Every approval first sends the revision
  // commits that wait, so the service holds the hash the phone is asked about.
  ApprovalEnvironment approvalEnvironment() {
    ApprovalEnvironment environment{m_api, m_timers, m_showWorkUnlock, &m_protection};
    environment.flushPendingCommits = [this] { return m_commits.flushPendingCommits(); };
    environment.branches = m_approvalBranches;
    return environment;
  }
  // What the files tab shows the share dialog with.
  ShareEnvironment shareEnvironment() { return {approvalEnvironment(), m_clipboardWipes}; }

 private:
  std::unique_ptr<platform::Preferences> m_prefs;
  platform::FileProtectedStore m_store;
  HostChannel m_host;
  SystemWallClock m_clock;
  ApiClient m_api;
  WitnessClient m_witness{m_api, defaultWitnessSettings()};
  AppModeStore m_modeStore;
  LocalPathRegistry m_localPaths{m_api};
  platform::SystemFileSystem m_fileSystem;
  platform::SystemClock m_fileClock;
  RevisionCommits m_commits{m_api, m_localPaths};
  OpenedFileManager m_openedFiles{m_api,
                                  m_host,
                                  m_localPaths,
                                  m_commits,
                                  m_fileSystem,
                                  m_fileClock,
                                  OpenedFileSettings{.cacheHome = userCacheHome()}};
  Argon2idKdf m_kdf;
  ProtectionKeyHolder m_protection{m_api, m_kdf};
  ui::DesktopUrlLauncher m_launcher;
  ui::QtTimerSource m_timers;
  // The unlock QR image's chooser; unlike the others it does not hold the app lock off.
  ui::QtFilePicker m_imagePicker;
  DeviceIdentity m_deviceIdentity{m_store};
  DeviceSigner m_deviceSigner{m_store};
  AccountEnvironment m_accountEnvironment{m_clock, m_timers, defaultStoreLinks()};
  AppLifecycle m_lifecycle;
  AppContext m_context;
  WindowCloseHandler m_closeHandler;
  StandaloneMode m_standalone{*m_prefs};
  platform::SystemClock m_ticks;
  AppLock m_appLock{m_api, *m_prefs, m_store, m_ticks};
  Updater m_updater{defaultUpdateSettings(m_api.baseUrl(), m_context.links.downloadPage,
                                          m_context.links.makerDomain),
                    m_ticks};
  UpdateController m_updateController{
      *m_prefs, m_updater.settings().platform,
      [this](QString platform) {
        return fetchReleasePolicy(m_updater.settings(), m_ticks, std::move(platform));
      },
      []() -> QCoro::Task<std::optional<InstalledVersion>> { co_return installedVersion(); },
      [this](std::chrono::milliseconds wait) { return pauseOnClock(m_ticks, wait); }};
  // The install script waits for this process to end: it ends at once, as every file it
  // wrote is already on disk and the opened copies were closed before the confirmation.
  std::unique_ptr<ui::FilePicker> m_filePicker;
  ShowWorkUnlock m_showWorkUnlock = [this](QWidget* caller, ApiClient& api) {
    return showWorkUnlockScreen(caller, api, m_timers, m_imagePicker);
  };
  // The opening and the sharing are joined in the constructor, once the FileOpener exists.
  FilesTabServices m_filesTabs{.api = m_api,
                               .paths = m_localPaths,
                               .commits = m_commits,
                               .openedFiles = m_openedFiles,
                               .protect = ProtectServices{.api = m_api,
                                                          .host = m_host,
                                                          .paths = m_localPaths,
                                                          .keys = m_protection,
                                                          .files = *m_filePicker,
                                                          .showWorkUnlock = m_showWorkUnlock},
                               .actions = {},
                               .appLockSuppression = &m_context.appLockSuppression};
  VaultEnvironment m_vaultEnvironment{m_api, m_protection, m_showWorkUnlock,
                                      vaultApprovalPage(m_api, m_timers, m_showWorkUnlock, [this] {
                                        return m_commits.flushPendingCommits();
                                      })};
  UpdateUi m_updateUi{
      m_updateController, m_updater, m_openedFiles, m_launcher, m_lifecycle, [this] {
        m_clipboardWipes.wipePendingNow();
        std::fflush(nullptr);
        ::_exit(0);
      }};
  // Every screen that copies secrets makes its ClipboardGuard from these wipes.
  QtSecretClipboard m_clipboard;
  ClipboardWipes m_clipboardWipes{m_clipboard, m_timers, m_ticks};
  // Hands decrypted copies to their default programs.
  std::unique_ptr<platform::Launcher> m_copyLauncher;
  // What the file lists' builders hand their rows to, to open a protected file.
  FileOpener m_fileOpener;
  // The completions of approvals that other modules own, run by the approval page; the file
  // opener hands the page its own file branch.
  ApprovalBranches m_approvalBranches{.shareGrant = shareGrantBranch({m_api, m_protection, m_kdf})};
};

AppOutside programOutside() {
  return AppOutside{.service = defaultApiClientConfig(),
                    .filePicker = std::make_unique<ui::QtFilePicker>(),
                    .copyLauncher = std::make_unique<platform::XdgOpenLauncher>()};
}

AppServices::AppServices(QMainWindow& window, channels::MethodInvoker& invoker,
                         std::unique_ptr<platform::Preferences> prefs, AppOutside outside)
    : QObject(&window),
      m_window(window),
      m_parts(std::make_unique<Parts>(window, invoker, std::move(prefs), std::move(outside))) {
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
          [this] { closeView(); });
}

AppServices::~AppServices() {
  // The window deletes its children in the order they came, these services before the view:
  // the view's dialogs would then hand their answers to flows whose services are gone.
  closeView();
  m_parts->wipeClipboardNow();
  // Workers reach these services' file system and buffers by reference. One that is still
  // running after the wait keeps them: they are left undestroyed for the process's end.
  if (!QThreadPool::globalInstance()->waitForDone(static_cast<int>(kWorkersAtEnd.count()))) {
    qCWarning(lcStart) << "workers still running at the end; the app's services are left to them";
    (void)m_parts.release();
    return;
  }
  m_parts.reset();
}

void AppServices::closeView() {
  // An answered flow may show one more dialog or page; a few rounds settle every one.
  for (int round = 0; round < 4 && m_view; ++round) {
    bool answered = false;
    const QList<ui::Navigator*> found = m_view->findChildren<ui::Navigator*>();
    for (const QPointer<ui::Navigator> navigator : found) {
      while (navigator && navigator->dialogCount() > 0) {
        navigator->closeDialog(navigator->topDialog());
        answered = true;
      }
      if (navigator && navigator->pageCount() > 1) {
        navigator->popToFirst();
        answered = true;
      }
    }
    if (!answered) break;
  }
  // Popped pages and closed dialogs go now, while the services their ends reach still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete m_view.data();
}

AppContext& AppServices::context() { return m_parts->context(); }

QCoro::Task<> AppServices::start() {
  const QPointer<AppServices> alive(this);
  QWidget* view = co_await runStartUp(m_window, m_parts->context(), m_parts->closeHandler());
  if (alive) m_view = view;
}

}  // namespace qela::app
