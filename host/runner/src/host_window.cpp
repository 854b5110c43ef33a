#include "host_window.h"

#include <QLoggingCategory>
#include <QTimer>
#include <mutex>

#include "host_trace.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/resources/program_resources.h"
#include "qela/keystore/platform_provider.h"
#include "qela/paths/xdg_paths.h"

Q_LOGGING_CATEGORY(lcHostRunner, "qela.host.runner", QtWarningMsg)

namespace qela::host {

HostWindow::HostWindow(RuntimeProject project, channels::ChannelRegistry& channels)
    : m_project(std::move(project)), m_channels(channels) {}

HostWindow::~HostWindow() { destroyContent(); }

bool HostWindow::createWindow() {
  setWindowTitle(QStringLiteral("QELA"));
  move(kWindowX, kWindowY);
  resize(kWindowWidth, kWindowHeight);
  return createContent();
}

bool HostWindow::createContent() {
  // X11 and Wayland give a client no way to keep its window out of screen captures.
  static std::once_flag captureNotice;
  std::call_once(captureNotice, [] {
    qCWarning(lcHostRunner,
              "Screen-capture exclusion is not available on this display system; the window "
              "can be captured.");
  });
  QELA_TRACE_STEP("captureExclusion");

  // The protocol engine is made from the state store, the key store and the core, here, before
  // the file operations that use it. The key store shows no consent prompt on this platform.
  auto paths = platform::XdgPaths::resolve(platform::XdgEnvironment::current());
  if (paths.ok()) {
    m_stateStore.emplace(ScrStateStoreSettings::forUser(*paths), m_clock);
    m_keyProtect.emplace(paths->configHome() / "QELA" / "user-protect.key");
    m_keyProvider = platform::makePlatformKeyStorage(*paths, *m_keyProtect);
    m_keyStore.emplace(*m_keyProvider, m_core);
    m_engine = std::make_unique<ScrProtocolEngine>(*m_stateStore, m_core, *m_keyStore, m_clock,
                                                   std::string(programTrustRoots()));
    QELA_TRACE_STEP("engine.create");
  } else {
    qCWarning(lcHostRunner, "No home folder is known; device-key mode is unavailable.");
  }
  // Without a home folder the file operations have no folders either, and refuse.
  m_fileOperations = std::make_unique<ScrFileOperations>(
      m_engine.get(),
      ScrFileEnvironment{m_clock, m_fileSystem, m_launcher,
                         paths.ok() ? ScrFileFolders::forUser(*paths) : ScrFileFolders{},
                         std::string(programActionPolicy())});
  QELA_TRACE_STEP("fileOperations.create");

  m_view = new QWidget(this);
  QELA_TRACE_STEP("view.create");

  ChannelHost& host = *this;
  m_capabilitiesChannel.emplace(
      m_channels, std::string(kCapabilitiesChannel),
      [&host](std::string_view method, const channels::ChannelValue& args) {
        return handleCapabilitiesCall(host, method, args);
      });
  setCentralWidget(m_view);
  m_lifecycleChannel.emplace(m_channels, std::string(kLifecycleChannel),
                             [&host](std::string_view method, const channels::ChannelValue& args) {
                               return handleLifecycleCall(host, method, args);
                             });
  m_fileChannel.emplace(m_channels, std::string(kFileChannel),
                        [this](std::string_view method, const channels::ChannelValue& args) {
                          return handleFileCall(*m_fileOperations, method, args);
                        });
  m_pairChannel.emplace(m_channels, std::string(kPairChannel),
                        [&host](std::string_view method, const channels::ChannelValue& args) {
                          return handlePairCall(host, method, args);
                        });
  QELA_TRACE_STEP("channels.registered");

  // Shown on the event loop's first turn, once whatever the app builds at start is in place.
  QTimer::singleShot(0, this, [this] {
    QELA_TRACE_STEP("window.shown");
    show();
  });
  return true;
}

void HostWindow::destroyContent() {
  if (m_fileOperations) {
    m_fileOperations->cancel();
    QELA_TRACE_STEP("fileOperations.cancel");
  }
  if (m_engine) {
    m_engine->cancel();
    QELA_TRACE_STEP("engine.cancel");
  }
  if (m_fileChannel) {
    m_fileChannel.reset();
    QELA_TRACE_STEP("channel.file.removed");
  }
  if (m_fileOperations) {
    m_fileOperations.reset();
    QELA_TRACE_STEP("fileOperations.freed");
  }
  if (m_pairChannel) {
    m_pairChannel.reset();
    QELA_TRACE_STEP("channel.pair.removed");
  }
  // The engine once nothing that uses it is left, then what it holds; the core goes last, with
  // the window's members.
  if (m_engine) {
    m_engine.reset();
    QELA_TRACE_STEP("engine.freed");
  }
  m_keyStore.reset();
  m_keyProvider.reset();
  m_keyProtect.reset();
  if (m_stateStore) {
    m_stateStore.reset();
    QELA_TRACE_STEP("stateStore.freed");
  }
  if (m_lifecycleChannel) {
    m_lifecycleChannel.reset();
    QELA_TRACE_STEP("channel.lifecycle.removed");
  }
  if (m_capabilitiesChannel) {
    m_capabilitiesChannel.reset();
    QELA_TRACE_STEP("channel.capabilities.removed");
  }
  if (m_view) {
    if (centralWidget() == m_view) takeCentralWidget();
    delete m_view.data();
    QELA_TRACE_STEP("view.freed");
  }
}

bool HostWindow::tpmProviderHardware() { return m_keyStore && m_keyStore->tpmProviderHardware(); }

bool HostWindow::corePresent() { return m_core.corePresent(); }

void HostWindow::cancelOperations() {
  if (m_fileOperations) {
    m_fileOperations->cancel();
    QELA_TRACE_STEP("fileOperations.cancel");
  }
  if (m_engine) {
    m_engine->cancel();
    QELA_TRACE_STEP("engine.cancel");
  }
}

PairingOperations* HostWindow::pairing() { return m_engine.get(); }

}  // namespace qela::host
