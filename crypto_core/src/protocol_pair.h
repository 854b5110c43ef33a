/*
 * Holds the records and function signatures used to verify changes to a PC and phone pairing. A
 * LocalPairPin is the starting point, a PairBody states the wanted change, and PairEvidence or
 * LockEvidence carries that body with the proofs for it. A WitnessCommit states the resulting
 * position, a TransitionConfirmation can vouch for that commit later, and the transition verifiers
 * return the pin that replaces the old one. PairExpected brings in the caller's own view, so
 * evidence is measured against something it did not supply. The RecordFields tables give the
 * record members their field names.
 */
#pragma once
// The pinned pairing of an account and the evidence that moves it: pair transitions (enrolment,
// replacement, recovery, policy change), lock transitions and security checkpoints. A pin only
// ever comes out of these verifiers; every check is a pure function of its arguments.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "protocol_types.h"

namespace qela::scr {

// Five minutes: the longest window allowed for bodies, enrolment permits, attestation receipts and
// witness commits.
inline constexpr std::uint64_t kPairWindowMs = 300000;
// Thirty seconds: the longest window for confirmations and checkpoints, which are judged against
// the present time and not against a past commit time.
inline constexpr std::uint64_t kFreshWindowMs = 30000;
// The largest signer set used here is five, two devices plus three recovery signers, so this limit
// refuses oversized lists before any signature work.
inline constexpr std::size_t kProofsMax = 8;

struct RecoverySigner {
  // Must rise strictly from one signer to the next within a policy.
  std::string signerID;
  // No two signers of a policy may share an authority, so two proofs always come from two
  // authorities.
  std::string authorityID;
  std::string spki;
};

// Has two accepted shapes: DISABLED with threshold 0 and no signers, or AUTHORIZATION_ONLY with
// threshold 2 and three signers. policySigners refuses all others.
struct RecoveryPolicy {
  std::uint64_t version = 0;
  std::string accountRef;
  std::string mode;
  // The recovery checks pass a literal 2 to verifyProofs and do not read this field, so a new
  // threshold would have to be changed there as well as in policySigners.
  std::uint64_t threshold = 0;
  std::vector<RecoverySigner> signers;
};

// The verifiers take this as const and return a changed copy or a new one; the caller has to store
// the result, or the next change will be checked against the old position.
struct LocalPairPin {
  std::string userID;
  std::string accountRef;
  // Hash of the body framed with the "pair" tag. The next body must name it as its predecessor,
  // and lock changes leave it alone.
  std::string certHash;
  // Starts at 1 with the first pairing and rises by one with each pair transition; locking and
  // clearing keep it.
  std::uint64_t epoch = 0;
  // Starts at 0 and rises by one on locking and again on clearing, so a full cycle takes it from 0
  // to 2. Pair transitions carry it over.
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
  // Never zero in a valid pin. Each transition must move it forward, though not necessarily by
  // one.
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  // The full policy, not just its hash, because the next change needs its signers' keys to check
  // their approval.
  RecoveryPolicy recoveryPolicy;
  std::string pcDeviceID;
  std::string phoneDeviceID;
  // The four key texts must hash to four different values. The PC's two keys and the phone's
  // signing key are parsed as signer keys, the phone's agreement key as a hybrid one.
  std::string pcSignSPKI;
  std::string pcAgreeSPKI;
  std::string phoneSignSPKI;
  std::string phoneAgreeSPKI;
};

// One device as the body describes it: keys appear only as hashes, and the matching key texts
// arrive in PairEvidence or are already in the pin.
struct PairSide {
  std::string deviceID;
  std::string signingKeySha256;
  std::string agreementKeySha256;
  std::string clientNonce;
};

// The statement that gets signed. The same record serves pair and lock changes, and purpose
// decides which verifier accepts it and which signers must approve.
struct PairBody {
  std::uint64_t version = 0;
  std::string purpose;
  std::string userID;
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
  // Absent for a first pairing and required for any later change, where it must equal the old
  // pin's certHash.
  std::optional<std::string> previousCertHash;
  // One more than the pin's epoch for a pair change, the same as the pin's for a lock change, and
  // 1 for a first pairing.
  std::uint64_t epoch = 0;
  PairSide pc;
  PairSide phone;
  std::string recoveryPolicyHash;
  // Must satisfy sortedIDs, as must drainSessionIDs. For a lock change this list has to be empty.
  std::vector<std::string> retireDeviceIDs;
  std::vector<std::string> drainSessionIDs;
  // The current value from the old pin, even in a lock change, where the commit carries this value
  // plus one.
  std::uint64_t lockdownEpoch = 0;
};

struct PairCertificate {
  // Encoded text of the PairBody. The proofs below cover the decoded bytes and not this text.
  std::string payloadBytes;
  // Made by the new pair's signing keys under the "pair" tag; both devices must sign.
  std::vector<ProofSignature> signatures;
  // Made by the signers of the old pin under the "transition" tag. Must be empty for a first
  // pairing, which relies on the enrolment permit instead.
  std::vector<ProofSignature> authorizations;
};

struct AttestedKey {
  std::string deviceID;
  // Either "SIGN" or "AGREE"; it selects both the hash in the body and the local profile the key
  // is compared with.
  std::string role;
  std::string spki;
  Receipt attestationReceipt;
};

// The witness commit holds a hash over this whole record, so after the commit no key, receipt,
// policy or proof in it can be exchanged.
struct PairEvidence {
  PairCertificate certificate;
  // Exactly four entries in any order: a signing and an agreement key for each device.
  std::vector<AttestedKey> keys;
  RecoveryPolicy recoveryPolicy;
  // Required when there is no old pin and refused when there is one.
  std::optional<Receipt> enrollmentPermit;
};

struct EnrollmentPermit {
  std::uint64_t version = 0;
  std::string keyID;
  std::string purpose;
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  // Hash of the complete PairBody under "enrollment-ceremony", which limits the permit to that
  // body.
  std::string ceremonyHash;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

struct AttestationReceipt {
  std::uint64_t version = 0;
  std::string keyID;
  std::string purpose;
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  std::string deviceID;
  std::string clientNonce;
  std::string platform;
  std::string role;
  // Must equal both the hash recomputed from the key text and the one named in the body.
  std::string keyHash;
  // Compared with the hash of an AttestationChallenge that the verifier rebuilds from the body.
  std::string challengeHash;
  std::string evidenceHash;
  std::string possessionProofHash;
  std::string profileHash;
  // Only "PASS" is accepted; any other text refuses the evidence.
  std::string result;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

// Never transmitted: the attestation service and the verifier derive its hash alike.
struct AttestationChallenge {
  // verifyAttestedKeys fills this struct by position. Nearly all members are strings, so swapping
  // two of them would still compile but put values in the wrong fields and change the hash.
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
  std::string deviceID;
  std::string clientNonce;
  std::string platform;
  std::string role;
};

// Read under the tag "transition-commit" for pair changes and "lockdown-commit" for lock changes,
// so one kind cannot stand in for the other.
struct WitnessCommit {
  std::uint64_t version = 0;
  std::string keyID;
  std::string accountRef;
  std::string operationID;
  std::optional<std::string> previousCertHash;
  // The new certificate's hash after a pair change. After a lock change it is the pin's unchanged
  // hash, so it then equals previousCertHash.
  std::string certHash;
  std::uint64_t epoch = 0;
  std::string recoveryPolicyHash;
  // The value after the change: the body's own for a pair change, the pin's plus one for a lock
  // change.
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
  std::string evidenceHash;
  // Must equal the caller's expected position exactly, and becomes the new pin's auditSeq.
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

// A later statement by the witness that a commit stands. It repeats the commit's fields as well as
// its hash, and confirmedAt compares both.
struct TransitionConfirmation {
  std::uint64_t version = 0;
  std::string keyID;
  std::string purpose;
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  // confirmedAt accepts only "COMMITTED_CURRENT".
  std::string status;
  std::string commitHash;
  std::string evidenceHash;
  // Becomes the time by which the body, receipts and commit are judged. It must be nonzero and no
  // later than the confirmation's own issuedAt.
  std::uint64_t committedAt = 0;
  std::optional<std::string> previousCertHash;
  std::string certHash;
  std::uint64_t epoch = 0;
  std::string recoveryPolicyHash;
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

// Carries no keys, policy or permit, because a lock change must leave all of them as the pin has
// them.
struct LockEvidence {
  std::string payloadBytes;
  // Signed under the "transition" tag: at least one device to lock, and both devices or two
  // recovery signers to clear.
  std::vector<ProofSignature> authorizations;
};

struct SecurityCheckpoint {
  std::uint64_t version = 0;
  std::string keyID;
  std::string accountRef;
  std::uint64_t epoch = 0;
  std::string pairCertHash;
  std::string recoveryPolicyHash;
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
  // May be higher than the pin's value, but never lower.
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  // Must equal the nonce the caller retained, which ties the answer to that one query.
  std::string nonce;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

// What the caller expects a pairing or lock body to say, and the audit position it assigned.
struct PairExpected {
  // Compared as text with the payload in the evidence, before the other expectations are looked
  // at.
  std::string originalPayload;
  std::string userID;
  std::string accountRef;
  std::string purpose;
  std::string operationID;
  std::string nonce;
  std::string pcClientNonce;
  std::string phoneClientNonce;
  // Must be nonzero and greater than the old pin's auditSeq; the witness commit has to carry this
  // same number.
  std::uint64_t auditSeq = 0;
  std::string auditHash;
};

// Each table lists the struct's members by hand. A member added to a struct but not to its table
// still compiles, so the two have to be changed together.
template <>
struct RecordFields<RecoverySigner> {
  static constexpr auto fields = std::tuple{field("signer_id", &RecoverySigner::signerID),
                                            field("authority_id", &RecoverySigner::authorityID),
                                            field("spki", &RecoverySigner::spki)};
};
template <>
struct RecordFields<RecoveryPolicy> {
  static constexpr auto fields = std::tuple{
      field("version", &RecoveryPolicy::version), field("account_ref", &RecoveryPolicy::accountRef),
      field("mode", &RecoveryPolicy::mode), field("threshold", &RecoveryPolicy::threshold),
      field("signers", &RecoveryPolicy::signers)};
};
template <>
struct RecordFields<LocalPairPin> {
  static constexpr auto fields =
      std::tuple{field("user_id", &LocalPairPin::userID),
                 field("account_ref", &LocalPairPin::accountRef),
                 field("cert_hash", &LocalPairPin::certHash),
                 field("epoch", &LocalPairPin::epoch),
                 field("lockdown_epoch", &LocalPairPin::lockdownEpoch),
                 field("locked", &LocalPairPin::locked),
                 field("audit_seq", &LocalPairPin::auditSeq),
                 field("audit_hash", &LocalPairPin::auditHash),
                 field("recovery_policy", &LocalPairPin::recoveryPolicy),
                 field("pc_device_id", &LocalPairPin::pcDeviceID),
                 field("phone_device_id", &LocalPairPin::phoneDeviceID),
                 field("pc_sign_spki", &LocalPairPin::pcSignSPKI),
                 field("pc_agree_spki", &LocalPairPin::pcAgreeSPKI),
                 field("phone_sign_spki", &LocalPairPin::phoneSignSPKI),
                 field("phone_agree_spki", &LocalPairPin::phoneAgreeSPKI)};
};
template <>
struct RecordFields<PairSide> {
  static constexpr auto fields =
      std::tuple{field("device_id", &PairSide::deviceID),
                 field("signing_key_sha256", &PairSide::signingKeySha256),
                 field("agreement_key_sha256", &PairSide::agreementKeySha256),
                 field("client_nonce", &PairSide::clientNonce)};
};
template <>
struct RecordFields<PairBody> {
  static constexpr auto fields =
      std::tuple{field("version", &PairBody::version),
                 field("purpose", &PairBody::purpose),
                 field("user_id", &PairBody::userID),
                 field("account_ref", &PairBody::accountRef),
                 field("operation_id", &PairBody::operationID),
                 field("nonce", &PairBody::nonce),
                 field("issued_at", &PairBody::issuedAt),
                 field("expires_at", &PairBody::expiresAt),
                 field("previous_cert_hash", &PairBody::previousCertHash),
                 field("epoch", &PairBody::epoch),
                 field("pc", &PairBody::pc),
                 field("phone", &PairBody::phone),
                 field("recovery_policy_hash", &PairBody::recoveryPolicyHash),
                 field("retire_device_ids", &PairBody::retireDeviceIDs),
                 field("drain_session_ids", &PairBody::drainSessionIDs),
                 field("lockdown_epoch", &PairBody::lockdownEpoch)};
};
template <>
struct RecordFields<PairCertificate> {
  static constexpr auto fields =
      std::tuple{field("payload_bytes", &PairCertificate::payloadBytes),
                 field("signatures", &PairCertificate::signatures),
                 field("authorizations", &PairCertificate::authorizations)};
};
template <>
struct RecordFields<AttestedKey> {
  static constexpr auto fields =
      std::tuple{field("device_id", &AttestedKey::deviceID), field("role", &AttestedKey::role),
                 field("spki", &AttestedKey::spki),
                 field("attestation_receipt", &AttestedKey::attestationReceipt)};
};
template <>
struct RecordFields<PairEvidence> {
  static constexpr auto fields = std::tuple{
      field("certificate", &PairEvidence::certificate), field("keys", &PairEvidence::keys),
      field("recovery_policy", &PairEvidence::recoveryPolicy),
      field("enrollment_permit", &PairEvidence::enrollmentPermit)};
};
template <>
struct RecordFields<EnrollmentPermit> {
  static constexpr auto fields = std::tuple{field("version", &EnrollmentPermit::version),
                                            field("key_id", &EnrollmentPermit::keyID),
                                            field("purpose", &EnrollmentPermit::purpose),
                                            field("account_ref", &EnrollmentPermit::accountRef),
                                            field("operation_id", &EnrollmentPermit::operationID),
                                            field("nonce", &EnrollmentPermit::nonce),
                                            field("ceremony_hash", &EnrollmentPermit::ceremonyHash),
                                            field("issued_at", &EnrollmentPermit::issuedAt),
                                            field("expires_at", &EnrollmentPermit::expiresAt)};
};
template <>
struct RecordFields<AttestationReceipt> {
  static constexpr auto fields =
      std::tuple{field("version", &AttestationReceipt::version),
                 field("key_id", &AttestationReceipt::keyID),
                 field("purpose", &AttestationReceipt::purpose),
                 field("account_ref", &AttestationReceipt::accountRef),
                 field("operation_id", &AttestationReceipt::operationID),
                 field("nonce", &AttestationReceipt::nonce),
                 field("device_id", &AttestationReceipt::deviceID),
                 field("client_nonce", &AttestationReceipt::clientNonce),
                 field("platform", &AttestationReceipt::platform),
                 field("role", &AttestationReceipt::role),
                 field("key_hash", &AttestationReceipt::keyHash),
                 field("challenge_hash", &AttestationReceipt::challengeHash),
                 field("evidence_hash", &AttestationReceipt::evidenceHash),
                 field("possession_proof_hash", &AttestationReceipt::possessionProofHash),
                 field("profile_hash", &AttestationReceipt::profileHash),
                 field("result", &AttestationReceipt::result),
                 field("issued_at", &AttestationReceipt::issuedAt),
                 field("expires_at", &AttestationReceipt::expiresAt)};
};
// Needs a table although it is never sent, because dtoHash is applied to it like the other
// records.
template <>
struct RecordFields<AttestationChallenge> {
  static constexpr auto fields =
      std::tuple{field("account_ref", &AttestationChallenge::accountRef),
                 field("operation_id", &AttestationChallenge::operationID),
                 field("nonce", &AttestationChallenge::nonce),
                 field("issued_at", &AttestationChallenge::issuedAt),
                 field("expires_at", &AttestationChallenge::expiresAt),
                 field("device_id", &AttestationChallenge::deviceID),
                 field("client_nonce", &AttestationChallenge::clientNonce),
                 field("platform", &AttestationChallenge::platform),
                 field("role", &AttestationChallenge::role)};
};
template <>
struct RecordFields<WitnessCommit> {
  static constexpr auto fields =
      std::tuple{field("version", &WitnessCommit::version),
                 field("key_id", &WitnessCommit::keyID),
                 field("account_ref", &WitnessCommit::accountRef),
                 field("operation_id", &WitnessCommit::operationID),
                 field("previous_cert_hash", &WitnessCommit::previousCertHash),
                 field("cert_hash", &WitnessCommit::certHash),
                 field("epoch", &WitnessCommit::epoch),
                 field("recovery_policy_hash", &WitnessCommit::recoveryPolicyHash),
                 field("lockdown_epoch", &WitnessCommit::lockdownEpoch),
                 field("locked", &WitnessCommit::locked),
                 field("evidence_hash", &WitnessCommit::evidenceHash),
                 field("audit_seq", &WitnessCommit::auditSeq),
                 field("audit_hash", &WitnessCommit::auditHash),
                 field("issued_at", &WitnessCommit::issuedAt),
                 field("expires_at", &WitnessCommit::expiresAt)};
};
template <>
struct RecordFields<TransitionConfirmation> {
  static constexpr auto fields =
      std::tuple{field("version", &TransitionConfirmation::version),
                 field("key_id", &TransitionConfirmation::keyID),
                 field("purpose", &TransitionConfirmation::purpose),
                 field("account_ref", &TransitionConfirmation::accountRef),
                 field("operation_id", &TransitionConfirmation::operationID),
                 field("nonce", &TransitionConfirmation::nonce),
                 field("status", &TransitionConfirmation::status),
                 field("commit_hash", &TransitionConfirmation::commitHash),
                 field("evidence_hash", &TransitionConfirmation::evidenceHash),
                 field("committed_at", &TransitionConfirmation::committedAt),
                 field("previous_cert_hash", &TransitionConfirmation::previousCertHash),
                 field("cert_hash", &TransitionConfirmation::certHash),
                 field("epoch", &TransitionConfirmation::epoch),
                 field("recovery_policy_hash", &TransitionConfirmation::recoveryPolicyHash),
                 field("lockdown_epoch", &TransitionConfirmation::lockdownEpoch),
                 field("locked", &TransitionConfirmation::locked),
                 field("audit_seq", &TransitionConfirmation::auditSeq),
                 field("audit_hash", &TransitionConfirmation::auditHash),
                 field("issued_at", &TransitionConfirmation::issuedAt),
                 field("expires_at", &TransitionConfirmation::expiresAt)};
};
template <>
struct RecordFields<LockEvidence> {
  static constexpr auto fields = std::tuple{field("payload_bytes", &LockEvidence::payloadBytes),
                                            field("authorizations", &LockEvidence::authorizations)};
};
template <>
struct RecordFields<SecurityCheckpoint> {
  static constexpr auto fields =
      std::tuple{field("version", &SecurityCheckpoint::version),
                 field("key_id", &SecurityCheckpoint::keyID),
                 field("account_ref", &SecurityCheckpoint::accountRef),
                 field("epoch", &SecurityCheckpoint::epoch),
                 field("pair_cert_hash", &SecurityCheckpoint::pairCertHash),
                 field("recovery_policy_hash", &SecurityCheckpoint::recoveryPolicyHash),
                 field("lockdown_epoch", &SecurityCheckpoint::lockdownEpoch),
                 field("locked", &SecurityCheckpoint::locked),
                 field("audit_seq", &SecurityCheckpoint::auditSeq),
                 field("audit_hash", &SecurityCheckpoint::auditHash),
                 field("nonce", &SecurityCheckpoint::nonce),
                 field("issued_at", &SecurityCheckpoint::issuedAt),
                 field("expires_at", &SecurityCheckpoint::expiresAt)};
};
template <>
struct RecordFields<PairExpected> {
  static constexpr auto fields =
      std::tuple{field("original_payload", &PairExpected::originalPayload),
                 field("user_id", &PairExpected::userID),
                 field("account_ref", &PairExpected::accountRef),
                 field("purpose", &PairExpected::purpose),
                 field("operation_id", &PairExpected::operationID),
                 field("nonce", &PairExpected::nonce),
                 field("pc_client_nonce", &PairExpected::pcClientNonce),
                 field("phone_client_nonce", &PairExpected::phoneClientNonce),
                 field("audit_seq", &PairExpected::auditSeq),
                 field("audit_hash", &PairExpected::auditHash)};
};

// ---- Value checks shared by the protocol verifiers -----------------------------------------

inline bool objectID(std::string_view text) noexcept { return isIdentifier(text); }
inline bool hashID(std::string_view text) noexcept { return isHashText(text); }
// Unpadded base64url of exactly 32 bytes.
bool nonce32(std::string_view text);
// issued is set, now lies in [issued, expires) and the window is at most `length` long.
bool freshTimes(std::uint64_t issued, std::uint64_t expires, std::uint64_t now,
                std::uint64_t length) noexcept;

// Signer id -> key hash and key text.
using SignerMap = std::map<std::string, SignerPublic>;

// Built by position in policySigners, so the two members must keep this order.
struct PolicySigners {
  SignerMap signers;  // empty for a DISABLED policy, three for AUTHORIZATION_ONLY
  std::string hash;   // domain hash "recovery-policy"
};

// Reached through validatePair whenever there is an old pin, and called directly by
// VerifyCheckpoint.
ScrStatus validatePin(const LocalPairPin& pin);
ScrResult<PolicySigners> policySigners(const RecoveryPolicy& policy);
// Expects a pin that validatePin has accepted, since two equal device ids would leave one map
// entry.
ScrResult<SignerMap> oldPairSigners(const LocalPairPin& pin);
// The signer ids whose proofs verify over frame(tag, record); ordered by key hash, at most 8.
ScrResult<std::set<std::string>> verifyProofs(std::span<const ProofSignature> proofs,
                                              const SignerMap& signers, std::string_view tag,
                                              std::span<const std::uint8_t> record,
                                              std::size_t minimum);
// Pass the result of confirmedAt as `at`. A null `old` selects the rules for a first pairing.
ScrStatus validatePair(const LocalPairPin* old, std::uint64_t at, const PairBody& body,
                       const PairExpected& expected);
// The effective time of a transition: the witness's commit time when confirmed, else now.
ScrResult<std::uint64_t> confirmedAt(const LocalTrust& trust, const Receipt* confirmation,
                                     std::string_view nonce, std::string_view purpose,
                                     std::string_view commitTag, const WitnessCommit& base,
                                     std::uint64_t now);
// Run after the evidence hash is known; the caller supplies the lock state and lockdown epoch that
// the commit should show.
ScrResult<WitnessCommit> verifyCommit(const LocalTrust& trust, const Receipt& witness,
                                      std::string_view tag, const PairBody& body,
                                      std::string_view evidenceHash, std::string_view certHash,
                                      bool locked, std::uint64_t lockdownEpoch,
                                      const PairExpected& expected, std::uint64_t at);

// The certificate and evidence hash are handed back with the pin, so the caller need not decode
// the evidence again to get them.
struct VerifiedPair {
  LocalPairPin pin;
  PairCertificate certificate;
  std::string evidenceHash;
};

// The next pin from a pair transition's evidence (null `old`: the first pairing).
ScrResult<VerifiedPair> VerifyPairTransition(const LocalTrust& trust, const LocalPairPin* old,
                                             const PairExpected& expected,
                                             std::span<const std::uint8_t> evidence,
                                             const Receipt& witness, const Receipt* confirmation,
                                             std::string_view confirmationNonce, std::uint64_t now);

// The next pin from a lockdown or lockdown-clear body over the current pin.
ScrResult<LocalPairPin> VerifyLockTransition(const LocalTrust& trust, const LocalPairPin& pin,
                                             const PairExpected& expected,
                                             std::span<const std::uint8_t> evidence,
                                             const Receipt& witness, const Receipt* confirmation,
                                             std::string_view confirmationNonce, std::uint64_t now);

// A fresh witness statement that `pin` is the account's current binding.
ScrResult<SecurityCheckpoint> VerifyCheckpoint(const LocalTrust& trust, const LocalPairPin& pin,
                                               const Receipt& receipt,
                                               std::string_view retainedNonce, std::uint64_t now);

}  // namespace qela::scr
