// Completion of an audit-prepared initial ceremony: the core verifies the pairing against the
// frozen ceremony, and the first pairing record of the account is stored and bound.

#include <algorithm>
#include <limits>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

// Turns an audit-prepared ceremony into the account's pairing record and binding. The evidence
// must match what was frozen, the core then verifies it together with the witness and an optional
// confirmation, and the record is built from the pin the core returns. A first completion takes
// its time limits from the ceremony and its receipts; a resumed one takes them from the
// confirmation begun earlier. The store is written before the bound members change, so a refusal
// on the way leaves the binding as it was.
constexpr std::size_t kSpkiTextMax = 256;
// The phone's agreement key has a limit of its own; the other three keys of the pin are held to
// 256.
constexpr std::size_t kPhoneAgreeKeyMax = 4096;

// The hash of a base64url key as the record keeps it.
std::optional<Bytes32> keyHashOf(const JsonValue& pin, std::string_view member,
                                 std::size_t maxBytes) {
  auto key = decodeBase64Url(pin.stringMember(member), maxBytes);
  if (!key) return std::nullopt;
  auto hash = sha256Hex(*key);
  if (!hash) return std::nullopt;
  return hexToBytes32(*hash);
}

}  // namespace

// Builds what the core must find in the evidence. Audit position, account and original payload
// come from the frozen record, the rest from the parsed ceremony. A missing pc or phone side gives
// an empty client nonce instead of an error, which leaves the refusal to the core's comparison.
std::string pairExpectedJson(const FrozenCeremony& frozen, const JsonValue& ceremony) {
  const JsonValue* pcSide = ceremony.member("pc");
  const JsonValue* phoneSide = ceremony.member("phone");
  return R"({"original_payload":)" + quoteJsonString(encodeBase64Url(frozen.ceremonyJson)) +
         R"(,"user_id":)" + quoteJsonString(ceremony.stringMember("user_id")) +
         R"(,"account_ref":)" + quoteJsonString(frozen.accountRef) + R"(,"purpose":)" +
         quoteJsonString(ceremony.stringMember("purpose")) + R"(,"operation_id":)" +
         quoteJsonString(ceremony.stringMember("operation_id")) + R"(,"nonce":)" +
         quoteJsonString(ceremony.stringMember("nonce")) + R"(,"pc_client_nonce":)" +
         quoteJsonString(pcSide != nullptr ? pcSide->stringMember("client_nonce") : "") +
         R"(,"phone_client_nonce":)" +
         quoteJsonString(phoneSide != nullptr ? phoneSide->stringMember("client_nonce") : "") +
         R"(,"audit_seq":)" + formatUnsigned(frozen.auditSeq) + R"(,"audit_hash":)" +
         quoteJsonString(toHex(frozen.auditHash)) + "}";
}

