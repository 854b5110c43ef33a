/*
 * Runs the protocol operations behind a JSON interface. The entry point at the end decodes the
 * caller's context, reads the operation name, checks that the context has the right members for
 * it, and only then lets the operation decode its own input and run. State between calls lives in
 * the ProtocolHandles passed in: remote_action and local_app store a verified request,
 * prepare_approval turns one into a stored plan, approval_signing uses that plan, and
 * verify_approval uses a stored request. Pairing, locking and checkpoints return their result
 * without storing it here.
 */
#include "protocol_api.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fault_point.h"

namespace qela::scr {

// ---- Protocol operations ---------------------------------------------------------------------

namespace {

// Serves both pair and lock. The op member recurs in the input records because the same request
// text is decoded a second time into one of them.
struct PairInput {
  std::string op;
  // Raw JSON, so the transition checks receive the evidence text itself and not a re-encoding.
  RawJson evidence;
  Receipt witness;
  // Must be present exactly when the context has a confirmation nonce.
  std::optional<Receipt> confirmation;
};
struct CancelInput {
  std::string op;
  std::string handle;
};
struct CheckpointInput {
  std::string op;
  Receipt receipt;
};
struct ClearInput {
  std::string op;
  std::string accountRef;
};
struct ActionInput {
  std::string op;
  Receipt action;
};
// The request stays raw because its verification compares exact bytes; decoding and encoding it
// here would hide a non-canonical original.
struct LocalInput {
  std::string op;
  RawJson request;
};
// The approving phone's answer, to be checked against a request stored earlier under
// requestHandle.
struct ApprovalInput {
  std::string op;
  std::string requestHandle;
  Receipt approval;
  // Absent unless a file access was allowed; a box in any other case makes the approval fail.
  std::optional<ReleaseBox> release;
  Receipt integrity;
};
struct SigningInput {
  std::string op;
  std::string planHandle;
  std::optional<ReleaseBox> release;
};
// The core is typed here and encoded again before PrepareApproval, which takes JSON.
struct PrepareInput {
  std::string op;
  std::string requestHandle;
  ApprovalCore core;
  Receipt integrity;
};

struct PairResult {
  LocalPairPin pin;
  // Repeats the hash inside the pin, so a caller can read it without unpacking the pin.
  std::string certHash;
  std::string evidenceHash;
};
struct LockResult {
  LocalPairPin pin;
};
struct CanceledResult {
  bool canceled = true;
};
struct ClearedResult {
  bool cleared = true;
};
// The handle is what later operations pass back; expiresMs is the request's own deadline.
struct StoredRequestResult {
  std::string requestHandle;
  std::string requestHash;
  std::string kind;
  std::uint64_t expiresMs = 0;
};
// A verified denial is also a result, with allowed set to false. Info and aad are base64 and come
// from empty buffers unless a file release was allowed.
struct ApprovalResult {
  bool allowed = false;
  std::string kind;
  std::string requestHash;
  std::optional<ReleaseBox> release;
  std::string info;
  std::string aad;
};
struct SigningResult {
  std::string signingBytes;
};
// The caller needs info and aad to seal a file key; for other plans they come from empty buffers.
struct PrepareResult {
  std::string planHandle;
  std::string info;
  std::string aad;
  std::string requestHash;
};

}  // namespace

// The unnamed namespace is closed around these tables because a specialisation must be declared in
// a namespace that encloses the primary template.
template <>
struct RecordFields<PairInput> {
  static constexpr auto fields = std::tuple{
      field("op", &PairInput::op), field("evidence", &PairInput::evidence),
      field("witness", &PairInput::witness), field("confirmation", &PairInput::confirmation)};
};
template <>
struct RecordFields<CancelInput> {
  static constexpr auto fields =
      std::tuple{field("op", &CancelInput::op), field("handle", &CancelInput::handle)};
};
template <>
struct RecordFields<CheckpointInput> {
  static constexpr auto fields =
      std::tuple{field("op", &CheckpointInput::op), field("receipt", &CheckpointInput::receipt)};
};
template <>
struct RecordFields<ClearInput> {
  static constexpr auto fields =
      std::tuple{field("op", &ClearInput::op), field("account_ref", &ClearInput::accountRef)};
};
template <>
struct RecordFields<ActionInput> {
  static constexpr auto fields =
      std::tuple{field("op", &ActionInput::op), field("action", &ActionInput::action)};
};
template <>
struct RecordFields<LocalInput> {
  static constexpr auto fields =
      std::tuple{field("op", &LocalInput::op), field("request", &LocalInput::request)};
};
template <>
struct RecordFields<ApprovalInput> {
  static constexpr auto fields = std::tuple{
      field("op", &ApprovalInput::op), field("request_handle", &ApprovalInput::requestHandle),
      field("approval", &ApprovalInput::approval), field("release", &ApprovalInput::release),
      field("integrity", &ApprovalInput::integrity)};
};
template <>
struct RecordFields<SigningInput> {
  static constexpr auto fields =
      std::tuple{field("op", &SigningInput::op), field("plan_handle", &SigningInput::planHandle),
                 field("release", &SigningInput::release)};
};
template <>
struct RecordFields<PrepareInput> {
  static constexpr auto fields = std::tuple{
      field("op", &PrepareInput::op), field("request_handle", &PrepareInput::requestHandle),
      field("core", &PrepareInput::core), field("integrity", &PrepareInput::integrity)};
};
template <>
struct RecordFields<PairResult> {
  static constexpr auto fields =
      std::tuple{field("pin", &PairResult::pin), field("cert_hash", &PairResult::certHash),
                 field("evidence_hash", &PairResult::evidenceHash)};
};
template <>
struct RecordFields<LockResult> {
  static constexpr auto fields = std::tuple{field("pin", &LockResult::pin)};
};
template <>
struct RecordFields<CanceledResult> {
  static constexpr auto fields = std::tuple{field("canceled", &CanceledResult::canceled)};
};
template <>
struct RecordFields<ClearedResult> {
  static constexpr auto fields = std::tuple{field("cleared", &ClearedResult::cleared)};
};
template <>
struct RecordFields<StoredRequestResult> {
  static constexpr auto fields =
      std::tuple{field("request_handle", &StoredRequestResult::requestHandle),
                 field("request_hash", &StoredRequestResult::requestHash),
                 field("kind", &StoredRequestResult::kind),
                 field("expires_ms", &StoredRequestResult::expiresMs)};
};
template <>
struct RecordFields<ApprovalResult> {
  static constexpr auto fields = std::tuple{field("allowed", &ApprovalResult::allowed),
                                            field("kind", &ApprovalResult::kind),
                                            field("request_hash", &ApprovalResult::requestHash),
                                            field("release", &ApprovalResult::release),
                                            field("info", &ApprovalResult::info),
                                            field("aad", &ApprovalResult::aad)};
};
template <>
struct RecordFields<SigningResult> {
  static constexpr auto fields = std::tuple{field("signing_bytes", &SigningResult::signingBytes)};
};
template <>
struct RecordFields<PrepareResult> {
  static constexpr auto fields = std::tuple{
      field("plan_handle", &PrepareResult::planHandle), field("info", &PrepareResult::info),
      field("aad", &PrepareResult::aad), field("request_hash", &PrepareResult::requestHash)};
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// A new operation needs an entry here, a name in opNamed, a context rule in shapeFits and a case
// in the dispatcher.
enum class Op {
  pair,
  lock,
  cancel,
  checkpoint,
  accountClear,
  remoteAction,
  localApp,
  verifyApproval,
  approvalSigning,
  prepareApproval
};

// Names match exactly, including case. An unknown name gives no value, which the dispatcher
// reports as bad evidence.
std::optional<Op> opNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Op>, 10> kOps = {{
      {"pair", Op::pair},
      {"lock", Op::lock},
      {"cancel", Op::cancel},
      {"checkpoint", Op::checkpoint},
      {"account_clear", Op::accountClear},
      {"remote_action", Op::remoteAction},
      {"local_app", Op::localApp},
      {"verify_approval", Op::verifyApproval},
      {"approval_signing", Op::approvalSigning},
      {"prepare_approval", Op::prepareApproval},
  }};
  for (const auto& [text, op] : kOps) {
    if (text == name) return op;
  }
  return std::nullopt;
}

// A zero time is refused because the freshness checks need a real clock value.
bool clocked(const NativeProtocolContext& c) { return c.version == 1 && c.nowMs != 0; }

// `protocolBase`: version 1, a clock and valid trust roots.
bool protocolBase(const NativeProtocolContext& c) {
  return clocked(c) && c.trust && validate(*c.trust);
}

bool validPinPresent(const NativeProtocolContext& c) { return c.pin && validatePin(*c.pin); }

// Trust and pin are not looked at here, so cancel and account_clear accept a context that still
// carries them.
bool noExpectations(const NativeProtocolContext& c) {
  return !c.pairExpected && !c.actionExpected && !c.approvalNonce && !c.confirmationNonce;
}

}  // namespace

