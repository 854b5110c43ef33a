#pragma once
// HostChannel: the app's only way to the native host. Calls go through the channel layer's
// MethodInvoker and are awaited; the answer is taken on a later turn of the event loop, so app
// code reads the same whether the host answers at once or later.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <optional>
#include <string>

#include "qela/channels/channel_registry.h"
#include "qela/channels/channel_value.h"

namespace qela::app {

inline constexpr const char* kScrLifecycleChannel = "qela/scr_lifecycle";
inline constexpr const char* kScrPairChannel = "qela/scr_pair";
inline constexpr const char* kScrFileChannel = "qela/scr_file";

class HostChannel : public QObject {
  Q_OBJECT
 public:
  explicit HostChannel(channels::MethodInvoker& invoker, QObject* parent = nullptr);

  // A `caller` gone by the turn the host would be called ends the call with ObjectGone unmade.
  QCoro::Task<channels::MethodResult> invoke(std::string channel, std::string method,
                                             channels::ChannelValue arguments = {},
                                             QObject* caller = nullptr);

  // A method of qela/scr_pair whose answer must be a map. Throws ApiError: SCR_UNAVAILABLE when
  // nothing answers the channel, SCR_VERIFICATION_REQUIRED for an error answer, INVALID_RESPONSE
  // for an answer that is empty or not a map.
  QCoro::Task<channels::ChannelMap> invokeScrPair(std::string method,
                                                  std::optional<channels::ChannelMap> arguments);

  // A method of qela/scr_file (no arguments: none); the answer's value is returned as it came,
  // for the caller to check member by member. Throws ApiError: SCR_UNAVAILABLE when nothing
  // answers the method, the host's own code and fixed message for an error answer.
  QCoro::Task<channels::ChannelValue> invokeScrFile(std::string method,
                                                    std::optional<channels::ChannelMap> arguments);

  // The pairing methods through invokeScrPair, each with exactly its key set.
  QCoro::Task<channels::ChannelMap> beginRestore(std::string accountRef);
  QCoro::Task<channels::ChannelMap> finishRestore(channels::ChannelBytes checkpointReceipt);
  QCoro::Task<channels::ChannelMap> frozenCeremonyStatus();
  QCoro::Task<channels::ChannelMap> freezePreparedAudit(channels::ChannelBytes prepared,
                                                        channels::ChannelBytes evidence);
  QCoro::Task<channels::ChannelMap> beginConfirmation();
  // Without `confirmation` the set {evidence, witness} is sent.
  QCoro::Task<channels::ChannelMap> completeInitialCeremony(
      channels::ChannelBytes evidence, channels::ChannelBytes witness,
      std::optional<channels::ChannelBytes> confirmation);
  QCoro::Task<channels::ChannelMap> completeLockCeremony(channels::ChannelBytes evidence,
                                                         channels::ChannelBytes witness,
                                                         channels::ChannelBytes confirmation);
  // `cancel` on qela/scr_pair as the host answers it: its answer carries no value, and the
  // clean-up that sends it judges the answer itself.
  QCoro::Task<channels::MethodResult> cancelPairing();

 private:
  channels::MethodInvoker& m_invoker;
};

}  // namespace qela::app
