#pragma once
// What the shell is handed at start-up: the process-wide services, the hooks of the modules
// that close opened copies and hold the protection key, and the builders of the screens that
// other modules provide. A builder that is not set yet shows a "not yet available" page, so the
// shell never pretends that a screen exists.

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/list_handle.h"
#include "qela/preferences/preferences.h"
#include "qela/secret_bytes.h"

namespace qela::app::ui {
class UrlLauncher;
}

namespace qela::app {

class AppLifecycle;
class AppModeStore;
struct AppContext;

// One open copy as the opened-copy manager lists it, named by its file id.
struct OpenedFileSession {
  QString fileId;
  QString displayName;
};

// A copy of the signed-in user left by an earlier run, waiting to be recovered.
struct OpenedFileRecovery {
  QString name;
};

// The opened copies of protected files in server mode (provided by the protected-files module).
class OpenedFiles {
 public:
  virtual ~OpenedFiles() = default;
  // True while a copy is open or being opened.
  virtual bool hasOpenedFiles() const = 0;
  // The open copies in the order they were opened, copied at the moment of asking.
  virtual QList<OpenedFileSession> openedSessions() const = 0;
  // Closes one copy, saving it back when it changed; a close already under way for it yields
  // that close's result, and a copy that is no longer open yields true. False leaves the copy
  // open with a message of its own.
  virtual QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession session) = 0;
  // The copies waiting for recovery in list order, as the last scan found them.
  virtual QList<OpenedFileRecovery> recoveryCopies() const = 0;
  // Offers copies left by an earlier run for recovery and cleans up the rest.
  virtual QCoro::Task<> scanOpenFolders() = 0;
  // Closes every open copy, saving changed ones back, then scans again.
  virtual QCoro::Task<> closeAllOpenedFiles() = 0;
  // Restores the per-account path map after the main shell appears.
  virtual QCoro::Task<> syncLocalPaths() = 0;
};

// Stand-in until the opened-copy registry lands: no copy is ever open; the path sync, when
// given, is the local path registry's.
class NoOpenedFiles final : public OpenedFiles {
 public:
  NoOpenedFiles() = default;
  explicit NoOpenedFiles(std::function<QCoro::Task<>()> syncLocalPaths)
      : m_syncLocalPaths(std::move(syncLocalPaths)) {}
  bool hasOpenedFiles() const override { return false; }
  QList<OpenedFileSession> openedSessions() const override { return {}; }
  QCoro::Task<bool> closeOpenedFileOnce(OpenedFileSession) override { co_return true; }
  QList<OpenedFileRecovery> recoveryCopies() const override { return {}; }
  QCoro::Task<> scanOpenFolders() override { co_return; }
  QCoro::Task<> closeAllOpenedFiles() override { co_return; }
  QCoro::Task<> syncLocalPaths() override {
    if (m_syncLocalPaths) co_await m_syncLocalPaths();
  }

 private:
  std::function<QCoro::Task<>()> m_syncLocalPaths;
};

// The key derived from the protection passphrase (provided by the app's crypto module).
class ProtectionKeys {
 public:
  virtual ~ProtectionKeys() = default;
  // Drops the held key, so the next obtainKey asks for the passphrase again.
  virtual void forgetKey() = 0;
  // The held key, else the passphrase asked over the asking screen; none when the user
  // cancelled or the session changed meanwhile.
  virtual QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget* screen) = 0;
  // Offers to create the passphrase when the account has none.
  virtual QCoro::Task<> offerProtectionPassphrase(QWidget* screen) = 0;
};

// A tab body of the main shell and the keys of the lists it shows, which the shell reloads
// when the tab is selected.
struct ShellTab {
  QWidget* body = nullptr;
  std::vector<ui::ListKey> lists{};
};

using PageBuilder = std::function<QWidget*(AppContext&)>;
using TabBuilder = std::function<ShellTab(AppContext&)>;
// A gate that shows its own screen or the given one (update gate, app-lock gate).
using GateBuilder = std::function<QWidget*(AppContext&, QWidget* inner)>;

// Screens of other modules; each is joined here when its module lands.
struct AppPages {
  PageBuilder loginPage{};
  PageBuilder emailVerificationPage{};
  PageBuilder secureLinkScreen{};
  PageBuilder scrFilePage{};  // the device-key file page, pushed from the link screen
  PageBuilder deviceRegistrationPage{};
  PageBuilder standalonePage{};
  TabBuilder filesTab{};
  TabBuilder vaultTab{};
  TabBuilder recordsTab{};
  TabBuilder devicesTab{};
  GateBuilder updateGate{};
  GateBuilder appLockGate{};
  PageBuilder updateBanner{};
  PageBuilder workLockSettingsScreen{};
  PageBuilder lockMethodRow{};
  PageBuilder autoLockRow{};
  PageBuilder referralPage{};
  PageBuilder accountDeletionPage{};  // pops with true once the account is gone
  std::function<QCoro::Task<std::optional<Json>>(AppContext&)> fetchReferral{};
};

// Web addresses and texts fixed when the program is built.
struct WebLinks {
  QUrl accountPage;
  QUrl privacyNotice;
  QUrl downloadPage;
  QString makerDomain;
};

WebLinks defaultWebLinks();

struct RouterTiming {
  std::chrono::milliseconds checkInterval{5000};
};

struct AppContext {
  platform::Preferences& prefs;
  ApiClient& api;
  HostChannel& host;
  AppModeStore& modeStore;
  OpenedFiles& openedFiles;
  ProtectionKeys& protectionKeys;
  ui::UrlLauncher& launcher;
  AppLifecycle& lifecycle;
  WebLinks links;
  AppPages pages{};
  RouterTiming timing{};
  // "QELA 1.0.0 (1)"; none when the version cannot be read.
  std::function<std::optional<QString>()> versionLabel{};
  // Raised by withAppLockSuppressed around the system choosers.
  AppLockSuppression appLockSuppression{};
};

}  // namespace qela::app
