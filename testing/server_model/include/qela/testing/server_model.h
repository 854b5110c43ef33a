#pragma once
// ServerModel: the service's approval sessions as a small stateful model served on the handler
// routes of a FakeService. The PC's requests move a session through its statuses, and the test,
// as the user with the phone, scans, approves (with the evidence kit's phone) or denies it. The
// model keeps its state behind one lock shared with the routes, so it may go before or after the
// service. Later flows add their own routes and state here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qela/evidence/approval_phone.h"
#include "qela/testing/fake_service.h"

namespace qela::testing {

namespace server_paths {
inline constexpr const char* kSessions = "/v1/sessions";
inline constexpr const char* kSession = "/v1/sessions/{id}";
inline constexpr const char* kSessionCancel = "/v1/sessions/{id}/cancel";
inline constexpr const char* kSessionApproval = "/v1/sessions/{id}/approval";
inline constexpr const char* kConsume = "/v1/approvals/consume";
inline constexpr const char* kWorkUnlock = "/v1/work-unlock";
}  // namespace server_paths

class ServerModel {
 public:
  using Json = nlohmann::json;

  // One approval session as the service keeps it.
  struct Session {
    std::string id;
    std::string status;  // WAITING_QR, PENDING_A1, APPROVED, DENIED, CANCELLED, CONSUMED, ...
    std::string actionType;
    std::string fileId;
    std::string relyingNonce;
    Json terminalId;  // as sent: a string or null
    std::optional<Json> share;
    std::optional<Json> evidence;
    std::string approvalToken;
    int cancels = 0;
  };

  // What a new session answers with.
  struct SessionReplyOptions {
    Json remainingSeconds = 30;  // written as given (a number, a string, or null to leave out)
    std::optional<std::int64_t> expiresAt;
    std::optional<Json> matchCode = Json(42);
  };

  explicit ServerModel(FakeService& service, std::string userId = "u1");

  // The content hash the phone approves for a file id (the vault's scope hash for the vault).
  void addFile(const std::string& fileId, const std::string& sha256);
  // The consume reply of an action type; the vault's is {"items": []} until set.
  void setConsumeReply(const std::string& actionType, Json reply);
  void setSessionReplyOptions(SessionReplyOptions options);
  // The work-lock policy answered to the gate; open (not enforced) until set.
  void setWorkLock(Json policy);

  // --- The phone's side ----------------------------------------------------------------------
  // The sessions in the order they were created.
  std::vector<Session> sessions() const;
  std::optional<Session> session(const std::string& id) const;
  // The id of the newest session, "" when none.
  std::string latestSessionId() const;
  // WAITING_QR → PENDING_A1; false when the session is not waiting.
  bool scan(const std::string& id);
  // PENDING_A1 (or WAITING_QR) → APPROVED with the phone's evidence of what the session asked.
  bool approve(const std::string& id, const evidence::ApprovalPhone& phone,
               const evidence::Tweaks& tweaks = {});
  bool deny(const std::string& id);
  // Any status, as the service might set it (EXPIRED, or one the client does not know).
  void setStatus(const std::string& id, const std::string& status);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace qela::testing
