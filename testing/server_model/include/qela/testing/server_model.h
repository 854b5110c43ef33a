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

  // --- Devices -----------------------------------------------------------------------------
  // The account's devices on POST/GET /v1/devices and GET/PATCH/DELETE /v1/devices/{id}, and
  // the signed decisions on POST /v1/devices/{id}/approve and .../reject. A decision is
  // accepted only from an ACTIVE device of the account, for the pending target's current
  // challenge, with a `proof` (Ed25519) and, when the model holds the decider's ML-DSA-65 key, a
  // `pq_proof` that verify against the keys the model holds for the decider, over
  // "QELA-DEVICE|1|" decision | user id | decider id | target id | challenge.
 public:
  struct Device {
    std::string id;
    std::string name;
    std::string platform;                    // "ANDROID" or "IOS" for a phone; "windows" for a PC
    std::string status;                      // PENDING, ACTIVE, REJECTED, REVOKED
    std::optional<std::int64_t> lastSeenAt;  // Unix seconds
    std::string registrationChallenge;       // while PENDING; "" once decided
    std::string deviceKey;                   // as the PC's registration sent them
    std::string credential;
    std::vector<std::uint8_t> signingKey;    // raw Ed25519 public key (32), empty: none held
    std::vector<std::uint8_t> pqSigningKey;  // ML-DSA-65 public key (1952), empty: none held
  };
  struct DeviceDecision {
    std::string targetId;
    bool approve = false;
    std::string deciderId;
    std::string challenge;
    bool pqVerified = false;  // a pq_proof was sent and verified
  };

  // The status of a new registration of this PC: "PENDING" until set; "" leaves it out of the
  // reply (the PC then counts as ACTIVE, and so does the model).
  void setRegistrationStatus(std::string status);
  // A device the account already has (this PC, a phone); a PENDING one without a challenge
  // gets a fresh one.
  void addDevice(Device device);
  // The public keys the service holds for a device's decisions.
  void setDeviceSigningKeys(const std::string& id, std::vector<std::uint8_t> ed25519,
                            std::vector<std::uint8_t> mlDsa65 = {});
  std::optional<Device> device(const std::string& id) const;
  // Every device the model knows, revoked ones included, in the order they came.
  std::vector<Device> devices() const;
  // Accepted decisions in order; a refused one leaves no entry.
  std::vector<DeviceDecision> deviceDecisions() const;

  // --- The phone's side of devices ---
  // A new device signs in and asks to join: PENDING with a fresh challenge; returns its id.
  std::string requestDeviceRegistration(const std::string& name, const std::string& platform);
  // A registered phone approves or rejects a pending device (this PC's registration, say);
  // false when it is not pending.
  bool phoneApprovesDevice(const std::string& id);
  bool phoneRejectsDevice(const std::string& id);
  // The service no longer knows the device: its GET answers DEVICE_NOT_FOUND.
  void forgetDevice(const std::string& id);
  void setLastSeen(const std::string& id, std::int64_t unixSeconds);

 private:
  struct DeviceState;
  void routeDevices(FakeService& service, std::string userId);
  std::shared_ptr<DeviceState> m_devices;
};

}  // namespace qela::testing
