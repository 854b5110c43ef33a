// The operations on the state: each reloads under both locks, checks, commits a copy, and
// changes the in-memory binding only after the commit.
#include <openssl/rand.h>

#include <algorithm>
#include <exception>

#include "qela/host/hashing/sha256.h"
#include "qela/host/state/scr_state_store.h"

namespace qela::host {
namespace {

bool allZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

bool sizeIn(std::span<const std::uint8_t> b, std::size_t min, std::size_t max) {
  return b.size() >= min && b.size() <= max;
}

// The lengths are compared too, so a mere prefix does not match. Two empty spans do match, and a
// record read from version 1 has an empty pin; that is why the callers test expectedPin.empty()
// first.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Status<StateStoreError> refused() { return Err{StateStoreError::refused}; }

// A newer checkpoint, or the same one again.
bool checkpointMovesOn(const PairingRecord& r, std::uint64_t auditSeq, const Bytes32& auditHash) {
  // With audit position 7 stored, 8 passes with any hash, 7 only with the stored hash, and 6 not
  // at all. The equal case lets a checkpoint already saved be applied again.
  return auditSeq > r.auditSeq || (auditSeq == r.auditSeq && auditHash == r.auditHash);
}

}  // namespace

// The pointer leads into m_state, which a successful commit replaces, so callers must finish with
// it before they commit. Null means the account is not paired.
const StoredPairing* ScrStateStore::entry(std::string_view accountRef) const {
  const auto it = m_state.pairings.find(std::string(accountRef));
  return it == m_state.pairings.end() ? nullptr : &it->second;
}

bool ScrStateStore::paired(std::string_view accountRef) const { return entry(accountRef); }

Status<StateStoreError> ScrStateStore::runStep(const Step& step) {
  if (!step) return Err{StateStoreError::stepFailed};
  try {
    if (step()) return {};
  } catch (...) {
    // A step's exception never leaves the store; both locks are released by the caller.
  }
  return Err{StateStoreError::stepFailed};
}

// Takes only the mutex and does not touch the file. The flag alone makes no account current; that
// takes selectAccount or completePairing.
void ScrStateStore::setBindingActive(bool active) {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  m_bindingActive = active;
}

// Does not go through underStateLock, which would return before its body ran if the locks failed;
// the in-memory part has to be cleared in any case.
void ScrStateStore::clearOnLogout() {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  m_currentAccount.clear();
  m_reservation.reset();
  m_bindingActive = false;
  if (!lockAndLoad().ok()) return;
  if (m_state.pendingFileRequest) {
    ScrState candidate = m_state;
    candidate.pendingFileRequest.reset();
    // A failure leaves the request stored; the next start of the program drops it.
    (void)commit(std::move(candidate));
  }
  m_namedLock->release();
}

// Makes a paired, unlocked account the current one. The binding must already be active, and a
// pairing without a pin is refused, because later operations compare the caller's pin with the
// stored one.
Status<StateStoreError> ScrStateStore::selectAccount(std::string_view accountRef) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const StoredPairing* e = entry(accountRef);
    if (!m_bindingActive || m_state.frozenCeremony || e == nullptr || e->locked ||
        e->record.pinJson.empty()) {
      return refused();
    }
    // Selecting the current account again keeps its pending request and reservation; only a change
    // of account drops them.
    if (m_currentAccount == accountRef) return {};
    if (m_state.pendingFileRequest) {
      ScrState candidate = m_state;
      candidate.pendingFileRequest.reset();
      QELA_TRY(commit(std::move(candidate)));
    }
    m_reservation.reset();
    m_currentAccount = std::string(accountRef);
    return {};
  });
}

// Hands out a copy without the consumed nonce hashes. It needs no active binding and reports a
// locked pairing too. An unpaired account is a success holding an empty optional, so callers can
// tell it from a failed load.
Result<std::optional<PairingLookup>, StateStoreError> ScrStateStore::pairingRecord(
    std::string_view accountRef) {
  return underStateLock([&]() -> Result<std::optional<PairingLookup>, StateStoreError> {
    const StoredPairing* e = entry(accountRef);
    if (e == nullptr) return std::optional<PairingLookup>{};
    return std::optional<PairingLookup>(PairingLookup{e->record, e->lockdownEpoch, e->locked});
  });
}

