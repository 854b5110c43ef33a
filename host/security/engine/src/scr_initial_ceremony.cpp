// The PC's first half of an initial pairing: the identity it is about to pair under, its keys and
// their attestation challenges for the service's preparation, and its signature over the
// original ceremony, which is frozen in the state file before it is signed.

#include <limits>
#include <set>

#include "busy_while_signing.h"
#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"

namespace qela::host {
namespace {

// Carries an initial pairing through identity, keys and signature, each step using up the state of
// the one before. prepareCeremonyIdentity fills m_preparedIdentity; beginInitialCeremony swaps it
// for m_begunCeremony once the keys exist; signInitialCeremony swaps that for a frozen record in
// the store and passes it to signFrozenCeremony. signFrozenInitialCeremony enters at that last
// step, for a ceremony already frozen. The mutex covers every step except the call to the key
// store that makes the signature, where m_busy and the generation stand in for it.
constexpr std::uint64_t kIdentityWindowMs = 300000;
// Deadlines are compared with this by subtraction before anything is added to a tick, so a sum
// cannot wrap to an early deadline.
constexpr std::uint64_t kTickMax = std::numeric_limits<std::uint64_t>::max();

bool isPurpose(std::string_view s) { return s == "ENROLL" || s == "TRANSITION"; }

// Both sides are checked with the same keyHashes set, so all four key hashes of a ceremony must
// differ: a phone signing key equal to the PC's agreement key is refused.
bool validSide(const JsonValue& side, bool withKeyHashes, std::set<std::string>& keyHashes) {
  if (withKeyHashes) {
    if (!hasExactMembers(
            side, {"device_id", "client_nonce", "signing_key_sha256", "agreement_key_sha256"})) {
      return false;
    }
    for (std::string_view name : {"signing_key_sha256", "agreement_key_sha256"}) {
      const JsonValue* hash = side.member(name);
      // The hash is dereferenced without a null test because hasExactMembers has already found it.
      // The insert reports false for a value that is in the set.
      if (hash->kind != JsonKind::String || !isLowerHex(hash->stringValue, 64) ||
          !keyHashes.insert(hash->stringValue).second) {
        return false;
      }
    }
  } else if (!hasExactMembers(side, {"device_id", "client_nonce"})) {
    return false;
  }
  return side.memberIs("device_id", JsonKind::String) &&
         isIdentifier(side.stringMember("device_id")) &&
         side.memberIs("client_nonce", JsonKind::String) &&
         isBase64Url32(side.stringMember("client_nonce"));
}

}  // namespace

// Serves two forms of the same body: the service's preparation, without key hashes, and the final
// ceremony, with them. The exact member list comes first, since later lines dereference members
// without testing for null.
bool validatePairBody(const JsonValue& body, bool withKeyHashes, std::uint64_t nowMs) {
  if (!hasExactMembers(body, {"version", "purpose", "user_id", "account_ref", "operation_id",
                              "nonce", "issued_at", "expires_at", "previous_cert_hash", "epoch",
                              "lockdown_epoch", "recovery_policy_hash", "retire_device_ids",
                              "drain_session_ids", "pc", "phone"})) {
    return false;
  }
  // Kinds are settled before any value is read, so the comparisons below work on members that
  // really are integers and strings.
  for (std::string_view name : {"version", "issued_at", "expires_at", "epoch", "lockdown_epoch"}) {
    if (!body.memberIs(name, JsonKind::Int)) return false;
  }
  for (std::string_view name :
       {"purpose", "user_id", "account_ref", "operation_id", "nonce", "recovery_policy_hash"}) {
    if (!body.memberIs(name, JsonKind::String)) return false;
  }
  if (body.intMember("version") != 1 || !isPurpose(body.stringMember("purpose")) ||
      !isIdentifier(body.stringMember("user_id")) ||
      !isIdentifier(body.stringMember("operation_id")) ||
      !isLowerHex(body.stringMember("account_ref"), 64) ||
      !isLowerHex(body.stringMember("recovery_policy_hash"), 64) ||
      !isBase64Url32(body.stringMember("nonce"))) {
    return false;
  }
  // A first pairing follows no certificate, so the previous hash must be null, the epoch 1 and the
  // lockdown epoch 0.
  if (!body.memberIs("previous_cert_hash", JsonKind::Null) || body.intMember("epoch") != 1 ||
      body.intMember("lockdown_epoch") != 0) {
    return false;
  }
  if (!isSortedIdentifierList(*body.member("retire_device_ids")) ||
      !isSortedIdentifierList(*body.member("drain_session_ids"))) {
    return false;
  }
  const std::uint64_t issued = body.intMember("issued_at");
  const std::uint64_t expires = body.intMember("expires_at");
  // Expiry after issue is established before the subtraction, which would wrap otherwise. At time
  // 400000, a body issued at 200000 may expire at 500000, a span of exactly 300000; 500001 is
  // refused. An issue time even one millisecond ahead of this PC's clock is refused too.
  if (nowMs == 0 || issued == 0 || issued > nowMs || expires <= nowMs || expires <= issued ||
      expires - issued > kIdentityWindowMs) {
    return false;
  }
  std::set<std::string> keyHashes;
  const JsonValue& pc = *body.member("pc");
  const JsonValue& phone = *body.member("phone");
  // The pc side goes first and leaves its hashes in the set for the phone side to be held against.
  // A device cannot be paired with itself.
  return validSide(pc, withKeyHashes, keyHashes) && validSide(phone, withKeyHashes, keyHashes) &&
         phone.stringMember("device_id") != pc.stringMember("device_id");
}

// Takes the body by value and leaves the caller's copy intact. signInitialCeremony uses the result
// to get from the final ceremony back to the preparation it grew from.
JsonValue removeKeyHashes(JsonValue body) {
  for (std::string_view side : {"pc", "phone"}) {
    auto found = body.objectValue.find(side);
    if (found == body.objectValue.end()) continue;
    found->second.objectValue.erase("signing_key_sha256");
    found->second.objectValue.erase("agreement_key_sha256");
  }
  return body;
}

// The device and client nonce come from the identity held here, the operation and its times from
// the preparation. The role is part of the text, so SIGN and AGREE give different challenges for
// the same ceremony. The service has to arrive at the same text, so a change to a name or to the
// member order breaks the match.
std::optional<std::string> ScrProtocolEngine::attestationChallengeHash(
    const PreparedIdentity& identity, const JsonValue& preparation, std::string_view role) {
  const std::string challenge =
      R"({"account_ref":)" + quoteJsonString(identity.accountRef) + R"(,"operation_id":)" +
      quoteJsonString(preparation.stringMember("operation_id")) + R"(,"nonce":)" +
      quoteJsonString(preparation.stringMember("nonce")) + R"(,"issued_at":)" +
      formatUnsigned(preparation.intMember("issued_at")) + R"(,"expires_at":)" +
      formatUnsigned(preparation.intMember("expires_at")) + R"(,"device_id":)" +
      quoteJsonString(identity.pcDeviceId) + R"(,"client_nonce":)" +
      quoteJsonString(identity.pcClientNonce) + R"(,"platform":"WINDOWS","role":)" +
      quoteJsonString(role) + "}";
  return domainHash("key-attestation-challenge", challenge);
}

// The first step: it fixes who is pairing and hands out a client nonce that the service's
// preparation must bring back. The bound account must be empty, so a PC in use has to be unbound
// first.
Result<std::string, ScrError> ScrProtocolEngine::prepareCeremonyIdentity(const Bytes& candidate) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  const std::uint64_t tick = m_clock.ticksMs();
  // An identity stays until a clear drops it, even past its deadline: a second ceremony never
  // starts over one that a client may still be carrying out.
  if (m_busy || m_preparedIdentity || m_begunCeremony || !m_boundAccount.empty() ||
      !loadTrustRoots()) {
    return refused;
  }
  auto c = parseJson(bytesToString(candidate));
  if (!c || !hasExactMembers(*c, {"user_id", "account_ref", "pc_device_id", "purpose"})) {
    return refused;
  }
  // The last two fields, client nonce and deadline, are placeholders until the checks below have
  // passed.
  PreparedIdentity identity{c->stringMember("account_ref"),
                            c->stringMember("user_id"),
                            c->stringMember("pc_device_id"),
                            c->stringMember("purpose"),
                            {},
                            0};
  if (!isLowerHex(identity.accountRef, 64) || !isIdentifier(identity.userId) ||
      !isIdentifier(identity.pcDeviceId) || !isPurpose(identity.purpose) ||
      !m_store.canStartPairing(identity.accountRef).ok() || tick > kTickMax - kIdentityWindowMs) {
    return refused;
  }
  auto nonce = randomNonce32();
  if (!nonce) return refused;
  identity.pcClientNonce = std::move(*nonce);
  // Counted from the tick read at entry, so the time spent on the checks is part of the five
  // minutes.
  identity.deadlineTicks = tick + kIdentityWindowMs;
  m_preparedIdentity = identity;
  return R"({"pcClientNonce":)" + quoteJsonString(identity.pcClientNonce) + R"(,"accountRef":)" +
         quoteJsonString(identity.accountRef) + R"(,"purpose":)" +
         quoteJsonString(identity.purpose) + "}";
}

