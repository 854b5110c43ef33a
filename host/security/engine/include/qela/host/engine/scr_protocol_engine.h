#pragma once
// ScrProtocolEngine: the PC side of the device-key protocol. It holds the one binding that is
// current in this process, the trust roots built into the program, and the short-lived records
// of the ceremony, confirmation and restore operations. A binding counts only while the stored
// pairing still matches its pin, the trust roots and the PC's own keys; a status query that
// finds it no longer does drops it.
//
// Lock order: engineMutex, then the state store's locks, then the core's mutex. A TPM signature
// runs with engineMutex released, guarded by `busy` and the atomic `generation`: an operation
// that finds the generation changed when it relocks discards its result.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/clock/clock.h"
#include "qela/host/channels/pairing_operations.h"
#include "qela/host/core/scr_core.h"
#include "qela/host/json/json_value.h"
#include "qela/host/keys/scr_key_store.h"
#include "qela/host/state/scr_state.h"
#include "qela/host/state/scr_state_store.h"

namespace qela::host {

struct PreparedIdentity {
  std::string accountRef;  // 64 lower-case hex characters
  std::string userId;
  std::string pcDeviceId;
  std::string purpose;
  std::string pcClientNonce;  // base64url of 32 random bytes
  std::uint64_t deadlineTicks = 0;
};

struct BegunCeremony {
  PreparedIdentity identity;
  std::string preparationJson;
  std::string signSpki;  // base64url of the PC's 91-byte SubjectPublicKeyInfo
  std::string agreeSpki;
  std::uint64_t deadlineTicks = 0;
  std::uint64_t expiresMs = 0;
};

struct ConfirmationState {
  FrozenCeremony frozen;
  std::string nonce;  // base64url of 32 random bytes
  std::uint64_t deadlineTicks = 0;
  std::uint64_t expiresMs = 0;
  std::uint64_t generation = 0;
};

struct PendingRestore {
  std::string accountRef;
  std::string checkpointNonce;
  Bytes pinJson;
  std::uint64_t deadlineTicks = 0;
  std::uint64_t expiresMs = 0;
  std::uint64_t generation = 0;
};

// A stored pairing that matches its pin, the trust roots and the PC's keys.
struct PinnedPairing {
  PairingRecord record;
  JsonValue pin;
};

struct AccountSpkis {
  Bytes signSpki;
  Bytes agreeSpki;
};

// What the file operations act under: taken with engineMutex held, only for a binding that
// still checks out and while no signature is under way.
struct BindingSnapshot {
  std::string accountRef;
  std::string trustRoots;  // canonical JSON
  Bytes pinJson;
  std::string pcSignKeyHash;  // lower-case hex
  std::uint64_t generation = 0;
};

// A witness checkpoint verified during an opening, to be recorded in the bound pin.
struct OpenCheckpoint {
  const PendingFileRequest& fileRequest;
  std::span<const std::uint8_t> expectedPin;  // the pin the opening was begun under
  std::uint64_t expectedGeneration = 0;       // the engine generation it was begun under
  JsonValue auditSeq;                         // as the checkpoint carries it
  std::string auditHash;                      // 64 lower-case hex characters
  std::uint64_t deadlineTicks = 0;
};

class ScrProtocolEngine final : public PairingOperations {
 public:
  // All four must outlive the engine. `trustRoots` is the program's trust-roots resource (UTF-8
  // JSON); empty when the program carries none, and then no binding can form.
  ScrProtocolEngine(ScrStateStore& store, ScrCore& core, ScrKeyStore& keys,
                    const platform::Clock& clock, std::string trustRoots);
  ~ScrProtocolEngine() override;

  ScrProtocolEngine(const ScrProtocolEngine&) = delete;
  ScrProtocolEngine& operator=(const ScrProtocolEngine&) = delete;

