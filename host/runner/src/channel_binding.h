#pragma once
// ChannelBinding: one channel's handler on the registry for as long as the binding lives, so
// a channel can never outlive the objects its handler reaches.

#include <string>
#include <utility>

#include "qela/channels/channel_registry.h"

namespace qela::host {

class ChannelBinding {
 public:
  ChannelBinding(channels::ChannelRegistry& registry, std::string name,
                 channels::MethodHandler handler)
      : m_registry(registry), m_name(std::move(name)) {
    m_registry.setHandler(m_name, std::move(handler));
  }
  ~ChannelBinding() { m_registry.removeHandler(m_name); }

  ChannelBinding(const ChannelBinding&) = delete;
  ChannelBinding& operator=(const ChannelBinding&) = delete;

 private:
  channels::ChannelRegistry& m_registry;
  std::string m_name;
};

}  // namespace qela::host
