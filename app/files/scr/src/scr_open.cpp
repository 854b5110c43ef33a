// Opening a protected file after the phone approved: the host signs a request for exactly that
// revision, the service carries it to the phone, and once the phone approved, the approval is
// consumed, the witness checkpoints the request and the evidence goes back to the same run of
// the host. Every wait is followed by the scope check and, where a request is active, by the
// generation check, so a cancel, a new request or a change of account turns late replies into
// no-ops; every failure once the host holds the request withdraws it at the host first and
// then at the service. Each of these is work of the controller: once it is gone, the flow ends
// where it waits.

#include <QRegularExpression>
#include <chrono>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_errors.h"
#include "qela/app/scr/scr_file_controller.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/detach.h"

namespace qela::app {

using channels::ChannelBytes;
using channels::ChannelMap;

namespace {

QString expiredText() {
  return QStringLiteral("승인 시간이 지났습니다. 새 요청으로 다시 시도해 주세요.");
}

// Gives null both for an absent key and for a value of another kind, so callers test one thing.
// The pointer leads into the map and is good only while that map lives unchanged; beginScrApproval
// keeps its reply in the coroutine frame for this.
const ChannelBytes* bytesMember(const ChannelMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.asBytes();
}

}  // namespace

// Builds the text the phone scans. Nothing is escaped here, so the three form checks come first: a
// value holding "&" or "=" would otherwise add or alter members of the query.
QString ScrFileController::scrApprovalUri(const QString& requestId, const QString& requestHash,
                                          const QString& qrToken) {
  if (!isIdentifier(requestId) || !isRequestHash(requestHash.toStdString()) ||
      !isBase64UrlNonce(qrToken.toStdString())) {
    throw FormatError("QR 승인 요청 형식이 다릅니다.");
  }
  // Every value is of unreserved characters, so the text is the concatenation itself.
  return QStringLiteral("qela://scr?v=1&rid=") + requestId + QStringLiteral("&rh=") + requestHash +
         QStringLiteral("&qt=") + qrToken;
}

// The account and session are captured before the dialog opens, because the user may change either
// while it stays open. A dismissed dialog or a changed scope ends the flow silently; nullopt means
// that no earlier edit is being resumed.
ui::ScreenTask<> ScrFileController::scrOpenFlow(ScrPickers pickers) {
  if (!m_api.isAccessValid() || !m_api.currentAccountRef()) co_return;
  const ScrOperationScope captured{*m_api.currentAccountRef(), m_api.sessionTick()};
  const std::optional<QString> path = co_await pickScrPath(pickers, false, QString(), QString());
  if (!path || !flowStillCurrent(captured)) co_return;
  co_await startScrApproval(*path, std::nullopt);
}

ui::ScreenTask<> ScrFileController::startScrApproval(QString protectedPath,
                                                     std::optional<QString> resumeEditId) {
  // Only the way the host begins differs between callers, so it is wrapped as a call and
  // beginScrApproval does the rest. The host is not contacted until that flow has passed its busy
  // test.
  BeginCall begin = [this, protectedPath, resumeEditId] {
    return m_channel.scrBeginOpen(protectedPath, resumeEditId);
  };
  ui::ScreenTask<> starting = beginScrApproval(std::move(begin));
  co_await std::move(starting);
}

// Used for failures in beginScrApproval after the host has answered. It does not touch the page's
// state; the caller resets m_beginReply and reports the failure afterwards.
ui::ScreenTask<> ScrFileController::withdrawStartedRequest(ScrOperationScope scope,
                                                           int generation) {
  // If the generation moved, cancelScrRequest or a newer request has taken over, and cancelling at
  // the host now could hit a request that is not this one.
  if (!scopeStillValid(scope) || m_operationGeneration != generation) co_return;
  bool hostCleared = false;
  try {
    co_await m_channel.scrCancel();
    hostCleared = true;
  } catch (...) {
    // A failed cancel at the host skips the service's: the request may still be held there.
  }
  // The id is read from the host's reply and not from m_activeRequestId, which is set only once
  // the post and any upload have succeeded. A failure of the upload would find that member empty
  // although the service already knows the request.
  std::optional<std::string> requestId;
  if (m_beginReply) {
    auto it = m_beginReply->find("requestId");
    if (it != m_beginReply->end() && it->second.asString() != nullptr) {
      requestId = *it->second.asString();
    }
  }
  if (hostCleared && requestId) {
    try {
      co_await cancelSecurityAction(*requestId);
    } catch (...) {
      // Ignored: the service lets an unconsumed request expire on its own.
    }
  }
}

ui::ScreenTask<> ScrFileController::beginScrApproval(BeginCall beginCall) {
  // 1.
  const ScrOperationScope scope = beginScrOperation();
  if (m_busy || approvalActive()) co_return;
  // 2.
  const int g = ++m_operationGeneration;
  // Set before the first wait, so that cancelScrApprovalAction finds a scope even while the host
  // is still preparing the request.
  m_requestScope = scope;
  m_lastScope = scope;
  m_busy = true;
  m_infoText.reset();
  m_errorText.reset();
  // An edit opened earlier is dropped from the page as soon as a new approval starts, not only
  // when the new one succeeds.
  m_openedEdit.reset();
  notify();
  const QString defaultText =
      QStringLiteral("파일 승인 요청을 시작하지 못했습니다. 다시 시도해 주세요.");

  // 3. Until the host answered, a failure withdraws nothing: the host has no request, or
  // forgets it at its next begin.
  ChannelMap reply;
  std::exception_ptr failure;
  try {
    // The scope test stands inside the try, so a change of account takes the same failure path as
    // an error of the host.
    requireSameScope(scope);
    reply = co_await beginCall();
    requireSameScope(scope);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportScrError(failure, scope, defaultText);
    // m_busy is released only by the flow that still owns the generation; a later flow may have
    // set it for itself.
    if (scopeStillValid(scope) && m_operationGeneration == g) {
      m_busy = false;
      notify();
    }
    co_return;
  }
  // A cancel during the wait has already cleared the state and manages m_busy itself, so this flow
  // leaves without touching either.
  if (m_operationGeneration != g) co_return;

  // 4 to 10. From here on a failure also withdraws the request.
  bool withdraw = false;
  try {
    // All members are read and checked before the first post. A malformed reply therefore ends
    // with a withdrawal at the host, without this request having been sent to the service.
    const std::string requestId = requireText(reply, "requestId");
    const std::string requestHash = requireText(reply, "requestHash");
    const std::string checkpointNonce = requireText(reply, "checkpointNonce");
    const ChannelBytes* signedAction = bytesMember(reply, "signedAction");
    const std::optional<std::int64_t> expiresMs = channelInteger(reply, "expiresMs");
    // The id and the hash go into paths, bodies and the QR text: both are of their form before
    // anything carries them.
    if (signedAction == nullptr || signedAction->empty() || !expiresMs || *expiresMs <= nowMs() ||
        !isIdentifier(QString::fromStdString(requestId)) || !isRequestHash(requestHash) ||
        !isBase64UrlNonce(checkpointNonce)) {
      throw FormatError("파일 승인 요청 형식이 다릅니다.");
    }
    // 5.
    m_beginReply = reply;
    // 6.
    ChannelBytes action = *signedAction;
    // m_beginReply was stored just before this post because withdrawStartedRequest takes the id
    // from it. Even if the post fails after the service accepted it, the cancel can still name the
    // request.
    const OrderedJson actionReply =
        co_await postSecurityAction(std::move(action), requestHash, requestId);
    requireSameScope(scope);
    if (m_operationGeneration != g) co_return;
    // 7.
    if (const ChannelBytes* container = bytesMember(reply, "encryptedFile")) {
      ChannelBytes bytes = *container;
      // This can take most of the request's lifetime, which is why the deadline is tested again
      // before a QR code is shown.
      co_await uploadEncryptedFile(QString::fromStdString(requestId), std::move(bytes), *expiresMs);
      requireSameScope(scope);
      if (m_operationGeneration != g) co_return;
    }
    // 8.
    if (nowMs() >= *expiresMs) throw FormatError(expiredText().toStdString());
    // 9.
    m_approvalQr =
        scrApprovalUri(QString::fromStdString(requestId), QString::fromStdString(requestHash),
                       QString::fromStdString(requireText(actionReply, "qr_token")));
    // These three members make the request active: pollScrApproval returns without the id and
    // hash, and treats a missing deadline as expired. They are set before the timer starts, so the
    // first tick finds them complete.
    m_activeRequestId = requestId;
    m_activeRequestHash = requestHash;
    m_activeExpiresMs = *expiresMs;
    notify();
    // 10.
    stopPollTimer();
    if (!m_pollTimer) m_pollTimer = m_timers.makeTimer();
    // The timer's callback cannot await, so each tick starts a detached poll. Ticks may come
    // faster than replies; m_polling in pollScrApproval keeps them from overlapping.
    m_pollTimer->start(kPollInterval,
                       [this] { detach(pollScrApproval(), "poll of a file approval"); });
  } catch (...) {
    // The language forbids co_await inside a catch handler, so the exception is kept here and the
    // withdrawal runs after the handler has ended.
    failure = std::current_exception();
    withdraw = true;
  }
  if (withdraw) {
    co_await withdrawStartedRequest(scope, g);
    // Tested again because the withdrawal itself waits; a cancel in that time owns the state and
    // the message.
    if (scopeStillValid(scope) && m_operationGeneration == g) {
      m_beginReply.reset();
      reportScrError(failure, scope, defaultText);
    }
  }
  // 11.
  if (scopeStillValid(scope) && m_operationGeneration == g) {
    // The page stops being busy while the phone decides, which lets the user cancel. A second
    // begin is still held off by approvalActive().
    m_busy = false;
    notify();
  }
}

// Sends the signed action and accepts the reply only if the service echoes that very action and
// supplies a well-formed token. Otherwise the QR code could stand for something other than what
// the host signed.
QCoro::Task<OrderedJson> ScrFileController::postSecurityAction(ChannelBytes signedAction,
                                                               std::string requestHash,
                                                               std::string requestId) {
  (void)securityActionPath(QString::fromStdString(requestId));
  const OrderedJson action = decodeSignedAction(signedAction);
  OrderedJson body = OrderedJson::object();
  body["action"] = action;
  std::optional<OrderedJson> sent(std::move(body));
  const OrderedJson reply = co_await scrRequest(
      m_api, QStringLiteral("POST"), QStringLiteral("/v1/security/actions"), std::move(sent));
  checkActionReply(reply, requestId, requestHash);
  const OrderedJson* echoed = memberOf(*memberOf(reply, "evidence"), "action");
  const OrderedJson* token = memberOf(reply, "qr_token");
  // Same members with equal values, whatever their order.
  bool same = echoed != nullptr && echoed->is_object() && echoed->size() == action.size();
  // Equal sizes plus a match for each sent key rule out extra members. With a sent {a, b}, an echo
  // {b, a} passes, {a, b, c} fails on size and {a, c} fails at b.
  for (const auto& [key, value] : action.items()) {
    const OrderedJson* other = same ? memberOf(*echoed, key) : nullptr;
    same = same && other != nullptr && *other == value;
  }
  if (!same || token == nullptr || !token->is_string() ||
      !isBase64UrlNonce(token->get<std::string>())) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("파일 승인 요청을 확인하지 못했습니다. 다시 시작해 주세요."));
  }
  co_return reply;
}

