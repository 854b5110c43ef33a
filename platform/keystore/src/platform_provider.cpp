#include "qela/keystore/platform_provider.h"

#ifndef QELA_ALLOW_SOFTWARE_KEYS
#error "QELA_ALLOW_SOFTWARE_KEYS must be defined to 0 or 1 by the build"
#endif

namespace qela::platform {

bool softwareKeysAllowed() noexcept { return QELA_ALLOW_SOFTWARE_KEYS != 0; }

bool countsAsPlatformProvider(const ProviderProperties& properties) noexcept {
  if (properties.hardware) return properties.tpmVersion == 2;
  return softwareKeysAllowed();
}

}  // namespace qela::platform
