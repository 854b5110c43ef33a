#pragma once
// The host's method channels for capabilities, life cycle and pairing. Each handler checks
// the method name and the exact key set and kinds of its arguments, runs the operation and
// answers exactly once: success, an error with a code and the channel's fixed message, or
// "not implemented". Handlers hold no state; they reach the host's objects through a
// ChannelHost, which the main window implements.

#include <string_view>

#include "qela/channels/channel_registry.h"
#include "qela/host/channels/pairing_operations.h"
#include "qela/host/channels/scr_error.h"
#include "qela/host/json/json_value.h"

namespace qela::host {

inline constexpr std::string_view kCapabilitiesChannel = "qela/scr_capabilities";
inline constexpr std::string_view kLifecycleChannel = "qela/scr_lifecycle";
inline constexpr std::string_view kPairChannel = "qela/scr_pair";
inline constexpr std::string_view kFileChannel = "qela/scr_file";

inline constexpr std::string_view kCeremonyMessage =
    "기기 연결을 확인하지 못했어요. 같은 요청의 상태를 다시 확인해 주세요.";
inline constexpr std::string_view kPairingMessage =
    "기기 연결을 확인하지 못했어요. 다시 연결해 주세요.";
inline constexpr std::string_view kFileMessage =
    "파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 주세요.";

class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  virtual bool tpmProviderHardware() = 0;
  virtual bool corePresent() = 0;
  // Cancels the file operations first, then the protocol engine.
  virtual void cancelOperations() = 0;
  // The protocol engine; none while the window holds no engine, and then nothing is bound and
  // every pairing operation fails with its code.
  virtual PairingOperations* pairing() = 0;
};

channels::MethodResult handleCapabilitiesCall(ChannelHost& host, std::string_view method,
                                              const channels::ChannelValue& arguments);
channels::MethodResult handleLifecycleCall(ChannelHost& host, std::string_view method,
                                           const channels::ChannelValue& arguments);
channels::MethodResult handlePairCall(ChannelHost& host, std::string_view method,
                                      const channels::ChannelValue& arguments);

channels::MethodResult errorReply(ScrError code, std::string_view message);
// The reply rule for operations that answer JSON: success, converted with jsonToEncodable,
// only when the operation succeeded and its text is one document; otherwise the operation's
// error, or `ownCode` (the code it carries from its start) for a text that does not parse.
channels::MethodResult jsonReply(const Result<std::string, ScrError>& outcome, ScrError ownCode,
                                 std::string_view message);

}  // namespace qela::host
