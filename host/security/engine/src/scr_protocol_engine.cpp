/*
 * Provides what the engine's operations share: bounded calls to the core, the checked trust roots,
 * the checked pairing behind a binding, and the reset that ends a binding. Requests leave as JSON
 * text through callCore, and hashes or canonical bytes come back only when they have the expected
 * form. loadTrustRoots fills a cache on first use, and loadPinnedPairing then accepts a stored
 * record only if its pin, hashes and key store all agree. cancel, bindingStatus and
 * bindingSnapshot take m_engineMutex themselves, while clearBinding and loadPinnedPairing run with
 * it already held. clearBinding raises m_generation, so work begun earlier can notice that it was
 * overtaken.
 */
#include "qela/host/engine/scr_protocol_engine.h"

#include <algorithm>
#include <array>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

constexpr std::string_view kRoles[] = {"ENROLLMENT", "ATTESTATION", "WITNESS", "INTEGRITY"};
constexpr std::size_t kRootsPerRoleMax = 16;
constexpr std::size_t kDomainFrameMax = 65616;
constexpr std::size_t kIdentifierListMax = 100;

// Accepts null and answers false, so the result of member() can be passed in without a test of its
// own.
bool isLowerHex64(const JsonValue* v) {
  return v != nullptr && v->kind == JsonKind::String && isLowerHex(v->stringValue, 64);
}

// The pin's member set and kinds; "locked" must be false.
bool isPinShape(const JsonValue& pin) {
  // The exact member set is checked first; the pointers taken from member() further down rely on
  // it and are not tested for null.
  if (!hasExactMembers(
          pin, {"user_id", "account_ref", "cert_hash", "epoch", "lockdown_epoch", "locked",
                "audit_seq", "audit_hash", "recovery_policy", "pc_device_id", "phone_device_id",
                "pc_sign_spki", "pc_agree_spki", "phone_sign_spki", "phone_agree_spki"})) {
    return false;
  }
  for (std::string_view name :
       {"user_id", "account_ref", "cert_hash", "audit_hash", "pc_device_id", "phone_device_id",
        "pc_sign_spki", "pc_agree_spki", "phone_sign_spki", "phone_agree_spki"}) {
    if (!pin.memberIs(name, JsonKind::String)) return false;
  }
  for (std::string_view name : {"epoch", "lockdown_epoch", "audit_seq"}) {
    if (!pin.memberIs(name, JsonKind::Int)) return false;
  }
  const JsonValue* locked = pin.member("locked");
  const JsonValue* policy = pin.member("recovery_policy");
  return locked->kind == JsonKind::Bool && !locked->boolValue && policy->kind == JsonKind::Object &&
         !pin.stringMember("user_id").empty() && !pin.stringMember("pc_device_id").empty() &&
         !pin.stringMember("phone_device_id").empty();
}

}  // namespace

// The trust roots are only kept here. They are checked when an operation first needs them, so a
// bad resource shows up as a refused operation, not as a failed construction.
ScrProtocolEngine::ScrProtocolEngine(ScrStateStore& store, ScrCore& core, ScrKeyStore& keys,
                                     const platform::Clock& clock, std::string trustRoots)
    : m_store(store),
      m_core(core),
      m_keys(keys),
      m_clock(clock),
      m_trustRootsResource(std::move(trustRoots)) {}

// cancel() still calls the core and the store, so both must outlive the engine.
ScrProtocolEngine::~ScrProtocolEngine() { cancel(); }

void ScrProtocolEngine::cancel() {
  // Bumped before the lock, so a signature waiting with the lock released sees it at once.
  ++m_generation;
  std::lock_guard<std::mutex> guard(m_engineMutex);
  clearBinding();
}

// Call with m_engineMutex held. Ends the binding and every operation in progress, including a
// prepared identity, a begun ceremony, a confirmation and a pending restore. The new generation
// makes takeConfirmationNonce refuse a nonce taken from before.
void ScrProtocolEngine::clearBinding() {
  m_preparedIdentity.reset();
  m_begunCeremony.reset();
  m_confirmation.reset();
  ++m_generation;
  m_pendingRestore.reset();
  m_boundAccount.clear();
  m_boundPinBytes.clear();
  m_busy = false;
  m_core.clearCurrentAccount();
  m_store.clearOnLogout();
}