// Changes nothing, and the answer holds only while the locks do. freezeCeremony and
// completePairing therefore make the checks again between them.
Status<StateStoreError> ScrStateStore::canStartPairing(std::string_view accountRef) {
  return underStateLock([&]() -> Status<StateStoreError> {
    if (!isValidAccountRef(accountRef) || !m_currentAccount.empty() || m_state.pendingFileRequest ||
        m_state.frozenCeremony || paired(accountRef) || m_state.pairings.size() >= kPairingsMax) {
      return refused();
    }
    return {};
  });
}

Status<StateStoreError> ScrStateStore::freezeCeremony(FrozenCeremony ceremony) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const std::uint64_t now = m_clock.ticksMs();
    // A new ceremony must come with its audit fields empty or zero, the form readFrozen demands
    // while auditPrepared is false. The deadline is tested against now before the subtraction,
    // which would otherwise wrap. At tick 50000 a deadline of 350000 passes and 350001 is refused.
    if (!m_currentAccount.empty() || m_state.frozenCeremony || m_state.pendingFileRequest ||
        paired(ceremony.accountRef) || !isValidAccountRef(ceremony.accountRef) ||
        !sizeIn(ceremony.ceremonyJson, 1, kStateJsonMax) || ceremony.auditPrepared ||
        !ceremony.evidenceJson.empty() || !ceremony.auditEntryJson.empty() ||
        ceremony.auditSeq != 0 || !allZero(ceremony.evidenceHash) || !allZero(ceremony.auditHash) ||
        now >= ceremony.deadlineTicks || ceremony.deadlineTicks - now > kFrozenCeremonyWindowMs) {
      return refused();
    }
    // The caller's nonce is overwritten with this store's. Later calls compare the whole stored
    // ceremony with their expected one, so they must pass what frozenCeremony returns, not the
    // value given here.
    ceremony.instanceNonce = m_instanceNonce;
    ScrState candidate = m_state;
    candidate.frozenCeremony = std::move(ceremony);
    QELA_TRY(commit(std::move(candidate)));
    m_bindingActive = false;
    m_reservation.reset();
    return {};
  });
}

Result<std::optional<FrozenCeremonyLookup>, StateStoreError> ScrStateStore::frozenCeremony() {
  return underStateLock([&]() -> Result<std::optional<FrozenCeremonyLookup>, StateStoreError> {
    if (!m_state.frozenCeremony) return std::optional<FrozenCeremonyLookup>{};
    const FrozenCeremony& f = *m_state.frozenCeremony;
    // A ceremony that is not live is still returned, because abortFrozenCeremony needs an exact
    // copy to remove it.
    const bool live = f.instanceNonce == m_instanceNonce && m_clock.ticksMs() < f.deadlineTicks;
    return std::optional<FrozenCeremonyLookup>(FrozenCeremonyLookup{f, live});
  });
}

// Takes the ceremony from unprepared to prepared, once. Account, ceremony text, nonce and deadline
// must stay the same; only the audit fields change, and each must be filled, or readFrozen would
// refuse the saved file.
Status<StateStoreError> ScrStateStore::attachPreparedAudit(const FrozenCeremony& expected,
                                                           const FrozenCeremony& prepared) {
  return underStateLock([&]() -> Status<StateStoreError> {
    if (!m_state.frozenCeremony || !m_state.frozenCeremony->equals(expected) ||
        expected.auditPrepared || prepared.accountRef != expected.accountRef ||
        prepared.ceremonyJson != expected.ceremonyJson ||
        prepared.instanceNonce != expected.instanceNonce ||
        prepared.deadlineTicks != expected.deadlineTicks || !prepared.auditPrepared ||
        !sizeIn(prepared.evidenceJson, 1, kStateJsonMax) ||
        !sizeIn(prepared.auditEntryJson, 1, kStateJsonMax) || prepared.auditSeq == 0 ||
        allZero(prepared.evidenceHash) || allZero(prepared.auditHash)) {
      return refused();
    }
    ScrState candidate = m_state;
    candidate.frozenCeremony = prepared;
    return commit(std::move(candidate));
  });
}

