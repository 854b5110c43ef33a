#pragma once
// The model's state, shared by its sources; every member is read and written under `mutex`.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qela/testing/server_model.h"

namespace qela::testing {

inline ScriptedReply jsonReply(int status, const nlohmann::json& body) {
  return ScriptedReply::json(status, body.dump());
}

// The service's error body.
inline ScriptedReply errorReply(int status, const char* code, const char* message) {
  return jsonReply(status, nlohmann::json{{"code", code}, {"message", message}});
}

// The service refuses protecting, opening, sharing and vault saves while an account's work lock
// is closed.
inline ScriptedReply workLockedReply() {
  return errorReply(423, "WORK_LOCKED",
                    "작업 잠금 중입니다. 휴대폰 승인이나 메일 QR로 풀어 주세요.");
}

inline ScriptedReply signInRequired() {
  return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
}

struct ServerModel::State {
  struct Account {
    std::string userId;
    std::string email;
  };
  // What the service keeps of an account besides its tokens.
  struct AccountRecord {
    std::string email;
    bool emailVerified = true;
    std::optional<std::string> password;  // none: the account cannot sign in
    std::string referralCode;             // as sent at sign-up
    Json referralSummary;                 // GET /v1/referrals/me; null: not a partner
  };
  struct WorkLockState {
    WorkLockSettings settings;
    std::int64_t openUntil = 0;  // Unix seconds; closed from then on while enforced
    // The newest QR payload mailed to the account, for the device that asked for it.
    std::string mailedPayload;
    Json mailedFor;
    std::int64_t mailedAt = 0;
    bool mailedUsed = false;
  };

  std::string userId;
  mutable std::mutex mutex;
  std::vector<Session> sessions;
  std::map<std::string, std::string> fileHashes;
  std::map<std::string, Json> consumeReplies;
  SessionReplyOptions replyOptions;
  std::optional<Json> workLockReply;  // answered as it stands when set
  int nextId = 1;

  // Accounts (server_model_auth.cpp, server_model_account.cpp): the account records by user id,
  // the tokens that name them and those no longer valid, and the mail the service sent.
  std::map<std::string, AccountRecord> accounts;
  std::set<std::string> revokedTokens;
  std::vector<Mail> mails;
  int nextToken = 1;
  // The work lock of each account (server_model_work_lock.cpp) and its phone requests.
  std::map<std::string, WorkLockState> workLocks;
  std::vector<WorkUnlockRequest> workUnlockRequests;
  int nextWorkUnlockId = 1;
  // The devices of every account (server_model_devices.cpp), and each account's sign-ins and
  // passphrase check (server_model_auth.cpp).
  std::shared_ptr<DeviceState> devices;
  std::shared_ptr<AuthState> auth;

  // Files, shares and history (server_model_files.cpp).
  std::map<std::string, Account> accountsByToken;
  std::int64_t now = 1'760'000'000;
  bool sharingEnabled = true;
  std::vector<StoredFile> files;
  std::vector<StoredShare> shares;
  std::map<std::string, std::vector<Json>> seededHistory;
  std::map<std::string, int> openedReports;
  int nextFileId = 1;
  int nextShareId = 1;
  Json registrationReplyMembers = Json::object();
  std::vector<CommitAttempt> commits;
  bool commitsReachable = true;
  // The password vault's items per account (server_model_vault.cpp).
  std::map<std::string, std::vector<VaultItemRecord>> vaultItems;

  Session* find(const std::string& id) {
    for (Session& s : sessions) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  StoredFile* findFile(const std::string& id) {
    for (StoredFile& f : files) {
      if (f.fileId == id && !f.deleted) return &f;
    }
    return nullptr;
  }

  // An active share past its end reads as expired.
  std::string shareStatus(const StoredShare& share) const;
  std::string emailOf(const std::string& user) const;
  // The account a request acts for, by its bearer token.
  Account accountOf(const LoggedRequest& request) const;
  // The account of a token the model gave out and has not revoked; none for any other.
  const Account* signedInAccount(const LoggedRequest& request) const;
  // Adds an account record for a new user id; an existing one is kept.
  AccountRecord& ensureAccount(const std::string& userId, const std::string& email);
  // A new bearer token of the account, which then names it.
  std::string issueToken(const std::string& userId);
  // Revokes every token of the account.
  void revokeTokensOf(const std::string& userId);
  // The account and all the service keeps of it, gone; its tokens revoked.
  void deleteAccount(const std::string& userId);
  void forgetDevicesOf(const std::string& userId);
  void forgetProtectionOf(const std::string& userId);

  // The work lock's policy as the service answers it, and whether it refuses work now.
  Json workLockPolicy(const std::string& userId) const;
  bool workLocked(const std::string& userId) const;
  // Protected work while the lock is open restarts its window at full length.
  void workDone(const std::string& userId);
  // The account has an ACTIVE phone, which can approve.
  bool hasActivePhone(const std::string& userId) const;
  // The consume reply of a consumed opening of a stored file (an own one, or a received one,
  // which spends one opening of the share); none for a session of no stored file.
  std::optional<ScriptedReply> consumeFileReply(Session& session);
  // The vault's release: every stored item's sealed key, for the session's account.
  Json vaultReleaseReply(const Session& session);
};

}  // namespace qela::testing
