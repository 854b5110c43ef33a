#pragma once
// The version-2 protected-file container (.qela) and the older version-1 layout it replaced:
//   "QELA" ‖ L (u32 big-endian) ‖ header (L bytes of UTF-8 JSON) ‖ nonce 12 ‖ GCM tag 16 ‖
//   ciphertext (as long as the plaintext).
// Version 2 seals the plaintext with AES-256-GCM under the file's data key with the header bytes,
// exactly as stored, as associated data; version 1 used none and is only ever read. Readers take
// the associated data from the file and never encode the header again, so any writer's member
// order stays readable, while a header re-encoded after sealing no longer opens.
//
// Failures are FormatError with the text shown to the user, FileSystemError for the disk, and
// AuthenticationError for a box that does not open (a wrong key or any changed byte alike).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/fs/file_system.h"
#include "qela/fs/guarded_file.h"
#include "qela/secret_bytes.h"

namespace qela::app {

using ContainerHeader = nlohmann::json;  // always an object

inline constexpr std::size_t kMaxContainerHeaderBytes = 65536;
inline constexpr std::size_t kContainerFixedBytes = 36;  // magic, length, nonce and tag

inline constexpr std::string_view kNotContainerLong =
    "QELA 보호파일이 아닙니다. QELA 앱에서 보호파일을 내보낸 뒤 .qela 파일을 선택해 주세요.";
inline constexpr std::string_view kNotContainer = "QELA 보호파일이 아닙니다.";
inline constexpr std::string_view kContainerDamaged = "보호파일이 손상되었습니다.";
inline constexpr std::string_view kHeaderDamaged = "보호파일 헤더가 손상되었습니다.";
inline constexpr std::string_view kUnsupportedContainer = "지원하지 않는 보호파일 형식입니다.";
inline constexpr std::string_view kHeaderInvalid = "보호파일 정보가 올바르지 않습니다.";
inline constexpr std::string_view kContentMismatch = "보호파일 내용이 헤더와 다릅니다.";
inline constexpr std::string_view kWriteIncomplete = "파일을 끝까지 저장하지 못했습니다.";

// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// UTC as 2025-03-14T08:30:05.123Z, or with three more digits when the microseconds are not zero.
std::string containerTime(std::chrono::system_clock::time_point t);

// The members in ascending order of their keys' UTF-16 code units, no white space, strings
// escaped only where JSON requires it, UTF-8.
std::string canonicalJsonBytes(const nlohmann::json& object);

// A safe file and display name: no control characters, no folder part or drive prefix, none of
// < > : " | ? *, at most 200 UTF-8 bytes, trimmed, never empty, never a reserved device name.
std::string sanitizeFileName(std::string_view name);

struct HeaderFields {
  std::string fileId;
  std::string name;  // sanitised on the way in
  std::string owner;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> createdAt;  // now when absent
  std::int64_t revision = 1;
};

ContainerHeader buildContainerHeader(
    const HeaderFields& fields,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The header of the next revision of the same file; the previous `file_id` and `name` must be
// strings (else FormatError kHeaderInvalid).
ContainerHeader nextContainerHeader(
    const ContainerHeader& previous, const std::string& sha256, std::uint64_t size,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// L, read from bytes 4 to 7 of `bytes`, which hold at least 8.
std::uint32_t containerHeaderLength(std::span<const std::uint8_t> bytes);

// The header's `revision` when it is an integer, else 1.
std::int64_t headerRevision(const ContainerHeader& header);

// Framing only: magic, length, a JSON object in strict UTF-8.
ContainerHeader parseContainerHeader(std::span<const std::uint8_t> bytes);
// Version 2 validated strictly; version 1 or none returned unchecked; anything else refused.
ContainerHeader checkContainerVersion(std::span<const std::uint8_t> bytes);
// Version 2 only, validated strictly.
ContainerHeader validateHeaderV2(std::span<const std::uint8_t> bytes);
// The header from the head of the file alone (at most 65,572 bytes are read).
ContainerHeader readContainerHeaderFile(const std::string& path, bool acceptLegacy = false);

// The container of `plaintext` under the data key (standard base64 of 32 bytes) with a fresh
// nonce. Nothing is written to disk.
std::vector<std::uint8_t> encryptContainerV2(std::span<const std::uint8_t> plaintext,
                                             const ContainerHeader& header,
                                             std::string_view dataKeyBase64);
// The plaintext of a version-2 container, checked against the header's `sha256`.
SecretBytes decryptContainerV2(std::span<const std::uint8_t> container,
                               std::string_view dataKeyBase64);

// Creates `path` (0600, the user's alone) with exactly `bytes` and returns it; never replaces
// anything. The bytes are written to an unnamed temporary in the same folder, fsynced, read back
// and hashed, and only then linked to the name, and the folder is fsynced: the name never holds
// a partial file. A taken name or a missing folder is a FileSystemError, and the existing file
// stays as it was.
std::string writeFileExclusive(const std::string& path, std::span<const std::uint8_t> bytes);
std::string writeFileExclusive(platform::FileSystem& fs, const std::string& path,
                               std::span<const std::uint8_t> bytes);
// The same for a container, with `bits` as its permission bits where the file system keeps
// them; a FAT or exFAT stick keeps the ones its mount gives every file. With
// `NameSync::deferred` the folder is left for the caller to sync (platform::syncFolder).
std::string writeFileExclusive(platform::FileSystem& fs, const std::string& path,
                               std::span<const std::uint8_t> bytes, platform::PermissionBits bits,
                               platform::NameSync sync = platform::NameSync::now);

}  // namespace qela::app