Status<StateStoreError> ScrStateStore::completePairing(const FrozenCeremony& expected,
                                                       const PairingRecord& record,
                                                       std::uint64_t deadlineTicks) {
  return underStateLock([&]() -> Status<StateStoreError> {
    // The record must be a first pairing, epoch 1, and carry the audit position the ceremony was
    // prepared with. With 8 pairings stored a ninth is refused, since decodeState would not read
    // such a file back.
    if (m_clock.ticksMs() >= deadlineTicks || !m_state.frozenCeremony ||
        !m_state.frozenCeremony->equals(expected) || !expected.auditPrepared ||
        expected.accountRef != record.accountRef || paired(record.accountRef) ||
        m_state.pairings.size() >= kPairingsMax ||
        !sizeIn(record.certificateJson, 1, kStateJsonMax) ||
        !sizeIn(record.pinJson, 1, kStateJsonMax) ||
        !sizeIn(record.recoveryPolicyJson, 1, kStateJsonMax) || record.epoch != 1 ||
        record.auditSeq != expected.auditSeq || record.auditHash != expected.auditHash) {
      return refused();
    }
    ScrState candidate = m_state;
    // The pairing starts at lockdown epoch 0, unlocked and with no nonce used. It appears and the
    // ceremony goes in the same save, so no stored state has both or neither.
    candidate.pairings.emplace(record.accountRef, StoredPairing{record, 0, false, {}});
    candidate.frozenCeremony.reset();
    candidate.pendingFileRequest.reset();
    QELA_TRY(commit(std::move(candidate)));
    m_reservation.reset();
    // The new pairing becomes the current binding at once, without setBindingActive or
    // selectAccount.
    m_bindingActive = true;
    m_currentAccount = record.accountRef;
    return {};
  });
}

// Drops a ceremony whose account is not paired. The ceremony need not be live, so one left by an
// earlier process can be removed; deadlineTicks limits this call, not the ceremony.
Status<StateStoreError> ScrStateStore::abortFrozenCeremony(const FrozenCeremony& expected,
                                                           std::uint64_t deadlineTicks) {
  return underStateLock([&]() -> Status<StateStoreError> {
    if (m_clock.ticksMs() >= deadlineTicks || !m_state.frozenCeremony ||
        !m_state.frozenCeremony->equals(expected) || paired(expected.accountRef)) {
      return refused();
    }
    ScrState candidate = m_state;
    candidate.frozenCeremony.reset();
    candidate.pendingFileRequest.reset();
    QELA_TRY(commit(std::move(candidate)));
    m_reservation.reset();
    m_currentAccount.clear();
    m_bindingActive = false;
    return {};
  });
}

Status<StateStoreError> ScrStateStore::completeLockTransition(
    const FrozenCeremony& expected, std::span<const std::uint8_t> expectedPin,
    std::span<const std::uint8_t> newPin, bool locked, std::uint64_t deadlineTicks) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const StoredPairing* e = entry(expected.accountRef);
    // The lock state must change, so locking a locked pairing is refused. The audit position must
    // be later than the stored one: with 7 stored, 8 passes and 7 does not, unlike in
    // checkpointMovesOn.
    if (m_clock.ticksMs() >= deadlineTicks || !m_state.frozenCeremony ||
        !m_state.frozenCeremony->equals(expected) || !expected.auditPrepared || e == nullptr ||
        e->locked == locked || expectedPin.empty() || !sameBytes(expectedPin, e->record.pinJson) ||
        !sizeIn(newPin, 1, kStateJsonMax) || expected.auditSeq <= e->record.auditSeq) {
      return refused();
    }
    ScrState candidate = m_state;
    StoredPairing& stored = candidate.pairings.at(expected.accountRef);
    stored.record.pinJson.assign(newPin.begin(), newPin.end());
    stored.record.auditSeq = expected.auditSeq;
    stored.record.auditHash = expected.auditHash;
    // Counts changes both ways: from 0, locking gives 1 and unlocking then gives 2.
    stored.lockdownEpoch += 1;
    stored.locked = locked;
    candidate.frozenCeremony.reset();
    candidate.pendingFileRequest.reset();
    QELA_TRY(commit(std::move(candidate)));
    m_reservation.reset();
    // This holds after an unlock too: the binding has to be made active and the account selected
    // again before it can reserve a file request.
    m_currentAccount.clear();
    m_bindingActive = false;
    return {};
  });
}