  void cancel();
  // Raised on every cancel, binding change and destruction; the file operations compare it
  // with the one their snapshot recorded.
  std::uint64_t generation() const noexcept { return m_generation.load(); }
  BindingStatus bindingStatus() override;
  std::optional<BindingSnapshot> bindingSnapshot();
  // What the file operations act through, under the lock order above: the state store's
  // locks, then the core's. The engine's lock is not held by these.
  ScrStateStore& stateStore() noexcept { return m_store; }
  ScrCore& core() noexcept { return m_core; }
  ScrKeyStore& keyStore() noexcept { return m_keys; }

  // The first half of an initial pairing: the identity kept for 300 s, the PC's keys and their
  // attestation challenges for the service's preparation, and the PC's signature over the
  // original ceremony, frozen in the state file first; the frozen ceremony can be signed again
  // while it is live.
  Result<std::string, ScrError> prepareCeremonyIdentity(const Bytes& candidate) override;
  Result<std::string, ScrError> beginInitialCeremony(const Bytes& preparation) override;
  Result<std::string, ScrError> signInitialCeremony(const Bytes& originalCeremony) override;
  Result<std::string, ScrError> signFrozenInitialCeremony() override;
  // The stored ceremony for a resuming client, and a fresh 30-second confirmation nonce for it.
  Result<std::string, ScrError> frozenCeremonyStatus() override;
  Result<std::string, ScrError> beginConfirmation() override;
  // Moves the frozen ceremony to its audit-prepared form on the service's checked entry.
  Result<std::string, ScrError> freezePreparedAudit(const Bytes& prepared,
                                                    const Bytes& evidence) override;
  // Stores and binds the first pairing once the core verified it against the prepared audit.
  Result<std::string, ScrError> completeInitialCeremony(const Bytes& evidence, const Bytes& witness,
                                                        const Bytes* confirmation) override;
  // Ends a frozen ceremony for good on the witness's abort receipt; needs a confirmation.
  Result<std::string, ScrError> completeAbortCeremony(const Bytes& abortReceipt) override;
  // Moves the stored pairing into or out of lockdown on the witness's confirmed commit of the
  // frozen, audit-prepared lock ceremony; answers the account and its new lock state.
  Result<std::string, ScrError> completeLockCeremony(const Bytes& evidence, const Bytes& witness,
                                                     const Bytes& confirmation) override;
  // Binding restore: a 30-second window for the witness's checkpoint of the stored pin.
  Result<RestoreStart, ScrError> beginRestore(const std::string& accountRef) override;
  Result<BindingStatus, ScrError> finishRestore(const Bytes& checkpointReceipt) override;

  // Moves the bound pin to an opening's checkpoint, holding the engine's mutex: the stored
  // pairing must still match the current binding, `expectedPin` and the generation; the state
  // store checks the stored request and the deadline. Answers the new pin bytes, which the
  // binding then carries.
  std::optional<Bytes> applyOpenCheckpoint(const OpenCheckpoint& checkpoint);

  // Signs the service's authentication challenge for the bound account with its signing key,
  // at most once per challenge id within the challenge's window.
  Result<AuthProof, ScrError> signAuthChallenge(const Bytes& payloadBytes,
                                                SecretBytes credential) override;

  // The crypto core's canonical bytes of a JSON value, its domain frame
  // "QELA/SCR/1/" tag 0x00 length value, and the hex SHA-256 of that frame.
  std::optional<Bytes> canonicalBytes(std::string_view valueText);
  std::optional<Bytes> domainBytes(std::string_view tag, std::string_view valueText);
  std::optional<std::string> domainHash(std::string_view tag, std::string_view valueText);

 private:
  friend struct ScrProtocolEngineInspector;  // tests only

