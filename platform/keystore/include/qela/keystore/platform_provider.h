#pragma once
// Which key store may hold the PC's protocol keys. A TPM 2.0 always may; the software provider
// only in builds made with QELA_ALLOW_SOFTWARE_KEYS (tests, machines without a TPM), and it
// still reports itself as not hardware.

#include "qela/keystore/key_storage_provider.h"

namespace qela::platform {

// The build option QELA_ALLOW_SOFTWARE_KEYS.
bool softwareKeysAllowed() noexcept;

bool countsAsPlatformProvider(const ProviderProperties& properties) noexcept;

}  // namespace qela::platform