// Context for verifying a new request: a pin and an action expectation, and nothing that belongs
// to pairing or approval.
bool protocolActionContext(const NativeProtocolContext& c) {
  return protocolBase(c) && validPinPresent(c) && !c.pairExpected && c.actionExpected &&
         !c.approvalNonce && !c.confirmationNonce;
}

// Context for the approval operations. The action expectation must be absent because the request
// was already checked against it and is now reached by its handle.
bool protocolApprovalContext(const NativeProtocolContext& c) {
  return protocolBase(c) && validPinPresent(c) && !c.pairExpected && !c.actionExpected &&
         c.approvalNonce && nonce32(*c.approvalNonce) && !c.confirmationNonce;
}

namespace {

// Decides whether the context fits the operation. The operations dereference the optional members
// without testing them again, so loosening a rule here means adding a check there.
bool shapeFits(Op op, const NativeProtocolContext& c) {
  switch (op) {
    case Op::pair:
      // The pin may be missing when pairing. The confirmation nonce is left open because runPair
      // compares it with the request.
      return protocolBase(c) && c.pairExpected && !c.actionExpected && !c.approvalNonce;
    case Op::lock:
      // A lock changes an existing pairing, so unlike pair it needs a pin.
      return protocolBase(c) && c.pin && c.pairExpected && !c.actionExpected && !c.approvalNonce;
    case Op::cancel:
    case Op::accountClear:
      // Neither operation verifies evidence, so trust roots are not required, only a version and a
      // clock.
      return clocked(c) && noExpectations(c);
    case Op::checkpoint:
      return protocolBase(c) && c.pin && !c.pairExpected && !c.actionExpected && !c.approvalNonce &&
             c.confirmationNonce;
    case Op::remoteAction:
    case Op::localApp:
      return protocolActionContext(c);
    case Op::verifyApproval:
    case Op::approvalSigning:
    case Op::prepareApproval:
      return protocolApprovalContext(c);
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

// Decoding failures of an operation's input become one error, whatever the decoder reported.
template <RecordType T>
ScrResult<T> inputOf(std::span<const std::uint8_t> request) {
  auto input = decodeDTO<T>(request);
  if (!input) return Err{errEvidence};
  return std::move(input).value();
}

std::span<const std::uint8_t> bytesOf(std::string_view text) { return detail::bytesOfText(text); }

// Stores what a request verification produced. Whatever made the verification fail, the store
// then fails for want of a request, so every refusal of the verification reads as evidence.
ScrResult<Bytes> storeRequest(ProtocolHandles& handles, const NativeProtocolContext& c,
                              ScrResult<VerifiedRequest> verified, Ticks started,
                              std::uint64_t serial) {
  // Stays null when verification failed, and is passed on like that.
  std::shared_ptr<const VerifiedRequest> request;
  if (verified) request = std::make_shared<const VerifiedRequest>(std::move(verified).value());
  // On failure this returns before the request is dereferenced below, so the code depends on the
  // store refusing a null request.
  QELA_TRY_ASSIGN(
      id, handles.protocolStoreAtSerial(c, request, nullptr, started, std::nullopt, serial));
  return protocolResult(
      StoredRequestResult{std::move(id), request->requestHash, request->kind, request->expires});
}

ScrResult<Bytes> runPair(const NativeProtocolContext& c, std::span<const std::uint8_t> request,
                         bool lock) {
  QELA_TRY_ASSIGN(in, inputOf<PairInput>(request));
  // A nonce without a confirmation, or a confirmation without a nonce, is refused before any
  // transition is checked.
  if (c.confirmationNonce.has_value() != in.confirmation.has_value()) return Err{errEvidence};
  const std::string nonce = c.confirmationNonce.value_or("");
  // Points into the decoded input, which outlives both calls below.
  const Receipt* confirmation = in.confirmation ? &*in.confirmation : nullptr;
  if (lock) {
    QELA_TRY_ASSIGN(
        pin, VerifyLockTransition(*c.trust, *c.pin, *c.pairExpected, bytesOf(in.evidence.text),
                                  in.witness, confirmation, nonce, c.nowMs));
    return protocolResult(LockResult{std::move(pin)});
  }
  // A null pin tells the transition check that the caller holds no existing pairing.
  QELA_TRY_ASSIGN(pair, VerifyPairTransition(*c.trust, c.pin ? &*c.pin : nullptr, *c.pairExpected,
                                             bytesOf(in.evidence.text), in.witness, confirmation,
                                             nonce, c.nowMs));
  // Copied before the pin is moved: the braces below are evaluated from left to right, so reading
  // pair.pin.certHash there would read a moved-from string.
  std::string certHash = pair.pin.certHash;
  return protocolResult(
      PairResult{std::move(pair.pin), std::move(certHash), std::move(pair.evidenceHash)});
}

// Checks an answer on the requesting side. A denial that verifies is a normal result; only a
// failed check is an error.
ScrResult<Bytes> runVerifyApproval(ProtocolHandles& handles, const NativeProtocolContext& c,
                                   std::span<const std::uint8_t> request) {
  QELA_TRY_ASSIGN(in, inputOf<ApprovalInput>(request));
  QELA_TRY_ASSIGN(taken, handles.protocolTake(in.requestHandle, c, false));
  QELA_TRY_ASSIGN(approval, dtoBytes(in.approval));
  // VerifyApproval takes the release as JSON and reads these four bytes as no box, so an absent
  // member is spelled out this way.
  Bytes release = {'n', 'u', 'l', 'l'};
  if (in.release) {
    QELA_TRY_ASSIGN(box, dtoBytes(*in.release));
    release = std::move(box);
  }
  // The request pointer is passed by copy because the result below still reads the kind and hash
  // from it.
  QELA_TRY_ASSIGN(verified, VerifyApproval(*c.trust, taken.request, approval, release, in.integrity,
                                           *c.approvalNonce, c.nowMs));
  const auto infoAad = verified.InfoAAD();
  return protocolResult(ApprovalResult{verified.Allowed(), taken.request->kind,
                                       taken.request->requestHash, verified.Release(),
                                       encode64(infoAad.info), encode64(infoAad.aad)});
}

// Yields the bytes to sign for denials and app approvals; allowed file accesses are turned away
// below.
ScrResult<Bytes> runApprovalSigning(ProtocolHandles& handles, const NativeProtocolContext& c,
                                    std::span<const std::uint8_t> request) {
  QELA_TRY_ASSIGN(in, inputOf<SigningInput>(request));
  QELA_TRY_ASSIGN(taken, handles.protocolTake(in.planHandle, c, true));
  const ApprovalPlan& plan = *taken.plan;
  // An allowed file access is signed together with its key release, never alone.
  if (plan.allowsFileRelease()) return Err{errEvidence};
  // Time has passed since the plan was prepared, so freshness and nonce are checked again. A plan
  // whose core ends at 25000 and was prepared at 10000 is refused when signing is asked for at
  // 26000.
  if (!validateApprovalCore(taken.request.get(), plan.core, *c.approvalNonce, c.nowMs)) {
    return Err{errEvidence};
  }
  // No plan that gets here allows a release, so a box in the input makes SigningBytes fail.
  QELA_TRY_ASSIGN(signing, SigningBytes(plan, in.release ? &*in.release : nullptr));
  return protocolResult(SigningResult{encode64(signing)});
}

// Turns a stored request into a stored plan. The request can be withdrawn while this runs, so its
// validity is tested once more after the plan is in the store.
ScrResult<Bytes> runPrepareApproval(ProtocolHandles& handles, const NativeProtocolContext& c,
                                    std::span<const std::uint8_t> request, Ticks started,
                                    std::uint64_t serial) {
  QELA_TRY_ASSIGN(in, inputOf<PrepareInput>(request));
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(c, in.requestHandle, HandleKind::request));
  // Must live until the validity check below, which asks it for the attempt.
  const V3AttemptScope guard(handles, taken.attempt);
  QELA_TRY_ASSIGN(core, dtoBytes(in.core));
  QELA_TRY_ASSIGN(plan, PrepareApproval(*c.trust, taken.handle.request, core, in.integrity,
                                        *c.approvalNonce, c.nowMs));
  // Shared ownership lets the reply read the plan after it has also been handed to the store.
  auto shared = std::make_shared<const ApprovalPlan>(std::move(plan));
  // The plan is stored with the expiry of the request's handle rather than a new one. Storing
  // comes before the final check so that a withdrawal during the store is still noticed.
  QELA_TRY_ASSIGN(id, handles.protocolStoreAtSerial(c, taken.handle.request, shared, started,
                                                    taken.handle.expires, serial));
  // Sits between the store and the check, the gap in which a concurrent withdrawal matters.
  QELA_SCR_FAULT_POINT(fault::Point::planStored, id);
  // A cancel, clear or expiry of the request while it was being prepared withdraws the plan.
  if (!handles.v3AttemptValid(guard.attempt(), taken.handle, taken.handle)) {
    // The plan is already in the store, so returning the error alone would leave it there under
    // its handle.
    handles.protocolCancel(id);
    return Err{errSession};
  }
  return protocolResult(PrepareResult{std::move(id), encode64(shared->releaseInfo),
                                      encode64(shared->releaseAad),
                                      taken.handle.request->requestHash});
}

}  // namespace

// The entry point for one call. The start time and serial are passed through to the operations
// that store something; the others do not use them.
ScrResult<std::vector<std::uint8_t>> nativeProtocolJSONAtSerial(
    ProtocolHandles& handles, std::span<const std::uint8_t> context,
    std::span<const std::uint8_t> request, Ticks started, std::uint64_t serial) {
  auto decoded = decodeDTO<NativeProtocolContext>(context);
  if (!decoded) return Err{errEvidence};
  const NativeProtocolContext& c = *decoded;
  // The request is first parsed generically, just to find out which operation it names; the chosen
  // operation decodes the same bytes again into its own record.
  const auto value = decodeJSON(request);
  if (!value || !value->isObject()) return Err{errEvidence};
  const JsonValue* opMember = value->member("op");
  if (opMember == nullptr || !opMember->isString()) return Err{errEvidence};
  const auto op = opNamed(opMember->asString());
  // The context is checked before the operation's input is decoded, so an unfit context fails
  // without touching the handles.
  if (!op || !shapeFits(*op, c)) return Err{errEvidence};

  switch (*op) {
    case Op::pair:
      return runPair(c, request, false);
    case Op::lock:
      return runPair(c, request, true);
    case Op::cancel: {
      QELA_TRY_ASSIGN(in, inputOf<CancelInput>(request));
      // The handle must be well formed, but the reply does not say whether it was in use.
      if (!handleID(in.handle)) return Err{errEvidence};
      handles.protocolCancel(in.handle);
      return protocolResult(CanceledResult{});
    }
    case Op::checkpoint: {
      QELA_TRY_ASSIGN(in, inputOf<CheckpointInput>(request));
      QELA_TRY_ASSIGN(checkpoint, VerifyCheckpoint(*c.trust, *c.pin, in.receipt,
                                                   *c.confirmationNonce, c.nowMs));
      return protocolResult(checkpoint);
    }
    case Op::accountClear: {
      QELA_TRY_ASSIGN(in, inputOf<ClearInput>(request));
      // The pin is optional for this operation; when one is given, its account must be the one
      // being cleared.
      if (c.pin && in.accountRef != c.pin->accountRef) return Err{errEvidence};
      // A failure to clear is returned to the caller, so the cleared reply is sent only after
      // success.
      QELA_TRY(handles.protocolClear(in.accountRef));
      return protocolResult(ClearedResult{});
    }
    case Op::remoteAction: {
      QELA_TRY_ASSIGN(in, inputOf<ActionInput>(request));
      // VerifyRemoteAction takes the receipt as JSON, so the decoded receipt is encoded again. The
      // signed payload is a string inside it and keeps its text.
      QELA_TRY_ASSIGN(action, dtoBytes(in.action));
      // The result is handed over unopened, failure included; storeRequest decides what the caller
      // sees.
      return storeRequest(handles, c,
                          VerifyRemoteAction(*c.pin, *c.actionExpected, action, c.nowMs), started,
                          serial);
    }
    case Op::localApp: {
      QELA_TRY_ASSIGN(in, inputOf<LocalInput>(request));
      // The raw text is passed on because the local request is matched byte for byte.
      return storeRequest(
          handles, c,
          VerifyAndroidLocalRequest(*c.pin, *c.actionExpected, bytesOf(in.request.text), c.nowMs),
          started, serial);
    }
    case Op::verifyApproval:
      return runVerifyApproval(handles, c, request);
    case Op::approvalSigning:
      return runApprovalSigning(handles, c, request);
    case Op::prepareApproval:
      return runPrepareApproval(handles, c, request, started, serial);
  }
  return Err{errEvidence};
}

}  // namespace qela::scr
