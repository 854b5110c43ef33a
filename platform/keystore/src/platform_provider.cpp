#include "qela/keystore/platform_provider.h"

#include <algorithm>
#include <cstdlib>

#ifndef QELA_ALLOW_SOFTWARE_KEYS
#error "QELA_ALLOW_SOFTWARE_KEYS must be defined to 0 or 1 by the build"
#endif

namespace qela::platform {

bool isValidKeyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxKeyNameSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool softwareKeysAllowed() noexcept { return QELA_ALLOW_SOFTWARE_KEYS != 0; }

bool countsAsPlatformProvider(const ProviderProperties& properties) noexcept {
  if (properties.hardware) return properties.tpmVersion == 2;
  return softwareKeysAllowed();
}

std::filesystem::path keyStoreDataFolder(std::string_view leaf) {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "QELA" / "SCR" / std::filesystem::path(leaf);
}

}  // namespace qela::platform
