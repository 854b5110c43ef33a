/*
 * Plays the service's side of approval sessions in memory, so a test can drive a client against
 * FakeService. HTTP handlers act for the PC: they open, read and cancel a session, fetch its
 * approval and consume it. The public methods act for the phone and the test: scan, approve and
 * deny move the same session on. A session normally goes WAITING_QR, PENDING_A1, APPROVED,
 * CONSUMED, and the scan may be skipped. Both sides share one State and take its mutex before
 * touching it.
 */
#include "qela/testing/server_model.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "qela/evidence/primitives.h"
#include "server_model_state.h"

namespace qela::testing {

namespace {

using Json = nlohmann::json;

// Holds just the fields that creating and reading a session have in common; evidence and approval
// token stay out, so they are handed over by the approval route alone.
Json sessionRecord(const ServerModel::Session& s) {
  return Json{{"session_id", s.id}, {"status", s.status}, {"action_type", s.actionType}};
}

}  // namespace

ServerModel::ServerModel(FakeService& service, std::string userId)
    : m_state(std::make_shared<State>()) {
  m_state->userId = std::move(userId);
  // The handlers capture this shared pointer and not the model itself, so the state stays alive
  // for as long as the service keeps its routes.
  const std::shared_ptr<State> state = m_state;
  using namespace server_paths;

  service.route("POST", kSessions, [state](const LoggedRequest& request, const PathParams&) {
    // With exceptions switched off, malformed JSON parses to a discarded value, which is_object()
    // rejects, so it gets the same 400 as a missing file_id.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("file_id") || !body.at("file_id").is_string()) {
      return errorReply(400, "BAD_REQUEST", "file_id is required");
    }
    std::lock_guard lock(state->mutex);
    Session s;
    s.fileId = body.at("file_id").get<std::string>();
    s.terminalId = body.value("terminal_id", Json());
    s.userId = state->accountOf(request).userId;
    s.t0 = state->now;
    if (body.contains("relying_nonce") && body.at("relying_nonce").is_string()) {
      s.relyingNonce = body.at("relying_nonce").get<std::string>();
    }
    if (body.contains("share")) s.share = body.at("share");
    // A share decides first: a request carrying one is a SHARE_GRANT whatever its file_id, and
    // only then does PASSWORD_VAULT select the vault.
    s.actionType = s.share                        ? "SHARE_GRANT"
                   : s.fileId == "PASSWORD_VAULT" ? "VAULT_UNLOCK"
                                                  : "FILE_DECRYPT";
    // Opening and sharing files are protected work; the vault's contents are not.
    if (s.actionType != "VAULT_UNLOCK") {
      // The refusal comes before the work is recorded, an id is spent or a session is stored, so a
      // locked user's request leaves no trace in the session list.
      if (state->workLocked(s.userId)) return workLockedReply();
      state->workDone(s.userId);
    }
    s.id = "sess-" + std::to_string(state->nextId++);
    s.status = "WAITING_QR";
    // The reply is built while s still holds its values; the push_back below moves them away and
    // so has to come last.
    Json reply = sessionRecord(s);
    const SessionReplyOptions& o = state->replyOptions;
    // These options shape the reply to creation only; the GET route answers with the bare session
    // record.
    if (!o.remainingSeconds.is_null()) reply["remaining_seconds"] = o.remainingSeconds;
    if (o.expiresAt) reply["expires_at"] = *o.expiresAt;
    if (o.matchCode) reply["match_code"] = *o.matchCode;
    reply["qr_payload"] = "qela://approve?session=" + s.id;
    state->sessions.push_back(std::move(s));
    return jsonReply(200, reply);
  });

  service.route("GET", kSession, [state](const LoggedRequest&, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    const Session* s = state->find(params.at("id"));
    if (s == nullptr) return errorReply(404, "SESSION_NOT_FOUND", "no such session");
    return jsonReply(200, sessionRecord(*s));
  });

  service.route("POST", kSessionCancel, [state](const LoggedRequest&, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    Session* s = state->find(params.at("id"));
    if (s == nullptr) return errorReply(404, "SESSION_NOT_FOUND", "no such session");
    ++s->cancels;
    // CONSUMED is final, but an approved or denied session can still become CANCELLED. The cancel
    // is counted and answered with ok in either case.
    if (s->status != "CONSUMED") s->status = "CANCELLED";
    return jsonReply(200, Json{{"ok", true}});
  });

  service.route("GET", kSessionApproval, [state](const LoggedRequest&, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    const Session* s = state->find(params.at("id"));
    if (s == nullptr) return errorReply(404, "SESSION_NOT_FOUND", "no such session");
    // The status alone is not enough: setStatus() can write APPROVED without any evidence, and the
    // optional is dereferenced below.
    if (s->status != "APPROVED" || !s->evidence) {
      return errorReply(409, "NOT_APPROVED", "the session is not approved");
    }
    return jsonReply(200, Json{{"evidence", *s->evidence}, {"approval_token", s->approvalToken}});
  });

