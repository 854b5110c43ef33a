#include "v3_open.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "canonical.h"
#include "crypto.h"
#include "hybrid.h"
#include "protocol_types.h"
#include "v3_writer.h"

namespace qela::scr {

namespace {

constexpr std::size_t kFileKeyLen = 32;

// Cancels the named session on every way out unless the operation succeeded.
class SessionCancelUnlessKept {
 public:
  SessionCancelUnlessKept(SessionRegistry& sessions, std::string_view id)
      : m_sessions(sessions), m_id(id) {}
  ~SessionCancelUnlessKept() {
    if (!m_kept) m_sessions.cancel(m_id);
  }
  SessionCancelUnlessKept(const SessionCancelUnlessKept&) = delete;
  SessionCancelUnlessKept& operator=(const SessionCancelUnlessKept&) = delete;
  void keep() noexcept { m_kept = true; }

 private:
  SessionRegistry& m_sessions;
  std::string m_id;
  bool m_kept = false;
};

// Destroys a taken session's key on every way out.
class SessionFinish {
 public:
  SessionFinish(SessionRegistry& sessions, std::string id, std::shared_ptr<Session> session)
      : m_sessions(sessions), m_id(std::move(id)), m_session(std::move(session)) {}
  ~SessionFinish() { m_sessions.finishV3(m_id, *m_session); }
  SessionFinish(const SessionFinish&) = delete;
  SessionFinish& operator=(const SessionFinish&) = delete;
  Session& session() const noexcept { return *m_session; }

 private:
  SessionRegistry& m_sessions;
  std::string m_id;
  std::shared_ptr<Session> m_session;
};

Ticks millis(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

void v3AbortPrepare(ProtocolHandles& handles, SessionRegistry& sessions,
                    std::span<const std::uint8_t> request) noexcept {
  try {
    const auto value = decodeJSON(request);
    if (!value || !value->isObject()) return;
    if (const JsonValue* r = value->member("request_handle"); r != nullptr && r->isString()) {
      handles.protocolCancel(r->asString());
    }
    if (const JsonValue* s = value->member("session_handle"); s != nullptr && s->isString()) {
      sessions.cancel(s->asString());
    }
  } catch (...) {
    // Nothing is left to cancel that the handles' own deadlines will not end.
  }
}

ScrResult<V3OpenPlan> v3OpenPrepareSerial(ProtocolHandles& handles, SessionRegistry& sessions,
                                          const NativeProtocolContext& context,
                                          std::uint64_t serial, const V3OpenInput& input,
                                          Ticks started) {
  SessionCancelUnlessKept sessionCancel(sessions, input.sessionHandle);
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, input.requestHandle, HandleKind::request));
  const V3AttemptScope scope(handles, taken.attempt);
  const std::shared_ptr<const VerifiedRequest>& request = taken.handle.request;

  if (!protocolApprovalContext(context) || request == nullptr || request->kind != "FILE_ACCESS" ||
      !request->file || !request->epk || !handleID(input.sessionHandle)) {
    return Err{errEvidence};
  }
  auto approvalBytes = dtoBytes(input.approval);
  auto releaseBytes = dtoBytes(input.release);
  if (!approvalBytes || !releaseBytes) return Err{errEvidence};
  auto approval = VerifyApproval(*context.trust, request, *approvalBytes, *releaseBytes,
                                 input.integrity, *context.approvalNonce, context.nowMs);
  if (!approval || !approval->Allowed()) return Err{errEvidence};

  const LocalPairPin& pin = *context.pin;
  QELA_TRY_ASSIGN(sessionExpiry, sessions.matchV3(input.sessionHandle, pin.accountRef,
                                                  request->requestHash, *request->epk));
  const std::uint64_t approvalExpires = approval->plan.core.expiresMs;
  const Ticks approvalDeadline =
      approvalExpires > context.nowMs ? started + millis(approvalExpires - context.nowMs) : started;
  const Ticks deadline = std::min({taken.handle.expires, sessionExpiry, approvalDeadline});

  ProtocolHandle ticket;
  ticket.openTicket = std::make_shared<const V3OpenTicket>(
      V3OpenTicket{input.sessionHandle, std::move(approval).value()});
  QELA_TRY_ASSIGN(id, handles.v3StoreHandleSerial(context, std::move(ticket), deadline, serial));
  if (!handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle)) {
    handles.protocolCancel(id);
    return Err{errSession};
  }
  if (auto again = sessions.matchV3(input.sessionHandle, pin.accountRef, request->requestHash,
                                    *request->epk);
      !again) {
    handles.protocolCancel(id);
    return Err{again.error()};
  }
  sessionCancel.keep();
  return V3OpenPlan{std::move(id), *request->file, request->requestHash, *context.approvalNonce};
}