// More than a read: if no account is bound, or the pairing no longer passes its checks,
// clearBinding runs and also drops a pending restore or confirmation.
BindingStatus ScrProtocolEngine::bindingStatus() {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  if (!m_boundAccount.empty()) {
    if (auto pinned = loadPinnedPairing(m_boundAccount, true)) {
      return BindingStatus{true, m_boundAccount, pinned->pin.stringMember("user_id"),
                           pinned->pin.stringMember("pc_device_id")};
    }
  }
  clearBinding();
  return BindingStatus{};
}

// Unlike bindingStatus, a failed check here leaves the engine's state alone. The snapshot carries
// the generation it was taken at.
std::optional<BindingSnapshot> ScrProtocolEngine::bindingSnapshot() {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  if (m_boundAccount.empty() || m_busy) return std::nullopt;
  auto pinned = loadPinnedPairing(m_boundAccount, true);
  if (!pinned) return std::nullopt;
  return BindingSnapshot{m_boundAccount, m_trustRootsCache, pinned->record.pinJson,
                         toHex(pinned->record.pcSignKeyHash), m_generation.load()};
}

// The one place where a core answer is bounded: null, empty and oversized results are turned away
// before parsing.
std::optional<JsonValue> ScrProtocolEngine::callCore(std::string_view request) {
  auto result = m_core.callJson(request);
  if (!result || result->empty() || result->size() > kCoreJsonMax) return std::nullopt;
  return parseJson(*result);
}

// valueText goes into the request unquoted, so it must be complete JSON text, not a bare string.
// An empty result is not tested for here; loadTrustRoots does that itself.
std::optional<Bytes> ScrProtocolEngine::canonicalBytes(std::string_view valueText) {
  auto result = callCore(R"({"op":"canonical","value":)" + std::string(valueText) + "}");
  if (!result) return std::nullopt;
  return decodeBase64Url(result->stringMember("bytes"), kCoreJsonMax);
}

std::optional<Bytes> ScrProtocolEngine::domainBytes(std::string_view tag,
                                                    std::string_view valueText) {
  auto result = callCore(R"({"op":"domain","tag":)" + quoteJsonString(tag) + R"(,"value":)" +
                         std::string(valueText) + "}");
  if (!result) return std::nullopt;
  auto framed = decodeBase64Url(result->stringMember("bytes"), kDomainFrameMax);
  if (!framed || framed->empty()) return std::nullopt;
  return framed;
}

// The answer must be 64 lower-case hex digits, because callers compare it as text with toHex
// output.
std::optional<std::string> ScrProtocolEngine::domainHash(std::string_view tag,
                                                         std::string_view valueText) {
  auto result = callCore(R"({"op":"hash","tag":)" + quoteJsonString(tag) + R"(,"value":)" +
                         std::string(valueText) + "}");
  if (!result) return std::nullopt;
  std::string hash = result->stringMember("hash");
  if (!isLowerHex(hash, 64)) return std::nullopt;
  return hash;
}

std::optional<std::string> ScrProtocolEngine::keyHash(std::string_view spkiText) {
  auto result = callCore(R"({"op":"spki","spki":)" + quoteJsonString(spkiText) + "}");
  if (!result || !isLowerHex64(result->member("key_hash"))) return std::nullopt;
  return result->stringMember("key_hash");
}

// The cache is set only after the last check has passed, so a failure leaves it empty and the next
// call starts over. Success is remembered, and the canonical text, not the configured one, is what
// goes to the core.
bool ScrProtocolEngine::loadTrustRoots() {
  if (!m_trustRootsCache.empty()) return true;
  if (m_trustRootsResource.empty() || m_trustRootsResource.size() > kCoreJsonMax) return false;
  auto canonical = canonicalBytes(m_trustRootsResource);
  if (!canonical || canonical->empty() || canonical->size() > kCoreJsonMax) return false;
  const std::string text = bytesToString(*canonical);
  auto roots = parseJson(text);
  // Exact member sets at each level allow the dereferences of member() that follow.
  if (!roots || !hasExactMembers(*roots, {"version", "roots", "attestation_profiles"})) {
    return false;
  }
  const JsonValue* version = roots->member("version");
  if (version->kind != JsonKind::Int || version->intValue != 1) return false;
  const JsonValue& byRole = *roots->member("roots");
  if (!hasExactMembers(byRole, {"ENROLLMENT", "ATTESTATION", "WITNESS", "INTEGRITY"})) {
    return false;
  }
  const JsonValue& profiles = *roots->member("attestation_profiles");
  if (!hasExactMembers(profiles, {"WINDOWS", "ANDROID"})) return false;
  for (std::string_view platformName : {"WINDOWS", "ANDROID"}) {
    const JsonValue& profile = *profiles.member(platformName);
    if (!hasExactMembers(profile, {"SIGN", "AGREE"}) || !isLowerHex64(profile.member("SIGN")) ||
        !isLowerHex64(profile.member("AGREE"))) {
      return false;
    }
  }
  // No key may serve two roles: each root's key hash is seen once over all four.
  std::vector<std::string> seen;
  for (std::string_view role : kRoles) {
    const JsonValue& keys = *byRole.member(role);
    // A role without roots is refused as well. With at most 16 roots for each of four roles, seen
    // holds no more than 64 hashes, so a linear search is enough.
    if (keys.kind != JsonKind::Object || keys.objectValue.empty() ||
        keys.objectValue.size() > kRootsPerRoleMax) {
      return false;
    }
    for (const auto& [keyId, spki] : keys.objectValue) {
      if (!isIdentifier(keyId) || spki.kind != JsonKind::String) return false;
      auto hash = keyHash(spki.stringValue);
      if (!hash || std::find(seen.begin(), seen.end(), *hash) != seen.end()) return false;
      seen.push_back(*hash);
    }
  }
  m_trustRootsCache = text;
  return true;
}

