#pragma once
// Method channels in one process: a channel name maps to one handler; a call answers success
// (with a value, possibly null), an error (code and message) or "not implemented". Calls run
// synchronously on the calling thread, as the host's handlers expect.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qela/channels/channel_value.h"

namespace qela::channels {

class MethodResult {
 public:
  enum class Kind { success, error, notImplemented };

  static MethodResult success(ChannelValue value = {});
  static MethodResult error(std::string code, std::string message);
  static MethodResult notImplemented();

  Kind kind() const noexcept { return m_kind; }
  bool isSuccess() const noexcept { return m_kind == Kind::success; }
  const ChannelValue& value() const noexcept { return m_value; }
  const std::string& errorCode() const noexcept { return m_code; }
  const std::string& errorMessage() const noexcept { return m_message; }

 private:
  Kind m_kind = Kind::notImplemented;
  ChannelValue m_value;
  std::string m_code;
  std::string m_message;
};

using MethodHandler =
    std::function<MethodResult(std::string_view method, const ChannelValue& arguments)>;

// What the app calls; the registry implements it, and tests substitute scripted fakes.
class MethodInvoker {
 public:
  virtual ~MethodInvoker() = default;
  virtual MethodResult invoke(std::string_view channel, std::string_view method,
                              const ChannelValue& arguments) = 0;
};

class ChannelRegistry final : public MethodInvoker {
 public:
  // Registers or replaces the handler of a channel; the registration order is kept.
  void setHandler(std::string channel, MethodHandler handler);
  // Removes a channel's handler; later calls on it answer "not implemented".
  void removeHandler(std::string_view channel);

  // A channel without a handler answers "not implemented".
  MethodResult invoke(std::string_view channel, std::string_view method,
                      const ChannelValue& arguments) override;

  // Names in the order in which they were first registered.
  const std::vector<std::string>& registrationOrder() const noexcept { return m_order; }

 private:
  std::map<std::string, MethodHandler, std::less<>> m_handlers;
  std::vector<std::string> m_order;
};

}  // namespace qela::channels