// Checks access, container and deadline before any byte is sent. The bytes are taken by value so
// that they can be released here once they are in the request body.
QCoro::Task<> ScrFileController::uploadEncryptedFile(QString requestId, ChannelBytes bytes,
                                                     std::int64_t expiresMs) {
  if (!m_api.isAccessValid()) {
    throw ApiError(QStringLiteral("SCR_AUTH_REQUIRED"),
                   QStringLiteral("기기 키로 인증한 뒤 다시 시도해 주세요."));
  }
  static constexpr std::uint8_t kMagic[] = {'Q', 'E', 'L', '3'};
  // The size test comes first so that comparing four bytes never reads past the end of a shorter
  // buffer.
  if (bytes.size() < 8 || bytes.size() > kMaxEncryptedFileBytes ||
      !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    throw FormatError("QEL3 암호화 파일을 확인해 주세요.");
  }
  const QString path = securityActionPath(requestId, QStringLiteral("/file"));
  // Up to 64 MiB go up before the service answers: the request's own deadline bounds the wait,
  // not the short default that an ordinary link cannot meet for a file of that size.
  const std::int64_t left = expiresMs - nowMs();
  // With a deadline of 100000 and a clock at 99000 the upload gets 1000 ms. At 100000 nothing is
  // left, and it is refused instead of being sent with a zero timeout.
  if (left <= 0) throw FormatError(expiredText().toStdString());
  RequestOptions options;
  options.maxBytes = kScrReplyLimit;
  options.timeout = std::chrono::milliseconds(left);
  options.body =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  // The body holds its own copy by now. Dropping this one before the wait avoids keeping a large
  // container in memory twice for the whole upload.
  bytes.clear();
  bytes.shrink_to_fit();
  const Json reply = co_await m_api.requestJson(QStringLiteral("PUT"), path, std::move(options));
  // For a reply that is no object, the test below stops at its first part and does not use the
  // iterator. Only a boolean true counts as stored; 1 or "true" is refused.
  auto stored = reply.is_object() ? reply.find("stored") : reply.end();
  if (!reply.is_object() || stored == reply.end() || !stored->is_boolean() ||
      !stored->get<bool>()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("암호화 파일을 전달하지 못했습니다."));
  }
}