// Call with m_engineMutex held. With requireCurrent the pairing must also be the bound one;
// without it a stored pairing can be checked before any binding exists. Any disagreement gives
// nullopt without a reason.
std::optional<PinnedPairing> ScrProtocolEngine::loadPinnedPairing(std::string_view accountRef,
                                                                  bool requireCurrent) {
  // A frozen ceremony, live or not, suspends every current binding.
  if (requireCurrent) {
    auto frozen = m_store.frozenCeremony();
    if (!frozen.ok() || frozen->has_value()) return std::nullopt;
  }
  if (!loadTrustRoots() || !isLowerHex(accountRef, 64)) return std::nullopt;
  auto lookup = m_store.pairingRecord(accountRef);
  if (!lookup.ok() || !lookup->has_value()) return std::nullopt;
  const PairingLookup& found = **lookup;
  const PairingRecord& record = found.record;
  if (record.pinJson.empty() || record.pinJson.size() > kCoreJsonMax || found.locked) {
    return std::nullopt;
  }
  auto pin = parseJson(bytesToString(record.pinJson));
  if (!pin || !isPinShape(*pin)) return std::nullopt;

  // The record repeats these members of the pin, and the two copies must agree; a record changed
  // without its pin is refused.
  if (pin->stringMember("account_ref") != accountRef || record.accountRef != accountRef ||
      pin->stringMember("cert_hash") != toHex(record.certHash) ||
      pin->intMember("epoch") != record.epoch ||
      pin->intMember("lockdown_epoch") != found.lockdownEpoch ||
      pin->intMember("audit_seq") != record.auditSeq ||
      pin->stringMember("audit_hash") != toHex(record.auditHash)) {
    return std::nullopt;
  }
  // The bytes are compared, not just the account: a pin replaced in the store since the binding
  // was made ends that binding.
  if (requireCurrent && (m_boundAccount != accountRef || m_boundPinBytes != record.pinJson)) {
    return std::nullopt;
  }
  auto policyHash = domainHash("recovery-policy", serializeJson(*pin->member("recovery_policy")));
  if (!policyHash || *policyHash != toHex(record.recoveryPolicyHash)) return std::nullopt;

  // The pin holds the public keys, the record only their hashes, so each key is hashed by the core
  // and compared with the hash stored for its role.
  const std::pair<std::string_view, const Bytes32*> keys[] = {
      {"pc_sign_spki", &record.pcSignKeyHash},
      {"pc_agree_spki", &record.pcAgreeKeyHash},
      {"phone_sign_spki", &record.phoneSignKeyHash},
      {"phone_agree_spki", &record.phoneAgreeKeyHash},
  };
  for (const auto& [member, expected] : keys) {
    auto hash = keyHash(pin->stringMember(member));
    if (!hash || *hash != toHex(*expected)) return std::nullopt;
  }
  // The PC's keys in the key store must still be the ones the pin names.
  if (!m_keys.resumeAccount(accountRef)) return std::nullopt;
  auto signSpki = m_keys.signSpki(accountRef);
  auto agreeSpki = m_keys.agreeSpki(accountRef);
  if (!signSpki || !agreeSpki || encodeBase64Url(*signSpki) != pin->stringMember("pc_sign_spki") ||
      encodeBase64Url(*agreeSpki) != pin->stringMember("pc_agree_spki")) {
    return std::nullopt;
  }
  return PinnedPairing{record, std::move(*pin)};
}

