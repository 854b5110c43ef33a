#pragma once
// The approval session at the service as this PC uses it: what a pushing screen asks to have
// approved, the action type that follows from it, the relying nonce and the five session calls.
// Every call goes through ApiClient::request; a session id goes into a request path only once it
// has the form of an identifier, and every reply must be a JSON object.

#include <qcoro/qcorotask.h>

#include <QString>
#include <cstddef>
#include <optional>

#include "qela/app/evidence/approval_evidence.h"
#include "qela/app/services/api_client.h"
#include "qela/app/shell/app_context.h"

namespace qela::app {

// A share code shorter than this is refused before a session exists.
inline constexpr qsizetype kMinShareCodeLength = 8;

inline constexpr const char* kVaultFileId = "PASSWORD_VAULT";

enum class ApprovalAction { fileDecrypt, shareGrant, vaultUnlock };

// kFileDecrypt, kShareGrant or kVaultUnlock.
QString actionTypeText(ApprovalAction action);

// What the opening of a file, the share dialog or the vault asks to have approved.
struct ApprovalRequest {
  Json record = Json::object();  // file_id, name, sha256, shared_by; other keys carried unread
  QString localPath;             // of the local protected file; empty when none
  std::optional<ShareRequest> share;
  QString shareCode;  // the owner's chosen code, for a share grant
  std::optional<OpenedFileRecovery> recovery;

  // The record's text member, empty when absent or not a string.
  QString recordText(const char* key) const;
  bool isReceivedFile() const { return record.is_object() && record.contains("shared_by"); }
};

bool isVaultApproval(const ApprovalRequest& request);
ApprovalAction approvalActionType(const ApprovalRequest& request);

// 32 secure random bytes as base64url without padding: 43 characters, new for every session.
QString newRelyingNonce();

// POST /v1/sessions.
QCoro::Task<Json> createApprovalSession(ApiClient& api, QString fileId, QString relyingNonce,
                                        std::optional<ShareRequest> share);
// GET /v1/sessions/{id}.
QCoro::Task<Json> getApprovalSession(ApiClient& api, QString sessionId);
// POST /v1/sessions/{id}/cancel.
QCoro::Task<> postSessionCancel(ApiClient& api, QString sessionId);
// GET /v1/sessions/{id}/approval, its body at most kMaxEvidenceReplyBytes.
QCoro::Task<Json> getApprovalEvidence(ApiClient& api, QString sessionId);
// POST /v1/approvals/consume.
QCoro::Task<Json> consumeApproval(ApiClient& api, QString sessionId, QString approvalToken);
// Sends the cancel without anyone waiting for it; every failure of it is ignored.
void cancelApprovalSession(ApiClient& api, QString sessionId);

}  // namespace qela::app