// A refusal leaves m_preparedIdentity in place, so the client can come again with another
// preparation until the identity's deadline.
Result<std::string, ScrError> ScrProtocolEngine::beginInitialCeremony(const Bytes& preparation) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  const std::uint64_t tick0 = m_clock.ticksMs();
  const std::uint64_t now0 = m_clock.nowUnixMs();
  // The test for a prepared identity stands before the two reads through it. Whether the account
  // may pair is asked again, as the store may have changed since the identity was prepared.
  if (m_busy || m_begunCeremony || !m_preparedIdentity ||
      tick0 >= m_preparedIdentity->deadlineTicks || !loadTrustRoots() ||
      !m_store.canStartPairing(m_preparedIdentity->accountRef).ok()) {
    return refused;
  }
  const PreparedIdentity identity = *m_preparedIdentity;
  auto p = parseJson(bytesToString(preparation));
  if (!p || !validatePairBody(*p, false, now0)) return refused;
  const JsonValue& pcSide = *p->member("pc");
  // The preparation must repeat the account, user, purpose, device and nonce of the identity,
  // which shows that it was made for this attempt.
  if (p->stringMember("account_ref") != identity.accountRef ||
      p->stringMember("user_id") != identity.userId ||
      p->stringMember("purpose") != identity.purpose ||
      pcSide.stringMember("device_id") != identity.pcDeviceId ||
      pcSide.stringMember("client_nonce") != identity.pcClientNonce) {
    return refused;
  }
  // Kept in canonical form because signInitialCeremony compares the final ceremony with these
  // bytes.
  auto preparationJson = canonicalBytes(serializeJson(*p));
  if (!preparationJson) return refused;
  const std::uint64_t expiresMs = p->intMember("expires_at");
  // Cannot wrap, because validatePairBody has accepted expires_at as later than now0.
  const std::uint64_t remaining = expiresMs - now0;
  if (tick0 > kTickMax - remaining) return refused;
  // The earlier limit wins: at tick 1000 with 120000 ms left, an identity deadline of 290000 gives
  // way to 121000.
  const std::uint64_t deadline = std::min(identity.deadlineTicks, tick0 + remaining);

  // Creating a key may wait for the user's consent; the engine stays locked meanwhile, so no
  // other ceremony step can run against keys that are still being made.
  if (!m_keys.activateAccount(identity.accountRef)) return refused;
  auto keys = resumeAccountKeys(identity.accountRef);
  // The wait for consent can outlast the ceremony, so both clocks are read afresh.
  if (!keys || m_clock.ticksMs() >= deadline || m_clock.nowUnixMs() >= expiresMs) return refused;
  // Not every key store can vouch for itself; the service then decides without it.
  std::string ekPublic;
  std::string ekCertificate;
  if (auto endorsement = m_keys.endorsementKey()) {
    ekPublic = encodeBase64Url(endorsement->publicKey);
    ekCertificate = encodeBase64Url(endorsement->certificate);
  }
  auto signChallenge = attestationChallengeHash(identity, *p, "SIGN");
  auto agreeChallenge = attestationChallengeHash(identity, *p, "AGREE");
  if (!signChallenge || !agreeChallenge || m_clock.ticksMs() >= deadline) return refused;

  BegunCeremony begun{identity,
                      bytesToString(*preparationJson),
                      encodeBase64Url(keys->signSpki),
                      encodeBase64Url(keys->agreeSpki),
                      deadline,
                      expiresMs};
  // Set once nothing can fail any more, together with the reset of the identity, so one ceremony
  // is not held in both stages.
  m_begunCeremony = begun;
  m_preparedIdentity.reset();
  return R"({"pcClientNonce":)" + quoteJsonString(identity.pcClientNonce) + R"(,"signSpki":)" +
         quoteJsonString(begun.signSpki) + R"(,"agreeSpki":)" + quoteJsonString(begun.agreeSpki) +
         R"(,"tpmEkPublic":)" + quoteJsonString(ekPublic) + R"(,"tpmEkCertificate":)" +
         quoteJsonString(ekCertificate) + R"(,"signChallengeHash":)" +
         quoteJsonString(*signChallenge) + R"(,"agreeChallengeHash":)" +
         quoteJsonString(*agreeChallenge) + "}";
}

