/*
 * Speaks to the service about approval sessions and keeps no state of its own. A session is
 * created, read until it is approved, asked for its evidence and finally consumed, or cancelled on
 * the way. Ids that become part of a path are checked before a request is made, and replies whose
 * content matters must be JSON objects, so callers can look up members directly.
 */
#include "qela/app/approval/approval_session.h"

#include <QUrl>

#include "qela/app/crypto/sealed_string.h"
#include "qela/base64url.h"

namespace qela::app {
namespace {

QString sessionPath(const QString& sessionId, const char* suffix) {
  // The id goes into the path: one of the service's identifiers or nothing is sent at all.
  if (!isIdentifier(sessionId)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  return QStringLiteral("/v1/sessions/") + sessionId + QString::fromLatin1(suffix);
}

Json terminalId(const ApiClient& api) {
  // Without a device id the member is still sent, as a JSON null.
  const std::optional<QString> id = api.currentDeviceId();
  return id ? Json(id->toStdString()) : Json(nullptr);
}

Json objectReply(Json reply) {
  if (!reply.is_object()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  return reply;
}

}  // namespace

QString actionTypeText(ApprovalAction action) {
  switch (action) {
    case ApprovalAction::fileDecrypt:
      return QString::fromLatin1(kFileDecrypt);
    case ApprovalAction::shareGrant:
      return QString::fromLatin1(kShareGrant);
    case ApprovalAction::vaultUnlock:
      return QString::fromLatin1(kVaultUnlock);
  }
  // Reached only by a value outside the enumeration, as the switch covers the known ones.
  return {};
}

QString ApprovalRequest::recordText(const char* key) const {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

bool isVaultApproval(const ApprovalRequest& request) {
  return request.recordText("file_id") == QLatin1String(kVaultFileId);
}

ApprovalAction approvalActionType(const ApprovalRequest& request) {
  // The order matters: a request that carries a share is a share even if its record names the
  // vault's file id.
  if (request.share) return ApprovalAction::shareGrant;
  if (isVaultApproval(request)) return ApprovalAction::vaultUnlock;
  return ApprovalAction::fileDecrypt;
}

QString newRelyingNonce() {
  // Thirty-two random bytes give 256 bits, so two starts do not share a nonce in practice.
  const SecretBytes bytes = secureRandomBytes(32);
  return QString::fromStdString(encodeBase64Url(bytes.span()));
}

QCoro::Task<Json> createApprovalSession(ApiClient& api, QString fileId, QString relyingNonce,
                                        std::optional<ShareRequest> share) {
  Json body{{"terminal_id", terminalId(api)}, {"file_id", fileId.toStdString()}};
  // Optional members are left out of the body instead of being sent empty.
  if (share) body["share"] = share->toJson();
  if (!relyingNonce.isEmpty()) body["relying_nonce"] = relyingNonce.toStdString();
  RequestOptions options;
  options.body = std::move(body);
  co_return objectReply(
      co_await api.requestJson(QStringLiteral("POST"), QStringLiteral("/v1/sessions"), options));
}

QCoro::Task<Json> getApprovalSession(ApiClient& api, QString sessionId) {
  const QString path = sessionPath(sessionId, "");
  co_return objectReply(co_await api.requestJson(QStringLiteral("GET"), path));
}

// The reply's shape is not checked, since nothing is read from it; only a failed request throws.
QCoro::Task<> postSessionCancel(ApiClient& api, QString sessionId) {
  const QString path = sessionPath(sessionId, "/cancel");
  co_await api.requestJson(QStringLiteral("POST"), path);
}

QCoro::Task<Json> getApprovalEvidence(ApiClient& api, QString sessionId) {
  const QString path = sessionPath(sessionId, "/approval");
  RequestOptions options;
  // Evidence has its own size limit for the reply in place of the default one.
  options.maxBytes = kMaxEvidenceReplyBytes;
  co_return objectReply(co_await api.requestJson(QStringLiteral("GET"), path, options));
}

// The id travels in the body here and not in the path, so sessionPath and its check are not
// involved.
QCoro::Task<Json> consumeApproval(ApiClient& api, QString sessionId, QString approvalToken) {
  RequestOptions options;
  options.body = Json{{"terminal_id", terminalId(api)},
                      {"session_id", sessionId.toStdString()},
                      {"approval_token", approvalToken.toStdString()}};
  co_return objectReply(co_await api.requestJson(QStringLiteral("POST"),
                                                 QStringLiteral("/v1/approvals/consume"), options));
}

namespace {
QCoro::Task<> cancelQuietly(ApiClient& api, QString sessionId) {
  // Also swallows the exception sessionPath throws for an unusable id, so a cancel without a
  // proper session ends silently.
  try {
    co_await postSessionCancel(api, std::move(sessionId));
  } catch (...) {
    // The session ends at the service by its window anyway; nobody waits for this answer.
  }
}
}  // namespace

void cancelApprovalSession(ApiClient& api, QString sessionId) {
  // A QCoro task starts at once and runs on after its handle is dropped. The id is owned by the
  // coroutine, but api is held by reference and has to outlive the request.
  cancelQuietly(api, std::move(sessionId));
}

}  // namespace qela::app
