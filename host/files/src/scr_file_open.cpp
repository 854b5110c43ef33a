// Opening a protected file in device-key mode. The begin signs one FILE_ACCESS request bound to
// a fresh 30-second session key of the core and records it, in memory and in the state file;
// the finish checks the phone's approval against it, spends the approval's nonce in the state
// file and only then opens the container into a user-only copy and starts it.
//
// Everything that would make a finished opening fail (the edit cap, the copy's path, the size
// of the edit list) is checked before the PC signs, so no approval is spent in vain.

#include <algorithm>
#include <array>
#include <limits>

#include "qela/base64url.h"
#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/file_primitives.h"
#include "qela/host/files/protocol_context.h"
#include "qela/host/files/scr_file_operations.h"

namespace qela::host {
namespace {

// The session_new call below repeats this length as its ttl_ms, so the two have to change
// together.
constexpr std::uint64_t kRequestWindowMs = 30000;
// Serves both as the decoding limit and as the exact length required, so a shorter nonce is
// refused too.
constexpr std::size_t kApprovalNonceBytes = 32;

// The tick deadline that matches a wall-clock deadline narrowed from the start; 0 when the
// wall deadline is already behind the start.
std::uint64_t narrowedTicks(std::uint64_t tickDeadline, std::uint64_t startTicks,
                            std::uint64_t startMs, std::uint64_t expiresMs) {
  // With a start at tick 5000 and wall time 100000, an expiry of 112000 leaves a window of 12000.
  // A tick deadline of 35000 then shrinks to 17000, while one of 9000 stays.
  if (expiresMs <= startMs) return 0;
  const std::uint64_t window = expiresMs - startMs;
  // Tested before the addition, because a wrapped sum would give a small, wrong deadline.
  if (startTicks > std::numeric_limits<std::uint64_t>::max() - window) return 0;
  return std::min(tickDeadline, startTicks + window);
}

// The 32 bytes of a handle's characters, or of a decoded nonce.
Bytes32 handleBytes(std::string_view handle) {
  // Shorter input leaves zero bytes at the end and longer input is cut. A session handle of 32 hex
  // characters is copied as characters, not decoded into 16 bytes.
  Bytes32 out{};
  std::copy_n(handle.begin(), std::min(handle.size(), out.size()), out.begin());
  return out;
}

// A missing member gives an empty string, which differs from the text null of a member that is
// present, so it cannot pass for a real target in a comparison.
std::string memberText(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.member(key);
  return value != nullptr ? serializeJson(*value) : std::string();
}

}  // namespace

std::size_t listEntryBytesMax(std::string_view path, std::string_view name,
                              std::string_view target) {
  // The longest entry the list writes: a blocked pending save, with its reason, of a copy that
  // did not change, and the comma after it.
  constexpr std::string_view frame =
      R"({"editId":"","protectedPath":,"name":,"target":,"changed":false,)"
      R"("authorizationExpired":true,"recoveryBlocked":true,)"
      R"("reason":"SCR_SOURCE_CHANGED_OR_MISSING","savePending":true,)"
      R"("saveRecoveryState":"BLOCKED"},)";
  // The frame holds the quotes around the edit id, and 32 stands for its characters. Path and name
  // are measured after quoting because escapes lengthen them: C:\a has 4 characters but takes 7
  // bytes quoted. The target is JSON already and counts as it stands.
  return frame.size() + 32 + quoteJsonString(path).size() + quoteJsonString(name).size() +
         target.size();
}

void ScrFileOperations::cancelPendingRequest() {
  if (!m_pendingRequest) return;
  // The request is taken out of the member before anything is cancelled, so a repeated call finds
  // nothing to do. The results of both cancellations are ignored, since the request is over in
  // memory either way.
  const PendingOpenRequest request = std::move(*m_pendingRequest);
  m_pendingRequest.reset();
  if (m_engine == nullptr) return;
  (void)m_engine->stateStore().cancelPendingFileRequest(request.fileRequest.accountRef,
                                                        request.fileRequest.requestNonce);
  (void)m_engine->core().callJson(R"({"op":"session_cancel","handle":)" +
                                  quoteJsonString(request.sessionHandle) + "}");
}

Result<std::string, ScrError> ScrFileOperations::beginOpen(const std::string& protectedPath,
                                                           const std::string& resumeEditId) {
  // The clocks and the generation are read before the lock, so time spent waiting for another
  // operation counts against the request window.
  const RequestStart start{m_clock.ticksMs(), m_clock.nowUnixMs(), m_generation.load()};
  std::lock_guard lock(m_mutex);
  return beginRequest(protectedPath, resumeEditId, start, false);
}

// No path is passed: beginRequest gets the one to read from verifyPendingSave. The final flag
// makes the approval renew the save record without opening a copy.
Result<std::string, ScrError> ScrFileOperations::beginSaveRecovery(const std::string& editId) {
  const RequestStart start{m_clock.ticksMs(), m_clock.nowUnixMs(), m_generation.load()};
  std::lock_guard lock(m_mutex);
  return beginRequest({}, editId, start, true);
}

// Asked for new edits only, since a resumption or a recovery reuses an existing record and list
// entry.
bool ScrFileOperations::fitsNewSession(std::string_view path, std::string_view name,
                                       std::string_view target) {
  if (m_edits.size() >= kEditSessionsMax) return false;
  // Every record on disk counts, also another account's or one that does not unseal: the
  // store refuses a new one past the cap whoever owns the others.
  auto records = m_editMetadata.recordCount();
  if (!records || *records >= kEditMetadataFilesMax) return false;
  if (!m_openedCopies.copyPathFits(name)) return false;
  // The edit list is answered whole or not at all: an edit that would push it past its cap
  // would strand every other edit.
  std::size_t listed = 2 + listEntryBytesMax(path, name, target);
  // The sum starts with 2 for the brackets plus the new entry. Edits of other accounts are added
  // as well, although listEdits skips them, so the estimate errs on the high side.
  for (const auto& [id, session] : m_edits) {
    listed += listEntryBytesMax(session.path, session.name, session.target);
  }
  return listed <= kFileResultMax;
}

// The work runs in three stages. First come the checks that can refuse without leaving anything
// behind, then the reservation, session and signature, which fail() undoes, and last the stored
// request and the reply. The caller must hold m_mutex, as both public entry points do.
Result<std::string, ScrError> ScrFileOperations::beginRequest(const std::string& path,
                                                              const std::string& editId,
                                                              const RequestStart& start,
                                                              bool metadataCommitOnly) {
  const Err refused{ScrError::fileRequest};
  // There is room for one pending request. The earlier one is withdrawn first and stays withdrawn
  // even if this begin is refused further down.
  cancelPendingRequest();
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  auto policy = loadActionPolicy(*m_engine, m_actionPolicy);
  if (!policy) return refused;
  // Refuses a clock at zero or too far ahead before the request window is added to it.
  if (start.unixMs < 1 || start.unixMs > kLatestStartMs) return refused;
  readEditMetadata(*snapshot);
  // A recovery re-approves the revision an applied save replaced, which only its backup holds.
  std::string readPath = path;
  if (metadataCommitOnly) {
    auto found = m_edits.find(editId);
    JsonValue candidate;
    if (found == m_edits.end() ||
        !verifyPendingSave(*snapshot, found->second, candidate, readPath, nullptr)) {
      return Err{ScrError::saveRecoveryBlocked};
    }
  }

  auto file = platform::fileIdentity(m_fileSystem, readPath, kCoreContainerMax);
  if (!file) return refused;
  auto inspection = inspectContainer(*snapshot, file->bytes.span());
  // The begin needs only the inspection, so the container bytes are dropped here; finishOpen reads
  // the file again.
  file->bytes = SecretBytes();
  if (!inspection) return refused;
  const std::string target = memberText(*inspection, "target");
  if (!editId.empty()) {
    auto found = m_edits.find(editId);
    if (found == m_edits.end() || found->second.account != snapshot->accountRef) return refused;
    const EditSession& existing = found->second;
    // A recovery compares the target from before the save and leaves the path out, because the
    // file just read may be the backup. A resumption requires both the edit's path and its current
    // target.
    if (metadataCommitOnly ? existing.sourceTarget != target
                           : existing.path != file->finalPath || existing.target != target) {
      return refused;
    }
    // A resumption may only go on from a save that was prepared and never applied.
    if (!metadataCommitOnly && existing.savePending &&
        saveRecoveryState(*snapshot, existing) != "PRE_APPLY") {
      return Err{ScrError::saveRecoveryBlocked};
    }
  } else if (!fitsNewSession(file->finalPath, inspection->member("header")->stringMember("name"),
                             target)) {
    return refused;
  }

  // From this point the state store holds a nonce for the account. No return lies between a
  // successful reservation and the setting of m_pendingRequest, so a later failure can give it
  // back.
  auto slot = m_engine->stateStore().reserveFileRequest(snapshot->accountRef);
  if (!slot.ok()) return refused;
  PendingOpenRequest request;
  request.snapshot = *snapshot;
  request.fileRequest.accountRef = snapshot->accountRef;
  request.fileRequest.requestNonce = slot->requestNonce;
  request.path = file->finalPath;
  request.editId = editId;
  request.metadataCommitOnly = metadataCommitOnly;
  // The slot may run out sooner than the request's own window, and the earlier of the two
  // deadlines counts.
  request.tickDeadline = std::min(start.ticks + kRequestWindowMs, slot->deadlineTicks);
  request.expiresMs = start.unixMs + kRequestWindowMs;
  request.generation = start.generation;
  request.inspection = std::move(*inspection);
  // From here every failure is undone through the pending request.
  m_pendingRequest = request;
  // This works on m_pendingRequest, not on the local request. Whatever needs undoing must
  // therefore be copied into the member as soon as it is obtained.
  const auto fail = [&]() -> Result<std::string, ScrError> {
    cancelPendingRequest();
    return refused;
  };
  // The captures are by reference, so each call sees the deadlines as narrowed so far.
  const auto valid = [&] {
    return isStillValid(request.snapshot, request.generation, request.tickDeadline,
                        request.expiresMs);
  };

  auto checkpointNonce = randomNonce32();
  auto requestId = newHandleId();
  if (!checkpointNonce || !requestId) return fail();
  request.checkpointNonce = *checkpointNonce;
  request.requestId = *requestId;

  ScrCore& core = m_engine->core();
  auto created = core.callJson(R"({"op":"session_new","account":)" +
                               quoteJsonString(snapshot->accountRef) + R"(,"ttl_ms":30000})");
  if (!created) return fail();
  auto session = parseJson(*created);
  if (!session) return fail();
  request.sessionHandle = session->stringMember("handle");
  request.sessionEpk = session->stringMember("epk");
  // Without this copy a later failure would cancel the request with an empty handle and leave the
  // core's session in place.
  m_pendingRequest->sessionHandle = request.sessionHandle;
  // The core may grant less time than asked for. A reply without expires_ms reads as 0, which
  // brings both deadlines down to 0.
  request.expiresMs = std::min(request.expiresMs, session->intMember("expires_ms"));
  request.tickDeadline =
      narrowedTicks(request.tickDeadline, start.ticks, start.unixMs, request.expiresMs);

  auto pin = parseJson(bytesToString(snapshot->pinJson));
  // The handle must have exactly 32 characters, because handleBytes later stores it in a 32-byte
  // field.
  if (!pin || !isLowerHex(request.sessionHandle, 32) || request.sessionEpk.empty()) return fail();

  const std::string requestNonce = encodeBase64Url(request.fileRequest.requestNonce);
  std::string body = R"({"version":1,"request_id":)" + quoteJsonString(request.requestId);
  body += R"(,"request_nonce":)" + quoteJsonString(requestNonce);
  body += R"(,"account_ref":)" + quoteJsonString(snapshot->accountRef);
  body += R"(,"pair_cert_hash":)" + quoteJsonString(pin->stringMember("cert_hash"));
  body += R"(,"binding_epoch":)" + formatUnsigned(pin->intMember("epoch"));
  body += R"(,"lockdown_epoch":)" + formatUnsigned(pin->intMember("lockdown_epoch"));
  body += R"(,"actor_key_hash":)" + quoteJsonString(snapshot->pcSignKeyHash);
  body += R"(,"action_type":"FILE_ACCESS","target":)" + target;
  body += R"(,"session_epk":)" + quoteJsonString(request.sessionEpk);
  body += R"(,"policy_hash":)" + quoteJsonString(policy->policyHash);
  body += R"(,"issued_ms":)" + formatUnsigned(start.unixMs);
  body += R"(,"expires_ms":)" + formatUnsigned(request.expiresMs) + "}";
  // The same canonical bytes feed the signature and payload_bytes, so whoever decodes the payload
  // gets the text the signature was made for.
  auto canonical = m_engine->canonicalBytes(body);
  if (!canonical) return fail();
  const std::string payload = bytesToString(*canonical);
  auto message = m_engine->domainBytes("action", payload);
  // The request is checked right before and right after signing, so neither an expired request
  // gets signed nor a signature that took too long gets used.
  if (!message || !valid()) return fail();
  auto signature = m_engine->keyStore().signAction(snapshot->accountRef, *message);
  if (!signature) return fail();
  const std::string signatureText = encodeBase64Url(*signature);
  secureWipe(signature->data(), signature->size());
  if (!valid()) return fail();

  const std::string payloadText = encodeBase64Url(*canonical);
  request.signedAction = R"({"payload_bytes":)" + quoteJsonString(payloadText) +
                         R"(,"signature":)" + quoteJsonString(signatureText) + "}";
  // Kept for finishOpen, which verifies the signed action again against these values. It is JSON
  // text already, as buildProtocolContext expects.
  request.actionExpected =
      R"({"original_payload":)" + quoteJsonString(payloadText) + R"(,"request_id":)" +
      quoteJsonString(request.requestId) + R"(,"request_nonce":)" + quoteJsonString(requestNonce) +
      R"(,"policy_hash":)" + quoteJsonString(policy->policyHash) + R"(,"target":)" + target +
      R"(,"session_epk":)" + quoteJsonString(request.sessionEpk) + R"(,"integrity_rules_hash":)" +
      quoteJsonString(policy->integrityRulesHash) + "}";

  // The host passes its own signed action through the core before handing it out. This finds a
  // mismatch early and yields the request hash that the session and the stored request are tied
  // to.
  auto verified = core.protocolVerify(
      buildProtocolContext(request.snapshot, m_clock.nowUnixMs(), request.actionExpected),
      R"({"op":"remote_action","action":)" + request.signedAction + "}");
  if (!verified) return fail();
  auto reply = parseJson(*verified);
  if (!reply) return fail();
  // The begin keeps no verification handle.
  cancelHandle(reply->stringMember("request_handle"), request.snapshot);

  const std::string requestHash = reply->stringMember("request_hash");
  // A hash that is not 32 bytes of hex ends the begin here, before the session is bound to it or
  // the state file records it.
  auto requestHashBytes = hexToBytes32(requestHash);
  auto certHash = hexToBytes32(pin->stringMember("cert_hash"));
  if (!requestHashBytes || !certHash) return fail();
  PendingFileRequest& stored = request.fileRequest;
  stored.requestHash = *requestHashBytes;
  stored.pairCertHash = *certHash;
  stored.bindingEpoch = pin->intMember("epoch");
  stored.sessionHandle = handleBytes(request.sessionHandle);
  stored.signedAction = stringToBytes(request.signedAction);
  stored.targetJson = stringToBytes(target);
  stored.deadlineTicks = request.tickDeadline;

  // The session is bound before the request is stored, so a request in the state file refers to a
  // session that already belongs to its hash.
  auto bound =
      core.callJson(R"({"op":"session_bind","handle":)" + quoteJsonString(request.sessionHandle) +
                    R"(,"request_hash":)" + quoteJsonString(requestHash) + "}");
  if (!bound || !valid()) return fail();
  if (!m_engine->stateStore().putPendingFileRequest(stored).ok()) return fail();

  std::string result = R"({"requestId":)" + quoteJsonString(request.requestId);
  result += R"(,"requestHash":)" + quoteJsonString(requestHash);
  result += R"(,"signedActionBase64":)" + quoteJsonString(encodeBase64Url(stored.signedAction));
  for (std::string_view member : {"target", "header", "manifest"}) {
    result += ",\"";
    result += member;
    result += "\":" + memberText(request.inspection, member);
  }
  result += R"(,"checkpointNonce":)" + quoteJsonString(request.checkpointNonce);
  result += R"(,"expiresMs":)" + formatUnsigned(request.expiresMs);
  if (metadataCommitOnly) result += R"(,"metadataCommitOnly":true)";
  result += "}";
  // Replaces the partial copy made after the reservation. That copy has no request id, so
  // finishOpen could not have matched it.
  m_pendingRequest = std::move(request);
  return result;
}

// The order matters: deadlines are narrowed, the checkpoint is verified and applied to the pin,
// the action is verified under the new pin, the open ticket is prepared and the file is read
// again. Only then is the approval nonce spent, with openStep run as part of that step.
Result<std::string, ScrError> ScrFileOperations::finishOpen(const std::string& requestId,
                                                            const Bytes& approval,
                                                            const Bytes& release,
                                                            const Bytes& integrity,
                                                            const Bytes& checkpointReceipt) {
  const std::uint64_t startTicks = m_clock.ticksMs();
  const std::uint64_t startMs = m_clock.nowUnixMs();
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileApproval};
  // An unknown request id returns without fail(), so a mistaken call does not end the request that
  // is really pending.
  if (!m_pendingRequest || m_pendingRequest->requestId != requestId) return refused;

