#pragma once
// The `.qelao` standalone protected file: magic "QELS", a version byte, an Argon2id salt, the
// file key wrapped under the passphrase key, an optional 1189-byte recovery envelope (version 3)
// and an AES-256-GCM body whose associated data is the whole header. Version 3 is written;
// versions 1 and 2 are still opened. Every function is synchronous and touches no shared state;
// callers run the Argon2id-bound ones (seal, open) on a background worker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::size_t kMaxStandalonePlaintext = 67'108'864;  // 64 MiB
inline constexpr std::size_t kProtectReadLimit = 67'108'864;
inline constexpr std::size_t kRestoreReadLimit = 67'174'400;  // 64 MiB + 64 KiB
inline constexpr std::size_t kMinPassphraseCodePoints = 15;
inline constexpr std::size_t kRecoveryPublicKeyLength = 1216;
inline constexpr std::size_t kRecoveryEnvelopeLength = 1189;
inline constexpr std::size_t kStandaloneSaltLength = 16;
inline constexpr std::size_t kStandaloneFileKeyLength = 32;
// Bytes 0 to 83 of a version-3 header: magic, version, salt, wrapped file key, length field.
inline constexpr std::size_t kStandaloneFixedHeaderLength = 83;
inline constexpr std::size_t kStandaloneKeyBoxEnd = 81;

struct StandaloneHeader {
  std::size_t headerLength;
  std::size_t recoveryLength;
  std::size_t recoveryOffset;
  int version;
};

enum class StandaloneAction { kProtect, kRestore };

// The checks `protectStandalone` makes before it hands the work to a worker: a plaintext over
// 64 MiB is std::out_of_range("plain.length"); a passphrase of fewer than 15 code points or a
// recovery key that is not 1216 bytes is std::invalid_argument with the user's text.
void checkProtectInputs(std::size_t plainLength, std::span<const std::uint8_t> passphraseUtf8,
                        std::optional<std::span<const std::uint8_t>> recoveryPublicKey);

// Seals `plain` into a version-3 file under a fresh salt and file key, with a recovery envelope
// for `recoveryPublicKey` when one is given.
std::vector<std::uint8_t> sealStandaloneFile(
    std::span<const std::uint8_t> plain, std::span<const std::uint8_t> passphraseUtf8,
    std::optional<std::span<const std::uint8_t>> recoveryPublicKey);

// Reads the header's layout and checks the file's total length; FormatError with the user's
// text otherwise. Does no key work.
StandaloneHeader parseStandaloneHeader(std::span<const std::uint8_t> file);

// Opens a file with its passphrase; a wrong passphrase or a changed byte is AuthenticationError.
SecretBytes openStandaloneFile(std::span<const std::uint8_t> file, const StandaloneHeader& header,
                               std::span<const std::uint8_t> passphraseUtf8);

// Opens the body box that follows a header of `headerLength` bytes under the 32-byte file key.
SecretBytes openStandaloneBody(std::span<const std::uint8_t> file, std::size_t headerLength,
                               std::span<const std::uint8_t> fileKey);

// Argon2id with 3 passes over 65536 KiB for version 3, 2 passes over 19456 KiB for 1 and 2.
SecretBytes standaloneKdf(std::span<const std::uint8_t> passphraseUtf8,
                          std::span<const std::uint8_t> salt, int version);

// The name under which the standalone page saves a result. For a restore the caller has already
// required that `chosenName` ends with ".qelao" (in any case).
std::string standaloneOutputName(std::string_view chosenName, StandaloneAction action);

}  // namespace qela::app
