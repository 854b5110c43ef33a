#pragma once
// Revision commits: every revision a save back writes is reported to the service with
// POST /v1/files/<id>/commit. Before the first try it is stored in the preferences as a pending
// record under "commit2:" + [service base URL, owner] + ":" + file id, and removed only once the
// service accepted it or answered with a code after which trying again is useless. Records are
// sent only for the signed-in owner on the configured server, and a reply removes a record only
// while the account, the token, the server and the stored record are still the ones it was sent
// for, so a late reply never touches another account's or a newer revision's record.

#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/services/api_client.h"

namespace qela::app {

// "commit2:" + the account's scope JSON + ":"; also what the account deletion removes by.
QString pendingCommitPrefix(const QString& baseUrl, const std::optional<std::string>& userId);

// Records as stored: file id → the decoded JSON value (any JSON; a malformed one is never sent).
using PendingCommits = std::map<std::string, Json>;

class RevisionCommits {
 public:
  static constexpr std::chrono::milliseconds kCommitLimit{2000};

  RevisionCommits(ApiClient& api, LocalPathRegistry& paths,
                  std::chrono::milliseconds commitLimit = kCommitLimit)
      : m_api(api), m_paths(paths), m_commitLimit(commitLimit) {}

  // The records of the preferences' user on the configured server.
  PendingCommits loadPendingCommits() const;
  // The older "commit:" + file id records, which name no account.
  PendingCommits loadLegacyCommits() const;
  // Under the owner's prefix (default: the preferences' user); StorageError when not stored.
  void storePendingCommit(const std::string& fileId, const Json& record,
                          std::optional<std::optional<std::string>> owner = std::nullopt);
  // The preferences' user's record of the file; StorageError when it stays.
  void removePendingCommit(const std::string& fileId);

  // Sends one record when it is still the stored one; never fails.
  QCoro::Task<> retryCommit(std::string fileId, Json record,
                            std::optional<std::optional<std::string>> owner = std::nullopt,
                            std::optional<QString> server = std::nullopt);
  // The request itself; fails with the ApiError of the call.
  QCoro::Task<> postFileCommit(std::string fileId, PendingCommit commit);
  // Converts older records, then tries every pending record of the signed-in account.
  QCoro::Task<> flushPendingCommits();

 private:
  std::optional<std::string> userId() const;
  bool removable(const std::optional<std::string>& owner, const std::optional<std::string>& token,
                 const std::string& fileId, const Json& record) const;
  void convertLegacyCommit(const std::string& fileId, const Json& record, const std::string& user);

  ApiClient& m_api;
  LocalPathRegistry& m_paths;
  std::chrono::milliseconds m_commitLimit;
};

}  // namespace qela::app
