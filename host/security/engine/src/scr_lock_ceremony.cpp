// Completion of an audit-prepared lock ceremony: the core verifies the witness's confirmed commit
// against the stored pin, and the pin's successor, with the new lock state, replaces it. Until
// this reaches the PC, every later checkpoint would describe a pin the PC does not hold.

#include <algorithm>
#include <limits>

#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"

namespace qela::host {

// The match is exact and case-sensitive, and completeLockCeremony refuses a ceremony with any
// other purpose.
bool isLockPurpose(std::string_view purpose) {
  return purpose == "LOCKDOWN" || purpose == "LOCKDOWN_CLEAR";
}

// Selects the domain under which evidence is hashed. The frozen hash and the recomputed one must
// use the same tag, or completion refuses evidence whose bytes are right.
std::string_view evidenceHashTag(bool lock) {
  return lock ? "lockdown-evidence" : "transition-evidence";
}

// Holds m_engineMutex from start to end. Every refusal returns the same ScrError::ceremony, so a
// caller cannot tell which check failed, and the store is not asked to change the pin before the
// last step.
Result<std::string, ScrError> ScrProtocolEngine::completeLockCeremony(const Bytes& evidence,
                                                                      const Bytes& witness,
                                                                      const Bytes& confirmation) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  // Copied now because takeConfirmationNonce resets m_confirmation, while its expiry and tick
  // deadline are still needed below.
  const std::optional<ConfirmationState> pendingConfirmation = m_confirmation;
  const std::uint64_t nowTick = m_clock.ticksMs();
  const std::uint64_t nowMs = m_clock.nowUnixMs();

  if (m_busy || !loadTrustRoots()) return refused;
  const auto stored = auditPreparedCeremony();
  if (!stored) return refused;
  const FrozenCeremony& frozen = stored->ceremony;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  if (!ceremony) return refused;
  const std::string purpose = ceremony->stringMember("purpose");
  if (!isLockPurpose(purpose)) return refused;
  const bool locking = purpose == "LOCKDOWN";

  auto evidenceValue = parseJson(bytesToString(evidence));
  auto witnessValue = parseJson(bytesToString(witness));
  auto confirmationValue = parseJson(bytesToString(confirmation));
  if (!evidenceValue || !witnessValue || !confirmationValue) return refused;
  // Compared in canonical form: the caller's white space does not matter, but the content must be
  // exactly what was frozen with the audit.
  auto canonicalEvidence = canonicalBytes(serializeJson(*evidenceValue));
  if (!canonicalEvidence || *canonicalEvidence != frozen.evidenceJson) return refused;
  auto evidenceHash = domainHash(evidenceHashTag(true), bytesToString(*canonicalEvidence));
  if (!evidenceHash || *evidenceHash != toHex(frozen.evidenceHash)) return refused;
  // A lock ceremony is only ever completed on the witness's confirmation for this PC's nonce.
  auto confirmationNonce = takeConfirmationNonce(frozen, true);
  // The evidence is checked before the nonce is taken, so a mismatch there does not use the
  // confirmation up. Any refusal from here on does.
  if (!confirmationNonce || !pendingConfirmation) return refused;
  // receiptExpiresAt gives 0 for a receipt it cannot read; the minimum is then 0 and the next test
  // refuses.
  const std::uint64_t expiry =
      std::min({receiptExpiresAt(*confirmationValue), receiptExpiresAt(*witnessValue),
                pendingConfirmation->expiresMs});
  // The first half keeps expiry - nowMs from wrapping, the second keeps the tick sum from
  // overflowing. With nowMs 1000, expiry 31000 and nowTick 500, the sum is 30500.
  if (nowMs >= expiry || nowTick > std::numeric_limits<std::uint64_t>::max() - (expiry - nowMs)) {
    return refused;
  }
  const std::uint64_t deadline =
      std::min(pendingConfirmation->deadlineTicks, nowTick + (expiry - nowMs));

  // The stored pin, locked or not, as the record keeps it.
  auto lookup = m_store.pairingRecord(frozen.accountRef);
  // loadPinnedPairing cannot serve here: it refuses a locked pairing, and LOCKDOWN_CLEAR starts
  // from one. The pin is therefore compared with its record again, with either lock state allowed.
  if (!lookup.ok() || !lookup->has_value()) return refused;
  const PairingLookup found = **lookup;
  const PairingRecord& record = found.record;
  if (record.pinJson.empty() || record.pinJson.size() > kCoreJsonMax) return refused;
  auto pin = parseJson(bytesToString(record.pinJson));
  const JsonValue* pinLocked = pin ? pin->member("locked") : nullptr;
  if (pinLocked == nullptr || pinLocked->kind != JsonKind::Bool ||
      pinLocked->boolValue != found.locked ||
      pin->stringMember("account_ref") != frozen.accountRef ||
      pin->intMember("lockdown_epoch") != found.lockdownEpoch ||
      pin->intMember("audit_seq") != record.auditSeq ||
      pin->stringMember("audit_hash") != toHex(record.auditHash)) {
    return refused;
  }

  // The trust roots, pin and expected pair are already JSON text, and the nonce comes back quoted,
  // so they are joined without further quoting.
  const std::string context =
      R"({"version":1,"now_ms":)" + formatUnsigned(m_clock.nowUnixMs()) + R"(,"trust":)" +
      m_trustRootsCache + R"(,"pin":)" + bytesToString(record.pinJson) + R"(,"pair_expected":)" +
      pairExpectedJson(frozen, *ceremony) +
      R"(,"action_expected":null,"approval_nonce":null,"confirmation_nonce":)" +
      *confirmationNonce + "}";
  const std::string request = R"({"op":"lock","evidence":)" + bytesToString(*canonicalEvidence) +
                              R"(,"witness":)" + serializeJson(*witnessValue) +
                              R"(,"confirmation":)" + serializeJson(*confirmationValue) + "}";
  auto result = m_core.protocolVerify(context, request);
  if (!result || result->empty() || result->size() > kCoreJsonMax) return refused;
  auto verified = parseJson(*result);
  const JsonValue* newPin = verified ? verified->member("pin") : nullptr;
  const JsonValue* newLocked = newPin != nullptr ? newPin->member("locked") : nullptr;
  // The successor must be one lockdown epoch on, stand at the frozen audit position and carry the
  // lock state the purpose asks for. Epoch 0 becomes 1 by a lockdown and 2 by its clear.
  if (newLocked == nullptr || newLocked->kind != JsonKind::Bool ||
      newLocked->boolValue != locking || newPin->stringMember("account_ref") != frozen.accountRef ||
      newPin->intMember("lockdown_epoch") != found.lockdownEpoch + 1 ||
      newPin->intMember("audit_seq") != frozen.auditSeq ||
      newPin->stringMember("audit_hash") != toHex(frozen.auditHash)) {
    return refused;
  }
  auto newPinJson = canonicalBytes(serializeJson(*newPin));
  // Both clocks are read again, since the core's verification may have outlasted the window.
  if (!newPinJson || m_clock.ticksMs() >= deadline || m_clock.nowUnixMs() >= expiry) {
    return refused;
  }
  // The store gets the old pin bytes that were verified along with the new ones. The binding is
  // cleared only after it reports success.
  if (!m_store.completeLockTransition(frozen, record.pinJson, *newPinJson, locking, deadline)
           .ok()) {
    return refused;
  }
  // The ceremony is over; a binding forms again only through a restore of the new pin.
  clearBinding();
  return R"({"accountRef":)" + quoteJsonString(frozen.accountRef) + R"(,"locked":)" +
         (locking ? "true" : "false") + "}";
}

}  // namespace qela::host
