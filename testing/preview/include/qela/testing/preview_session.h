#pragma once
// The signed-in client the preview programs run against the fake service, and the app context
// around it, so each preview only seeds what its screen shows.

#include <QString>
#include <optional>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/services/wall_clock.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/links.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace qela::testing {

// An API client that trusts the fake service's own CA, over in-memory preferences and store and
// a scripted host that accepts the sign-out notice. Nothing is stored until the preview seeds it.
struct PreviewClient {
  explicit PreviewClient(const FakeService& service);

  // Restores the session the preview seeded; false when that did not end within five seconds.
  [[nodiscard]] bool restoreSession();

  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  FakeHost host;
  app::HostChannel channel{host};
  app::SystemWallClock clock;
  app::ApiClientConfig config;
  app::ApiClient api;
};

// Holds no protection key and never offers a passphrase.
class NoProtectionKeys final : public app::ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

// Opens no link: nothing of a preview reaches the desktop's browser.
class NoUrlLauncher final : public app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

// The app context of a preview: the client's session, no protection key, links that never open,
// and no opened files unless the preview hands in its own.
struct PreviewShell {
  explicit PreviewShell(PreviewClient& client, app::OpenedFiles* openedFiles = nullptr);

  app::AppModeStore modeStore;
  app::NoOpenedFiles noOpenedFiles;
  NoProtectionKeys keys;
  NoUrlLauncher launcher;
  app::AppLifecycle lifecycle;
  app::AppContext context;
};

}  // namespace qela::testing