  // Changes go to a copy. The member stays set until the nonce step has run, so that fail() still
  // finds the request to cancel.
  PendingOpenRequest request = *m_pendingRequest;
  const auto fail = [&]() -> Result<std::string, ScrError> {
    cancelPendingRequest();
    return refused;
  };
  const auto valid = [&] {
    return isStillValid(request.snapshot, request.generation, request.tickDeadline,
                        request.expiresMs);
  };
  auto approvalReceipt = parseReceipt(bytesToString(approval), true);
  auto integrityReceipt = parseReceipt(bytesToString(integrity), true);
  auto checkpoint = parseReceipt(bytesToString(checkpointReceipt), false);
  auto releaseBox = parseJson(bytesToString(release));
  if (!valid() || !approvalReceipt || !integrityReceipt || !checkpoint || !releaseBox ||
      !hasExactMembers(*releaseBox, {"enc", "ct"})) {
    return fail();
  }
  const JsonValue* approvalCore = approvalReceipt->payload->member("core");
  if (approvalCore == nullptr || approvalCore->kind != JsonKind::Object) return fail();
  const std::string approvalNonce = approvalCore->stringMember("approval_nonce");
  // The limit refuses longer nonces and the size test shorter ones, so handleBytes later fills its
  // whole array.
  auto approvalNonceBytes = decodeBase64Url(approvalNonce, kApprovalNonceBytes);
  if (!approvalNonceBytes || approvalNonceBytes->size() != kApprovalNonceBytes) return fail();
  const std::string quotedApprovalNonce = quoteJsonString(approvalNonce);

