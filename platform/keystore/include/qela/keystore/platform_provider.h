#pragma once
// Which key store may hold the PC's protocol keys. A TPM 2.0 always may; the software provider
// only in builds made with QELA_ALLOW_SOFTWARE_KEYS (tests, machines without a TPM), and it
// still reports itself as not hardware.

#include <memory>

#include "qela/keystore/key_storage_provider.h"
#include "qela/paths/xdg_paths.h"

namespace qela::platform {

// The build option QELA_ALLOW_SOFTWARE_KEYS.
bool softwareKeysAllowed() noexcept;

bool countsAsPlatformProvider(const ProviderProperties& properties) noexcept;

class UserProtect;

// The key store of this machine, not yet opened: the TPM where the kernel offers its resource
// manager, otherwise the software store where the build allows it, otherwise the TPM provider
// (which then fails to open, so no key is ever made outside a TPM). `protect` must outlive it.
std::unique_ptr<KeyStorageProvider> makePlatformKeyStorage(const XdgPaths& paths,
                                                           UserProtect& protect);

}  // namespace qela::platform