// Does not look at the stored pairing, so it can serve an account that has none yet.
std::optional<AccountSpkis> ScrProtocolEngine::resumeAccountKeys(std::string_view accountRef) {
  if (!loadTrustRoots() || !m_keys.resumeAccount(accountRef)) return std::nullopt;
  auto signSpki = m_keys.signSpki(accountRef);
  auto agreeSpki = m_keys.agreeSpki(accountRef);
  if (!signSpki || !agreeSpki) return std::nullopt;
  return AccountSpkis{std::move(*signSpki), std::move(*agreeSpki)};
}

// A store failure, no ceremony and a ceremony still without its audit all give nullopt.
std::optional<FrozenCeremonyLookup> ScrProtocolEngine::auditPreparedCeremony() {
  auto stored = m_store.frozenCeremony();
  if (!stored.ok() || !stored->has_value() || !(*stored)->ceremony.auditPrepared) {
    return std::nullopt;
  }
  return **stored;
}

// Both of the PC's keys must match the ceremony, although only the signing key's hash is returned.
std::optional<std::string> pcSignKeyHashNamedBy(const JsonValue& ceremony,
                                                const AccountSpkis& keys) {
  auto signHash = sha256Hex(keys.signSpki);
  auto agreeHash = sha256Hex(keys.agreeSpki);
  const JsonValue* pcSide = ceremony.member("pc");
  if (!signHash || !agreeHash || pcSide == nullptr ||
      pcSide->stringMember("signing_key_sha256") != *signHash ||
      pcSide->stringMember("agreement_key_sha256") != *agreeHash) {
    return std::nullopt;
  }
  return signHash;
}

// Without a confirmation the result is the JSON text null, and m_confirmation is left alone.
// Otherwise the confirmation is removed before it is tested, so a failed attempt spends it too.
std::optional<std::string> ScrProtocolEngine::takeConfirmationNonce(const FrozenCeremony& frozen,
                                                                    bool given) {
  if (!given) return std::string("null");
  if (!m_confirmation) return std::nullopt;
  const ConfirmationState taken = std::move(*m_confirmation);
  m_confirmation.reset();
  if (m_generation.load() != taken.generation || !taken.frozen.equals(frozen) ||
      m_clock.ticksMs() >= taken.deadlineTicks || m_clock.nowUnixMs() >= taken.expiresMs) {
    return std::nullopt;
  }
  return quoteJsonString(taken.nonce);
}

// Gives 0 for anything unreadable, which callers taking a minimum treat as expired. Only the
// payload is read; the receipt's signature is not looked at here.
std::uint64_t receiptExpiresAt(const JsonValue& receipt) {
  const JsonValue* payloadText = receipt.member("payload_bytes");
  if (payloadText == nullptr || payloadText->kind != JsonKind::String) return 0;
  auto payload = decodeBase64Url(payloadText->stringValue, kCoreJsonMax);
  if (!payload || payload->empty()) return 0;
  auto parsed = parseJson(bytesToString(*payload));
  if (!parsed) return 0;
  const JsonValue* expires = parsed->member("expires_at");
  return expires != nullptr && expires->kind == JsonKind::Int ? expires->intValue : 0;
}

std::optional<Bytes32> hexToBytes32(std::string_view text) {
  Bytes32 out{};
  if (!fromHexInto(text, out)) return std::nullopt;
  return out;
}

// Exactly 32 decoded bytes, which take 43 characters without padding; 31 bytes fail the size test.
bool isBase64Url32(std::string_view text) {
  auto decoded = decodeBase64Url(text, 32);
  return decoded && decoded->size() == 32;
}

// Identifiers share the account reference's rule, so a change to isValidAccountRef changes both.
bool isIdentifier(std::string_view text) { return isValidAccountRef(text); }

// The order must be strictly ascending, which also rules out repeats: "a","a" fails because "a" is
// not less than itself. An empty list passes.
bool isSortedIdentifierList(const JsonValue& value) {
  if (value.kind != JsonKind::Array || value.arrayValue.size() > kIdentifierListMax) return false;
  const std::string* previous = nullptr;
  for (const JsonValue& item : value.arrayValue) {
    if (item.kind != JsonKind::String || !isIdentifier(item.stringValue)) return false;
    if (previous != nullptr && !(*previous < item.stringValue)) return false;
    previous = &item.stringValue;
  }
  return true;
}

}  // namespace qela::host