  // The receipts have not been through the core yet, but taking the minimum means their times can
  // shorten the request and not extend it. A missing time reads as 0 and leaves no time at all.
  request.expiresMs = std::min({request.expiresMs, approvalCore->intMember("expires_ms"),
                                integrityReceipt->payload->intMember("expires_ms")});
  request.tickDeadline =
      narrowedTicks(request.tickDeadline, startTicks, startMs, request.expiresMs);
  if (!valid()) return fail();

  ScrCore& core = m_engine->core();
  // The begin's checkpoint nonce goes in as the confirmation nonce, which lets the core tie the
  // receipt to this request. The expected action and approval nonce are null here.
  auto checked = core.protocolVerify(
      buildProtocolContext(request.snapshot, startMs, {}, {},
                           quoteJsonString(request.checkpointNonce)),
      R"({"op":"checkpoint","receipt":)" + serializeJson(checkpoint->receipt) + "}");
  if (!checked) return fail();
  auto witnessed = parseJson(*checked);
  if (!witnessed) return fail();
  // The checkpoint answer names its expiry expires_at, unlike the receipts. It is one more upper
  // limit on the same deadlines.
  request.expiresMs = std::min(request.expiresMs, witnessed->intMember("expires_at"));
  request.tickDeadline =
      narrowedTicks(request.tickDeadline, startTicks, startMs, request.expiresMs);
  const std::string auditHash = witnessed->stringMember("audit_hash");
  if (!hexToBytes32(auditHash) || !valid()) return fail();

