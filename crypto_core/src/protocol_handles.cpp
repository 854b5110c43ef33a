/*
 * Stores verified state under random ids and gives it back once, to a caller that presents the
 * same pin and trust. An entry starts in the pending map with a timer; a v3 take moves it out and
 * registers an in-flight attempt, which stays until v3Finish, while protocolTake hands the entry
 * over without one. Cancel and clear therefore work on both maps: they erase pending entries and
 * only mark attempts, and the working operation learns of the mark through v3AttemptValid. The
 * stores share one insert routine, which applies the limits under the mutex.
 */
#include "protocol_handles.h"

#include <openssl/rand.h>
#include <qela/hex.h>

#include <algorithm>
#include <array>

namespace qela::scr {

namespace {

// RAND_bytes reports success only with 1; any other result stores nothing. Hex doubles the length,
// which gives the 2 * kHandleBytes characters that handleID asks for.
ScrResult<std::string> randomHandleID() {
  std::array<std::uint8_t, kHandleBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Err{errCrypto};
  return toHex(raw);
}

Ticks millis(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

template <RecordType T>
std::string recordHash(const T& record) {
  const auto bytes = dtoBytes(record);
  return bytes ? hash(*bytes) : std::string();
}

bool hasPinAndTrust(const NativeProtocolContext& c) { return c.pin && c.trust; }

}  // namespace

bool handleID(std::string_view text) noexcept { return isLowerHex(text, 2 * kHandleBytes); }

// The digest covers the record's whole canonical JSON, so a pin or trust that differs in one
// serialized field no longer matches a handle stored under the old one.
std::string contextHash(const LocalPairPin& pin) { return recordHash(pin); }
std::string contextHash(const LocalTrust& trust) { return recordHash(trust); }

// ---- Registry --------------------------------------------------------------------------------

ProtocolHandles::ProtocolHandles(const Clock& clock, Scheduler& scheduler,
                                 SessionRegistry& sessions)
    : m_clock(clock), m_scheduler(scheduler), m_sessions(sessions) {}

// Each timer callback captures `this`, so the timers still armed are cancelled before the members
// go.
ProtocolHandles::~ProtocolHandles() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, h] : m_pending) m_scheduler.cancel(h.timer);
}

// The count rises with each accepted protocolClear, whichever account it names, so a clear of
// another account also refuses a store that carries an older value.
std::uint64_t ProtocolHandles::protocolSerial() {
  std::lock_guard lock(m_mutex);
  return m_clearSerial;
}

// The entry is moved out first because erase destroys the map node and ends the iterator. On
// expiry this runs inside the callback of the very timer it cancels, by way of protocolCancel.
ProtocolHandle ProtocolHandles::removePending(Pending::iterator it) noexcept {
  ProtocolHandle h = std::move(it->second);
  m_pending.erase(it);
  m_scheduler.cancel(h.timer);
  return h;
}

// The caller holds the mutex. A taken candidate leaves the first sum and enters the second through
// its attempt, so its bytes stay counted until v3Finish.
std::uint64_t ProtocolHandles::candidateBytesHeld() const {
  std::uint64_t sum = 0;
  for (const auto& [id, h] : m_pending) {
    if (h.candidate) sum += h.candidate->body.size();
  }
  for (const auto& [id, a] : m_inflight) sum += static_cast<std::uint64_t>(a->candidateBytes);
  return sum;
}

