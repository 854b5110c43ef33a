// Binding restore: after a restart, or a logout, a stored pairing becomes the current binding
// again only once the witness service's checkpoint shows that its pin is still the account's
// current state. The checkpoint also moves the pin's audit position, never backwards.

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "qela/base64url.h"
#include "qela/host/engine/scr_protocol_engine.h"

namespace qela::host {
namespace {

// Brings a stored pairing back as the binding in two calls, and moves the pin's audit position for
// a binding in use. beginRestore leaves a nonce, the exact pin bytes and two deadlines in
// m_pendingRestore; finishRestore takes that entry, has the core check the receipt against it,
// writes the new pin to the store and then sets the bound members. applyOpenCheckpoint makes the
// same two-member change to a pin without a pending restore. Each of the three holds m_engineMutex
// from its first line to its return.
constexpr std::uint64_t kRestoreWindowMs = 30000;

}  // namespace

// Outside the unnamed namespace because the confirmation and identity steps draw their nonces here
// too. A failed RAND_bytes gives nullopt, and the callers refuse rather than go on without a
// nonce.
std::optional<std::string> randomNonce32() {
  Bytes32 random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  std::string nonce = encodeBase64Url(random);
  secureWipe(random.data(), random.size());
  return nonce;
}

// The binding is cleared before the first check, so a refused restore also costs the PC the
// binding it had.
Result<RestoreStart, ScrError> ScrProtocolEngine::beginRestore(const std::string& accountRef) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  clearBinding();
  const Err<ScrError> refused{ScrError::restore};
  auto frozen = m_store.frozenCeremony();
  // A ceremony state that cannot be read counts like a frozen ceremony: both refuse the restore.
  if (!frozen.ok() || frozen->has_value()) return refused;
  const std::uint64_t nowMs = m_clock.nowUnixMs();
  const std::uint64_t nowTick = m_clock.ticksMs();

  auto pinned = loadPinnedPairing(accountRef, false);
  if (!pinned) {
    // A pairing kept by the first state-file version has no pin, and only a new pairing helps.
    auto lookup = m_store.pairingRecord(accountRef);
    if (lookup.ok() && lookup->has_value() && (*lookup)->record.pinJson.empty()) {
      return Err{ScrError::upgradeRequired};
    }
    return refused;
  }
  // Both limits are tested by subtraction, so the additions below cannot wrap and the expiry still
  // fits a JSON integer: a time of exactly kJsonIntMax - 30000 passes and expires at kJsonIntMax.
  if (nowMs == 0 || nowMs > kJsonIntMax - kRestoreWindowMs ||
      nowTick > std::numeric_limits<std::uint64_t>::max() - kRestoreWindowMs) {
    return refused;
  }
  auto nonce = randomNonce32();
  if (!nonce) return refused;
  PendingRestore pending{accountRef,
                         *nonce,
                         pinned->record.pinJson,
                         nowTick + kRestoreWindowMs,
                         nowMs + kRestoreWindowMs,
                         m_generation.load()};
  // The deadlines count from clock readings taken before the pairing was loaded and the nonce
  // drawn. If that work used up the 30 seconds on either clock, no restore is left pending.
  if (m_clock.ticksMs() >= pending.deadlineTicks || m_clock.nowUnixMs() >= pending.expiresMs) {
    clearBinding();
    return refused;
  }
  // Built before the move below, which empties the nonce out of pending.
  RestoreStart start{accountRef, pending.checkpointNonce,
                     static_cast<std::int64_t>(pending.expiresMs)};
  m_pendingRestore = std::move(pending);
  return start;
}