// A null confirmation means the first completion of a live ceremony; otherwise the confirmation
// takes over as the source of the time limits. The lock is held during the core call as well, so
// no other engine step that takes the mutex can come between the checks and the store.
Result<std::string, ScrError> ScrProtocolEngine::completeInitialCeremony(
    const Bytes& evidence, const Bytes& witness, const Bytes* confirmation) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  // Copied now because takeConfirmationNonce and the core call come before its last use.
  const std::optional<ConfirmationState> pendingConfirmation = m_confirmation;
  const std::uint64_t nowTick = m_clock.ticksMs();
  const std::uint64_t nowMs = m_clock.nowUnixMs();

  // m_busy is set while a signature is being made with the mutex released, so holding the mutex
  // alone does not show that the engine is idle.
  if (m_busy || !loadTrustRoots()) return refused;
  const auto stored = auditPreparedCeremony();
  if (!stored) return refused;
  const FrozenCeremony& frozen = stored->ceremony;
  const bool live = stored->live;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  auto evidenceValue = parseJson(bytesToString(evidence));
  if (!ceremony || !evidenceValue || isLockPurpose(ceremony->stringMember("purpose"))) {
    return refused;
  }
  // The comparison is made on canonical bytes, so the caller's own layout of the JSON does not
  // matter, while any change in content is refused. The same bytes go to the core later.
  auto canonicalEvidence = canonicalBytes(serializeJson(*evidenceValue));
  if (!canonicalEvidence || *canonicalEvidence != frozen.evidenceJson) return refused;
  auto evidenceHash = domainHash(evidenceHashTag(false), bytesToString(*canonicalEvidence));
  if (!evidenceHash || *evidenceHash != toHex(frozen.evidenceHash)) return refused;
  auto witnessValue = parseJson(bytesToString(witness));
  std::optional<JsonValue> confirmationValue;
  if (confirmation != nullptr) confirmationValue = parseJson(bytesToString(*confirmation));
  // A confirmation that was given but does not parse is refused; it must not be taken for a
  // completion without one.
  if (!witnessValue || (confirmation != nullptr && !confirmationValue)) return refused;
  auto confirmationNonce = takeConfirmationNonce(frozen, confirmation != nullptr);
  if (!confirmationNonce) return refused;

  // The earliest expiry of what the completion relies on, and the deadline it gives.
  std::uint64_t expiry = 0;
  std::uint64_t baseDeadline = 0;
  if (confirmation != nullptr) {
    if (!pendingConfirmation) return refused;
    // The ceremony's own expiry and its live flag play no part on this path, so a ceremony whose
    // time has passed can still be completed with a fresh confirmation.
    expiry = std::min(receiptExpiresAt(*confirmationValue), pendingConfirmation->expiresMs);
    baseDeadline = pendingConfirmation->deadlineTicks;
  } else {
    const JsonValue* permit = evidenceValue->member("enrollment_permit");
    const JsonValue* keys = evidenceValue->member("keys");
    if (!live || permit == nullptr || keys == nullptr || keys->kind != JsonKind::Array) {
      return refused;
    }
    // Everything relied on must still be valid, so the earliest expiry wins: witness 9000,
    // ceremony 8000, permit 8500 and attestations 7500 and 8200 give 7500.
    expiry = std::min({receiptExpiresAt(*witnessValue), ceremony->intMember("expires_at"),
                       receiptExpiresAt(*permit)});
    for (const JsonValue& key : keys->arrayValue) {
      const JsonValue* attestation = key.member("attestation_receipt");
      if (key.kind != JsonKind::Object || attestation == nullptr) return refused;
      expiry = std::min(expiry, receiptExpiresAt(*attestation));
    }
    baseDeadline = frozen.deadlineTicks;
  }
  // An expiry already reached is refused first, which keeps the subtraction from wrapping; the
  // second test does the same for the addition below.
  if (nowMs >= expiry || nowTick > std::numeric_limits<std::uint64_t>::max() - (expiry - nowMs)) {
    return refused;
  }
  // At tick 5000 and time 100000, an expiry of 120000 allows tick 25000; a base deadline of 22000
  // is earlier and wins.
  const std::uint64_t deadline = std::min(baseDeadline, nowTick + (expiry - nowMs));

  // The ceremony must name the keys this PC holds for the account.
  auto keysAtStart = resumeAccountKeys(frozen.accountRef);
  if (!keysAtStart || !pcSignKeyHashNamedBy(*ceremony, *keysAtStart)) return refused;

  const std::string expected = pairExpectedJson(frozen, *ceremony);
  // The pin is null because this pairing is what creates it. The nonce is put in as it is, already
  // JSON text.
  const std::string context = R"({"version":1,"now_ms":)" + formatUnsigned(m_clock.nowUnixMs()) +
                              R"(,"trust":)" + m_trustRootsCache +
                              R"(,"pin":null,"pair_expected":)" + expected +
                              R"(,"action_expected":null,"approval_nonce":null,)"
                              R"("confirmation_nonce":)" +
                              *confirmationNonce + "}";
  const std::string request =
      R"({"op":"pair","evidence":)" + bytesToString(*canonicalEvidence) + R"(,"witness":)" +
      serializeJson(*witnessValue) + R"(,"confirmation":)" +
      (confirmationValue ? serializeJson(*confirmationValue) : std::string("null")) + "}";
  auto result = m_core.protocolVerify(context, request);
  if (!result || result->empty() || result->size() > kCoreJsonMax) return refused;
  auto verified = parseJson(*result);
  if (!verified) return refused;
  // The core call takes time, so the confirmation's window is checked again; the combined deadline
  // follows just before the store is written.
  if (confirmation != nullptr && (m_clock.ticksMs() >= pendingConfirmation->deadlineTicks ||
                                  m_clock.nowUnixMs() >= pendingConfirmation->expiresMs)) {
    return refused;
  }

  const JsonValue* pin = verified->member("pin");
  // The core's verdict must be about this account, the two keys this PC held at the start and the
  // frozen evidence. Without this, a valid pin for other keys could be stored under the account.
  if (pin == nullptr || pin->kind != JsonKind::Object ||
      pin->stringMember("account_ref") != frozen.accountRef ||
      pin->stringMember("pc_sign_spki") != encodeBase64Url(keysAtStart->signSpki) ||
      pin->stringMember("pc_agree_spki") != encodeBase64Url(keysAtStart->agreeSpki) ||
      verified->stringMember("evidence_hash") != *evidenceHash) {
    return refused;
  }

  const JsonValue* certificate = evidenceValue->member("certificate");
  const JsonValue* policy = pin->member("recovery_policy");
  if (certificate == nullptr || policy == nullptr) return refused;
  // Filled from the verified pin, apart from the certificate, which comes from the evidence the
  // core has just checked.
  PairingRecord record;
  record.accountRef = frozen.accountRef;
  record.epoch = pin->intMember("epoch");
  record.auditSeq = pin->intMember("audit_seq");
  auto pinJson = canonicalBytes(serializeJson(*pin));
  auto certificateJson = canonicalBytes(serializeJson(*certificate));
  auto policyJson = canonicalBytes(serializeJson(*policy));
  auto certHash = hexToBytes32(verified->stringMember("cert_hash"));
  auto auditHashBytes = hexToBytes32(pin->stringMember("audit_hash"));
  if (!pinJson || !certificateJson || !policyJson || !certHash || !auditHashBytes) {
    return refused;
  }
  record.pinJson = std::move(*pinJson);
  record.certificateJson = std::move(*certificateJson);
  record.recoveryPolicyJson = std::move(*policyJson);
  record.certHash = *certHash;
  record.auditHash = *auditHashBytes;
  // Computed here over the same canonical policy bytes that the record keeps, so the stored hash
  // and the stored policy match.
  auto policyHash = domainHash("recovery-policy", bytesToString(record.recoveryPolicyJson));
  auto policyHashBytes = policyHash ? hexToBytes32(*policyHash) : std::nullopt;
  auto pcSignHash = keyHashOf(*pin, "pc_sign_spki", kSpkiTextMax);
  auto pcAgreeHash = keyHashOf(*pin, "pc_agree_spki", kSpkiTextMax);
  auto phoneSignHash = keyHashOf(*pin, "phone_sign_spki", kSpkiTextMax);
  auto phoneAgreeHash = keyHashOf(*pin, "phone_agree_spki", kPhoneAgreeKeyMax);
  if (!policyHashBytes || !pcSignHash || !pcAgreeHash || !phoneSignHash || !phoneAgreeHash) {
    return refused;
  }
  record.recoveryPolicyHash = *policyHashBytes;
  record.pcSignKeyHash = *pcSignHash;
  record.pcAgreeKeyHash = *pcAgreeHash;
  record.phoneSignKeyHash = *phoneSignHash;
  record.phoneAgreeKeyHash = *phoneAgreeHash;

  // The keys did not change while the core verified.
  auto keysNow = resumeAccountKeys(frozen.accountRef);
  if (!keysNow || keysNow->signSpki != keysAtStart->signSpki ||
      keysNow->agreeSpki != keysAtStart->agreeSpki || m_clock.ticksMs() >= deadline ||
      m_clock.nowUnixMs() >= expiry) {
    return refused;
  }
  // The deadline goes along to the store, and a refusal there leaves the binding and the
  // generation unchanged.
  if (!m_store.completePairing(frozen, record, deadline).ok()) return refused;

  // Work begun under the old generation now fails its own comparison, as in finishRestore and
  // applyOpenCheckpoint. The resets below drop the steps that were waiting.
  ++m_generation;
  m_pendingRestore.reset();
  m_preparedIdentity.reset();
  m_begunCeremony.reset();
  m_confirmation.reset();
  m_boundAccount = frozen.accountRef;
  // The very bytes that were stored, since applyOpenCheckpoint and finishRestore compare pins byte
  // by byte.
  m_boundPinBytes = record.pinJson;
  m_store.setBindingActive(true);
  return R"({"bound":true,"accountRef":)" + quoteJsonString(frozen.accountRef) + R"(,"certHash":)" +
         quoteJsonString(verified->stringMember("cert_hash")) + R"(,"userId":)" +
         quoteJsonString(pin->stringMember("user_id")) + R"(,"deviceId":)" +
         quoteJsonString(pin->stringMember("pc_device_id")) + "}";
}

}  // namespace qela::host
