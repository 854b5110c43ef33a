#pragma once
// KeyStorageProvider: where the PC keeps its persisted, non-exportable P-256 keys. A key is
// addressed by a name of 1 to 128 letters, digits, '-' and '_' (so it can never name a path
// outside the provider's folder); a name holds at most one key. The TPM provider keeps the keys
// inside the TPM's storage hierarchy, the software provider under the user-protection key.
//
// Error model of this layer: Result/Status with a KeyStoreError kind and no detail. Providers
// and their key handles are not thread-safe; the caller serialises every use (the host does so
// under its core mutex). A PersistedKey must not outlive the provider that opened it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::platform {

enum class KeyStoreError {
  unavailable,  // no TPM, or the provider could not be opened
  notFound,     // no key of that name
  exists,       // a key of that name is already stored
  invalidName,  // a name outside the allowed form
  wrongUse,     // the key does not allow the requested operation
  badInput,     // a malformed peer point or digest
  declined,     // the signing hook (the stand-in for the consent prompt) declined
  permission,   // a key file or folder open to others, or owned by someone else
  corrupt,      // a stored key that fails its integrity or format checks
  io,           // a file operation failed
  device,       // the TPM or the crypto library refused an operation
};

enum class KeyRole { signing, agreement };

// The algorithm a key reports, as the host checks it when opening a key.
enum class KeyAlgorithm { ecdsaP256, ecdhP256, other };

struct KeyProperties {
  KeyAlgorithm algorithm = KeyAlgorithm::other;
  std::uint32_t lengthBits = 0;
  bool allowsSigning = false;
  bool allowsAgreement = false;
  // True when the private key exists, or may be taken, outside this provider's protection.
  bool exportable = true;
};

struct ProviderProperties {
  // True only for a key store backed by a TPM.
  bool hardware = false;
  // 2 for a TPM 2.0; 0 when there is no TPM.
  std::uint32_t tpmVersion = 0;
};

// The endorsement key's public area and certificate, opaque bytes of 1 to 65536 each.
struct EndorsementKey {
  std::vector<std::uint8_t> publicKey;
  std::vector<std::uint8_t> certificate;
};

inline constexpr std::size_t kP256PointSize = 65;      // 0x04 || X || Y
inline constexpr std::size_t kP256SignatureSize = 64;  // r || s, big-endian, low S
inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kMaxKeyNameSize = 128;

using P256Point = std::array<std::uint8_t, kP256PointSize>;
using P256Signature = std::array<std::uint8_t, kP256SignatureSize>;

// Runs inside every signature, where a TPM consent prompt would wait for the user, so tests can
// cancel or move clocks meanwhile. Returning false declines the signature.
using SigningHook = std::function<bool()>;

// True for a name of 1 to kMaxKeyNameSize characters, each A-Z, a-z, 0-9, '-' or '_'.
bool isValidKeyName(std::string_view name) noexcept;

class PersistedKey {
 public:
  virtual ~PersistedKey() = default;

  virtual KeyProperties properties() const = 0;
  // The uncompressed public point.
  virtual Result<P256Point, KeyStoreError> publicPoint() const = 0;
  // ECDSA over a SHA-256 digest; the signature comes out as r || s with low S.
  virtual Result<P256Signature, KeyStoreError> signDigest(
      std::span<const std::uint8_t, kSha256DigestSize> digest) = 0;
  // ECDH with an uncompressed peer point; the result is the 32-byte X coordinate.
  virtual Result<SecretBytes, KeyStoreError> agree(std::span<const std::uint8_t> peerPoint) = 0;
};

class KeyStorageProvider {
 public:
  virtual ~KeyStorageProvider() = default;

  // Opens the provider; calling it again once open does nothing. A failure is not remembered.
  virtual Status<KeyStoreError> open() = 0;
  virtual bool isOpen() const noexcept = 0;
  // Valid once open() succeeded.
  virtual ProviderProperties properties() const = 0;

  virtual Result<std::unique_ptr<PersistedKey>, KeyStoreError> openKey(std::string_view name) = 0;
  // Creates a new non-exportable key; an existing key of that name is left alone (`exists`).
  virtual Result<std::unique_ptr<PersistedKey>, KeyStoreError> createKey(std::string_view name,
                                                                         KeyRole role) = 0;
  virtual Status<KeyStoreError> deleteKey(std::string_view name) = 0;

  // The endorsement key where the provider has one; `notFound` otherwise.
  virtual Result<EndorsementKey, KeyStoreError> endorsementKey() = 0;
};

}  // namespace qela::platform