// Replaces the pin and audit position of an unlocked pairing; no current binding is needed. To
// repeat the same checkpoint, the caller must pass the pin now stored as expectedPin, since the
// first run replaced the old one.
Status<StateStoreError> ScrStateStore::applyRestoreCheckpoint(
    std::span<const std::uint8_t> expectedPin, std::string_view accountRef,
    std::span<const std::uint8_t> newPin, std::uint64_t auditSeq, const Bytes32& auditHash) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const StoredPairing* e = entry(accountRef);
    if (e == nullptr || e->locked || expectedPin.empty() ||
        !sameBytes(expectedPin, e->record.pinJson) || !sizeIn(newPin, 1, kStateJsonMax) ||
        !checkpointMovesOn(e->record, auditSeq, auditHash)) {
      return refused();
    }
    ScrState candidate = m_state;
    PairingRecord& r = candidate.pairings.at(std::string(accountRef)).record;
    r.pinJson.assign(newPin.begin(), newPin.end());
    r.auditSeq = auditSeq;
    r.auditHash = auditHash;
    // The request is dropped whichever account it names, and the reservation after it, so a file
    // access has to start again from reserveFileRequest.
    candidate.pendingFileRequest.reset();
    QELA_TRY(commit(std::move(candidate)));
    m_reservation.reset();
    return {};
  });
}

// Moves the pin and the audit position on while the pending request stays stored for
// consumeFileRequestAndRun, which must then be given the new pin.
Status<StateStoreError> ScrStateStore::applyOpenCheckpoint(
    const PendingFileRequest& fileRequest, std::span<const std::uint8_t> expectedPin,
    std::span<const std::uint8_t> newPin, std::uint64_t auditSeq, const Bytes32& auditHash,
    std::uint64_t deadlineTicks) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const std::uint64_t now = m_clock.ticksMs();
    const StoredPairing* e = entry(fileRequest.accountRef);
    if (!m_bindingActive || m_state.frozenCeremony || e == nullptr || e->locked ||
        m_currentAccount != fileRequest.accountRef || !m_state.pendingFileRequest) {
      return refused();
    }
    const PendingFileRequest& q = *m_state.pendingFileRequest;
    // The expiry can only come nearer: with 31000 stored, a deadline of 20000 gives 20000, and one
    // of 40000 leaves 31000.
    const std::uint64_t narrowed = std::min(q.expiresTicks, deadlineTicks);
    if (q.instanceNonce != m_instanceNonce || q.requestNonce != fileRequest.requestNonce ||
        q.requestHash != fileRequest.requestHash || q.sessionHandle != fileRequest.sessionHandle ||
        q.signedAction != fileRequest.signedAction || q.targetJson != fileRequest.targetJson ||
        now < q.reservedAtTicks || now >= narrowed || expectedPin.empty() ||
        !sameBytes(expectedPin, e->record.pinJson) || !sizeIn(newPin, 1, kStateJsonMax) ||
        !checkpointMovesOn(e->record, auditSeq, auditHash)) {
      return refused();
    }
    ScrState candidate = m_state;
    PairingRecord& r = candidate.pairings.at(fileRequest.accountRef).record;
    r.pinJson.assign(newPin.begin(), newPin.end());
    r.auditSeq = auditSeq;
    r.auditHash = auditHash;
    // Both fields are set, since readPending refuses a file in which they differ. The checks above
    // put now at or after the reservation and before the narrowed expiry, so the window cannot
    // become empty.
    candidate.pendingFileRequest->deadlineTicks = narrowed;
    candidate.pendingFileRequest->expiresTicks = narrowed;
    return commit(std::move(candidate));
  });
}