// One receipt per beginRestore: the pending entry is taken out before the receipt is looked at, so
// a failed attempt needs a new nonce. A call with nothing pending is refused without touching the
// binding.
Result<BindingStatus, ScrError> ScrProtocolEngine::finishRestore(const Bytes& checkpointReceipt) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::restore};
  if (!m_pendingRestore) return refused;
  const PendingRestore restore = std::move(*m_pendingRestore);
  m_pendingRestore.reset();
  const auto fail = [&]() -> Result<BindingStatus, ScrError> {
    clearBinding();
    return refused;
  };
  // Both clocks must agree, so setting the wall clock back does not lengthen the window. The end
  // is exclusive: begun at tick 1000, the restore is over at tick 31000.
  const auto inWindow = [&] {
    return m_clock.ticksMs() < restore.deadlineTicks && m_clock.nowUnixMs() < restore.expiresMs;
  };

  // The receipt goes into the request as it is; only one JSON object may go there, so nothing
  // in it can add members to the request or end it early.
  const std::string receiptText = bytesToString(checkpointReceipt);
  auto receipt = checkpointReceipt.empty() || checkpointReceipt.size() > kCoreJsonMax
                     ? std::nullopt
                     : parseJson(receiptText);
  // A changed generation means the binding state moved on since beginRestore, for example through
  // a completed pairing, and the receipt no longer applies.
  if (!receipt || receipt->kind != JsonKind::Object || m_generation.load() != restore.generation ||
      !inWindow()) {
    return fail();
  }
  auto pinned = loadPinnedPairing(restore.accountRef, false);
  // The store must still hold the pin byte for byte as beginRestore saw it, since the core is
  // about to judge that pin.
  if (!pinned || pinned->record.pinJson != restore.pinJson) return fail();

  const std::string pinText = bytesToString(restore.pinJson);
  // The checkpoint nonce travels as confirmation_nonce, which ties the receipt to this one
  // attempt; the other expectations stay null.
  const std::string context = R"({"version":1,"now_ms":)" + formatUnsigned(m_clock.nowUnixMs()) +
                              R"(,"trust":)" + m_trustRootsCache + R"(,"pin":)" + pinText +
                              R"(,"pair_expected":null,"action_expected":null,)"
                              R"("approval_nonce":null,"confirmation_nonce":)" +
                              quoteJsonString(restore.checkpointNonce) + "}";
  const std::string request = R"({"op":"checkpoint","receipt":)" + receiptText + "}";
  auto result = m_core.protocolVerify(context, request);
  if (!result || result->empty() || result->size() > kCoreJsonMax) return fail();
  auto checkpoint = parseJson(*result);
  if (!checkpoint || !inWindow()) return fail();

  const JsonValue* expiresAt = checkpoint->member("expires_at");
  const JsonValue* auditSeq = checkpoint->member("audit_seq");
  const JsonValue* auditHash = checkpoint->member("audit_hash");
  // The checkpoint may expire before the restore window but not after it. With a window ending at
  // 50000, an expiry of 45000 is accepted until that time, and 50001 is refused outright, not cut
  // down to 50000.
  if (expiresAt == nullptr || expiresAt->kind != JsonKind::Int ||
      expiresAt->intValue > restore.expiresMs || m_clock.nowUnixMs() >= expiresAt->intValue ||
      auditSeq == nullptr || auditSeq->kind != JsonKind::Int || auditHash == nullptr ||
      auditHash->kind != JsonKind::String) {
    return fail();
  }
  auto auditHashBytes = hexToBytes32(auditHash->stringValue);
  if (!auditHashBytes) return fail();

  // Works on a copy of the whole pin, so every member but the two audit ones keeps its value.
  JsonValue updated = pinned->pin;
  updated.objectValue["audit_seq"] = *auditSeq;
  updated.objectValue["audit_hash"] = *auditHash;
  auto updatedPin = canonicalBytes(serializeJson(updated));
  if (!updatedPin || updatedPin->empty()) return fail();
  // The store gets the old pin along with the new one. The bound members change after it reports
  // success, so they do not name a pin that was not stored.
  if (!m_store
           .applyRestoreCheckpoint(restore.pinJson, restore.accountRef, *updatedPin,
                                   auditSeq->intValue, *auditHashBytes)
           .ok()) {
    return fail();
  }

  m_boundAccount = restore.accountRef;
  m_boundPinBytes = *updatedPin;
  m_store.setBindingActive(true);
  // A failure from here on clears the binding, but nothing here puts the old pin back: the stored
  // audit position has already moved.
  if (!m_store.selectAccount(restore.accountRef).ok() || !inWindow()) return fail();
  auto current = loadPinnedPairing(restore.accountRef, true);
  if (!current) return fail();
  return BindingStatus{true, restore.accountRef, current->pin.stringMember("user_id"),
                       current->pin.stringMember("pc_device_id")};
}

}  // namespace qela::host

namespace qela::host {

// Returns the new pin, or nullopt with the bound members as they were. Unlike finishRestore, a
// refusal here does not clear the binding.
std::optional<Bytes> ScrProtocolEngine::applyOpenCheckpoint(const OpenCheckpoint& checkpoint) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const PendingFileRequest& request = checkpoint.fileRequest;
  auto pinned = loadPinnedPairing(request.accountRef, true);
  // The checkpoint was obtained for one pin and one generation. If either has changed since, its
  // audit position would be written into a pin it does not belong to.
  if (!pinned || !std::ranges::equal(pinned->record.pinJson, checkpoint.expectedPin) ||
      m_generation.load() != checkpoint.expectedGeneration) {
    return std::nullopt;
  }
  auto auditHash = hexToBytes32(checkpoint.auditHash);
  if (!auditHash) return std::nullopt;
  JsonValue updated = pinned->pin;
  updated.objectValue["audit_seq"] = checkpoint.auditSeq;
  JsonValue hashValue;
  hashValue.kind = JsonKind::String;
  hashValue.stringValue = checkpoint.auditHash;
  updated.objectValue["audit_hash"] = std::move(hashValue);
  auto newPin = canonicalBytes(serializeJson(updated));
  if (!newPin || newPin->empty()) return std::nullopt;
  const std::uint64_t auditSeq =
      checkpoint.auditSeq.kind == JsonKind::Int ? checkpoint.auditSeq.intValue : 0;
  if (!m_store
           .applyOpenCheckpoint(request, pinned->record.pinJson, *newPin, auditSeq, *auditHash,
                                checkpoint.deadlineTicks)
           .ok()) {
    return std::nullopt;
  }
  // Every later call of this binding carries the pin at its new audit position.
  m_boundPinBytes = *newPin;
  return newPin;
}

}  // namespace qela::host
