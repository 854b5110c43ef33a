#pragma once
// The file of one software key:
//   "QKS1" | role (1 signing, 2 agreement) | flags (bit 0: exportable) | public point (65)
//   | sealed private scalar (the user-protection blob, the rest of the file)
// The seal's associated data binds the key's name and the 71-byte header, so a file renamed,
// given another role or another public key no longer opens.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qela/keystore/key_storage_provider.h"

namespace qela::platform {

struct SoftwareKeyFile {
  KeyRole role = KeyRole::signing;
  bool exportable = false;
  P256Point publicPoint{};
  std::vector<std::uint8_t> sealedPrivate;
};

inline constexpr std::size_t kSoftwareKeyHeaderSize = 71;
inline constexpr std::size_t kMaxSoftwareKeyFile = 4096;

std::vector<std::uint8_t> encodeSoftwareKeyFile(const SoftwareKeyFile& file);
std::optional<SoftwareKeyFile> decodeSoftwareKeyFile(std::span<const std::uint8_t> bytes);

// The header of `file` as it is written, for the associated data.
std::vector<std::uint8_t> softwareKeyHeader(const SoftwareKeyFile& file);
std::vector<std::uint8_t> softwareKeyAssociatedData(std::string_view name,
                                                    const SoftwareKeyFile& file);

}  // namespace qela::platform