QCoro::Task<OrderedJson> ScrFileController::getSecurityAction(std::string requestId,
                                                              std::string requestHash) {
  const QString path = securityActionPath(QString::fromStdString(requestId));
  const OrderedJson reply = co_await scrRequest(m_api, QStringLiteral("GET"), path, std::nullopt);
  checkActionReply(reply, requestId, requestHash);
  co_return reply;
}

// Spends the approval at the service. The nonce comes from the approval inside the evidence, so
// the call names both the request and the particular approval given for it.
QCoro::Task<OrderedJson> ScrFileController::consumeSecurityAction(std::string requestId,
                                                                  std::string requestHash,
                                                                  std::string approvalNonce) {
  const QString path =
      securityActionPath(QString::fromStdString(requestId), QStringLiteral("/consume"));
  OrderedJson body = OrderedJson::object();
  body["request_hash"] = requestHash;
  body["approval_nonce"] = approvalNonce;
  std::optional<OrderedJson> sent(std::move(body));
  const OrderedJson reply =
      co_await scrRequest(m_api, QStringLiteral("POST"), path, std::move(sent));
  checkActionReply(reply, requestId, requestHash);
  co_return reply;
}

// The content of the reply is not examined; a failure shows only as an exception.
// withdrawStartedRequest swallows it, while cancelScrRequest passes it on after restoring the
// page.
QCoro::Task<> ScrFileController::cancelSecurityAction(std::string requestId) {
  const QString path =
      securityActionPath(QString::fromStdString(requestId), QStringLiteral("/cancel"));
  std::optional<OrderedJson> sent(OrderedJson::object());
  (void)co_await scrRequest(m_api, QStringLiteral("POST"), path, std::move(sent));
}

