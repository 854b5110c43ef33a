#pragma once
// Restoring the native host's binding to the signed-in account before a device-key login: the
// host issues a checkpoint nonce, the independent witness signs a checkpoint of the account's
// audit state for it, and the host checks that receipt. Every failure once the host was asked
// ends with the clean-up, so no half-done restore survives in the host.

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include "qela/app/ceremony/witness_client.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/channels/channel_value.h"

namespace qela::app {

// `beginRestore` for the current account: {accountRef, checkpointNonce, expiresMs} as the host
// gave them. SCR_PAIR_REQUIRED outside a device-key session or without a known account.
QCoro::Task<channels::ChannelMap> startBindingRestore(ApiClient& api, HostChannel& host);

// `finishRestore` with the witness's receipt, as received. SESSION_CHANGED unless the host now
// binds the current account and user and the session did not change meanwhile.
QCoro::Task<channels::ChannelMap> finishRestoreBinding(ApiClient& api, HostChannel& host,
                                                       QByteArray receipt);

// The whole restore. Fails at once with SCR_WITNESS_NOT_CONFIGURED, before anything is sent,
// when no witness is set up; every later failure is reported as an ApiError after the clean-up
// (or SECURITY_CLEAR_FAILED when the host would not clear).
QCoro::Task<> restoreDeviceBinding(ApiClient& api, HostChannel& host, WitnessClient& witness);

}  // namespace qela::app