  const JsonValue* auditSeq = witnessed->member("audit_seq");
  auto newPin = m_engine->applyOpenCheckpoint(OpenCheckpoint{
      request.fileRequest, request.snapshot.pinJson, request.snapshot.generation,
      auditSeq != nullptr ? *auditSeq : JsonValue(), auditHash, request.tickDeadline});
  if (!newPin) return fail();
  // Every context built from here on must carry the pin as the checkpoint left it, since the older
  // pin no longer matches the engine's state.
  request.snapshot.pinJson = std::move(*newPin);

  // The begin gave up its verification handle, so a new one is obtained here. The hash must equal
  // the stored one, or the handle would stand for a different action.
  auto reverified = core.protocolVerify(
      buildProtocolContext(request.snapshot, m_clock.nowUnixMs(), request.actionExpected),
      R"({"op":"remote_action","action":)" + request.signedAction + "}");
  if (!reverified) return fail();
  auto reply = parseJson(*reverified);
  const std::string requestHash = toHex(request.fileRequest.requestHash);
  if (!reply || reply->stringMember("request_hash") != requestHash) {
    if (reply) cancelHandle(reply->stringMember("request_handle"), request.snapshot);
    return fail();
  }
  const std::string requestHandle = reply->stringMember("request_handle");

  const std::string openInput = R"({"request_handle":)" + quoteJsonString(requestHandle) +
                                R"(,"session_handle":)" + quoteJsonString(request.sessionHandle) +
                                R"(,"approval":)" + serializeJson(approvalReceipt->receipt) +
                                R"(,"release":)" + serializeJson(*releaseBox) + R"(,"integrity":)" +
                                serializeJson(integrityReceipt->receipt) + "}";
  // An expired request and a failed prepare both leave the plan empty, so one branch cancels the
  // request handle for either case.
  std::optional<JsonValue> plan;
  if (valid()) {
    auto prepared = core.v3OpenPrepare(
        buildProtocolContext(request.snapshot, m_clock.nowUnixMs(), {}, quotedApprovalNonce),
        openInput);
    if (prepared) plan = parseJson(*prepared);
  }
  if (!plan) {
    cancelHandle(requestHandle, request.snapshot);
    return fail();
  }
  const std::string ticket = plan->stringMember("open_ticket");
  const std::string requestTarget = bytesToString(request.fileRequest.targetJson);
  const auto dropTicket = [&]() -> Result<std::string, ScrError> {
    cancelHandle(ticket, request.snapshot);
    return fail();
  };
  // The ticket has to name the same request, approval nonce and target as this opening. A mismatch
  // is caught while the nonce is still unspent.
  if (!isLowerHex(ticket, 32) || plan->stringMember("request_hash") != requestHash ||
      plan->stringMember("approval_nonce") != approvalNonce ||
      memberText(*plan, "target") != requestTarget) {
    return dropTicket();
  }