// Used around the waits of completeScrApproval. A cleared m_activeRequestId compares unequal to
// any id, so a cancelled request fails here too, and a deadline equal to the current time already
// counts as passed.
void ScrFileController::checkScrRequestAlive(const ScrOperationScope& scope, int generation,
                                             const std::string& requestId) const {
  requireSameScope(scope);
  if (m_operationGeneration != generation || m_activeRequestId != requestId || !m_activeExpiresMs ||
      *m_activeExpiresMs <= nowMs()) {
    throw FormatError(expiredText().toStdString());
  }
}

// Clears the page's state before its first wait and only then talks to the host and the service.
// The arguments are taken by value because the members they usually come from are reset here.
ui::ScreenTask<> ScrFileController::cancelScrRequest(ScrOperationScope scope, int generation,
                                                     std::optional<std::string> requestId) {
  if (!scopeStillValid(scope) || m_operationGeneration != generation) co_return;
  // 1.
  m_operationGeneration = generation + 1;
  // The generation moved on the line before, so a reply still on its way finds a mismatch when it
  // arrives and changes nothing.
  stopPollTimer();
  m_approvalQr.reset();
  m_activeRequestHash.reset();
  m_activeRequestId.reset();
  m_activeExpiresMs.reset();
  m_beginReply.reset();
  m_requestScope.reset();
  // Keeps beginScrApproval out until the host has answered, so the cancel cannot reach a request
  // begun after it.
  m_busy = true;
  notify();
  std::exception_ptr failure;
  // 2. The host first: its edit keys and session key go even when the service is unreachable.
  try {
    requireSameScope(scope);
    co_await m_channel.scrCancel();
    requireSameScope(scope);
    // Without an id there is nothing to name at the service, and the cancel ends at the host. If
    // the host's cancel throws, this step is skipped as well.
    if (requestId) {
      co_await cancelSecurityAction(*requestId);
      requireSameScope(scope);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 3.
  if (scopeStillValid(scope)) {
    m_busy = false;
    notify();
  }
  // Rethrown last, so the page is usable again before the caller learns of the failure.
  if (failure) std::rethrow_exception(failure);
}

// The button's way into cancelScrRequest. Scope and id are copied first because that call clears
// both members, while the scope is still needed afterwards to decide whether a message may be
// shown.
ui::ScreenTask<> ScrFileController::cancelScrApprovalAction() {
  const std::optional<std::string> requestId = m_activeRequestId;
  const std::optional<ScrOperationScope> scope = m_requestScope;
  if (!scope || !scopeStillValid(*scope)) co_return;
  std::exception_ptr failure;
  try {
    co_await cancelScrRequest(*scope, m_operationGeneration, requestId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportScrError(failure, *scope,
                   QStringLiteral("승인 요청을 정리하지 못했습니다. 다시 확인해 주세요."));
    co_return;
  }
  if (scopeStillValid(*scope)) {
    m_infoText = QStringLiteral("파일 승인 요청을 취소했어요.");
    notify();
  }
}

// One tick of the timer. It reads the status, leaves a waiting request alone, completes an
// approved one, and turns any other status into a failure that cancels the request.
ui::ScreenTask<> ScrFileController::pollScrApproval() {
  // 1.
  if (!m_requestScope || !m_activeRequestId || !m_activeRequestHash ||
      !scopeStillValid(*m_requestScope) || m_polling) {
    co_return;
  }
  // Copied because the waits below may outlast the members: both a cancel and a successful
  // completion reset them.
  const ScrOperationScope scope = *m_requestScope;
  const std::string requestId = *m_activeRequestId;
  const std::string requestHash = *m_activeRequestHash;
  // 2.
  if (!m_activeExpiresMs || nowMs() >= *m_activeExpiresMs) {
    stopPollTimer();
    try {
      co_await cancelScrRequest(scope, m_operationGeneration, requestId);
    } catch (...) {
      // Ignored: the request is gone from this page either way.
    }
    // Only the scope is tested, since cancelScrRequest has just moved the generation itself. The
    // text is set afterwards and covers any failure of that cancel.
    if (scopeStillValid(scope)) {
      m_errorText = expiredText();
      m_infoText.reset();
      notify();
    }
    co_return;
  }
  // 3.
  m_polling = true;
  const int g = m_operationGeneration;
  std::exception_ptr failure;
  try {
    OrderedJson reply = co_await getSecurityAction(requestId, requestHash);
    requireSameScope(scope);
    // 4.
    if (m_operationGeneration == g && m_activeRequestId == requestId) {
      const std::string status = reply.at("status").get<std::string>();
      // Both statuses mean that the phone has not decided, so the timer keeps running and the next
      // tick asks again.
      if (status == "WAITING_QR" || status == "PENDING_A1") {
        notify();
      } else if (status == "APPROVED") {
        // Stopped before the completion, which consumes the approval and must run once. It runs
        // inside this try, so its failures are cancelled and reported like those of the poll.
        stopPollTimer();
        co_await completeScrApproval(std::move(reply), scope, g, requestId, requestHash);
      } else if (status == "DENIED") {
        // Caught just below: the refusal takes the common path, where the request is cancelled
        // before this text is shown.
        throw FormatError("휴대폰에서 승인을 거절했습니다. 새 요청으로 다시 시도해 주세요.");
      } else {
        throw FormatError("승인 요청이 끝났습니다. 새 요청으로 다시 시도해 주세요.");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 5.
  if (failure && scopeStillValid(scope) && m_operationGeneration == g) {
    stopPollTimer();
    try {
      co_await cancelScrRequest(scope, g, requestId);
    } catch (...) {
      // Ignored: the failure that ended the request is the one shown.
    }
    reportScrError(failure, scope,
                   QStringLiteral("승인 상태를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  // 6.
  m_polling = false;
  // Reached with an unchanged generation only if no failure was handled. After a cancel, g = 5 has
  // become 6, and cancelScrRequest has released m_busy itself.
  if (scopeStillValid(scope) && m_operationGeneration == g) {
    m_busy = false;
    notify();
  }
}

// Every refusal here is an exception, and pollScrApproval turns it into a cancel. The order is
// fixed: evidence is read, the approval consumed, the checkpoint fetched, and only then is the
// host asked to open.
ui::ScreenTask<> ScrFileController::completeScrApproval(OrderedJson reply, ScrOperationScope scope,
                                                        int g, std::string requestId,
                                                        std::string requestHash) {
  // 1.
  m_busy = true;
  notify();
  // 2.
  const std::optional<std::int64_t> expires = jsonInteger(memberOf(reply, "expires_ms"));
  if (reply.at("status") != "APPROVED" || !expires || *expires <= nowMs()) {
    throw FormatError(expiredText().toStdString());
  }
  // 3.
  const OrderedJson& evidence = requireMap(memberOf(reply, "evidence"));
  // These references lead into reply, which is a by-value parameter and so lives in the coroutine
  // frame across all waits below.
  const OrderedJson& proof = requireMap(memberOf(evidence, "proof"));
  const OrderedJson& approval = requireMap(memberOf(proof, "approval"));
  const OrderedJson* release = &requireMap(memberOf(proof, "release"));
  const OrderedJson* integrity = &requireMap(memberOf(proof, "integrity"));
  // 4. Checked before anything is consumed.
  const std::string approvalNonce = approvalNonceOf(approval);
  ChannelBytes approvalBytes = receiptJsonBytes(&approval);
  ChannelBytes releaseBytes = receiptJsonBytes(release);
  ChannelBytes integrityBytes = receiptJsonBytes(integrity);
  // 5.
  checkScrRequestAlive(scope, g, requestId);
  const OrderedJson consumed =
      co_await consumeSecurityAction(requestId, requestHash, approvalNonce);
  // Repeated after the wait, because the deadline may pass or a cancel may arrive while the
  // service is answering.
  checkScrRequestAlive(scope, g, requestId);
  // 6.
  if (m_operationGeneration != g || consumed.at("status") != "CONSUMED") {
    throw FormatError("원 승인 증거를 소비하지 못했습니다. 새 요청으로 다시 시도해 주세요.");
  }
  // 7.
  if (!m_beginReply) throw FormatError("원 승인 요청이 없습니다.");
  // Both values are copied out before the next wait, during which a cancel could reset
  // m_beginReply.
  const bool metadataOnly = isTrueMember(*m_beginReply, "metadataCommitOnly");
  const QString checkpointNonce =
      QString::fromStdString(requireText(*m_beginReply, "checkpointNonce"));
  // The witness is given the nonce the host supplied when it began, which ties its receipt to this
  // request and not to an earlier one.
  const QByteArray receipt = co_await m_witness.requestSecurityCheckpoint(checkpointNonce);
  checkScrRequestAlive(scope, g, requestId);
  // 8.
  if (m_operationGeneration != g || receipt.isEmpty() ||
      static_cast<std::size_t>(receipt.size()) > kScrReceiptLimit) {
    throw FormatError("독립 보안 확인을 받지 못했습니다. 새 요청으로 다시 시도해 주세요.");
  }
  // 9.
  ChannelBytes receiptBytes(receipt.begin(), receipt.end());
  // The host gets the three pieces of evidence together with the witness's receipt, and its answer
  // alone decides whether the file counts as opened.
  const ChannelMap finished = co_await m_channel.scrFinishOpen(
      QString::fromStdString(requestId), std::move(approvalBytes), std::move(releaseBytes),
      std::move(integrityBytes), std::move(receiptBytes));
  // The deadline is no longer tested: the approval has been used in time and the host has
  // answered. The generation is tested below as part of the result.
  requireSameScope(scope);
  // 10.
  auto editId = finished.find("editId");
  const bool editText = editId != finished.end() && editId->second.asString() != nullptr;
  // A normal open needs opened to be true. A commit of metadata needs metadataCommitOnly true and
  // opened false, so a host that opened the file in that mode is refused.
  const bool accepted = m_operationGeneration == g && editText &&
                        (metadataOnly ? isTrueMember(finished, "metadataCommitOnly") &&
                                            isFalseMember(finished, "opened")
                                      : isTrueMember(finished, "opened"));
  if (!accepted) throw FormatError("파일을 열지 못했습니다. 새 요청으로 다시 시도해 주세요.");
  // 11.
  if (metadataOnly) {
    m_openedEdit.reset();
  } else {
    m_openedEdit = finished;
  }
  // The request ends here without moving the generation, so that the last step of pollScrApproval
  // still matches and releases m_busy.
  m_approvalQr.reset();
  m_activeRequestHash.reset();
  m_activeRequestId.reset();
  m_beginReply.reset();
  m_requestScope.reset();
  m_activeExpiresMs.reset();
  m_infoText = metadataOnly ? QStringLiteral("원래 저장 대상을 다시 승인했어요.")
                            : QStringLiteral("승인을 확인하고 파일을 열었어요.");
  m_errorText.reset();
  notify();
  // 12. The replaced revision is approved again: the kept save is committed under it. A failed
  // registration leaves keptSave set for a later retry.
  if (metadataOnly) {
    const QString savedEdit = QString::fromStdString(*editId->second.asString());
    ChannelMap pending = co_await m_channel.scrPendingSave(savedEdit);
    requireSameScope(scope);
    // registerScrSave gets its input through m_keptSave, so the id of the edit is put in with the
    // pending save, replacing any the host's reply carried.
    pending.insert_or_assign("editId", savedEdit.toStdString());
    m_keptSave = std::move(pending);
    co_await registerScrSave(scope);
  }
  // 13.
  co_await reloadScrEdits();
}

}  // namespace qela::app
