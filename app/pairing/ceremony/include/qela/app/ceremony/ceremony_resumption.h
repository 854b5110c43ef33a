#pragma once
// Resuming a pairing or lock ceremony that the native host keeps frozen: the service issues a
// confirmation challenge for the host's nonce, the witness confirms the operation against the
// PC's audit state, the service and then the host accept the witness's confirmation. The PC
// never starts a ceremony. Every failure once the host may hold state ends with the clean-up.

#include <qcoro/qcorotask.h>

#include <exception>

#include "qela/app/ceremony/witness_client.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/channels/channel_value.h"

namespace qela::app {

// The failure a clean-up leaves to report.
struct ReportedFailure {
  std::exception_ptr failure;
};

// The clean-up after `failure`, once native pairing state may exist: the device-key access is
// marked unconfirmed and `cancel` is sent on qela/scr_pair. Yields the failure to report: the
// same one, or SECURITY_CLEAR_FAILED when the host answered the cancel with an error (it may
// still hold the request); a failure of the cancel of another kind is thrown in its place. A
// channel without a handler holds nothing to clear.
QCoro::Task<ReportedFailure> cancelNativePairing(ApiClient& api, HostChannel& host,
                                                 std::exception_ptr failure);

// The native completion's result map. Runs on the UI thread; the caller keeps one at a time.
QCoro::Task<channels::ChannelMap> resumeFrozenCeremony(ApiClient& api, HostChannel& host,
                                                       WitnessClient& witness);

}  // namespace qela::app