// The common end of the store functions. Callers must have checked pin and trust, since both are
// dereferenced here. Without a serial the clear count is not compared.
ScrResult<std::string> ProtocolHandles::insert(const NativeProtocolContext& context,
                                               ProtocolHandle handle, Ticks deadline,
                                               std::optional<std::uint64_t> serial,
                                               bool countCandidates,
                                               const ProtocolHandle* takenUnder) {
  QELA_TRY_ASSIGN(id, randomHandleID());
  // Hashed before the lock: the records are the caller's and need no guard.
  handle.pinHash = takenUnder != nullptr ? takenUnder->pinHash : contextHash(*context.pin);
  handle.trustHash = takenUnder != nullptr ? takenUnder->trustHash : contextHash(*context.trust);
  std::lock_guard lock(m_mutex);
  // Measured after the lock is held, so time spent waiting for the mutex counts against the
  // deadline.
  const Ticks ttl = deadline - m_clock.monotonic();
  if (countCandidates && handle.candidate) {
    const std::uint64_t held = candidateBytesHeld();
    // Comparing with the remainder avoids unsigned wraparound, and the first test keeps the
    // subtraction valid. With 537000000 bytes held, 2024 remain: a body of 2024 bytes fits, one of
    // 2025 is refused.
    if (held > kCandidateBytesMax || handle.candidate->body.size() > kCandidateBytesMax - held) {
      return Err{errSession};
    }
  }
  // An id that names a live attempt is refused too: that attempt's finish would remove it.
  if ((serial && *serial != m_clearSerial) || ttl <= Ticks::zero() ||
      m_pending.size() + 2 * m_inflight.size() >= kHandleWeightMax || m_pending.contains(id) ||
      m_inflight.contains(id)) {
    return Err{errSession};
  }
  // The v3StoreHandle variants arrive with the account cleared and get the pin's; a recipient
  // handle brings its own.
  if (handle.account.empty()) handle.account = context.pin->accountRef;
  handle.expires = deadline;
  const auto [it, inserted] = m_pending.emplace(id, std::move(handle));
  (void)inserted;
  // The entry exists before its timer is armed, and the mutex held here keeps an early callback
  // waiting until the insert is complete. If scheduling throws, the entry goes again, so none
  // remains without an expiry timer.
  try {
    it->second.timer = m_scheduler.schedule(deadline, [this, id] { protocolCancel(id); });
  } catch (...) {
    m_pending.erase(it);
    return Err{errCrypto};
  }
  return id;
}

ScrResult<std::string> ProtocolHandles::v3StoreHandleSerial(const NativeProtocolContext& context,
                                                            ProtocolHandle handle, Ticks deadline,
                                                            std::uint64_t serial,
                                                            const ProtocolHandle* takenUnder) {
  if (!hasPinAndTrust(context)) return Err{errEvidence};
  // An account set by the caller is dropped, so that insert binds the handle to the context's pin.
  handle.account.clear();
  return insert(context, std::move(handle), deadline, serial, true, takenUnder);
}

ScrResult<std::string> ProtocolHandles::v3StoreHandle(const NativeProtocolContext& context,
                                                      ProtocolHandle handle, Ticks deadline,
                                                      const ProtocolHandle* takenUnder) {
  if (!hasPinAndTrust(context)) return Err{errEvidence};
  handle.account.clear();
  return insert(context, std::move(handle), deadline, std::nullopt, true, takenUnder);
}

ScrResult<std::string> ProtocolHandles::protocolStoreAtSerial(
    const NativeProtocolContext& context, std::shared_ptr<const VerifiedRequest> request,
    std::shared_ptr<const ApprovalPlan> plan, Ticks started, std::optional<Ticks> prior,
    std::uint64_t serial) {
  const std::uint64_t now = context.nowMs;
  // The expiry test comes before the subtraction, which would otherwise wrap. A request with more
  // than 30000 ms left is refused, not shortened.
  if (!hasPinAndTrust(context) || request == nullptr || now >= request->expires ||
      request->expires - now > kHandleLifetimeMaxMs) {
    return Err{errEvidence};
  }
  // Wall-clock time left becomes a monotonic deadline. With now 1000, a request expiry of 21000
  // and a plan expiry of 16000, the candidates are started plus 20 s and plus 15 s, and the plan
  // wins; a `prior` of started plus 10 s would lower it further.
  Ticks deadline = started + millis(request->expires - now);
  if (plan != nullptr) {
    if (now >= plan->core.expiresMs) return Err{errEvidence};
    deadline = std::min(deadline, started + millis(plan->core.expiresMs - now));
  }
  if (prior) deadline = std::min(deadline, *prior);
  ProtocolHandle h;
  h.request = std::move(request);
  h.plan = std::move(plan);
  return v3StoreHandleSerial(context, std::move(h), deadline, serial);
}

ScrResult<std::string> ProtocolHandles::v3StoreRecipientAt(
    const NativeProtocolContext& context, std::shared_ptr<const VerifiedV3Recipient> recipient,
    Ticks started) {
  const std::uint64_t now = context.nowMs;
  if (recipient == nullptr || !hasPinAndTrust(context) || now >= recipient->requestExpires ||
      recipient->requestExpires - now > kHandleLifetimeMaxMs) {
    return Err{errEvidence};
  }
  const Ticks deadline = started + millis(recipient->requestExpires - now);
  // Refuses a late call before the random draw and the hashing; insert repeats the test under the
  // mutex.
  if (deadline - m_clock.monotonic() <= Ticks::zero()) return Err{errSession};
  ProtocolHandle h;
  // Must be read before the pointer is moved on the next line. v3TakePair later compares this
  // account with the pin's.
  h.account = recipient->account;
  h.recipient = std::move(recipient);
  return insert(context, std::move(h), deadline, std::nullopt, false, nullptr);
}

