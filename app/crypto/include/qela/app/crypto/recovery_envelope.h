#pragma once
// The 1189-byte recovery envelope of a version-3 `.qelao` header: the file key boxed under a
// key agreed with the institution's hybrid recovery public key (X25519 ‖ ML-KEM-768), and the
// recovery of a file from the master that the two holders' shares give back.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qela/secret_bytes.h"

namespace qela::app {

// Seals `fileKey` for `recoveryPublicKey` (1216 bytes); `header83` is bytes 0 to 83 of the
// file's header, which the box authenticates. A key of another length, or whose ML-KEM part is
// not a valid encapsulation key: FormatError "Invalid recovery public key.".
std::vector<std::uint8_t> sealRecoveryEnvelope(std::span<const std::uint8_t> fileKey,
                                               std::span<const std::uint8_t> recoveryPublicKey,
                                               std::span<const std::uint8_t> header83);

// Opens an envelope with the 32-byte master; FormatError for a malformed envelope or one made
// for another key, AuthenticationError when the box does not open.
SecretBytes openRecoveryEnvelope(std::span<const std::uint8_t> envelope,
                                 std::span<const std::uint8_t> master,
                                 std::span<const std::uint8_t> header83);

// HKDF-SHA256 over ML-KEM secret ‖ X25519 secret ‖ ciphertext ‖ ephemeral public key ‖
// recipient X25519 public key, info "QELA-RECOVERY-HYBRID-v1".
SecretBytes recoveryEnvelopeKek(std::span<const std::uint8_t> mlKemSecret,
                                std::span<const std::uint8_t> x25519Secret,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> ephemeralPublicKey,
                                std::span<const std::uint8_t> recipientPublicKey);

// Opens a `.qelao` file with the master instead of its passphrase. Header format errors pass
// through; version 2 is LegacyRecoveryError; a file without an envelope is FormatError
// "기관 복구 정보가 없는 보호파일입니다.".
SecretBytes recoverStandaloneFile(std::span<const std::uint8_t> file,
                                  std::span<const std::uint8_t> master);

// The key id (16 lower-case hex digits) of the file's envelope, or none without one.
std::optional<std::string> recoveryKeyIdOfFile(std::span<const std::uint8_t> file);

}  // namespace qela::app
