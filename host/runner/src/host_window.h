#pragma once
// HostWindow: the program's main window and the owner of the whole native host. It creates the
// host's objects in a fixed order when its window is created, registers the four method
// channels, shows itself once the event loop runs, and on destruction cancels and frees
// everything in a fixed order: the file operations before the protocol engine, every channel
// before the object its handler reaches, the crypto core last. Every other object reaches
// these only through the pointers the window hands out.

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_binding.h"
#include "qela/channels/channel_registry.h"
#include "qela/clock/clock.h"
#include "qela/fs/file_system.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/core/scr_core.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/keys/scr_key_store.h"
#include "qela/host/state/scr_state_store.h"
#include "qela/keystore/key_storage_provider.h"
#include "qela/shell/launcher.h"
#include "qela/userprotect/user_protect.h"

namespace qela::host {

// What the app's entry point is started with.
struct RuntimeProject {
  std::vector<std::string> arguments;
};

inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;

class HostWindow final : public QMainWindow, private ChannelHost {
 public:
  // `channels` must outlive the window.
  HostWindow(RuntimeProject project, channels::ChannelRegistry& channels);
  ~HostWindow() override;

  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // Titles and places the window and creates its content; called once. The window stays
  // hidden until the event loop's first turn.
  bool createWindow();

  const RuntimeProject& project() const noexcept { return m_project; }

 private:
  bool createContent();
  void destroyContent();

  bool tpmProviderHardware() override;
  bool corePresent() override;
  void cancelOperations() override;
  PairingOperations* pairing() override;

  // Declared in the reverse of their release order, so implicit destruction can only ever
  // free a holder before what it holds: file operations, engine, state store, core, then the
  // channels, the view and the project.
  RuntimeProject m_project;
  channels::ChannelRegistry& m_channels;
  QPointer<QWidget> m_view;  // the central widget; the app's view replaces it
  std::optional<ChannelBinding> m_capabilitiesChannel;
  std::optional<ChannelBinding> m_lifecycleChannel;
  std::optional<ChannelBinding> m_pairChannel;
  std::optional<ChannelBinding> m_fileChannel;
  ScrCore m_core;
  platform::SystemClock m_clock;
  platform::SystemFileSystem m_fileSystem;
  platform::XdgOpenLauncher m_launcher;
  // Made in createContent for this user's folders, before the file operations that use the
  // engine; none when the user has no home folder, and then every device-key call fails.
  std::optional<ScrStateStore> m_stateStore;
  std::optional<platform::UserProtect> m_keyProtect;
  std::unique_ptr<platform::KeyStorageProvider> m_keyProvider;
  std::optional<ScrKeyStore> m_keyStore;
  std::unique_ptr<ScrProtocolEngine> m_engine;
  std::unique_ptr<ScrFileOperations> m_fileOperations;
};

}  // namespace qela::host