  // The caller holds m_engineMutex for these.
  void clearBinding();
  bool loadTrustRoots();
  std::optional<PinnedPairing> loadPinnedPairing(std::string_view accountRef, bool requireCurrent);
  std::optional<AccountSpkis> resumeAccountKeys(std::string_view accountRef);
  // Signs a live frozen ceremony under the tag "pair"; the key store signs with the mutex
  // released, guarded by m_busy and m_generation. Takes m_engineMutex itself.
  Result<std::string, ScrError> signFrozenCeremony(const FrozenCeremony& frozen);
  // The domain hash of the key-attestation challenge of one of the PC's keys ("SIGN", "AGREE").
  std::optional<std::string> attestationChallengeHash(const PreparedIdentity& identity,
                                                      const JsonValue& preparation,
                                                      std::string_view role);
  // The stored frozen ceremony once its audit is prepared, as both completions need it.
  std::optional<FrozenCeremonyLookup> auditPreparedCeremony();
  // "null" when no confirmation is part of the operation; otherwise the quoted nonce of the
  // confirmation issued for `frozen`, which is used up by this call whatever it finds.
  std::optional<std::string> takeConfirmationNonce(const FrozenCeremony& frozen, bool given);

  // A core JSON result of 1 to 65536 bytes that parses completely.
  std::optional<JsonValue> callCore(std::string_view request);
  std::optional<std::string> keyHash(std::string_view spkiText);

  ScrStateStore& m_store;
  ScrCore& m_core;
  ScrKeyStore& m_keys;
  const platform::Clock& m_clock;
  const std::string m_trustRootsResource;

  std::mutex m_engineMutex;
  std::string m_trustRootsCache;
  std::string m_boundAccount;
  Bytes m_boundPinBytes;
  std::optional<PendingRestore> m_pendingRestore;
  // Answered challenges, "<account>:<challenge id>" to the tick they are kept until; they
  // outlive a clear of the binding.
  std::map<std::string, std::uint64_t> m_authChallenges;
  std::atomic<std::uint64_t> m_generation{0};
  bool m_busy = false;
  std::optional<PreparedIdentity> m_preparedIdentity;
  std::optional<BegunCeremony> m_begunCeremony;
  std::optional<ConfirmationState> m_confirmation;
};

// "LOCKDOWN" and "LOCKDOWN_CLEAR" move the lock state of a stored pairing; the other purposes
// pair devices. Their evidence is hashed under "lockdown-evidence" and "transition-evidence".
bool isLockPurpose(std::string_view purpose);
std::string_view evidenceHashTag(bool lock);
// The core's expectation of a pair or lock transition: the frozen ceremony, its audit position.
std::string pairExpectedJson(const FrozenCeremony& frozen, const JsonValue& ceremony);

// A first pairing's body under the rules of its sixteen members, each side with its two key
// hashes (`withKeyHashes`) or without them; its times checked against `nowMs`.
bool validatePairBody(const JsonValue& body, bool withKeyHashes, std::uint64_t nowMs);
// The body without the key hashes of "pc" and "phone": the preparation it was made from.
JsonValue removeKeyHashes(JsonValue body);

// The hex hash of the PC's signing key when the ceremony's "pc" side names both of the PC's keys.
std::optional<std::string> pcSignKeyHashNamedBy(const JsonValue& ceremony,
                                                const AccountSpkis& keys);

// The thirteen members of an authentication payload, checked against the bound pin, the
// credential's hash and the wall clock.
bool validateAuthPayload(const JsonValue& payload, const JsonValue& pin,
                         std::string_view credentialHash, std::uint64_t nowMs);

// Lower-case hex SHA-256 of "QELA-AUDIT|1\n" followed by the canonical audit proposal.
std::optional<std::string> auditHash(std::span<const std::uint8_t> canonicalProposal);

// Base64url of 32 random bytes.
std::optional<std::string> randomNonce32();

// The payload's "expires_at" of a signed receipt; 0 when it has none or it is no integer.
std::uint64_t receiptExpiresAt(const JsonValue& receipt);
// The 32 bytes of exactly 64 characters of 0-9 and a-f.
std::optional<Bytes32> hexToBytes32(std::string_view text);
bool isBase64Url32(std::string_view text);
// 1 to 100 characters of A-Z a-z 0-9 - _.
bool isIdentifier(std::string_view text);
// At most 100 identifiers of 1 to 100 characters of A-Z a-z 0-9 - _, strictly ascending.
bool isSortedIdentifierList(const JsonValue& value);

}  // namespace qela::host
