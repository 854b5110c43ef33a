#pragma once
// ScrKeyStore: the PC's per-account protocol keys and every signature that leaves the host.
// Each account has a signing key and an agreement key, persisted in the platform's key store
// under names derived from the account_ref, created non-exportable and checked for their
// properties every time they are opened; no key handle outlives an operation. Signatures are
// made only over well-formed domain frames of the expected purpose and leave as 64-byte r || s
// with low S. Everything runs under the core's recursive mutex, also while a signature waits
// (where a TPM consent prompt would); callers release their own locks before signing.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/keystore/key_storage_provider.h"

namespace qela::host {

inline constexpr std::size_t kSpkiSize = 91;
inline constexpr std::size_t kDomainSignatureSize = 64;
using DomainSignature = std::array<std::uint8_t, kDomainSignatureSize>;

enum class ScrKeyRole { signing, agreement };

// What the key store shares with ScrCore: its recursive mutex, its current account, and the
// crypto core's clean-up of an account's sessions.
class ScrCoreAccounts {
 public:
  virtual ~ScrCoreAccounts() = default;
  virtual std::recursive_mutex& coreMutex() = 0;
  // Empty when no account is current.
  virtual std::string activeAccount() const = 0;
  virtual void setActiveAccount(std::string accountRef) = 0;
  // Ends the library's state for the account and forgets it when it is the current one.
  virtual void clearAccountSession(std::string_view accountRef) = 0;
};

class ScrKeyStore {
 public:
  // Both must outlive the key store; the provider is used only under the core's mutex.
  ScrKeyStore(platform::KeyStorageProvider& provider, ScrCoreAccounts& core);
  ScrKeyStore(const ScrKeyStore&) = delete;
  ScrKeyStore& operator=(const ScrKeyStore&) = delete;

  // True only for a TPM 2.0 key store that is open; the software key store never reports it.
  [[nodiscard]] bool tpmProviderHardware();

  // Opens, or creates, both keys of the account and makes it current. A different current
  // account is cleared first (and stays cleared when this fails).
  [[nodiscard]] bool activateAccount(std::string_view accountRef);
  // As activateAccount, but never creates a key.
  [[nodiscard]] bool resumeAccount(std::string_view accountRef);

  // The 91-byte DER SubjectPublicKeyInfo of the current account's key; nothing for any other
  // account, even when its keys exist.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> signSpki(std::string_view accountRef);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> agreeSpki(std::string_view accountRef);

  // The key store's endorsement public key and certificate; nothing unless it has both.
  [[nodiscard]] std::optional<platform::EndorsementKey> endorsementKey();

  // Signs SHA-256 of the message with the current account's signing key.
  [[nodiscard]] std::optional<DomainSignature> signDomainMessage(
      std::string_view accountRef, std::span<const std::uint8_t> message);
  // Each checks that the message is a domain frame of its purpose ("action", "auth", "pair",
  // "access-manifest") before anything reaches the key store.
  [[nodiscard]] std::optional<DomainSignature> signAction(std::string_view accountRef,
                                                          std::span<const std::uint8_t> message);
  [[nodiscard]] std::optional<DomainSignature> signAuth(std::string_view accountRef,
                                                        std::span<const std::uint8_t> message);
  [[nodiscard]] std::optional<DomainSignature> signPair(std::string_view accountRef,
                                                        std::span<const std::uint8_t> message);
  [[nodiscard]] std::optional<DomainSignature> signAccessManifest(
      std::string_view accountRef, std::span<const std::uint8_t> message);

  // "qela_scr_a_v1_" (signing) or "qela_scr_b_v1_" (agreement) + hex SHA-256 of the
  // account_ref; empty for an account_ref that is not 1 to 100 of A-Z a-z 0-9 - _.
  static std::string keyName(std::string_view accountRef, ScrKeyRole role);

  // "QELA/SCR/1/" purpose, 0x00, a 4-byte big-endian length L in 1..65536, then exactly L bytes.
  static bool checkSigningMessage(std::span<const std::uint8_t> message, std::string_view purpose);

 private:
  bool openPlatformProvider();
  bool enterAccount(std::string_view accountRef, bool create);
  std::unique_ptr<platform::PersistedKey> openOrCreateKey(std::string_view accountRef,
                                                          ScrKeyRole role, bool create);
  std::optional<std::vector<std::uint8_t>> exportSpki(std::string_view accountRef, ScrKeyRole role);
  std::optional<DomainSignature> signPurpose(std::string_view accountRef,
                                             std::span<const std::uint8_t> message,
                                             std::string_view purpose);

  platform::KeyStorageProvider& m_provider;
  ScrCoreAccounts& m_core;
};

}  // namespace qela::host