  // The file may have been replaced while the phone was deciding. It must still resolve to the
  // same path and show the approved target, and the bytes read here are the ones openStep
  // decrypts.
  auto file = platform::fileIdentity(m_fileSystem, request.path, kCoreContainerMax);
  if (!file || file->finalPath != request.path) return dropTicket();
  auto inspection = inspectContainer(request.snapshot, file->bytes.span());
  if (!inspection || memberText(*inspection, "target") != requestTarget) return dropTicket();

  // This is a draft outside m_edits; openStep puts it into the map once its record has been
  // written.
  EditSession session;
  session.account = request.snapshot.accountRef;
  session.path = request.path;
  session.name = inspection->member("header")->stringMember("name");
  session.target = requestTarget;
  session.savedPlainHash = inspection->member("header")->stringMember("plain_sha256");
  session.requestId = request.requestId;
  session.tickDeadline = request.tickDeadline;
  session.expiresMs = request.expiresMs;
  // The mutex was released between begin and finish, so what the begin found out about the edit is
  // established again here.
  if (request.metadataCommitOnly) {
    auto found = m_edits.find(request.editId);
    JsonValue candidate;
    std::string sourcePath;
    if (found == m_edits.end() || found->second.account != request.snapshot.accountRef ||
        found->second.sourceTarget != requestTarget ||
        !verifyPendingSave(request.snapshot, found->second, candidate, sourcePath, nullptr) ||
        sourcePath != request.path) {
      return dropTicket();
    }
    // Takes the whole existing edit, including its save fields, in place of the draft values set
    // above.
    session = found->second;
  } else if (request.editId.empty()) {
    auto id = newHandleId();
    if (m_edits.size() >= kEditSessionsMax || !id) return dropTicket();
    session.id = *id;
  } else {
    auto found = m_edits.find(request.editId);
    if (found == m_edits.end() ||
        (found->second.savePending &&
         saveRecoveryState(request.snapshot, found->second) != "PRE_APPLY")) {
      return dropTicket();
    }
    session.id = request.editId;
  }

