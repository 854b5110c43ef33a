#pragma once
// The model's state, shared by its sources; every member is read and written under `mutex`.

#include <map>
#include <mutex>
#include <optional>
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

struct ServerModel::State {
  struct Account {
    std::string userId;
    std::string email;
  };

  std::string userId;
  mutable std::mutex mutex;
  std::vector<Session> sessions;
  std::map<std::string, std::string> fileHashes;
  std::map<std::string, Json> consumeReplies;
  SessionReplyOptions replyOptions;
  Json workLock = Json{{"enforced", false}, {"locked", false}};
  int nextId = 1;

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
  // The password vault's items per account, as stored: id, meta, secret, dek and version.
  std::map<std::string, std::vector<Json>> vaultItems;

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
  // The consume reply of a consumed opening of a stored file (an own one, or a received one,
  // which spends one opening of the share); none for a session of no stored file.
  std::optional<ScriptedReply> consumeFileReply(Session& session);
  // The vault's release: every stored item's sealed key, for the session's account.
  Json vaultReleaseReply(const Session& session);
};

}  // namespace qela::testing