ScrResult<std::vector<std::uint8_t>> v3OpenPrepareJSON(
    ProtocolHandles& handles, SessionRegistry& sessions, const NativeProtocolContext& context,
    std::uint64_t serial, std::span<const std::uint8_t> request, Ticks started) {
  auto input = decodeDTO<V3OpenInput>(request);
  if (!input) {
    v3AbortPrepare(handles, sessions, request);
    return Err{input.error()};
  }
  QELA_TRY_ASSIGN(plan, v3OpenPrepareSerial(handles, sessions, context, serial, *input, started));
  return protocolResult(plan);
}

ScrResult<V3Opened> v3Open(ProtocolHandles& handles, SessionRegistry& sessions,
                           const NativeProtocolContext& context, std::string_view ticketID,
                           V3Container data) {
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, ticketID, HandleKind::ticket));
  const V3AttemptScope scope(handles, taken.attempt);
  const V3OpenTicket& ticket = *taken.handle.openTicket;
  const VerifiedApproval& approval = ticket.approval;
  const VerifiedRequest* request = approval.plan.request.get();
  // A take that succeeded was bound to the context's pin; without one the session is refused.
  const std::string account = context.pin ? context.pin->accountRef : std::string();
  const std::string hashText = request != nullptr ? request->requestHash : std::string();
  const std::string epk = request != nullptr && request->epk ? *request->epk : std::string();
  QELA_TRY_ASSIGN(session, sessions.takeV3(ticket.sessionID, account, hashText, epk));
  const SessionFinish finish(sessions, ticket.sessionID, session);

  const auto stillValid = [&] {
    return handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle) &&
           sessions.aliveV3(finish.session());
  };
  if (!protocolApprovalContext(context) || request == nullptr || !request->file ||
      !validateApprovalCore(request, approval.plan.core, *context.approvalNonce, context.nowMs) ||
      !approval.Allowed() || !stillValid()) {
    return Err{errEvidence};
  }

  // Everything the manifest tells is taken here, before the body is decrypted over the
  // container's own bytes.
  QELA_TRY_ASSIGN(verified, verifyV3File(*context.pin, data, *request->file, request->requestHash,
                                         request->expires));
  const V3Layout& layout = data.layout;
  if (!approval.release) return Err{errEvidence};
  QELA_TRY_ASSIGN(box, releaseBoxContents(*approval.release));

  QELA_TRY_ASSIGN(key, finish.session().key->privateKey());
  QELA_TRY_ASSIGN(fileKey, open(key, box, approval.plan.releaseInfo, approval.plan.releaseAad));
  if (fileKey.size() != kFileKeyLen || !stillValid()) return Err{errSession};

  // The plaintext takes the place of the container in the library's copy: each chunk is
  // decrypted in place, hashed and moved to the front; the copy is the result handed out.
  const std::size_t plainSize = layout.header.plainSize;
  const std::size_t textAt = layout.bodyEnd - kV3TagLen - plainSize;
  const std::size_t h = textAt - 8 - kV3NonceLen;
  V3Buffer& bytes = data.bytes;
  QELA_TRY_ASSIGN(aad, v3BodyAad(bytes.span().subspan(8, h)));
  std::array<std::uint8_t, kV3NonceLen> nonce{};
  std::array<std::uint8_t, kV3TagLen> tag{};
  std::copy_n(bytes.data() + 8 + h, nonce.size(), nonce.begin());
  std::copy_n(bytes.data() + textAt + plainSize, tag.size(), tag.begin());
  Sha256Stream plainDigest;
  QELA_TRY(
      openToFront(fileKey.span(), nonce, aad, bytes.span(), textAt, plainSize, tag, plainDigest));
  fileKey.wipe();
  // What lay behind the plaintext (a stale tail of it, the tag, the manifest) is wiped.
  bytes.resize(plainSize);

  if (plainDigest.finalHex() != layout.header.plainSha256 ||
      !validateApprovalCore(request, approval.plan.core, *context.approvalNonce, context.nowMs) ||
      !stillValid()) {
    return Err{errEvidence};
  }

  V3OpenedFile opened{"", *request->file, layout.header};
  if (verified.recipients == 1) {
    ProtocolHandle file;
    file.fileSession =
        std::make_shared<const V3FileSession>(V3FileSession{*request->file, layout.header});
    const Ticks deadline = std::min(taken.handle.expires, finish.session().expires);
    QELA_TRY_ASSIGN(id, handles.v3StoreHandle(context, std::move(file), deadline));
    if (!stillValid()) {
      handles.protocolCancel(id);
      return Err{errSession};
    }
    opened.editHandle = std::move(id);
  }
  return V3Opened{std::move(bytes), std::move(opened)};
}

}  // namespace qela::scr