  // These values identify the stored request in full, so the store can compare them before it
  // spends the nonce. The nonce goes in as its decoded 32 bytes, not as text.
  const FileRequestConsumption consumption{request.fileRequest.accountRef,
                                           request.fileRequest.pairCertHash,
                                           request.fileRequest.bindingEpoch,
                                           request.fileRequest.requestHash,
                                           request.fileRequest.requestNonce,
                                           request.fileRequest.sessionHandle,
                                           handleBytes(bytesToString(*approvalNonceBytes)),
                                           request.fileRequest.targetJson};
  // Tells the failure handling below whether a plaintext copy exists that must stay reachable.
  bool copyWritten = false;
  const OpenStepInput input{request, quotedApprovalNonce, ticket, file->bytes.span()};
  // Spending the nonce and opening run as one store operation. A refusal by the store and a false
  // from openStep look the same here, and both lead to the cleanup below.
  const bool opened =
      m_engine->stateStore()
          .consumeFileRequestAndRun(consumption, request.snapshot.pinJson, request.tickDeadline,
                                    [&] { return openStep(input, session, copyWritten); })
          .ok();
  file->bytes = SecretBytes();

  // The request ends here whatever the outcome: the nonce may already be spent.
  m_pendingRequest.reset();
  (void)m_engine->stateStore().cancelPendingFileRequest(request.fileRequest.accountRef,
                                                        request.fileRequest.requestNonce);
  (void)core.callJson(R"({"op":"session_cancel","handle":)" +
                      quoteJsonString(request.sessionHandle) + "}");

