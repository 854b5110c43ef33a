/*
 * Converts a software key between its struct and its file bytes, and builds the associated data
 * for sealing its private part. The header is produced in one place, softwareKeyHeader, which both
 * the file and the associated data use, so the two can't drift apart.
 */
#include "software_key_file.h"

#include <algorithm>
#include <cstring>

namespace qela::platform {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'K', 'S', '1'};
constexpr std::uint8_t kRoleSigning = 1;
constexpr std::uint8_t kRoleAgreement = 2;
constexpr std::uint8_t kFlagExportable = 1;
constexpr char kAssociatedLabel[] = "QELA-SOFTWARE-KEY-v1";

}  // namespace

std::vector<std::uint8_t> softwareKeyHeader(const SoftwareKeyFile& file) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.push_back(file.role == KeyRole::signing ? kRoleSigning : kRoleAgreement);
  out.push_back(file.exportable ? kFlagExportable : 0);
  out.insert(out.end(), file.publicPoint.begin(), file.publicPoint.end());
  return out;
}

std::vector<std::uint8_t> encodeSoftwareKeyFile(const SoftwareKeyFile& file) {
  std::vector<std::uint8_t> out = softwareKeyHeader(file);
  out.insert(out.end(), file.sealedPrivate.begin(), file.sealedPrivate.end());
  return out;
}

std::optional<SoftwareKeyFile> decodeSoftwareKeyFile(std::span<const std::uint8_t> bytes) {
  // The header alone is refused too: at least one sealed byte must follow it.
  if (bytes.size() <= kSoftwareKeyHeaderSize || bytes.size() > kMaxSoftwareKeyFile) {
    return std::nullopt;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  SoftwareKeyFile file;
  switch (bytes[4]) {
    case kRoleSigning:
      file.role = KeyRole::signing;
      break;
    case kRoleAgreement:
      file.role = KeyRole::agreement;
      break;
    default:
      return std::nullopt;
  }
  // Unknown flag bits are refused, for example 0x03, which leaves 0x02. Dropping them silently
  // would lose them when the header is rebuilt from the struct.
  if ((bytes[5] & ~kFlagExportable) != 0) return std::nullopt;
  file.exportable = (bytes[5] & kFlagExportable) != 0;
  std::copy_n(bytes.begin() + 6, kP256PointSize, file.publicPoint.begin());
  if (file.publicPoint[0] != 0x04) return std::nullopt;
  // Offset 71 is 4 magic bytes, role, flags and the 65-byte point.
  file.sealedPrivate.assign(bytes.begin() + kSoftwareKeyHeaderSize, bytes.end());
  return file;
}

std::vector<std::uint8_t> softwareKeyAssociatedData(std::string_view name,
                                                    const SoftwareKeyFile& file) {
  // sizeof takes in the label's terminating zero, and another zero follows the name. Valid names
  // hold no zero byte, so label, name and header can't run into each other. For the name "a" the
  // result is 21 + 1 + 1 + 71 = 94 bytes.
  std::vector<std::uint8_t> out(kAssociatedLabel, kAssociatedLabel + sizeof kAssociatedLabel);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  const std::vector<std::uint8_t> header = softwareKeyHeader(file);
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

}  // namespace qela::platform
