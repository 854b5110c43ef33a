/*
 * Chooses the key store for this machine from the build option and the presence of the TPM device,
 * and judges whether a store's reported properties are good enough.
 */
#include "qela/keystore/platform_provider.h"

#include <unistd.h>

#include "qela/keystore/software_key_storage_provider.h"
#include "qela/keystore/tpm_key_storage_provider.h"

#ifndef QELA_ALLOW_SOFTWARE_KEYS
#error "QELA_ALLOW_SOFTWARE_KEYS must be defined to 0 or 1 by the build"
#endif

namespace qela::platform {

bool softwareKeysAllowed() noexcept { return QELA_ALLOW_SOFTWARE_KEYS != 0; }

bool countsAsPlatformProvider(const ProviderProperties& properties) noexcept {
  if (properties.hardware) return properties.tpmVersion == 2;
  return softwareKeysAllowed();
}

std::unique_ptr<KeyStorageProvider> makePlatformKeyStorage(const XdgPaths& paths,
                                                           UserProtect& protect) {
  // Tests that the device exists, not that this user may open it. A TPM without access rights
  // therefore still selects the TPM provider, whose open() fails, instead of falling back to
  // software keys.
  const bool tpmPresent = ::access("/dev/tpmrm0", F_OK) == 0;
  if (!tpmPresent && softwareKeysAllowed()) {
    return std::make_unique<SoftwareKeyStorageProvider>(
        SoftwareKeyStorageProvider::Config{SoftwareKeyStorageProvider::defaultKeyFolder(paths), {}},
        protect);
  }
  return std::make_unique<TpmKeyStorageProvider>(TpmKeyStorageProvider::Config{
      TpmKeyStorageProvider::defaultKeyFolder(paths), TpmKeyStorageProvider::kDeviceTcti, {}});
}

}  // namespace qela::platform
