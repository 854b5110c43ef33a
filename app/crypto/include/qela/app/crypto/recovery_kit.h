#pragma once
// The institution recovery kit: a 32-byte master secret that is never stored, split into two
// shares (R and M xor R) for two holders, and the hybrid recovery public key (X25519 ‖
// ML-KEM-768 encapsulation key, 1216 bytes) derived from it. Share texts read
// "QELA-RK2-<A|B>-<key id>-<64 hex>-<8 hex check>". Shares and the master are secrets and
// travel only in SecretBytes; format failures are FormatError with English texts that the
// standalone page replaces by its own message.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::size_t kRecoveryMasterLength = 32;
inline constexpr std::size_t kRecoveryShareTextLength = 101;

// Shown once by the recovery-key dialog and never stored. The share texts are UTF-8 (ASCII).
struct RecoveryKey {
  std::string keyId;
  std::string publicKeyText;
  SecretBytes shareA;
  SecretBytes shareB;
};

struct RecoveryKeyMaterial {
  SecretBytes decapsulationKey;         // ML-KEM-768, 2400 bytes
  std::vector<std::uint8_t> publicKey;  // 1216 bytes
  SecretBytes x25519PrivateKey;         // 32 bytes
  std::array<std::uint8_t, 32> x25519PublicKey;
};

struct RecoveryShare {
  SecretBytes value;  // 32 bytes
  std::string keyId;  // 16 lower-case hex digits
  char letter;        // 'A' or 'B'
};

RecoveryKey createRecoveryKey();
RecoveryKeyMaterial deriveRecoveryKeys(std::span<const std::uint8_t> master);
std::array<std::uint8_t, 8> recoveryKeyId(std::span<const std::uint8_t> recoveryPublicKey);

SecretBytes formatRecoveryShare(char letter, std::string_view keyIdHex,
                                std::span<const std::uint8_t> value);
// The 8 hex digits of the first 4 bytes of SHA-256 of `text`.
std::string recoveryShareCheck(std::span<const std::uint8_t> text);
// Accepts the text with any whitespace inside (holders type it in groups or over lines).
RecoveryShare parseRecoveryShare(std::span<const std::uint8_t> text);
// The master of two shares of different letters and the same key id, checked against the key
// id of the public key it derives.
SecretBytes combineRecoveryShares(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second);

// The public-key file: its name "qela-recovery-<key id>.pub.txt" and its UTF-8 content.
std::string recoveryPublicKeyFileName(const RecoveryKey& key);
std::vector<std::uint8_t> recoveryPublicKeyFileContent(const RecoveryKey& key);

}  // namespace qela::app
