#pragma once
// FakeHost: a MethodInvoker with scripted answers and a call log, standing in for the native
// host's channels in app tests. Each (channel, method) answers its scripted results in order
// (the last one repeats) or through a handler; anything unscripted is "not implemented", as an
// unregistered channel is. A hook runs before each answer so a test can act mid-call.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qela/channels/channel_registry.h"
#include "qela/channels/channel_value.h"

namespace qela::testing {

struct HostCall {
  std::string channel;
  std::string method;
  channels::ChannelValue arguments;
};

class FakeHost final : public channels::MethodInvoker {
 public:
  using Handler = std::function<channels::MethodResult(const channels::ChannelValue& arguments)>;

  void script(std::string channel, std::string method,
              std::vector<channels::MethodResult> results) {
    m_scripts[{std::move(channel), std::move(method)}] = Script{std::move(results), {}, 0};
  }
  void script(std::string channel, std::string method, channels::MethodResult result) {
    script(std::move(channel), std::move(method),
           std::vector<channels::MethodResult>{std::move(result)});
  }
  void handle(std::string channel, std::string method, Handler handler) {
    m_scripts[{std::move(channel), std::move(method)}] = Script{{}, std::move(handler), 0};
  }
  // Runs before every answer, with the call already logged.
  void onCall(std::function<void(const HostCall&)> hook) { m_hook = std::move(hook); }

  channels::MethodResult invoke(std::string_view channel, std::string_view method,
                                const channels::ChannelValue& arguments) override {
    m_calls.push_back(HostCall{std::string(channel), std::string(method), arguments});
    if (m_hook) m_hook(m_calls.back());
    auto it = m_scripts.find({std::string(channel), std::string(method)});
    if (it == m_scripts.end()) return channels::MethodResult::notImplemented();
    Script& s = it->second;
    if (s.handler) return s.handler(arguments);
    if (s.results.empty()) return channels::MethodResult::notImplemented();
    const std::size_t i = std::min(s.served++, s.results.size() - 1);
    return s.results[i];
  }

  const std::vector<HostCall>& calls() const { return m_calls; }
  std::vector<HostCall> callsOf(std::string_view channel, std::string_view method) const {
    std::vector<HostCall> out;
    for (const auto& c : m_calls) {
      if (c.channel == channel && c.method == method) out.push_back(c);
    }
    return out;
  }
  void clearCalls() { m_calls.clear(); }

 private:
  struct Script {
    std::vector<channels::MethodResult> results;
    Handler handler;
    std::size_t served = 0;
  };
  std::map<std::pair<std::string, std::string>, Script> m_scripts;
  std::vector<HostCall> m_calls;
  std::function<void(const HostCall&)> m_hook;
};

}  // namespace qela::testing
