/*
 * Builds the three kinds of answer and routes a call by channel name to its handler. The map holds
 * the current handlers, while a separate vector keeps the names in order of first registration.
 * setHandler updates both but removeHandler only the map, so a removed name keeps its place when
 * it is registered again.
 */
#include "qela/channels/channel_registry.h"

#include <algorithm>

namespace qela::channels {

MethodResult MethodResult::success(ChannelValue value) {
  MethodResult r;
  r.m_kind = Kind::success;
  r.m_value = std::move(value);
  return r;
}

MethodResult MethodResult::error(std::string code, std::string message) {
  MethodResult r;
  r.m_kind = Kind::error;
  r.m_code = std::move(code);
  r.m_message = std::move(message);
  return r;
}

// Relies on the default member initializer of m_kind, which is notImplemented.
MethodResult MethodResult::notImplemented() { return MethodResult(); }

void ChannelRegistry::setHandler(std::string channel, MethodHandler handler) {
  if (std::find(m_order.begin(), m_order.end(), channel) == m_order.end()) {
    m_order.push_back(channel);
  }
  m_handlers.insert_or_assign(std::move(channel), std::move(handler));
}

void ChannelRegistry::removeHandler(std::string_view channel) {
  if (auto it = m_handlers.find(channel); it != m_handlers.end()) m_handlers.erase(it);
}

MethodResult ChannelRegistry::invoke(std::string_view channel, std::string_view method,
                                     const ChannelValue& arguments) {
  auto it = m_handlers.find(channel);
  // An empty std::function can be stored too; calling it would throw, so it counts as no handler.
  if (it == m_handlers.end() || !it->second) return MethodResult::notImplemented();
  // Copy the handler so that a handler replacing itself during the call stays alive.
  MethodHandler handler = it->second;
  return handler(method, arguments);
}

}  // namespace qela::channels
