#pragma once
// The handle registry: it keeps verified state that one exported call produces and a later call
// consumes (requests, approval plans, container recipients, candidates, open tickets, opened files)
// behind single-use 32-hex handles. Every handle is bound to the account and to the exact pin
// and trust roots in force when it was stored, dies at its deadline on the library's monotonic
// clock, and is consumed by the first take whatever the take's checks decide. A clear of an
// account also fences off every store whose call began before it (the clear serial). One mutex
// guards the registry; it is taken before the session registry's, never after. Expiry timers
// run on the shared scheduler and take the same mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "protocol_action.h"
#include "protocol_pair.h"
#include "protocol_types.h"
#include "scheduler.h"
#include "session.h"
#include "v3.h"

namespace qela::scr {

inline constexpr std::size_t kHandleWeightMax = 128;  // pending + 2 x in flight
inline constexpr std::uint64_t kCandidateBytesMax = 537002024;
inline constexpr std::uint64_t kHandleLifetimeMaxMs = 30000;
static_assert(kCandidateBytesMax == SCR_CONTAINER_MAX);

// An unsigned container waiting for the PC's signature of its manifest.
struct V3Candidate {
  V3Buffer body;                      // magic through GCM tag, with room for the manifest
  Sha256Stream bodyDigest;            // SHA-256 state after the body, carried on for the file hash
  std::vector<std::uint8_t> payload;  // canonical V3Manifest
  std::vector<std::uint8_t> signing;  // domain("access-manifest", payload)
  V3Header header;
  std::optional<FileTarget> source;  // the opened revision, for an edit
};

// An approved opening waiting for the container bytes; holds the requester session.
struct V3OpenTicket {
  std::string sessionID;
  VerifiedApproval approval;
};

// An opened revision that may be written back.
struct V3FileSession {
  FileTarget target;
  V3Header header;
};

// One pending entry. The payloads decide its kind; they are read-only once stored.
struct ProtocolHandle {
  std::string account;
  std::string pinHash;
  std::string trustHash;
  std::shared_ptr<const VerifiedRequest> request;
  std::shared_ptr<const ApprovalPlan> plan;
  std::shared_ptr<const VerifiedV3Recipient> recipient;
  std::shared_ptr<const V3Candidate> candidate;
  std::shared_ptr<const V3OpenTicket> openTicket;
  std::shared_ptr<const V3FileSession> fileSession;
  Ticks expires{};
  Scheduler::TimerId timer = 0;
};

// An operation that took its handle(s) and is still working. `canceled` is written and read
// only under the registry's mutex.
struct V3Attempt {
  std::int64_t candidateBytes = 0;
  std::string planID;
  std::string recipientID;
  std::string account;
  std::string sessionID;
  bool canceled = false;
};

enum class HandleKind { request, candidate, ticket, file };

struct TakenHandle {
  ProtocolHandle handle;
  std::shared_ptr<V3Attempt> attempt;
};

struct TakenPair {
  ProtocolHandle plan;
  ProtocolHandle recipient;
  std::shared_ptr<V3Attempt> attempt;
};

// 32 characters of 0-9 and a-f.
bool handleID(std::string_view text) noexcept;

// SHA-256 hex of the record's canonical JSON; empty when it cannot be written.
std::string contextHash(const LocalPairPin& pin);
std::string contextHash(const LocalTrust& trust);

class ProtocolHandles {
 public:
  ProtocolHandles(const Clock& clock, Scheduler& scheduler, SessionRegistry& sessions);
  ~ProtocolHandles();
  ProtocolHandles(const ProtocolHandles&) = delete;
  ProtocolHandles& operator=(const ProtocolHandles&) = delete;

  std::uint64_t protocolSerial();

  // errEvidence without pin or trust, errCrypto for a failed random draw, errSession for a
  // changed serial, a passed deadline, the weight limit, candidate bytes or an id collision.
  // `takenUnder` is a handle this same call took with this same context: the take compared its
  // pin and trust hashes with the context's, so the stored entry gets them without hashing the
  // records again.
  ScrResult<std::string> v3StoreHandleSerial(const NativeProtocolContext& context,
                                             ProtocolHandle handle, Ticks deadline,
                                             std::uint64_t serial,
                                             const ProtocolHandle* takenUnder = nullptr);
  ScrResult<std::string> v3StoreHandle(const NativeProtocolContext& context, ProtocolHandle handle,
                                       Ticks deadline, const ProtocolHandle* takenUnder = nullptr);
  // A request handle (no plan) or a plan handle, living until the request's expiry measured
  // from `started`, the plan core's expiry and `prior`, whichever comes first.
  ScrResult<std::string> protocolStoreAtSerial(const NativeProtocolContext& context,
                                               std::shared_ptr<const VerifiedRequest> request,
                                               std::shared_ptr<const ApprovalPlan> plan,
                                               Ticks started, std::optional<Ticks> prior,
                                               std::uint64_t serial);
  ScrResult<std::string> v3StoreRecipientAt(const NativeProtocolContext& context,
                                            std::shared_ptr<const VerifiedV3Recipient> recipient,
                                            Ticks started);

  // errInput for a malformed id; errSession for every other refusal. Consumes the handle.
  ScrResult<ProtocolHandle> protocolTake(std::string_view id, const NativeProtocolContext& context,
                                         bool wantsPlan);
  // errSession for every refusal; consumes the handle and registers an attempt.
  ScrResult<TakenHandle> v3TakeSingle(const NativeProtocolContext& context, std::string_view id,
                                      HandleKind kind);
  ScrResult<TakenPair> v3TakePair(const NativeProtocolContext& context, std::string_view planID,
                                  std::string_view recipientID);

  bool v3AttemptValid(const V3Attempt& attempt, const ProtocolHandle& first,
                      const ProtocolHandle& second);
  void v3Finish(const V3Attempt& attempt) noexcept;
  void v3DiscardPair(std::string_view planID, std::string_view recipientID) noexcept;
  void protocolCancel(std::string_view id) noexcept;
  ScrStatus protocolClear(std::string_view account);

  std::size_t pendingCount();
  std::size_t inflightCount();

 private:
  using Pending = std::map<std::string, ProtocolHandle, std::less<>>;

  // Removes a pending entry and stops its timer; the caller holds the mutex.
  ProtocolHandle removePending(Pending::iterator it) noexcept;
  std::uint64_t candidateBytesHeld() const;
  ScrResult<std::string> insert(const NativeProtocolContext& context, ProtocolHandle handle,
                                Ticks deadline, std::optional<std::uint64_t> serial,
                                bool countCandidates, const ProtocolHandle* takenUnder);
  void registerAttempt(const std::shared_ptr<V3Attempt>& attempt);

  const Clock& m_clock;
  Scheduler& m_scheduler;
  SessionRegistry& m_sessions;
  std::mutex m_mutex;
  std::uint64_t m_clearSerial = 0;
  Pending m_pending;
  std::map<std::string, std::shared_ptr<V3Attempt>, std::less<>> m_inflight;
};

}  // namespace qela::scr
