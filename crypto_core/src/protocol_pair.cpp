/*
 * Verifies the signed evidence for a change to an account's PC and phone pairing and derives the
 * next pin from it. Both transition verifiers decode the evidence and its body, read the witness
 * commit, let confirmedAt choose the time to judge by, and run validatePair against the old pin
 * and the caller's expectations. Then come the proofs of the signers entitled to approve the
 * change and, last, verifyCommit, which ties the witness's statement to the hash of the whole
 * evidence. VerifyCheckpoint only compares a witness statement with a pin and yields no new one.
 */
#include "protocol_pair.h"

#include <algorithm>
#include <array>

#include "hybrid.h"

namespace qela::scr {

namespace {

// validatePair accepts only these purposes. Over an old pin, a purpose that isLockPurpose and
// verifyOldAuthorization don't name is treated as a pair change that both old devices must sign.
constexpr std::array<std::string_view, 7> kPurposes = {
    "ENROLL", "RECOVER", "REPLACE", "LOCKDOWN", "TRANSITION", "LOCKDOWN_CLEAR", "RECOVERY_POLICY"};

bool isLockPurpose(std::string_view purpose) {
  return purpose == "LOCKDOWN" || purpose == "LOCKDOWN_CLEAR";
}

// An absent value equals only another absent one, so nullopt against an empty string is false. The
// presence test runs first, so *b is read only when both hold a value.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The key hash of a phone agreement key (the hybrid public key); any refusal is evidence.
ScrResult<std::string> agreeKeyHash(std::string_view text) {
  auto agree = publicAgree(text);
  if (!agree) return Err{errEvidence};
  return std::move(agree->hash);
}

// Also used for the PC's agreement key, which is parsed like a signing key; only the phone's
// agreement key goes through agreeKeyHash.
ScrResult<std::string> signKeyHash(std::string_view text) {
  QELA_TRY_ASSIGN(signer, publicSigner(text));
  return std::move(signer.hash);
}

const RoleProfiles& profilesOf(const LocalTrust& trust, bool phone) {
  return phone ? trust.profiles.android : trust.profiles.windows;
}

// Device id + "/" + role -> the attested key text.
using AttestedKeys = std::map<std::string, std::string>;

// Returns the four key texts once each has passed. The two device ids must already differ, as
// validatePair ensures; with equal ids every key would count as the phone's.
ScrResult<AttestedKeys> verifyAttestedKeys(const LocalTrust& trust, const PairBody& body,
                                           std::span<const AttestedKey> keys, std::uint64_t at) {
  // Four keys, each with a known device and role and no repeated combination, can only be SIGN and
  // AGREE for both devices. VerifyPairTransition relies on this when it calls at() on the result.
  if (keys.size() != 4) return Err{errEvidence};
  AttestedKeys out;
  for (const AttestedKey& key : keys) {
    const bool phone = key.deviceID == body.phone.deviceID;
    if (!phone && key.deviceID != body.pc.deviceID) return Err{errEvidence};
    const PairSide& side = phone ? body.phone : body.pc;
    const std::string platform = phone ? "ANDROID" : "WINDOWS";
    const RoleProfiles& profiles = profilesOf(trust, phone);
    const bool agree = key.role == "AGREE";
    if (!agree && key.role != "SIGN") return Err{errEvidence};
    const std::string& selectedHash = agree ? side.agreementKeySha256 : side.signingKeySha256;
    const std::string& profile = agree ? profiles.agree : profiles.sign;

    // The hash is recomputed from the key text and must equal the one the body names, so the
    // evidence can't supply a different key from the one that was signed for.
    auto keyHash = (phone && agree) ? agreeKeyHash(key.spki) : signKeyHash(key.spki);
    if (!keyHash || *keyHash != selectedHash) return Err{errEvidence};
    const std::string entry = key.deviceID + "/" + key.role;
    if (out.count(entry) != 0) return Err{errEvidence};

    QELA_TRY_ASSIGN(receipt,
                    receiptPayload<AttestationReceipt>(Role::attestation, "key-attestation-receipt",
                                                       key.attestationReceipt, trust));
    // Rebuilt from the body, so the receipt's challengeHash matches only if it was made for this
    // operation, nonce, time window, device and role. The initialiser is positional and must
    // follow the member order of AttestationChallenge.
    const AttestationChallenge challenge{body.accountRef,  body.operationID, body.nonce,
                                         body.issuedAt,    body.expiresAt,   key.deviceID,
                                         side.clientNonce, platform,         key.role};
    auto challengeHash = dtoHash("key-attestation-challenge", challenge);
    if (!challengeHash) return Err{errEvidence};

    // profileHash must be the one local trust holds for this platform and role. evidenceHash and
    // possessionProofHash have no counterpart here to compare with, so only their form is checked.
    const bool ok = receipt.version == 1 &&
                    freshTimes(receipt.issuedAt, receipt.expiresAt, at, kPairWindowMs) &&
                    receipt.purpose == body.purpose && receipt.accountRef == body.accountRef &&
                    receipt.operationID == body.operationID && receipt.nonce == body.nonce &&
                    receipt.deviceID == key.deviceID && receipt.clientNonce == side.clientNonce &&
                    receipt.platform == platform && receipt.role == key.role &&
                    receipt.keyHash == selectedHash && receipt.profileHash == profile &&
                    receipt.challengeHash == *challengeHash && receipt.result == "PASS" &&
                    hashID(receipt.evidenceHash) && hashID(receipt.possessionProofHash);
    if (!ok) return Err{errEvidence};
    out.emplace(entry, key.spki);
  }
  return out;
}

// Decides who must approve the change. Without an old pin it takes an enrolment permit; RECOVER
// takes two of the three recovery signers; RECOVERY_POLICY over an enabled policy takes both
// devices and two recovery signers; the rest takes both old devices. Signers come from the old
// pin, not from the new evidence, and validatePair must have accepted that pin first.
ScrStatus verifyOldAuthorization(const LocalTrust& trust, const PairBody& body,
                                 std::span<const std::uint8_t> bodyBytes,
                                 const PairCertificate& certificate,
                                 const std::optional<Receipt>& permit, const LocalPairPin* old,
                                 std::uint64_t at) {
  if (old == nullptr) {
    // A first pairing has no earlier devices to sign it, so authorizations are refused rather than
    // ignored and the permit is mandatory.
    if (!certificate.authorizations.empty() || !permit) return Err{errEvidence};
    auto record =
        receiptPayload<EnrollmentPermit>(Role::enrollment, "enrollment-permit", *permit, trust);
    if (!record) return Err{errEvidence};
    // The permit carries a hash of the body, so it covers this one pairing and not another set of
    // devices or keys.
    auto ceremonyHash = dtoHash("enrollment-ceremony", body);
    if (!ceremonyHash) return Err{errEvidence};
    // The permit must say ENROLL even when body.purpose is TRANSITION, the other purpose
    // validatePair admits without an old pin.
    const bool ok = record->version == 1 &&
                    freshTimes(record->issuedAt, record->expiresAt, at, kPairWindowMs) &&
                    record->purpose == "ENROLL" && record->accountRef == body.accountRef &&
                    record->operationID == body.operationID && record->nonce == body.nonce &&
                    record->ceremonyHash == *ceremonyHash;
    if (!ok) return Err{errEvidence};
    return {};
  }

  if (permit) return Err{errEvidence};
  QELA_TRY_ASSIGN(pairSigners, oldPairSigners(*old));
  QELA_TRY_ASSIGN(quorum, policySigners(old->recoveryPolicy));
  // Only RECOVERY_POLICY may change the policy, so a RECOVER, for example, cannot replace the
  // signers that approve it.
  if (body.purpose != "RECOVERY_POLICY" && body.recoveryPolicyHash != quorum.hash) {
    return Err{errEvidence};
  }
  const auto& proofs = certificate.authorizations;
  if (body.purpose == "RECOVER") {
    if (quorum.signers.size() != 3) return Err{errEvidence};
    QELA_TRY(verifyProofs(proofs, quorum.signers, "transition", bodyBytes, 2));
    return {};
  }
  // When the old policy is DISABLED this branch is skipped, and the two devices alone may set a
  // new policy.
  if (body.purpose == "RECOVERY_POLICY" && !quorum.signers.empty()) {
    SignerMap both = pairSigners;
    for (const auto& [id, signer] : quorum.signers) {
      for (const auto& [pairID, pairSigner] : pairSigners) {
        // The two groups must not overlap. With a shared id, emplace would keep the device's
        // entry, and that device's single proof would also count towards the recovery quorum.
        if (id == pairID || signer.hash == pairSigner.hash) return Err{errEvidence};
      }
      both.emplace(id, signer);
    }
    QELA_TRY_ASSIGN(seen, verifyProofs(proofs, both, "transition", bodyBytes, 4));
    std::size_t quorumSeen = 0;
    for (const auto& id : seen) quorumSeen += quorum.signers.count(id);
    // Four proofs are not enough by themselves: the PC plus three recovery signers makes four but
    // lacks the phone, and is refused. PC, phone and two recovery signers give quorumSeen 2 and
    // pass.
    if (seen.count(old->pcDeviceID) == 0 || seen.count(old->phoneDeviceID) == 0 || quorumSeen < 2) {
      return Err{errEvidence};
    }
    return {};
  }
  // pairSigners holds two entries and repeats are refused, so a minimum of two means both devices.
  QELA_TRY(verifyProofs(proofs, pairSigners, "transition", bodyBytes, 2));
  return {};
}

}  // namespace

bool nonce32(std::string_view text) {
  const auto bytes = decode64(text, 32);
  return bytes && bytes->size() == 32;
}

// The subtraction comes last because the comparisons before it prove expires > issued; tested
// earlier, it could wrap on a reversed window. With issued 1000, expires 301000 and length 300000,
// now 1000 passes and now 301000 fails. With expires 301001 the window is 300001 long and fails at
// any time.
bool freshTimes(std::uint64_t issued, std::uint64_t expires, std::uint64_t now,
                std::uint64_t length) noexcept {
  return issued != 0 && now >= issued && now < expires && expires - issued <= length;
}

ScrStatus validatePin(const LocalPairPin& pin) {
  if (!objectID(pin.userID) || !objectID(pin.pcDeviceID) || !objectID(pin.phoneDeviceID) ||
      pin.pcDeviceID == pin.phoneDeviceID) {
    return Err{errEvidence};
  }
  if (!hashID(pin.accountRef) || !hashID(pin.certHash) || !hashID(pin.auditHash)) {
    return Err{errEvidence};
  }
  if (pin.epoch == 0 || pin.auditSeq == 0) return Err{errEvidence};
  // The policy must name the pin's own account, or one account's recovery signers could approve
  // changes to another.
  if (!policySigners(pin.recoveryPolicy) || pin.recoveryPolicy.accountRef != pin.accountRef) {
    return Err{errEvidence};
  }
  // All four keys must differ, so no key serves two devices or two roles. The three keys in signer
  // form are compared first, then the phone's agreement key against each of them.
  auto pcSign = signKeyHash(pin.pcSignSPKI);
  auto pcAgree = signKeyHash(pin.pcAgreeSPKI);
  auto phoneSign = signKeyHash(pin.phoneSignSPKI);
  if (!pcSign || !pcAgree || !phoneSign || *pcSign == *pcAgree || *pcSign == *phoneSign ||
      *pcAgree == *phoneSign) {
    return Err{errEvidence};
  }
  auto phoneAgree = agreeKeyHash(pin.phoneAgreeSPKI);
  if (!phoneAgree || *phoneAgree == *pcSign || *phoneAgree == *pcAgree ||
      *phoneAgree == *phoneSign) {
    return Err{errEvidence};
  }
  return {};
}

// The hash is computed for a DISABLED policy as well, because body.recoveryPolicyHash has to match
// it in either mode.
ScrResult<PolicySigners> policySigners(const RecoveryPolicy& policy) {
  if (policy.version != 1 || !hashID(policy.accountRef)) return Err{errEvidence};
  auto policyHash = dtoHash("recovery-policy", policy);
  if (!policyHash) return Err{errEvidence};
  PolicySigners out{{}, std::move(policyHash).value()};
  if (policy.mode == "DISABLED") {
    if (policy.threshold != 0 || !policy.signers.empty()) return Err{errEvidence};
    return out;
  }
  // Two of three is the only enabled form, so callers can recognise an enabled policy by
  // signers.size() == 3.
  if (policy.mode != "AUTHORIZATION_ONLY" || policy.threshold != 2 || policy.signers.size() != 3) {
    return Err{errEvidence};
  }
  std::set<std::string> authorities;
  std::set<std::string> keyHashes;
  const std::string* previous = nullptr;
  for (const RecoverySigner& s : policy.signers) {
    QELA_TRY_ASSIGN(signer, publicSigner(s.spki));
    if (!objectID(s.signerID) || !objectID(s.authorityID)) return Err{errEvidence};
    // Strictly rising ids rule out duplicates and leave one accepted order for the same three
    // signers, and so one policy hash.
    if (previous != nullptr && !(s.signerID > *previous)) return Err{errEvidence};
    // Distinct authorities make any two signers stand for two authorities. The key hash is copied
    // into the set here, before signer is moved into the map.
    if (!authorities.insert(s.authorityID).second || !keyHashes.insert(signer.hash).second) {
      return Err{errEvidence};
    }
    previous = &s.signerID;
    out.signers.emplace(s.signerID, std::move(signer));
  }
  return out;
}

// The device ids must differ, which validatePin ensures; otherwise the second emplace would do
// nothing and the map would hold only the PC.
ScrResult<SignerMap> oldPairSigners(const LocalPairPin& pin) {
  auto pc = publicSigner(pin.pcSignSPKI);
  auto phone = publicSigner(pin.phoneSignSPKI);
  if (!pc || !phone) return Err{errEvidence};
  SignerMap out;
  out.emplace(pin.pcDeviceID, std::move(pc).value());
  out.emplace(pin.phoneDeviceID, std::move(phone).value());
  return out;
}

// Every proof in the list must pass: one unknown signer, wrong key hash or bad signature refuses
// the whole list, even when enough others are good.
ScrResult<std::set<std::string>> verifyProofs(std::span<const ProofSignature> proofs,
                                              const SignerMap& signers, std::string_view tag,
                                              std::span<const std::uint8_t> record,
                                              std::size_t minimum) {
  if (proofs.size() < minimum || proofs.size() > kProofsMax) return Err{errEvidence};
  // The tag is framed into the signed message, so a signature made for "pair" does not count as a
  // "transition" approval of the same body.
  auto message = domain(tag, record);
  if (!message) return Err{errEvidence};
  std::set<std::string> seenIDs;
  std::set<std::string> seenHashes;
  const std::string* previousHash = nullptr;
  for (const ProofSignature& proof : proofs) {
    const auto signer = signers.find(proof.signerID);
    if (signer == signers.end() || !objectID(proof.signerID)) return Err{errEvidence};
    if (!hashID(proof.keyHash) || proof.keyHash != signer->second.hash) return Err{errEvidence};
    if (seenIDs.count(proof.signerID) != 0 || seenHashes.count(proof.keyHash) != 0) {
      return Err{errEvidence};
    }
    // Strictly rising key hashes leave a given set of proofs one accepted order. The pointer
    // refers into the caller's span, which outlives the loop.
    if (previousHash != nullptr && !(proof.keyHash > *previousHash)) return Err{errEvidence};
    // The key comes from the signer map; the proof only names it by id and hash.
    const auto key = decode64(signer->second.spki, kSpkiMax);
    const auto signature = decode64(proof.signature, kSignatureLen);
    if (!key || !signature || !verify(*key, *message, *signature)) return Err{errEvidence};
    seenIDs.insert(proof.signerID);
    seenHashes.insert(proof.keyHash);
    previousHash = &proof.keyHash;
  }
  return seenIDs;
}

// Checks the body by itself, then against the caller's expectations, then against the old pin.
// `at` is the effective time from confirmedAt and may lie well before the present.
ScrStatus validatePair(const LocalPairPin* old, std::uint64_t at, const PairBody& body,
                       const PairExpected& expected) {
  if (body.version != 1 || !freshTimes(body.issuedAt, body.expiresAt, at, kPairWindowMs)) {
    return Err{errEvidence};
  }
  if (!objectID(body.userID) || !objectID(body.operationID) || !objectID(body.pc.deviceID) ||
      !objectID(body.phone.deviceID) || body.pc.deviceID == body.phone.deviceID) {
    return Err{errEvidence};
  }
  const std::array<const std::string*, 4> keyHashes = {
      &body.pc.signingKeySha256, &body.pc.agreementKeySha256, &body.phone.signingKeySha256,
      &body.phone.agreementKeySha256};
  if (!hashID(body.accountRef) || !hashID(body.recoveryPolicyHash)) return Err{errEvidence};
  for (const std::string* h : keyHashes) {
    if (!hashID(*h)) return Err{errEvidence};
  }
  if (!nonce32(body.nonce) || !nonce32(body.pc.clientNonce) || !nonce32(body.phone.clientNonce)) {
    return Err{errEvidence};
  }
  if (!sortedIDs(body.retireDeviceIDs) || !sortedIDs(body.drainSessionIDs)) {
    return Err{errEvidence};
  }
  if (body.epoch == 0) return Err{errEvidence};
  for (std::size_t i = 0; i < keyHashes.size(); ++i) {
    for (std::size_t j = i + 1; j < keyHashes.size(); ++j) {
      if (*keyHashes[i] == *keyHashes[j]) return Err{errEvidence};
    }
  }
  // Ties the body to one operation: a well-formed body with another operation id or any other
  // nonce is refused.
  if (body.userID != expected.userID || body.accountRef != expected.accountRef ||
      body.purpose != expected.purpose || body.operationID != expected.operationID ||
      body.nonce != expected.nonce || body.pc.clientNonce != expected.pcClientNonce ||
      body.phone.clientNonce != expected.phoneClientNonce) {
    return Err{errEvidence};
  }
  if (expected.auditSeq == 0 || !hashID(expected.auditHash)) return Err{errEvidence};
  if (std::find(kPurposes.begin(), kPurposes.end(), body.purpose) == kPurposes.end()) {
    return Err{errEvidence};
  }
  if (old != nullptr) {
    if (!validatePin(*old)) return Err{errEvidence};
    // The body must continue from exactly this pin, naming its certificate hash and current
    // lockdown epoch. The audit position must advance: with old auditSeq 7, an expected 7 is
    // refused and 8 passes.
    if (!body.previousCertHash || *body.previousCertHash != old->certHash ||
        body.userID != old->userID || body.accountRef != old->accountRef ||
        body.lockdownEpoch != old->lockdownEpoch || old->auditSeq >= expected.auditSeq) {
      return Err{errEvidence};
    }
    // VerifyPairTransition refuses LOCKDOWN_CLEAR, so no device, key or policy change can go
    // through while the pin is locked.
    if (old->locked && body.purpose != "LOCKDOWN_CLEAR") return Err{errEvidence};
    // From epoch 4, REPLACE must carry 5 while the lock purposes must carry 4. At the largest
    // value the sum wraps to 0, which the zero test above has already refused in the body.
    const std::uint64_t epoch = isLockPurpose(body.purpose) ? old->epoch : old->epoch + 1;
    if (body.epoch != epoch) return Err{errEvidence};
    return {};
  }
  if (body.previousCertHash || body.epoch != 1 || body.lockdownEpoch != 0 ||
      (body.purpose != "ENROLL" && body.purpose != "TRANSITION")) {
    return Err{errEvidence};
  }
  return {};
}

// Lets evidence be verified after its short windows have run out. Say the windows end at 1300000,
// the commit was made at 1200000 and now is 9000000. Without a confirmation the result is 9000000
// and later checks refuse; with one valid from 8990000 to 9010000 the result is 1200000 and they
// can pass.
ScrResult<std::uint64_t> confirmedAt(const LocalTrust& trust, const Receipt* confirmation,
                                     std::string_view nonce, std::string_view purpose,
                                     std::string_view commitTag, const WitnessCommit& base,
                                     std::uint64_t now) {
  if (confirmation == nullptr) return now;
  auto c = receiptPayload<TransitionConfirmation>(Role::witness, "transition-confirmation",
                                                  *confirmation, trust);
  if (!c) return Err{errEvidence};
  auto commitHash = dtoHash(commitTag, base);
  if (!commitHash) return Err{errEvidence};
  // The confirmation itself must be fresh at `now` and repeat the caller's nonce. nonce32 tests
  // the caller's nonce too, so an empty one cannot match an empty field.
  const bool ok = c->version == 1 && freshTimes(c->issuedAt, c->expiresAt, now, kFreshWindowMs) &&
                  nonce32(nonce) && c->nonce == nonce && c->status == "COMMITTED_CURRENT" &&
                  c->purpose == purpose && c->committedAt != 0 && c->committedAt <= c->issuedAt &&
                  c->commitHash == *commitHash && c->accountRef == base.accountRef &&
                  c->operationID == base.operationID && c->certHash == base.certHash &&
                  c->epoch == base.epoch && c->recoveryPolicyHash == base.recoveryPolicyHash &&
                  c->lockdownEpoch == base.lockdownEpoch && c->locked == base.locked &&
                  c->evidenceHash == base.evidenceHash && c->auditSeq == base.auditSeq &&
                  c->auditHash == base.auditHash &&
                  sameOptional(c->previousCertHash, base.previousCertHash);
  if (!ok) return Err{errEvidence};
  return c->committedAt;
}

// The commit must be issued inside the body's window, and its own window must contain `at`.
// lockdownEpoch is a separate argument because a lock change commits the next value while the body
// holds the current one.
ScrResult<WitnessCommit> verifyCommit(const LocalTrust& trust, const Receipt& witness,
                                      std::string_view tag, const PairBody& body,
                                      std::string_view evidenceHash, std::string_view certHash,
                                      bool locked, std::uint64_t lockdownEpoch,
                                      const PairExpected& expected, std::uint64_t at) {
  auto commit = receiptPayload<WitnessCommit>(Role::witness, tag, witness, trust);
  if (!commit) return Err{errEvidence};
  const WitnessCommit& c = *commit;
  const bool ok =
      c.version == 1 && freshTimes(c.issuedAt, c.expiresAt, at, kPairWindowMs) &&
      c.issuedAt >= body.issuedAt && c.issuedAt < body.expiresAt &&
      c.accountRef == body.accountRef && c.operationID == body.operationID &&
      sameOptional(c.previousCertHash, body.previousCertHash) && c.certHash == certHash &&
      c.epoch == body.epoch && c.recoveryPolicyHash == body.recoveryPolicyHash &&
      c.lockdownEpoch == lockdownEpoch && c.locked == locked && c.evidenceHash == evidenceHash &&
      c.auditSeq == expected.auditSeq && c.auditHash == expected.auditHash;
  if (!ok) return Err{errEvidence};
  return commit;
}

ScrResult<VerifiedPair> VerifyPairTransition(const LocalTrust& trust, const LocalPairPin* old,
                                             const PairExpected& expected,
                                             std::span<const std::uint8_t> evidenceBytes,
                                             const Receipt& witness, const Receipt* confirmation,
                                             std::string_view confirmationNonce,
                                             std::uint64_t now) {
  if (!validate(trust)) return Err{errEvidence};
  QELA_TRY_ASSIGN(evidence, decodeDTO<PairEvidence>(evidenceBytes));
  auto signedBody = signedDTO<PairBody>(evidence.certificate.payloadBytes);
  if (!signedBody) return Err{errEvidence};
  const PairBody& body = signedBody->record;
  const std::vector<std::uint8_t>& bodyBytes = signedBody->payload;
  // Compares the encoded text, so a body encoded differently is refused even if its fields agree.
  if (evidence.certificate.payloadBytes != expected.originalPayload) return Err{errEvidence};
  if (isLockPurpose(body.purpose)) return Err{errEvidence};

  // A first reading of the commit, needed by confirmedAt to settle the time. Its contents are
  // matched to the body only in verifyCommit, so nothing else should be taken from base.
  QELA_TRY_ASSIGN(
      base, receiptPayload<WitnessCommit>(Role::witness, "transition-commit", witness, trust));
  auto at = confirmedAt(trust, confirmation, confirmationNonce, body.purpose, "transition-commit",
                        base, now);
  if (!at) return Err{errEvidence};
  QELA_TRY(validatePair(old, *at, body, expected));

  auto policy = policySigners(evidence.recoveryPolicy);
  // The body holds only the policy's hash, while the full policy goes into the pin, so the two
  // must agree here.
  if (!policy || evidence.recoveryPolicy.accountRef != body.accountRef ||
      policy->hash != body.recoveryPolicyHash) {
    return Err{errEvidence};
  }
  QELA_TRY_ASSIGN(keys, verifyAttestedKeys(trust, body, evidence.keys, *at));

  const std::string pcSign = keys.at(body.pc.deviceID + "/SIGN");
  const std::string phoneSign = keys.at(body.phone.deviceID + "/SIGN");
  SignerMap newPair;
  newPair.emplace(body.pc.deviceID, SignerPublic{body.pc.signingKeySha256, pcSign});
  newPair.emplace(body.phone.deviceID, SignerPublic{body.phone.signingKeySha256, phoneSign});
  // Both new devices sign with the keys the body names. This shows they hold those keys; approval
  // by the old side is checked separately below.
  QELA_TRY(verifyProofs(evidence.certificate.signatures, newPair, "pair", bodyBytes, 2));
  QELA_TRY(verifyOldAuthorization(trust, body, bodyBytes, evidence.certificate,
                                  evidence.enrollmentPermit, old, *at));

  // Covers the same framed message as the pair signatures. verifyProofs has already refused the
  // case where domain fails for these bytes, so this dereference must stay after it.
  auto certHash = hash(*domain("pair", bodyBytes));
  // Must be taken before the certificate is moved out of the evidence in the return statement.
  auto evidenceHash = dtoHash("transition-evidence", evidence);
  if (!evidenceHash) return Err{errEvidence};
  QELA_TRY_ASSIGN(commit, verifyCommit(trust, witness, "transition-commit", body, *evidenceHash,
                                       certHash, false, body.lockdownEpoch, expected, *at));

  LocalPairPin pin;
  pin.userID = body.userID;
  pin.accountRef = body.accountRef;
  pin.certHash = certHash;
  pin.epoch = body.epoch;
  pin.lockdownEpoch = body.lockdownEpoch;
  pin.locked = false;
  pin.auditSeq = commit.auditSeq;
  pin.auditHash = commit.auditHash;
  pin.recoveryPolicy = evidence.recoveryPolicy;
  pin.pcDeviceID = body.pc.deviceID;
  pin.phoneDeviceID = body.phone.deviceID;
  pin.pcSignSPKI = pcSign;
  pin.pcAgreeSPKI = keys.at(body.pc.deviceID + "/AGREE");
  pin.phoneSignSPKI = phoneSign;
  pin.phoneAgreeSPKI = keys.at(body.phone.deviceID + "/AGREE");
  return VerifiedPair{std::move(pin), std::move(evidence.certificate),
                      std::move(evidenceHash).value()};
}

ScrResult<LocalPairPin> VerifyLockTransition(const LocalTrust& trust, const LocalPairPin& pin,
                                             const PairExpected& expected,
                                             std::span<const std::uint8_t> evidenceBytes,
                                             const Receipt& witness, const Receipt* confirmation,
                                             std::string_view confirmationNonce,
                                             std::uint64_t now) {
  if (!validate(trust)) return Err{errEvidence};
  QELA_TRY_ASSIGN(evidence, decodeDTO<LockEvidence>(evidenceBytes));
  auto signedBody = signedDTO<PairBody>(evidence.payloadBytes);
  if (!signedBody) return Err{errEvidence};
  const PairBody& body = signedBody->record;
  const std::vector<std::uint8_t>& bodyBytes = signedBody->payload;
  if (evidence.payloadBytes != expected.originalPayload) return Err{errEvidence};
  const bool lockdown = body.purpose == "LOCKDOWN";
  // The last test is true both for locking a locked pin and for clearing an unlocked one.
  if ((!lockdown && body.purpose != "LOCKDOWN_CLEAR") || lockdown == pin.locked) {
    return Err{errEvidence};
  }

  QELA_TRY_ASSIGN(base,
                  receiptPayload<WitnessCommit>(Role::witness, "lockdown-commit", witness, trust));
  auto at = confirmedAt(trust, confirmation, confirmationNonce, body.purpose, "lockdown-commit",
                        base, now);
  if (!at) return Err{errEvidence};
  // This also runs validatePin, so the lookups below work on a checked pin.
  QELA_TRY(validatePair(&pin, *at, body, expected));

  auto pairSigners = oldPairSigners(pin);
  auto quorum = policySigners(pin.recoveryPolicy);
  if (!pairSigners || !quorum || body.recoveryPolicyHash != quorum->hash) return Err{errEvidence};
  // A lock change may not retire devices; drainSessionIDs has no such limit here.
  if (!body.retireDeviceIDs.empty()) return Err{errEvidence};

  // The lock state moves; the devices and their keys may not.
  auto pcSign = signKeyHash(pin.pcSignSPKI);
  auto pcAgree = signKeyHash(pin.pcAgreeSPKI);
  auto phoneSign = signKeyHash(pin.phoneSignSPKI);
  auto phoneAgree = agreeKeyHash(pin.phoneAgreeSPKI);
  const bool sameKeys = body.pc.deviceID == pin.pcDeviceID && pcSign &&
                        body.pc.signingKeySha256 == *pcSign && pcAgree &&
                        body.pc.agreementKeySha256 == *pcAgree &&
                        body.phone.deviceID == pin.phoneDeviceID && phoneSign &&
                        body.phone.signingKeySha256 == *phoneSign && phoneAgree &&
                        body.phone.agreementKeySha256 == *phoneAgree;
  if (!sameKeys) return Err{errEvidence};

  if (lockdown) {
    // One proof is enough, so either device can lock without the other.
    QELA_TRY(verifyProofs(evidence.authorizations, *pairSigners, "transition", bodyBytes, 1));
  } else {
    // Clearing takes both devices or two of the three recovery signers. The same list is tried
    // against each group and must fit one of them wholly, so one device plus one recovery signer
    // fails both.
    auto byPair = verifyProofs(evidence.authorizations, *pairSigners, "transition", bodyBytes, 2);
    if (!byPair) {
      if (quorum->signers.size() != 3) return Err{byPair.error()};
      QELA_TRY(verifyProofs(evidence.authorizations, quorum->signers, "transition", bodyBytes, 2));
    }
  }

  auto evidenceHash = dtoHash("lockdown-evidence", evidence);
  if (!evidenceHash) return Err{errEvidence};
  // Locking and clearing each add one: a pin at lockdownEpoch 2 needs 2 in the body and 3 in the
  // commit. The certificate hash stays the pin's, as no new pairing is made.
  QELA_TRY_ASSIGN(commit,
                  verifyCommit(trust, witness, "lockdown-commit", body, *evidenceHash, pin.certHash,
                               lockdown, pin.lockdownEpoch + 1, expected, *at));
  // The copy carries keys, policy, certificate hash and pairing epoch over unchanged.
  LocalPairPin next = pin;
  next.locked = lockdown;
  next.lockdownEpoch = pin.lockdownEpoch + 1;
  next.auditSeq = commit.auditSeq;
  next.auditHash = commit.auditHash;
  return next;
}

ScrResult<SecurityCheckpoint> VerifyCheckpoint(const LocalTrust& trust, const LocalPairPin& pin,
                                               const Receipt& receipt,
                                               std::string_view retainedNonce, std::uint64_t now) {
  if (!validate(trust) || !validatePin(pin) || !nonce32(retainedNonce)) return Err{errEvidence};
  auto record =
      receiptPayload<SecurityCheckpoint>(Role::witness, "security-checkpoint", receipt, trust);
  auto policy = policySigners(pin.recoveryPolicy);
  if (!record || !policy) return Err{errEvidence};
  const SecurityCheckpoint& c = *record;
  // The witness may be ahead of the pin in the audit sequence but not behind. For a pin at 7, a
  // checkpoint at 6 fails, one at 7 must repeat the pin's audit hash, and one at 9 needs only a
  // well-formed hash.
  const bool ok = c.version == 1 && freshTimes(c.issuedAt, c.expiresAt, now, kFreshWindowMs) &&
                  c.nonce == retainedNonce && c.accountRef == pin.accountRef &&
                  c.pairCertHash == pin.certHash && c.epoch == pin.epoch &&
                  c.recoveryPolicyHash == policy->hash && c.lockdownEpoch == pin.lockdownEpoch &&
                  c.locked == pin.locked && c.auditSeq >= pin.auditSeq && hashID(c.auditHash) &&
                  (c.auditSeq != pin.auditSeq || c.auditHash == pin.auditHash);
  if (!ok) return Err{errEvidence};
  return record;
}

}  // namespace qela::scr