ScrResult<ProtocolHandle> ProtocolHandles::protocolTake(std::string_view id,
                                                        const NativeProtocolContext& context,
                                                        bool wantsPlan) {
  // A malformed id is refused before the lookup and consumes nothing.
  if (!handleID(id)) return Err{errInput};
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(id);
  if (it == m_pending.end()) return Err{errSession};
  // Consumed from here on, whatever the checks decide.
  ProtocolHandle h = removePending(it);
  // The order matters: hasPinAndTrust stands before the pin and trust are dereferenced. The last
  // term keeps a plan handle from passing as a request handle and the reverse.
  const bool ok = !h.recipient && !h.candidate && !h.openTicket && !h.fileSession && h.request &&
                  m_clock.monotonic() < h.expires && hasPinAndTrust(context) &&
                  !context.pin->locked && contextHash(*context.pin) == h.pinHash &&
                  contextHash(*context.trust) == h.trustHash && (h.plan != nullptr) == wantsPlan;
  if (!ok) return Err{errSession};
  return h;
}

// The caller holds the mutex. The key is the plan id, or the only id of a single take; insert
// refuses ids already in flight, so a live attempt is not replaced.
void ProtocolHandles::registerAttempt(const std::shared_ptr<V3Attempt>& attempt) {
  m_inflight.insert_or_assign(attempt->planID, attempt);
}

ScrResult<TakenHandle> ProtocolHandles::v3TakeSingle(const NativeProtocolContext& context,
                                                     std::string_view id, HandleKind kind) {
  // Hashed before the lock to keep the guarded section short; without pin or trust the hashes stay
  // empty and `bound` refuses the take below.
  const bool bound = hasPinAndTrust(context);
  const std::string pinHash = bound ? contextHash(*context.pin) : std::string();
  const std::string trustHash = bound ? contextHash(*context.trust) : std::string();
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(id);
  if (it == m_pending.end()) return Err{errSession};
  ProtocolHandle h = removePending(it);
  bool kindMatches = false;
  switch (kind) {
    case HandleKind::request:
      // A plan handle carries its request too, so the request alone does not settle the kind.
      kindMatches = h.request && !h.plan;
      break;
    case HandleKind::candidate:
      kindMatches = h.candidate != nullptr;
      break;
    case HandleKind::ticket:
      kindMatches = h.openTicket != nullptr;
      break;
    case HandleKind::file:
      kindMatches = h.fileSession != nullptr;
      break;
  }
  const bool ok = kindMatches && handleID(id) && bound && !context.pin->locked &&
                  h.account == context.pin->accountRef && h.pinHash == pinHash &&
                  h.trustHash == trustHash && m_clock.monotonic() < h.expires;
  if (!ok) {
    // A ticket that cannot be used takes its requester session with it.
    if (h.openTicket) m_sessions.cancel(h.openTicket->sessionID);
    return Err{errSession};
  }
  auto attempt = std::make_shared<V3Attempt>();
  attempt->planID = std::string(id);
  attempt->account = h.account;
  // The size is copied so that candidateBytesHeld still counts the body after it has left the
  // pending map.
  if (h.candidate) attempt->candidateBytes = static_cast<std::int64_t>(h.candidate->body.size());
  // Lets protocolCancel end the requester session even after the ticket was taken.
  if (h.openTicket) attempt->sessionID = h.openTicket->sessionID;
  registerAttempt(attempt);
  return TakenHandle{std::move(h), std::move(attempt)};
}