  // A successful recovery still reports opened as false, because no copy was written or started.
  // The caller has to ask for a normal opening to go on working.
  if (opened && request.metadataCommitOnly) {
    return R"({"opened":false,"metadataCommitOnly":true,"editId":)" + quoteJsonString(session.id) +
           R"(,"target":)" + session.target + R"(,"name":)" + quoteJsonString(session.name) +
           R"(,"editable":false,"expiresMs":0})";
  }
  if (opened) {
    return R"({"opened":true,"editId":)" + quoteJsonString(session.id) + R"(,"target":)" +
           session.target + R"(,"name":)" + quoteJsonString(session.name) + R"(,"editable":)" +
           (session.editHandle.empty() ? "false" : "true") + R"(,"expiresMs":)" +
           formatUnsigned(session.expiresMs) + "}";
  }

  // The draft's edit handle may have been issued before a later step failed, so it is cancelled
  // along with the ticket.
  cancelHandle(ticket, request.snapshot);
  cancelHandle(session.editHandle, request.snapshot);
  const auto disarm = [](EditSession& s) {
    s.editHandle.clear();
    s.tickDeadline = 0;
    s.expiresMs = 0;
  };
  // openStep may have written its record and then run out of time before updating the map. Writing
  // the record again from the map brings the two back in line, without an authorization.
  if (request.metadataCommitOnly) {
    if (auto existing = m_edits.find(session.id); existing != m_edits.end()) {
      cancelHandle(existing->second.editHandle, request.snapshot);
      disarm(existing->second);
      (void)writeEditMetadata(existing->second);
    }
  } else if (request.editId.empty()) {
    // The copy was written and a later step failed, for example starting it. The edit is kept
    // without an authorization so that listEdits can still show it and closeEdit can remove it.
    if (copyWritten) {
      disarm(session);
      m_edits.insert_or_assign(session.id, session);
      (void)writeEditMetadata(session);
    } else if (!session.id.empty() && m_openedCopies.discardUnfinishedCopy(
                                          session.id, session.name, session.savedPlainHash)) {
      // The copy never came to be: its record would only count toward the limit for good.
      (void)m_editMetadata.remove(session.id);
    }
  } else if (auto existing = m_edits.find(session.id); existing != m_edits.end()) {
    // The session that was resumed stays as it was, save fields and all, only without an
    // authorization; the record built for the resumption lacks those fields.
    cancelHandle(existing->second.editHandle, request.snapshot);
    disarm(existing->second);
    (void)writeEditMetadata(existing->second);
  }
  return refused;
}

