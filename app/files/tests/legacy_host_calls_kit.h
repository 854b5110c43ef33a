#pragma once
// The native host's file channel in this process, as the program registers it: the host's file
// operations without a binding (the server-mode calls need none) on a home of their own under
// /tmp, behind the channel layer the app's HostChannel calls.

#include <memory>

#include "file_operations_kit.h"
#include "qela/app/services/host_channel.h"
#include "qela/channels/channel_registry.h"
#include "qela/host/files/file_channel.h"

namespace qela::app::testkit {

class RealFileHost {
 public:
  RealFileHost() : m_operations(m_home.operations()) {
    m_registry.setHandler(kScrFileChannel,
                          [this](std::string_view method, const channels::ChannelValue& args) {
                            return host::handleFileCall(*m_operations, method, args);
                          });
    m_channel = std::make_unique<HostChannel>(m_registry);
  }

  HostChannel& channel() { return *m_channel; }
  const std::filesystem::path& root() const { return m_home.root; }
  // $XDG_CACHE_HOME/QELA/tmp/qela_open as the host finds it.
  std::filesystem::path openRoot() const {
    return m_home.folders.cacheHome / "QELA" / "tmp" / "qela_open";
  }

 private:
  host::testkit::FilesHome m_home;
  std::unique_ptr<host::ScrFileOperations> m_operations;
  channels::ChannelRegistry m_registry;
  std::unique_ptr<HostChannel> m_channel;
};

}  // namespace qela::app::testkit
