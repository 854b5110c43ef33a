/*
 * Keeps the commits of saved revisions in the preferences until the service has taken them or
 * refused them for good. Keys are scoped by server and account, so a flush sees the records of the
 * current account only. A record is removed after a reply only if account, token and record are
 * still what they were when it was sent. A flush first moves older, unscoped records into the
 * scoped form and then sends what is stored, one after another. Other failures leave the record
 * for a later flush.
 */
#include "qela/app/files/revision_commits.h"

#include <QLoggingCategory>
#include <array>

#include "qela/app/files/container_v2.h"

Q_LOGGING_CATEGORY(lcCommits, "qela.app.files.commits", QtWarningMsg)

namespace qela::app {
namespace {

// Older keys are this prefix and the file id, with no account in them. Scoped keys begin with
// "commit2:", which does not match it, so the two kinds never mix.
constexpr std::string_view kLegacyPrefix = "commit:";

// After these the service will never take the revision; the record goes without a word.
constexpr std::array<std::string_view, 9> kFinalCodes = {
    "REVISION_STALE",    "COMMIT_NOT_ALLOWED", "FILE_NOT_FOUND",
    "SESSION_NOT_FOUND", "DEVICE_INVALID",     "DEVICE_NOT_FOUND",
    "INVALID_INPUT",     "UNAUTHORIZED",       "ACCOUNT_DISABLED"};

bool isFinalCode(const std::string& code) {
  for (std::string_view c : kFinalCodes) {
    if (code == c) return true;
  }
  return false;
}

// The rest of the key is the file id: "commit:f1" gives "f1", and a key with nothing after the
// prefix is skipped. A text that is not JSON stays in the map as a discarded value, so its entry
// still counts as present; retryCommit neither sends nor removes it.
PendingCommits decodeUnder(const platform::Preferences& prefs, std::string_view prefix) {
  PendingCommits out;
  for (const std::string& key : prefs.keys()) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    const auto text = prefs.getString(key);
    out[key.substr(prefix.size())] =
        text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
  }
  return out;
}

}  // namespace

QString pendingCommitPrefix(const QString& baseUrl, const std::optional<std::string>& userId) {
  return QStringLiteral("commit2:") + accountScopeJson(baseUrl, userId) + QLatin1Char(':');
}

std::optional<std::string> RevisionCommits::userId() const {
  return m_api.prefs().getString("user_id");
}

PendingCommits RevisionCommits::loadPendingCommits() const {
  return decodeUnder(m_api.prefs(), pendingCommitPrefix(m_api.baseUrl(), userId()).toStdString());
}

PendingCommits RevisionCommits::loadLegacyCommits() const {
  return decodeUnder(m_api.prefs(), kLegacyPrefix);
}

void RevisionCommits::storePendingCommit(const std::string& fileId, const Json& record,
                                         std::optional<std::optional<std::string>> owner) {
  // An absent outer optional means the current account. A given one is taken as it is, even when
  // it holds no user.
  const std::optional<std::string> who = owner ? *owner : userId();
  const std::string key = pendingCommitPrefix(m_api.baseUrl(), who).toStdString() + fileId;
  if (!m_api.prefs().set(key, record.dump()).ok()) {
    throw StorageError("a pending commit was not stored");
  }
}

void RevisionCommits::removePendingCommit(const std::string& fileId) {
  const std::string key = pendingCommitPrefix(m_api.baseUrl(), userId()).toStdString() + fileId;
  if (!m_api.prefs().remove(key).ok()) throw StorageError("a pending commit was not removed");
}

// Compares the whole record, not just its presence. If revision 4 was sent and revision 5 was
// stored under the same key meanwhile, the reply to 4 must not remove 5.
bool RevisionCommits::removable(const std::optional<std::string>& owner,
                                const std::optional<std::string>& token, const std::string& fileId,
                                const Json& record) const {
  if (userId() != owner || m_api.accessToken() != token) return false;
  const PendingCommits stored = loadPendingCommits();
  const auto it = stored.find(fileId);
  return it != stored.end() && it->second == record;
}