// Runs inside the store's consume step. On false it leaves the cleanup of the session and its
// record to finishOpen, which reads session and copyWritten afterwards.
bool ScrFileOperations::openStep(const OpenStepInput& input, EditSession& session,
                                 bool& copyWritten) {
  const PendingOpenRequest& request = input.request;
  const auto valid = [&] {
    return isStillValid(request.snapshot, request.generation, request.tickDeadline,
                        request.expiresMs);
  };
  if (!valid()) return false;
  auto opened = m_engine->core().v3Open(
      buildProtocolContext(request.snapshot, m_clock.nowUnixMs(), {}, input.approvalNonce),
      input.ticket, input.container);
  if (!opened) return false;
  auto reply = parseJson(opened->result);
  if (!reply || memberText(*reply, "target") != bytesToString(request.fileRequest.targetJson) ||
      !valid()) {
    // The handle is cancelled here because it has not reached session yet, so the cleanup in
    // finishOpen would miss it.
    if (reply) cancelHandle(reply->stringMember("edit_handle"), request.snapshot);
    return false;
  }
  if (request.metadataCommitOnly) {
    // The approval re-commits the record only: no handle to save with, no copy written.
    cancelHandle(reply->stringMember("edit_handle"), request.snapshot);
    // The session is a copy of the existing edit and may still carry a handle from an earlier
    // opening.
    cancelHandle(session.editHandle, request.snapshot);
    session.editHandle.clear();
    session.tickDeadline = 0;
    session.expiresMs = 0;
    opened->plaintext = SecretBytes();
    if (!valid()) return false;
    // The record now names the new request and marks the save as pending and unconfirmed. It is
    // written before the map changes, so a failed write leaves the edit in memory as it was.
    session.requestId = request.requestId;
    session.confirmed = false;
    session.savePending = true;
    if (!writeEditMetadata(session) || !valid()) return false;
    m_edits.insert_or_assign(session.id, session);
    return true;
  }
  // Without a handle in the reply the copy opens for viewing, and finishOpen reports editable as
  // false. The pin is stored next to the handle it was issued under.
  if (reply->memberIs("edit_handle", JsonKind::String)) {
    session.editHandle = reply->stringMember("edit_handle");
    session.handlePin = request.snapshot.pinJson;
  }

  if (!request.editId.empty()) {
    auto found = m_edits.find(session.id);
    if (found == m_edits.end() || found->second.account != session.account ||
        found->second.target != session.target || found->second.path != session.path) {
      return false;
    }
    // The copy is the user's work since the last save: it is checked, never rewritten.
    if (!m_openedCopies.readOpenedCopy(session.id, found->second.name)) return false;
    // The draft was built from the protected file and knows nothing of an earlier save, so those
    // fields are carried over. Keeping savedPlainHash means the copy is still compared with the
    // same saved state as before.
    const EditSession& existing = found->second;
    session.savePending = existing.savePending;
    session.confirmed = existing.confirmed;
    session.candidate = existing.candidate;
    session.backup = existing.backup;
    session.sourceTarget = existing.sourceTarget;
    session.replacementTarget = existing.replacementTarget;
    session.savedPlainHash = existing.savedPlainHash;
  } else {
    // The record goes first: if the process stops between the two writes, a record without a copy
    // remains, not a plaintext copy that no record names.
    if (!writeEditMetadata(session) || !valid()) return false;
    if (!m_openedCopies.writeOpenedCopy(session.id, session.name, opened->plaintext.span())) {
      return false;
    }
    // Set right after the write, so each later failure makes finishOpen keep the edit with its
    // copy.
    copyWritten = true;
  }
  opened->plaintext = SecretBytes();
  // For a resumption this is the first write of the record; for a new edit it comes after the copy
  // exists. The map is updated only once it succeeds.
  if (!writeEditMetadata(session) || !valid()) return false;
  m_edits.insert_or_assign(session.id, session);
  if (!valid()) return false;
  // Starting the copy comes last, when record, copy and map agree. If it fails, finishOpen takes
  // the authorization away but keeps the edit.
  return m_openedCopies.shellOpen(session.id, session.name);
}

}  // namespace qela::host