// Gives out a fresh nonce and a deadline, and records them in memory only. There is one slot at a
// time: it blocks another until it is stored, cancelled or cleared.
Result<FileRequestSlot, StateStoreError> ScrStateStore::reserveFileRequest(
    std::string_view accountRef) {
  return underStateLock([&]() -> Result<FileRequestSlot, StateStoreError> {
    const std::uint64_t now = m_clock.ticksMs();
    const StoredPairing* e = entry(accountRef);
    if (!m_bindingActive || m_state.frozenCeremony || e == nullptr || m_state.pendingFileRequest ||
        m_reservation || m_currentAccount != accountRef || e->locked ||
        now > UINT64_MAX - kFileRequestWindowMs) {
      return Err{StateStoreError::refused};
    }
    FileRequestSlot slot;
    if (RAND_bytes(slot.requestNonce.data(), static_cast<int>(slot.requestNonce.size())) != 1) {
      return Err{StateStoreError::unavailable};
    }
    // Cannot wrap, because the check above refuses a clock too close to the maximum. At tick 1000
    // the deadline is 31000.
    slot.deadlineTicks = now + kFileRequestWindowMs;
    m_reservation = FileRequestReservation{std::string(accountRef), slot.requestNonce,
                                           m_instanceNonce, now, slot.deadlineTicks};
    return slot;
  });
}

Status<StateStoreError> ScrStateStore::putPendingFileRequest(
    const PendingFileRequest& fileRequest) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const std::uint64_t now = m_clock.ticksMs();
    const StoredPairing* e = entry(fileRequest.accountRef);
    if (!m_bindingActive || m_state.frozenCeremony || e == nullptr || m_state.pendingFileRequest ||
        !m_reservation || m_currentAccount != fileRequest.accountRef || e->locked) {
      return refused();
    }
    const FileRequestReservation& slot = *m_reservation;
    // The request must be the one reserved, for the certificate and epoch the pairing has now. Its
    // deadline may be earlier than the slot's but not later: with a slot ending at 31000, 25000
    // passes and 31001 is refused.
    if (slot.accountRef != fileRequest.accountRef || slot.instanceNonce != m_instanceNonce ||
        slot.requestNonce != fileRequest.requestNonce ||
        e->record.certHash != fileRequest.pairCertHash ||
        e->record.epoch != fileRequest.bindingEpoch ||
        !sizeIn(fileRequest.signedAction, 1, kStateJsonMax) ||
        !sizeIn(fileRequest.targetJson, 1, kStateJsonMax) || now >= fileRequest.deadlineTicks ||
        fileRequest.deadlineTicks > slot.deadlineTicks || now < slot.reservedAtTicks) {
      return refused();
    }
    PendingFileRequest stored = fileRequest;
    // These three fields are set here, whatever the caller put in them. expiresTicks must equal
    // the deadline, or the saved file would not decode.
    stored.instanceNonce = m_instanceNonce;
    stored.reservedAtTicks = slot.reservedAtTicks;
    stored.expiresTicks = fileRequest.deadlineTicks;
    ScrState candidate = m_state;
    candidate.pendingFileRequest = std::move(stored);
    QELA_TRY(commit(std::move(candidate)));
    // Kept until the save has succeeded, so after a failed save the same slot can be tried again.
    m_reservation.reset();
    return {};
  });
}

// Succeeds when nothing matches, so it may be repeated. Account and nonce must both match, which
// keeps a late cancel from dropping a newer request.
Status<StateStoreError> ScrStateStore::cancelPendingFileRequest(std::string_view accountRef,
                                                                const Bytes32& requestNonce) {
  return underStateLock([&]() -> Status<StateStoreError> {
    if (m_reservation && m_reservation->accountRef == accountRef &&
        m_reservation->requestNonce == requestNonce) {
      m_reservation.reset();
    }
    const auto& q = m_state.pendingFileRequest;
    if (q && q->accountRef == accountRef && q->requestNonce == requestNonce) {
      ScrState candidate = m_state;
      candidate.pendingFileRequest.reset();
      return commit(std::move(candidate));
    }
    return {};
  });
}