  service.route("POST", kConsume, [state](const LoggedRequest& request, const PathParams&) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return errorReply(400, "BAD_REQUEST", "a JSON object is required");
    std::lock_guard lock(state->mutex);
    Session* s = body.contains("session_id") && body.at("session_id").is_string()
                     ? state->find(body.at("session_id").get<std::string>())
                     : nullptr;
    // The tokens are compared as JSON values, so an absent or non-string token simply differs from
    // the stored string instead of throwing.
    if (s == nullptr || s->status != "APPROVED" ||
        body.value("approval_token", Json()) != Json(s->approvalToken)) {
      return errorReply(409, "APPROVAL_INVALID", "이미 사용했거나 만료된 승인입니다.");
    }
    // Marked before a reply is chosen and under the same lock as the check, so one approval is
    // consumed once even when requests arrive together or the test scripted the answer.
    s->status = "CONSUMED";
    // A reply the test set wins: its way to have the service answer oddly.
    const auto reply = state->consumeReplies.find(s->actionType);
    if (reply != state->consumeReplies.end()) return jsonReply(200, reply->second);
    if (std::optional<ScriptedReply> files = state->consumeFileReply(*s)) return *files;
    if (s->actionType == "VAULT_UNLOCK") return jsonReply(200, state->vaultReleaseReply(*s));
    return jsonReply(200, Json{{"ok", true}});
  });

  // A token the service revoked (a sign-out, a password reset) signs nothing in anywhere.
  service.setRouteGate([state](const LoggedRequest& request) -> std::optional<ScriptedReply> {
    const std::string authorization = request.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // No bearer token means nothing to refuse here; handlers that need a signed-in account check
    // for that themselves.
    if (!authorization.starts_with(kBearer)) return std::nullopt;
    std::lock_guard lock(state->mutex);
    // The lookup takes what follows the prefix: "Bearer session-3-acct-1" is looked up as
    // "session-3-acct-1". A token that was never issued passes this gate, since only revoked ones
    // are listed.
    if (!state->revokedTokens.contains(authorization.substr(kBearer.size()))) return std::nullopt;
    return signInRequired();
  });

  // Reads the id back from the state because the parameter was moved from above.
  routeDevices(service, m_state->userId);
  routeFiles(service);
  routeAuth(service);
  routeAccount(service);
  routeVault(service);
  routeWorkLock(service);
  routeNotices(service);
}

// A file needs its hash here before approve() can be called for a session on it; adding the same
// id again replaces the hash.
void ServerModel::addFile(const std::string& fileId, const std::string& sha256) {
  std::lock_guard lock(m_state->mutex);
  m_state->fileHashes[fileId] = sha256;
}

// Keyed by action type, such as FILE_DECRYPT, and kept after use, so it answers each later consume
// of that type with status 200.
void ServerModel::setConsumeReply(const std::string& actionType, Json reply) {
  std::lock_guard lock(m_state->mutex);
  m_state->consumeReplies[actionType] = std::move(reply);
}

void ServerModel::setSessionReplyOptions(SessionReplyOptions options) {
  std::lock_guard lock(m_state->mutex);
  m_state->replyOptions = std::move(options);
}

void ServerModel::setWorkLock(Json policy) {
  std::lock_guard lock(m_state->mutex);
  m_state->workLockReply = std::move(policy);
}

std::vector<ServerModel::Session> ServerModel::sessions() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->sessions;
}

std::optional<ServerModel::Session> ServerModel::session(const std::string& id) const {
  std::lock_guard lock(m_state->mutex);
  const Session* s = m_state->find(id);
  if (s == nullptr) return std::nullopt;
  // Copied under the lock, so the caller holds a snapshot that later requests do not change.
  return *s;
}

std::string ServerModel::latestSessionId() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->sessions.empty() ? std::string() : m_state->sessions.back().id;
}

bool ServerModel::scan(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  Session* s = m_state->find(id);
  if (s == nullptr || s->status != "WAITING_QR") return false;
  s->status = "PENDING_A1";
  return true;
}

// Puts together what the phone signs from the stored session and keeps the result for the approval
// route. It returns false for an unknown session or one already past the waiting states.
bool ServerModel::approve(const std::string& id, const evidence::ApprovalPhone& phone,
                          const evidence::Tweaks& tweaks) {
  std::lock_guard lock(m_state->mutex);
  Session* s = m_state->find(id);
  if (s == nullptr || (s->status != "WAITING_QR" && s->status != "PENDING_A1")) return false;
  evidence::ApprovalAsk ask;
  ask.sessionId = s->id;
  ask.relyingNonce = s->relyingNonce;
  // A session opened by a request that named no account is approved for the model's default user.
  ask.userId = s->userId.empty() ? m_state->userId : s->userId;
  ask.fileId = s->fileId;
  ask.actionType = s->actionType;
  const auto hash = m_state->fileHashes.find(s->fileId);
  if (hash != m_state->fileHashes.end()) {
    ask.fileHash = hash->second;
  } else if (s->actionType == "VAULT_UNLOCK") {
    // The vault's approval names the account's vault, as the PC's request does.
    ask.fileHash = evidence::sha256Hex("QELA-PASSWORD-VAULT|" + ask.userId);
  } else {
    // A missing hash is a mistake in the test's setup, so it throws rather than returning false;
    // the session has not been changed at this point.
    throw std::logic_error("server model: no content hash for file " + s->fileId);
  }
  ask.share = s->share;
  // The status changes only after the phone has answered, so if it throws, the session can still
  // be approved.
  s->evidence = phone.approve(ask, tweaks);
  s->approvalToken = "token-" + s->id;
  s->status = "APPROVED";
  return true;
}

bool ServerModel::deny(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  Session* s = m_state->find(id);
  if (s == nullptr || (s->status != "WAITING_QR" && s->status != "PENDING_A1")) return false;
  s->status = "DENIED";
  return true;
}

// Forces any status without checking the transition and creates no evidence or token; an unknown
// id is ignored.
void ServerModel::setStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(m_state->mutex);
  if (Session* s = m_state->find(id)) s->status = status;
}

}  // namespace qela::testing