// Accepts the final ceremony, freezes it and signs it. Refusals before the freeze keep
// m_begunCeremony, so the client may try again; after the freeze, signFrozenInitialCeremony is the
// way to a signature.
Result<std::string, ScrError> ScrProtocolEngine::signInitialCeremony(
    const Bytes& originalCeremony) {
  // A unique_lock, because the mutex has to be released before signFrozenCeremony takes it again.
  std::unique_lock<std::mutex> lock(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  if (m_busy || !m_begunCeremony || m_clock.ticksMs() >= m_begunCeremony->deadlineTicks ||
      m_clock.nowUnixMs() >= m_begunCeremony->expiresMs) {
    return refused;
  }
  const BegunCeremony begun = *m_begunCeremony;
  const std::string ceremonyText = bytesToString(originalCeremony);
  auto c = parseJson(ceremonyText);
  if (!c || !validatePairBody(*c, true, m_clock.nowUnixMs())) return refused;
  // The PC signs exactly the bytes it keeps, so they must already be the canonical form.
  auto canonical = canonicalBytes(ceremonyText);
  if (!canonical || *canonical != originalCeremony) return refused;
  // With the key hashes taken out, the ceremony must equal the preparation byte for byte. The four
  // hashes are thus all that the service can have added since beginInitialCeremony.
  auto prepared = canonicalBytes(serializeJson(removeKeyHashes(*c)));
  if (!prepared || bytesToString(*prepared) != begun.preparationJson) return refused;

  auto keys = resumeAccountKeys(begun.identity.accountRef);
  // The keys must be the ones announced to the service, and the ceremony must name the signing
  // key's hash.
  if (!keys || encodeBase64Url(keys->signSpki) != begun.signSpki ||
      encodeBase64Url(keys->agreeSpki) != begun.agreeSpki || !pcSignKeyHashNamedBy(*c, *keys)) {
    return refused;
  }

  FrozenCeremony frozen;
  frozen.accountRef = begun.identity.accountRef;
  frozen.ceremonyJson = originalCeremony;
  frozen.deadlineTicks = begun.deadlineTicks;
  // Frozen before any signature exists: if the process stops in between, the store already knows
  // the ceremony that a signature could belong to.
  if (!m_store.freezeCeremony(frozen).ok()) return refused;
  m_begunCeremony.reset();
  // What gets signed is the record as the store gives it back, so the later equality check
  // compares like with like.
  auto stored = m_store.frozenCeremony();
  if (!stored.ok() || !stored->has_value() || !(*stored)->live) return refused;
  const FrozenCeremony storedCeremony = (*stored)->ceremony;
  lock.unlock();
  return signFrozenCeremony(storedCeremony);
}

// Signs the stored ceremony without needing m_begunCeremony, for a client whose first answer was
// lost. The record must still be live.
Result<std::string, ScrError> ScrProtocolEngine::signFrozenInitialCeremony() {
  std::unique_lock<std::mutex> lock(m_engineMutex);
  auto stored = m_store.frozenCeremony();
  if (!stored.ok() || !stored->has_value() || !(*stored)->live) return Err{ScrError::ceremony};
  const FrozenCeremony frozen = (*stored)->ceremony;
  lock.unlock();
  return signFrozenCeremony(frozen);
}

// Both callers let go of the mutex before calling, so nothing they checked is taken for granted
// here. The result is given out after the ceremony, the keys and the signature itself have been
// checked once more.
Result<std::string, ScrError> ScrProtocolEngine::signFrozenCeremony(const FrozenCeremony& frozen) {
  std::unique_lock<std::mutex> lock(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  // Compares the whole record and not just its presence, so a ceremony replaced by another one
  // does not pass.
  const auto stillFrozen = [&] {
    auto stored = m_store.frozenCeremony();
    return stored.ok() && stored->has_value() && (*stored)->live &&
           (*stored)->ceremony.equals(frozen);
  };
  if (m_busy || !stillFrozen()) return refused;
  const std::string ceremonyText = bytesToString(frozen.ceremonyJson);
  auto c = parseJson(ceremonyText);
  if (!c || !validatePairBody(*c, true, m_clock.nowUnixMs())) return refused;
  auto keys = resumeAccountKeys(frozen.accountRef);
  const auto signHash = keys ? pcSignKeyHashNamedBy(*c, *keys) : std::nullopt;
  if (!signHash) return refused;
  // The signature covers the ceremony text under the "pair" domain, not the bare text.
  auto message = domainBytes("pair", ceremonyText);
  if (!message || m_clock.ticksMs() >= frozen.deadlineTicks) return refused;

  // Set before the mutex is released: prepareCeremonyIdentity, beginInitialCeremony,
  // signInitialCeremony and completeInitialCeremony all refuse while it is true.
  m_busy = true;
  const std::uint64_t started = m_generation.load();
  // No line below resets m_busy itself. The guard is declared after the lock, so it is destroyed
  // first, while the mutex is still held.
  BusyWhileSigning busyGuard{m_busy, m_generation, started};
  lock.unlock();
  // Runs without the mutex, so a slow key store does not block calls such as frozenCeremonyStatus.
  std::optional<DomainSignature> signature = m_keys.signPair(frozen.accountRef, *message);
  lock.lock();

  // Anything may have happened while the mutex was free. A new generation, a cleared m_busy, a
  // changed or missing ceremony or a passed expiry each make the signature worthless.
  bool accepted = signature.has_value() && m_generation.load() == started && m_busy &&
                  stillFrozen() && m_clock.nowUnixMs() < c->intMember("expires_at");
  if (accepted) {
    // The keys must not have changed while the key store signed.
    auto keysNow = resumeAccountKeys(frozen.accountRef);
    accepted =
        keysNow && keysNow->signSpki == keys->signSpki && keysNow->agreeSpki == keys->agreeSpki;
  }
  if (accepted) {
    // The core checks the signature against the key read before signing, so a faulty signature is
    // refused here and does not reach the service.
    auto verified =
        callCore(R"({"op":"verify","spki":)" + quoteJsonString(encodeBase64Url(keys->signSpki)) +
                 R"(,"message":)" + quoteJsonString(encodeBase64Url(*message)) +
                 R"(,"signature":)" + quoteJsonString(encodeBase64Url(*signature)) + "}");
    const JsonValue* ok = verified ? verified->member("ok") : nullptr;
    // The tick deadline is read last, after the core call, and covers the time that call took.
    accepted = ok != nullptr && ok->kind == JsonKind::Bool && ok->boolValue &&
               m_clock.ticksMs() < frozen.deadlineTicks;
  }
  std::string answer;
  if (accepted) {
    answer = R"({"pcProof":)" + quoteJsonString(encodeBase64Url(*signature)) + R"(,"pcKeyHash":)" +
             quoteJsonString(*signHash) + "}";
  }
  // The answer already holds its own encoded copy. A refused signature is wiped as well, which is
  // why this stands before the return.
  if (signature) secureWipe(signature->data(), signature->size());
  if (!accepted) return refused;
  return answer;
}

}  // namespace qela::host