Status<StateStoreError> ScrStateStore::consumeFileRequestAndRun(
    const FileRequestConsumption& consumption, std::span<const std::uint8_t> expectedPin,
    std::uint64_t deadlineTicks, const Step& step) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const StoredPairing* e = entry(consumption.accountRef);
    if (e == nullptr || expectedPin.empty() || !sameBytes(expectedPin, e->record.pinJson) ||
        m_clock.ticksMs() >= deadlineTicks) {
      return refused();
    }
    // The request is used up in the file before the step starts, so a failing step cannot make the
    // approval usable again. e must not be used after this line, as the commit replaces the state.
    QELA_TRY(consumePendingFileRequest(consumption));
    return runStep(step);
  });
}

// Runs inside the caller's underStateLock and must not enter it again, since m_stateMutex is not
// recursive.
Status<StateStoreError> ScrStateStore::consumePendingFileRequest(
    const FileRequestConsumption& consumption) {
  const StoredPairing* e = entry(consumption.accountRef);
  if (!m_bindingActive || m_state.frozenCeremony || e == nullptr || !m_state.pendingFileRequest ||
      m_currentAccount != consumption.accountRef || e->locked) {
    return refused();
  }
  const auto approvalHash = sha256(consumption.approvalNonce);
  if (!approvalHash) return Err{StateStoreError::unavailable};
  const PendingFileRequest& q = *m_state.pendingFileRequest;
  const std::uint64_t now = m_clock.ticksMs();
  // The stored request and the pairing are both held against the consumption, so a request made
  // for an earlier certificate or epoch is refused. At 100000 hashes the account can consume no
  // more, because readPairing refuses a longer list.
  if (e->consumedNonceHashes.size() >= kConsumedHashesMax ||
      q.accountRef != consumption.accountRef || q.pairCertHash != consumption.pairCertHash ||
      q.bindingEpoch != consumption.bindingEpoch || q.requestNonce != consumption.requestNonce ||
      q.sessionHandle != consumption.sessionHandle || q.targetJson != consumption.targetJson ||
      e->record.certHash != consumption.pairCertHash ||
      e->record.epoch != consumption.bindingEpoch) {
    return refused();
  }
  // An approval is used once.
  if (e->consumedNonceHashes.contains(*approvalHash)) return refused();
  // A request reserved at 1000 and expiring at 31000 is accepted at 30999 and refused at 31000.
  // The instance nonce rules out a request stored by an earlier process.
  if (q.reservedAtTicks >= q.expiresTicks ||
      q.expiresTicks - q.reservedAtTicks > kFileRequestWindowMs || now < q.reservedAtTicks ||
      now >= q.expiresTicks || q.instanceNonce != m_instanceNonce ||
      q.requestHash != consumption.requestHash) {
    return refused();
  }
  ScrState candidate = m_state;
  // The hash goes in and the request goes out in one save, so no stored state has the approval
  // used and its request still waiting.
  candidate.pairings.at(consumption.accountRef).consumedNonceHashes.insert(*approvalHash);
  candidate.pendingFileRequest.reset();
  return commit(std::move(candidate));
}

// Serves a step that needs the current binding but no approval, so nothing is saved. The deadline
// is tested once, before the step starts.
Status<StateStoreError> ScrStateStore::runWithCurrentBinding(
    std::string_view accountRef, std::span<const std::uint8_t> expectedPin,
    std::uint64_t deadlineTicks, const Step& step) {
  return underStateLock([&]() -> Status<StateStoreError> {
    const StoredPairing* e = entry(accountRef);
    if (!m_bindingActive || m_state.frozenCeremony || m_currentAccount != accountRef ||
        e == nullptr || e->locked || expectedPin.empty() ||
        !sameBytes(expectedPin, e->record.pinJson) || m_clock.ticksMs() >= deadlineTicks) {
      return refused();
    }
    return runStep(step);
  });
}

}  // namespace qela::host