// Failures leave as exceptions, and retryCommit decides from them whether the record stays.
QCoro::Task<> RevisionCommits::postFileCommit(std::string fileId, PendingCommit commit) {
  const std::optional<QString> device = m_api.currentDeviceId();
  Json body = {{"terminal_id", device ? Json(device->toStdString()) : Json(nullptr)},
               {"session_id", commit.sessionId},
               {"sha256", commit.sha256},
               {"size", commit.size},
               {"revision", commit.revision}};
  RequestOptions options;
  options.timeout = m_commitLimit;
  options.body = std::move(body);
  const QString path =
      QStringLiteral("/v1/files/") + QString::fromStdString(fileId) + QStringLiteral("/commit");
  co_await m_api.request(QStringLiteral("POST"), path, std::move(options));
}

QCoro::Task<> RevisionCommits::retryCommit(std::string fileId, Json record,
                                           std::optional<std::optional<std::string>> owner,
                                           std::optional<QString> server) {
  const std::optional<std::string> who = owner ? *owner : userId();
  const QString base = server.value_or(m_api.baseUrl());
  const std::optional<std::string> token = m_api.accessToken();
  // The file id becomes part of the request path, so it must pass as an identifier first. A record
  // of another account or server is left where it is.
  if (!who || userId() != who || base != m_api.baseUrl() || !token || !m_api.currentDeviceId() ||
      !isIdentifier(QString::fromStdString(fileId))) {
    co_return;
  }
  {
    // The caller's record may be outdated by now; it is sent only while the preferences still hold
    // the same one.
    const PendingCommits stored = loadPendingCommits();
    const auto it = stored.find(fileId);
    if (it == stored.end() || it->second != record) co_return;
  }
  const std::optional<PendingCommit> commit = PendingCommit::fromJson(record);
  // A malformed record is not sent and stays stored.
  if (!commit) co_return;
  bool drop = false;
  try {
    co_await postFileCommit(fileId, *commit);
    drop = true;
  } catch (const ApiError& e) {
    // REVISION_STALE, for example, drops the record, while a code outside the list keeps it for
    // the next flush.
    drop = isFinalCode(e.AppError::code());
  } catch (const std::exception& e) {
    qCWarning(lcCommits) << "commit failed:" << e.what();
  }
  // The base URL is fixed for the client's life, so only the account, the token and the record
  // can have moved while the reply was on its way.
  if (!drop || !removable(who, token, fileId, record)) co_return;
  // A failed removal is only logged; the record is then sent again by a later flush.
  try {
    removePendingCommit(fileId);
  } catch (const std::exception& e) {
    qCWarning(lcCommits) << "commit record not removed:" << e.what();
  }
}

// The older key does not say whose commit it is, so the container's header decides: both file id
// and owner must match, or the record stays untouched.
void RevisionCommits::convertLegacyCommit(const std::string& fileId, const Json& record,
                                          const std::string& user) {
  const LocalPaths paths = m_paths.loadLocalPaths();
  const auto path = paths.find(fileId);
  if (path == paths.end()) return;
  const ContainerHeader header = readContainerHeaderFile(path->second);
  const auto id = header.find("file_id");
  const auto owner = header.find("owner");
  if (id == header.end() || *id != fileId || owner == header.end() || *owner != user) return;
  // A scoped record that already exists wins over the older one. Storing comes before removing, so
  // a failure in between leaves both, and the next flush only has the removal to do.
  if (loadPendingCommits().count(fileId) == 0) storePendingCommit(fileId, record);
  if (!m_api.prefs().remove(std::string(kLegacyPrefix) + fileId).ok()) {
    throw StorageError("an older commit record was not removed");
  }
}

QCoro::Task<> RevisionCommits::flushPendingCommits() {
  const std::optional<std::string> user = userId();
  if (!user || !m_api.accessToken() || !m_api.currentDeviceId()) co_return;
  // The loop walks a decoded copy, so converting may change the preferences meanwhile. One
  // record's failure does not stop the others.
  for (const auto& [fileId, record] : loadLegacyCommits()) {
    try {
      convertLegacyCommit(fileId, record, *user);
    } catch (const std::exception& e) {
      qCWarning(lcCommits) << "older commit record kept:" << e.what();
    }
  }
  // Loaded after the conversion, so that records moved just now are sent in the same flush.
  for (const auto& [fileId, record] : loadPendingCommits()) {
    QCoro::Task<> one = retryCommit(fileId, record);
    co_await std::move(one);
  }
}

}  // namespace qela::app
