#pragma once
// ServerModel: the service as a small stateful model served on the handler routes of a
// FakeService. The PC's requests move approval sessions through their statuses, and the test, as
// the user with the phone, scans, approves (with the evidence kit's phone) or denies them. The
// model keeps its state behind one lock shared with the routes, so it may go before or after the
// service. Each flow has its source: files with their revisions, commits, shares and history
// (server_model_files.cpp), devices, sign-in, accounts with their mailed codes and deletion, the
// password vault's items, the work lock, and what the service tells anyone (privacy notice,
// release policy).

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
inline constexpr const char* kFiles = "/v1/files";
inline constexpr const char* kFile = "/v1/files/{id}";
inline constexpr const char* kFileCommit = "/v1/files/{id}/commit";
inline constexpr const char* kFileShares = "/v1/files/{id}/shares";
inline constexpr const char* kShare = "/v1/shares/{id}";
inline constexpr const char* kSharesReceived = "/v1/shares/received";
inline constexpr const char* kSessionShare = "/v1/sessions/{id}/share";
inline constexpr const char* kSessionOpened = "/v1/sessions/{id}/opened";
inline constexpr const char* kHistory = "/v1/history";
inline constexpr const char* kCapabilities = "/v1/capabilities";
inline constexpr const char* kVaultItems = "/v1/password-vault/items";
inline constexpr const char* kVaultItem = "/v1/password-vault/items/{id}";
inline constexpr const char* kRegister = "/v1/auth/register";
inline constexpr const char* kSendCode = "/v1/auth/send-code";
inline constexpr const char* kVerifyCode = "/v1/auth/verify-code";
inline constexpr const char* kResetRequest = "/v1/auth/password-reset/request";
inline constexpr const char* kResetConfirm = "/v1/auth/password-reset/confirm";
inline constexpr const char* kPendingReferral = "/v1/referrals/pending";
inline constexpr const char* kReferralSummary = "/v1/referrals/me";
inline constexpr const char* kAccount = "/v1/account";
inline constexpr const char* kPrivacy = "/v1/legal/privacy";
inline constexpr const char* kReleasePolicy = "/v1/app/releases/{platform}";
inline constexpr const char* kWorkUnlockPhoneStart = "/v1/work-unlock/phone/start";
inline constexpr const char* kWorkUnlockPhone = "/v1/work-unlock/phone/{id}";
inline constexpr const char* kWorkUnlockEmail = "/v1/work-unlock/email";
inline constexpr const char* kWorkUnlockVerify = "/v1/work-unlock/verify";
inline constexpr const char* kWorkUnlockLock = "/v1/work-unlock/lock";
inline constexpr const char* kWorkUnlockSettings = "/v1/work-unlock/settings";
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
    std::string userId;   // the account that asked for it
    std::int64_t t0 = 0;  // Unix seconds, on the model's clock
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
  // The consume reply of an action type, which then wins over what the stored files would
  // answer. Until set, a file's is its stored record and key, and the vault's releases every
  // item the account stored (PUT /v1/password-vault/items/{id}) with its sealed key.
  void setConsumeReply(const std::string& actionType, Json reply);
  void setSessionReplyOptions(SessionReplyOptions options);
  // A policy answered as it stands to every work-lock status query, in place of the accounts'
  // own work locks (which still refuse work while closed), as an odd service would answer.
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

  // --- Files, revisions, shares and history ------------------------------------------------
  // Requests act for the account whose access token they carry; a token the model does not
  // know (or none) acts for the account the model was made with. Every file a request
  // registers is added for approvals with its content hash, and each commit moves that hash.
  // A commit is taken for any revision above the stored one, as a second save may replace a
  // first whose commit never arrived; REVISION_STALE answers one at or below it.

  struct Revision {
    std::int64_t revision = 1;
    std::string sha256;
    std::int64_t size = 0;
    std::string sessionId;  // the approval the commit named; "" for the first revision
  };
  struct StoredFile {
    std::string fileId;
    std::string ownerId;
    std::string name;
    std::string sealedKey;            // the `dek` as registered
    std::vector<Revision> revisions;  // never empty
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool deleted = false;
    const Revision& current() const { return revisions.back(); }
  };
  struct StoredShare {
    std::string shareId;
    std::string fileId;
    std::string ownerId;
    std::string granteeEmail;
    std::string wrappedDek;
    std::string sessionId;  // the grant's approval session
    Json maxOpens;          // an integer or null
    int opens = 0;
    std::string status = "ACTIVE";  // ACTIVE, REVOKED, EXPIRED, EXHAUSTED
    std::int64_t expiresAt = 0;
    std::optional<std::int64_t> lastOpenedAt;
  };

  // An account of the service: its id, e-mail and the bearer token that names it.
  void addAccount(const std::string& userId, const std::string& email,
                  const std::string& accessToken);
  // The model's clock in Unix seconds (session starts, file times, share expiry).
  void setNow(std::int64_t unixSeconds);
  // Members written over every later registration reply (POST /v1/files), as a faulty service
  // would answer; the stored file keeps what was sent. An empty object ends it.
  void setRegistrationReplyMembers(Json members);
  // GET /v1/capabilities answers {"share": enabled}.
  void setSharingEnabled(bool enabled);
  // A file the account owns, as if registered earlier, under the given id (replacing a file
  // of that id) or a new one; its id is returned.
  std::string seedFile(const std::string& ownerId, const std::string& name,
                       const std::string& sha256, std::int64_t size, const std::string& fileId = {},
                       const std::string& sealedKey = "v3:seeded");
  // A share of a file to an e-mail, as if granted earlier; its id is returned.
  std::string seedShare(const std::string& fileId, const std::string& granteeEmail, Json maxOpens,
                        std::int64_t expiresAt, int opens = 0,
                        const std::string& status = "ACTIVE");
  // A history record of the account served as it stands, before its sessions.
  void seedHistory(const std::string& userId, Json record);

  // One commit request as the model answered it.
  struct CommitAttempt {
    std::string fileId;
    std::string sessionId;
    std::int64_t revision = 0;
    std::string sha256;
    std::string outcome;             // "ACCEPTED", or the code of the error answered
    std::size_t sessionsBefore = 0;  // approval sessions created before the request came
  };
  // The commit requests in the order they came, whatever the answer.
  std::vector<CommitAttempt> commitLog() const;
  // The commits the model took for a file.
  std::size_t commitsAccepted(const std::string& fileId) const;
  // While false, every commit is answered 503 SERVER_ERROR, as when the service cannot be
  // reached; nothing is stored.
  void setCommitsReachable(bool reachable);
  // An opening of the file by its owner, approved and consumed as if earlier, so that commits
  // may name it; returns the session's id.
  std::string seedConsumedOpening(const std::string& fileId);

  std::optional<StoredFile> file(const std::string& fileId) const;
  std::vector<StoredShare> shares() const;
  std::optional<StoredShare> share(const std::string& shareId) const;
  // POST /v1/sessions/{id}/opened reports, per session id.
  int openedReports(const std::string& sessionId) const;

 private:
  struct State;
  void routeFiles(FakeService& service);
  std::shared_ptr<State> m_state;

  // --- Devices -----------------------------------------------------------------------------
  // Each account's devices on POST/GET /v1/devices and GET/PATCH/DELETE /v1/devices/{id} (a
  // device of another account is DEVICE_NOT_FOUND), and the signed decisions on POST
  // /v1/devices/{id}/approve and .../reject. A registration needs a verified e-mail
  // (EMAIL_NOT_VERIFIED). A decision is accepted only from an ACTIVE device of the account, for
  // the pending target's current challenge, with a `proof` (Ed25519) and, when the model holds
  // the decider's ML-DSA-65 key, a `pq_proof` that verify against the keys the model holds for
  // the decider, over "QELA-DEVICE|1|" decision | user id | decider id | target id | challenge.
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
    std::string userId;                      // the account; "" when added: the model's own user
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
  // A new device of the account ("": the model's own user) signs in and asks to join: PENDING
  // with a fresh challenge; returns its id.
  std::string requestDeviceRegistration(const std::string& name, const std::string& platform,
                                        const std::string& userId = {});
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

  // --- Sign-in -----------------------------------------------------------------------------
  // POST /v1/auth/login with the e-mail (any case, trimmed) and the password of an account
  // answers a new bearer token of that account and whether its e-mail is verified; anything
  // else is LOGIN_FAILED. GET /v1/me answers the token's account (401 for an unknown token),
  // POST /v1/auth/logout revokes the token it carries, and GET/POST /v1/vault keep each
  // account's protection-passphrase salt and check. A revoked token is 401 UNAUTHORIZED on
  // every route. Guarded by the model's one lock.
 public:
  // The password the account signs in with; an account without one cannot sign in.
  void setPassword(const std::string& userId, const std::string& password);
  // Accepted sign-ins of the account.
  int signIns(const std::string& userId) const;
  int signOuts() const;
  // The account's protection-passphrase salt and check as stored, nulls until set.
  Json protectionSettings(const std::string& userId) const;

 private:
  struct AuthState;
  void routeAuth(FakeService& service);
  std::shared_ptr<AuthState> m_auth;

  // --- Accounts: sign-up, e-mailed codes and password reset ---------------------------------
  // POST /v1/auth/register makes an account (ids acct-1, acct-2, ...) whose e-mail is not yet
  // verified and signs it in; EMAIL_EXISTS for a known address (any case), PASSWORD_TOO_SHORT
  // under 10 characters. POST /v1/auth/send-code mails the signed-in account a six-digit code
  // for its purpose, valid 5 minutes, the newest replacing the one before, CODE_TOO_SOON (with
  // `retry_after`) within 60 seconds of the last; `already_verified` for a verified account's
  // VERIFY_EMAIL. POST /v1/auth/verify-code takes the newest code of the purpose once
  // (CODE_INVALID, CODE_EXPIRED) and verifies the e-mail. POST /v1/auth/password-reset/request
  // mails a code to a known address and answers an unknown one alike; .../confirm sets the new
  // password with that code and revokes every token of the account. GET /v1/referrals/pending
  // and /v1/referrals/me answer what the test set (no code; not a partner). DELETE /v1/account
  // with the account's password and the confirmation "DELETE MY ACCOUNT" deletes the signed-in
  // account and all the service keeps of it: its tokens (401 from then on), devices, files with
  // their keys and shares, approval sessions, vault items, work lock and passphrase check; a
  // wrong password is 403 PASSWORD_INCORRECT and changes nothing.
 public:
  struct Mail {
    std::string to;       // the address as the account holds it
    std::string purpose;  // VERIFY_EMAIL, REGISTER_DEVICE, PASSWORD_RESET, WORK_UNLOCK
    std::string text;     // the code, or the work-unlock QR's payload
    std::int64_t sentAt = 0;
  };
  struct AccountView {
    std::string userId;
    std::string email;
    bool emailVerified = false;
    std::optional<std::string> password;
    std::string referralCode;  // as sent at sign-up
    int liveTokens = 0;        // tokens given out and not revoked
  };
  // Every mail in the order sent.
  std::vector<Mail> mails() const;
  // The text of the newest mail of that purpose to the address (any case), none when none.
  std::optional<std::string> lastMailed(const std::string& email, const std::string& purpose) const;
  std::optional<AccountView> account(const std::string& userId) const;
  // Every account, added or signed up, by user id.
  std::vector<AccountView> accounts() const;
  std::optional<AccountView> accountByEmail(const std::string& email) const;
  // The referral code GET /v1/referrals/pending answers; none until set.
  void setPendingReferral(std::optional<std::string> code);
  // GET /v1/referrals/me of the account; {"partner": false} until set.
  void setReferralSummary(const std::string& userId, Json summary);

 private:
  struct AccountState;
  void routeAccount(FakeService& service);
  std::shared_ptr<AccountState> m_account;

  // --- Password vault items ----------------------------------------------------------------
  // GET, PUT and DELETE /v1/password-vault/items per account. A PUT names the version it last
  // read (0 for a new item) and is answered 409 VERSION_CONFLICT when that is not the stored
  // one; the stored version then goes up by one. A DELETE of an item the account does not have
  // is ITEM_NOT_FOUND. A closed work lock refuses PUTs (WORK_LOCKED).
 public:
  struct VaultItemRecord {
    std::string id;
    std::string meta;
    std::string secret;
    std::string dek;
    std::int64_t version = 0;
    nlohmann::json deviceId;  // as the last PUT sent it
  };
  std::vector<VaultItemRecord> vaultItems(const std::string& userId) const;

 private:
  void routeVault(FakeService& service);

  // --- Work lock ---------------------------------------------------------------------------
  // Each account's work lock on GET /v1/work-unlock, POST .../settings and .../lock, the phone
  // path (POST .../phone/start, GET .../phone/{id}: PENDING until the phone decides, EXPIRED
  // after 120 seconds) and the mail path (POST .../email mails a QR payload, CODE_TOO_SOON within
  // 60 seconds; POST .../verify takes it once, within 10 minutes, from the device it was asked
  // for: QR_INVALID, QR_EXPIRED). While enforced and closed the service refuses protecting, file
  // and share approvals and vault saves with 423 WORK_LOCKED; each of them while open restarts
  // the open window at its full length. `phone_available` follows the account's ACTIVE phones.
 public:
  struct WorkLockSettings {
    bool enforced = false;  // the account uses the work lock; it starts closed
    int minutes = 15;
    std::string method = "EMAIL";  // or "PHONE"
    bool desktop = true;           // this client may choose the method and use the phone path
  };
  struct WorkUnlockRequest {
    std::string id;
    std::string userId;
    std::string payload;             // the QR's text
    std::string status = "PENDING";  // PENDING, APPROVED, DENIED, EXPIRED
    std::int64_t expiresAt = 0;
  };
  // As the account's administrator sets it; the lock is closed from now.
  void setWorkLockSettings(const std::string& userId, WorkLockSettings settings);
  WorkLockSettings workLockSettings(const std::string& userId) const;
  // Enforced and not open now.
  bool workLockClosed(const std::string& userId) const;
  std::vector<WorkUnlockRequest> workUnlockRequests() const;
  // As the account's phone, having scanned the request's QR: false when it is not pending.
  bool phoneApprovesWorkUnlock(const std::string& requestId);
  bool phoneDeniesWorkUnlock(const std::string& requestId);

 private:
  void routeWorkLock(FakeService& service);

  // --- What the service tells anyone, signed in or not -------------------------------------
  // GET /v1/legal/privacy answers {"text": the privacy notice}; GET /v1/app/releases/{platform}
  // answers the release policy the test set for that platform, 404 (no policy) until then.
 public:
  void setPrivacyNotice(std::string text);
  std::string privacyNotice() const;
  // Written as given; a null policy answers 404 again.
  void setReleasePolicy(const std::string& platform, Json policy);
  // How often each was asked for.
  int privacyNoticeReads() const;
  int releasePolicyReads(const std::string& platform) const;

 private:
  struct NoticeState;
  void routeNotices(FakeService& service);
  std::shared_ptr<NoticeState> m_notices;
};

}  // namespace qela::testing