ScrResult<TakenPair> ProtocolHandles::v3TakePair(const NativeProtocolContext& context,
                                                 std::string_view planID,
                                                 std::string_view recipientID) {
  std::lock_guard lock(m_mutex);
  std::optional<ProtocolHandle> plan;
  std::optional<ProtocolHandle> recipient;
  // Both entries are removed before any check, so one bad id or a failed match spends the other
  // handle as well. Equal ids leave `recipient` empty and are refused.
  if (const auto it = m_pending.find(planID); it != m_pending.end()) plan = removePending(it);
  if (const auto it = m_pending.find(recipientID); it != m_pending.end()) {
    recipient = removePending(it);
  }
  if (!handleID(planID) || !handleID(recipientID) || planID == recipientID || !plan || !recipient ||
      !hasPinAndTrust(context) || context.pin->locked) {
    return Err{errSession};
  }
  const Ticks now = m_clock.monotonic();
  const std::string pinHash = contextHash(*context.pin);
  const std::string trustHash = contextHash(*context.trust);
  const bool ok = plan->plan && plan->request && !plan->recipient && recipient->recipient &&
                  !recipient->plan && !recipient->request && now < plan->expires &&
                  now < recipient->expires && plan->pinHash == pinHash &&
                  recipient->pinHash == pinHash && plan->trustHash == trustHash &&
                  recipient->trustHash == trustHash && plan->account == context.pin->accountRef &&
                  recipient->account == context.pin->accountRef;
  if (!ok) return Err{errSession};
  auto attempt = std::make_shared<V3Attempt>();
  attempt->planID = std::string(planID);
  // The attempt is keyed by the plan id alone; keeping the recipient id lets protocolCancel find
  // it by either.
  attempt->recipientID = std::string(recipientID);
  attempt->account = context.pin->accountRef;
  registerAttempt(attempt);
  return TakenPair{std::move(*plan), std::move(*recipient), std::move(attempt)};
}

// Taking a handle stopped its timer, so expiry during the work shows only through this comparison.
// The answer holds for the moment of the call, as a cancel or clear can follow once the mutex is
// released.
bool ProtocolHandles::v3AttemptValid(const V3Attempt& attempt, const ProtocolHandle& first,
                                     const ProtocolHandle& second) {
  std::lock_guard lock(m_mutex);
  const Ticks now = m_clock.monotonic();
  return !attempt.canceled && now < first.expires && now < second.expires;
}

// Matches by address, so the caller must pass the registered object, not a copy. Until this runs,
// the attempt keeps its weight and its candidate bytes, even when canceled.
void ProtocolHandles::v3Finish(const V3Attempt& attempt) noexcept {
  std::lock_guard lock(m_mutex);
  if (const auto it = m_inflight.find(attempt.planID);
      it != m_inflight.end() && it->second.get() == &attempt) {
    m_inflight.erase(it);
  }
}

// Touches pending entries only: attempts in flight are not marked, and an id that is no longer
// pending is passed over.
void ProtocolHandles::v3DiscardPair(std::string_view planID,
                                    std::string_view recipientID) noexcept {
  std::lock_guard lock(m_mutex);
  for (const std::string_view id : {planID, recipientID}) {
    if (const auto it = m_pending.find(id); it != m_pending.end()) removePending(it);
  }
}

// Serves both explicit cancels and the expiry timers. An unknown id changes nothing.
void ProtocolHandles::protocolCancel(std::string_view id) noexcept {
  std::lock_guard lock(m_mutex);
  if (const auto it = m_pending.find(id); it != m_pending.end()) {
    const ProtocolHandle h = removePending(it);
    if (h.openTicket) m_sessions.cancel(h.openTicket->sessionID);
  }
  // Searches all attempts because a recipient id is not a key. A match is marked and stays in the
  // map, since its operation is still working and removes it through v3Finish.
  for (auto& [key, attempt] : m_inflight) {
    if (attempt->planID != id && attempt->recipientID != id) continue;
    attempt->canceled = true;
    if (!attempt->sessionID.empty()) m_sessions.cancel(attempt->sessionID);
  }
}

ScrStatus ProtocolHandles::protocolClear(std::string_view account) {
  if (!isHashText(account)) return Err{errInput};
  std::lock_guard lock(m_mutex);
  // Raised under the same mutex that insert holds while comparing, so a store carrying an older
  // serial either landed before this clear, and is swept below, or is refused. A malformed account
  // returns earlier and leaves the count alone.
  ++m_clearSerial;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    // The successor is fetched first, because removing an entry invalidates only the iterator to
    // that entry.
    const auto next = std::next(it);
    if (it->second.account == account) removePending(it);
    it = next;
  }
  // The account is 64 hex characters, which the session registry always accepts.
  (void)m_sessions.clear(account);
  for (auto& [key, attempt] : m_inflight) {
    if (attempt->account == account) attempt->canceled = true;
  }
  return {};
}

std::size_t ProtocolHandles::pendingCount() {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

// Includes canceled attempts that have not reached v3Finish yet.
std::size_t ProtocolHandles::inflightCount() {
  std::lock_guard lock(m_mutex);
  return m_inflight.size();
}

}  // namespace qela::scr
