// The service's protected files as the model keeps them: registration and listing, deletion,
// revision commits bound to a consumed opening (each one logged with its answer), share grants
// posted after a consumed grant session, the shares an account received (each approved opening
// of one spends an opening) and the account's history of approval sessions.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"
#include "server_model_text.h"

namespace qela::testing {
namespace {

using Json = nlohmann::json;

ScriptedReply ok() { return jsonReply(200, Json{{"ok", true}}); }

// The type test must come first, since get_ref throws for a value that is not a string. Upper-case
// digits are refused, so one hash has one spelling and can be compared as text.
bool isLowerHex64(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Size, hash and revision come from the current revision, the rest from the file. Registration and
// seedFile both add revision 1 before the file can reach this function.
Json fileRecord(const ServerModel::StoredFile& f) {
  const ServerModel::Revision& r = f.current();
  return Json{{"file_id", f.fileId},       {"name", f.name},           {"size", r.size},
              {"sha256", r.sha256},        {"revision", r.revision},   {"key_format", "v2"},
              {"created_at", f.createdAt}, {"updated_at", f.updatedAt}};
}

// The status is passed in because it can differ from the stored one: a share past its time is
// still stored as ACTIVE. last_opened_at is null until the first opening.
Json grantRecord(const std::string& status, const ServerModel::StoredShare& s) {
  return Json{{"share_id", s.shareId},
              {"grantee_email", s.granteeEmail},
              {"status", status},
              {"expires_at", s.expiresAt},
              {"opens", s.opens},
              {"max_opens", s.maxOpens},
              {"last_opened_at", s.lastOpenedAt ? Json(*s.lastOpenedAt) : Json()}};
}

// Gives null for broken JSON and for anything but an object. Callers must test is_object before
// they use value(), which throws on other types.
Json parsedObject(const LoggedRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  return body.is_object() ? body : Json();
}

}  // namespace

// Expiry is worked out on reading and never stored. With expiresAt 1000 the share is ACTIVE at 999
// and EXPIRED at 1000, and it is ACTIVE again if setNow moves the clock back. REVOKED and
// EXHAUSTED are returned as they are.
std::string ServerModel::State::shareStatus(const StoredShare& share) const {
  if (share.status == "ACTIVE" && now >= share.expiresAt) return "EXPIRED";
  return share.status;
}

std::string ServerModel::State::emailOf(const std::string& user) const {
  const auto it = accounts.find(user);
  return it == accounts.end() ? std::string() : it->second.email;
}

// A request that signedInAccount does not recognise is treated as the model's own user, not
// refused. The file routes add no sign-in check of their own, so such a request acts on that
// user's files.
ServerModel::State::Account ServerModel::State::accountOf(const LoggedRequest& request) const {
  if (const Account* account = signedInAccount(request)) return *account;
  return Account{userId, emailOf(userId)};
}


// Builds the answer for a session on a stored file, and gives nothing when the file is unknown,
// which leaves the reply to the caller. It changes shares and the session and takes no lock, so
// the caller must hold the mutex. The owner gets the file's own sealed key; someone else gets the
// key wrapped for their share.
std::optional<ScriptedReply> ServerModel::State::consumeFileReply(Session& session) {
  StoredFile* f = findFile(session.fileId);
  if (f == nullptr) return std::nullopt;
  Json reply{{"ok", true},
             {"legacy", false},
             {"file", Json{{"file_id", f->fileId}, {"sha256", f->current().sha256}}}};
  if (session.userId == f->ownerId) {
    reply["shared"] = false;
    reply["dek"] = f->sealedKey;
    if (session.share) reply["share_request"] = *session.share;
    return jsonReply(200, reply);
  }
  // Someone else's file opens only through an active share to the asker's address, and every
  // approved opening spends one, whatever the share code then proves to be.
  const std::string email = lowerAscii(emailOf(session.userId));
  for (StoredShare& s : shares) {
    if (s.fileId != f->fileId || lowerAscii(s.granteeEmail) != email) continue;
    if (session.actionType != "FILE_DECRYPT" || shareStatus(s) != "ACTIVE") break;
    // The opening is counted before the limit is tested, so the one that reaches it still
    // succeeds. With max_opens 2 the first leaves opens at 1, the second makes it 2 and sets
    // EXHAUSTED, and a third is refused. A max_opens that is not an integer, such as null, sets no
    // limit.
    ++s.opens;
    s.lastOpenedAt = now;
    if (s.maxOpens.is_number_integer() && s.opens >= s.maxOpens.get<int>()) s.status = "EXHAUSTED";
    reply["shared"] = true;
    reply["dek"] = s.wrappedDek;
    return jsonReply(200, reply);
  }
  // Marking the session FAILED also keeps it out of the commit and share routes, which ask for a
  // CONSUMED one.
  session.status = "FAILED";
  return errorReply(403, "SHARE_NOT_ACTIVE", "열람 권한이 없거나 만료된 공유입니다.");
}

// Registers the file, share, history and capability handlers over the state they share with the
// session code. Files and shares refer to each other by id, and the consumed session is the link
// between steps: a FILE_DECRYPT session lets its owner commit a revision, a SHARE_GRANT one lets
// them post a share. Handlers check the body first, then take the lock and hold it to the end, so
// that a check and the change that follows see the same state.
void ServerModel::routeFiles(FakeService& service) {
  const std::shared_ptr<State> state = m_state;
  using namespace server_paths;

  service.route("POST", kFiles, [state](const LoggedRequest& request, const PathParams&) {
    const Json body = parsedObject(request);
    // value() with a null default lets a missing member and one of the wrong type fail the same
    // test. Asking for an unsigned size refuses negative numbers and fractions.
    if (!body.is_object() || !body.value("name", Json()).is_string() ||
        !isLowerHex64(body.value("sha256", Json())) ||
        !body.value("size", Json()).is_number_unsigned() ||
        !body.value("dek", Json()).is_string()) {
      return errorReply(400, "INVALID_INPUT", "name, sha256, size and dek are required");
    }
    std::lock_guard lock(state->mutex);
    StoredFile f;
    f.ownerId = state->accountOf(request).userId;
    // The work lock is tested before an id is taken or anything stored, so a refused registration
    // leaves no trace and uses no file number.
    if (state->workLocked(f.ownerId)) return workLockedReply();
    state->workDone(f.ownerId);
    f.fileId = "file-" + std::to_string(state->nextFileId++);
    f.name = body.at("name").get<std::string>();
    f.sealedKey = body.at("dek").get<std::string>();
    // The first revision has an empty session id, because it comes from a registration and not
    // from an opening.
    f.revisions.push_back(
        Revision{1, body.at("sha256").get<std::string>(), body.at("size").get<std::int64_t>(), {}});
    f.createdAt = f.updatedAt = state->now;
    // fileHashes repeats the current hash of each file by id. Every place that adds a revision has
    // to update it too, as the commit route and seedFile do.
    state->fileHashes[f.fileId] = f.current().sha256;
    state->files.push_back(f);
    Json reply = fileRecord(f);
    // The extra members go into the reply alone, not into the stored file, and one with the same
    // name as a regular member replaces it.
    for (const auto& [key, value] : state->registrationReplyMembers.items()) reply[key] = value;
    return jsonReply(200, reply);
  });

  service.route("GET", kFiles, [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const std::string owner = state->accountOf(request).userId;
    Json list = Json::array();
    for (const StoredFile& f : state->files) {
      if (!f.deleted && f.ownerId == owner) list.push_back(fileRecord(f));
    }
    return jsonReply(200, list);
  });

  service.route("DELETE", kFile, [state](const LoggedRequest& request, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    StoredFile* f = state->findFile(params.at("id"));
    // Another account's file gets the same 404 as an unknown id, so the answer does not tell
    // whether it exists.
    if (f == nullptr || f->ownerId != state->accountOf(request).userId) {
      return errorReply(404, "FILE_NOT_FOUND", "no such file");
    }
    // The file is flagged and kept, as the history still takes its name from the entry.
    f->deleted = true;
    for (StoredShare& s : state->shares) {
      // Looks at the stored status, so a share that has run out by time but is still stored as
      // ACTIVE becomes REVOKED too. An EXHAUSTED one keeps its status.
      if (s.fileId == f->fileId && s.status == "ACTIVE") s.status = "REVOKED";
    }
    return ok();
  });

  service.route("POST", kFileCommit,
                [state](const LoggedRequest& request, const PathParams& params) {
                  const Json body = parsedObject(request);
                  if (!body.is_object() || !body.value("session_id", Json()).is_string() ||
                      !isLowerHex64(body.value("sha256", Json())) ||
                      !body.value("size", Json()).is_number_unsigned() ||
                      !body.value("revision", Json()).is_number_integer()) {
                    return errorReply(400, "INVALID_INPUT", "a commit needs its four members");
                  }
                  std::lock_guard lock(state->mutex);
                  // The attempt starts as ACCEPTED, and a refusal overwrites that with its code.
                  // The session count at this moment shows which sessions existed before the
                  // commit. Bodies refused with 400 above never get this far and are not logged.
                  CommitAttempt attempt{params.at("id"),
                                        body.at("session_id").get<std::string>(),
                                        body.at("revision").get<std::int64_t>(),
                                        body.at("sha256").get<std::string>(),
                                        "ACCEPTED",
                                        state->sessions.size()};
                  // Each refusal below must return through this helper, otherwise the attempt
                  // would be missing from the commit log.
                  const auto answer = [&](int status, const char* code, const char* message) {
                    attempt.outcome = code;
                    state->commits.push_back(attempt);
                    return errorReply(status, code, message);
                  };
                  // Comes before the account, file and session checks, so while commits are
                  // unreachable even a faulty one gets 503, and only the log changes.
                  if (!state->commitsReachable) {
                    return answer(503, "SERVER_ERROR", "the service cannot be reached");
                  }
                  const std::string user = state->accountOf(request).userId;
                  StoredFile* f = state->findFile(attempt.fileId);
                  if (f == nullptr || f->ownerId != user) {
                    return answer(404, "FILE_NOT_FOUND", "no such file");
                  }
                  const Session* s = state->find(attempt.sessionId);
                  if (s == nullptr) return answer(404, "SESSION_NOT_FOUND", "no such session");
                  // The session must be this user's consumed opening of this very file. It is not
                  // used up here, so one opening can carry several saves as long as their
                  // revisions rise.
                  if (s->status != "CONSUMED" || s->actionType != "FILE_DECRYPT" ||
                      s->fileId != f->fileId || s->userId != user) {
                    return answer(403, "COMMIT_NOT_ALLOWED", "the session opened no such file");
                  }
                  // A later save may replace a first whose commit never came: any revision
                  // above the stored one is taken, one at or below it is stale.
                  if (attempt.revision <= f->current().revision) {
                    return answer(409, "REVISION_STALE", "not above the stored revision");
                  }
                  f->revisions.push_back(Revision{attempt.revision, attempt.sha256,
                                                  body.at("size").get<std::int64_t>(),
                                                  attempt.sessionId});
                  f->updatedAt = state->now;
                  // Has to follow the push, so that current() already gives the new revision's
                  // hash.
                  state->fileHashes[f->fileId] = f->current().sha256;
                  state->commits.push_back(attempt);
                  return ok();
                });

  service.route("GET", kFileShares,
                [state](const LoggedRequest& request, const PathParams& params) {
                  std::lock_guard lock(state->mutex);
                  const StoredFile* f = state->findFile(params.at("id"));
                  if (f == nullptr || f->ownerId != state->accountOf(request).userId) {
                    return errorReply(404, "FILE_NOT_FOUND", "no such file");
                  }
                  Json list = Json::array();
                  for (const StoredShare& s : state->shares) {
                    if (s.fileId == f->fileId)
                      list.push_back(grantRecord(state->shareStatus(s), s));
                  }
                  return jsonReply(200, list);
                });

  service.route("DELETE", kShare, [state](const LoggedRequest& request, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    const std::string user = state->accountOf(request).userId;
    for (StoredShare& s : state->shares) {
      if (s.shareId != params.at("id") || s.ownerId != user) continue;
      // Revoking twice is answered with ok both times, and a share that is EXHAUSTED keeps that
      // status. Someone else's share id is skipped above and ends in the 404.
      if (s.status == "ACTIVE") s.status = "REVOKED";
      return ok();
    }
    return errorReply(404, "SHARE_NOT_FOUND", "no such share");
  });

  service.route("GET", kSharesReceived, [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const std::string email = lowerAscii(state->accountOf(request).email);
    Json list = Json::array();
    for (const StoredShare& s : state->shares) {
      const StoredFile* f = state->findFile(s.fileId);
      // An account without an address receives nothing; without that test it would match shares
      // whose address is empty. Shares of an unknown file are left out, since the record needs the
      // file's name and size.
      if (f == nullptr || email.empty() || lowerAscii(s.granteeEmail) != email) continue;
      list.push_back(Json{{"share_id", s.shareId},
                          {"file_id", s.fileId},
                          {"file_name", f->name},
                          {"owner_email", state->emailOf(s.ownerId)},
                          {"size", f->current().size},
                          {"expires_at", s.expiresAt},
                          {"max_opens", s.maxOpens},
                          {"opens", s.opens},
                          {"status", state->shareStatus(s)}});
    }
    return jsonReply(200, list);
  });

  service.route(
      "POST", kSessionShare, [state](const LoggedRequest& request, const PathParams& params) {
        const Json body = parsedObject(request);
        if (!body.is_object() || !body.value("wrapped_dek", Json()).is_string()) {
          return errorReply(400, "INVALID_INPUT", "wrapped_dek is required");
        }
        std::lock_guard lock(state->mutex);
        const std::string user = state->accountOf(request).userId;
        const Session* s = state->find(params.at("id"));
        if (s == nullptr) return errorReply(404, "SESSION_NOT_FOUND", "no such session");
        const StoredFile* f = state->findFile(s->fileId);
        // The tests run in an order that matters: the share request and the file are checked for
        // presence before either is used. The user must own the file and also be the one who ran
        // the grant session.
        if (s->status != "CONSUMED" || s->actionType != "SHARE_GRANT" || !s->share ||
            f == nullptr || f->ownerId != user || s->userId != user) {
          return errorReply(403, "SHARE_NOT_ALLOWED", "no consumed grant to post");
        }
        // A grant yields one share. The earlier one counts whatever its status, so revoking a
        // share does not let the same session post it again. Seeded shares have no session id and
        // do not get in the way.
        for (const StoredShare& existing : state->shares) {
          if (existing.sessionId == s->id) {
            return errorReply(409, "SHARE_EXISTS", "the grant was posted already");
          }
        }
        StoredShare share;
        share.shareId = "share-" + std::to_string(state->nextShareId++);
        share.fileId = f->fileId;
        share.ownerId = user;
        // Address, limit and duration come from the share request in the session; the body
        // supplies the wrapped key and nothing else. The poster therefore cannot change what the
        // grant was consumed for.
        share.granteeEmail = s->share->value("email", std::string());
        share.wrappedDek = body.at("wrapped_dek").get<std::string>();
        share.sessionId = s->id;
        share.maxOpens = s->share->value("max_opens", Json());
        const double hours = s->share->value("hours", 0.0);
        // Hours may be fractional: 1.5 gives 5400 seconds, and parts of a second are cut off.
        // Without hours the share expires at the present time and so reads as EXPIRED at once.
        share.expiresAt = state->now + static_cast<std::int64_t>(hours * 3600);
        state->shares.push_back(share);
        return jsonReply(
            200, Json{{"ok", true}, {"share_id", share.shareId}, {"file_id", share.fileId}});
      });

  service.route("POST", kSessionOpened, [state](const LoggedRequest&, const PathParams& params) {
    std::lock_guard lock(state->mutex);
    if (state->find(params.at("id")) == nullptr) {
      return errorReply(404, "SESSION_NOT_FOUND", "no such session");
    }
    // Counts each report, repeats included; the first one creates the entry at 0 and raises it to
    // 1.
    ++state->openedReports[params.at("id")];
    return ok();
  });

  service.route("GET", kHistory, [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const std::string user = state->accountOf(request).userId;
    Json list = Json::array();
    // Seeded records come first and in the order they were added, whatever times they carry; the
    // sessions follow.
    if (const auto seeded = state->seededHistory.find(user); seeded != state->seededHistory.end()) {
      for (const Json& record : seeded->second) list.push_back(record);
    }
    // Newest first, as the service lists them.
    for (auto it = state->sessions.rbegin(); it != state->sessions.rend(); ++it) {
      if (it->userId != user) continue;
      const StoredFile* f = nullptr;
      // Searches the list directly and does not look at the deleted flag, so a deleted file still
      // shows its name. If no file has the id, the id stands in the name's place.
      for (const StoredFile& candidate : state->files) {
        if (candidate.fileId == it->fileId) f = &candidate;
      }
      Json record{{"session_id", it->id},
                  {"file_id", it->fileId},
                  {"file_name", f != nullptr ? f->name : it->fileId},
                  {"action_type", it->actionType},
                  {"status", it->status},
                  {"t0", it->t0}};
      if (it->share) record["share_request"] = *it->share;
      list.push_back(record);
    }
    return jsonReply(200, list);
  });

  service.route("GET", kCapabilities, [state](const LoggedRequest&, const PathParams&) {
    std::lock_guard lock(state->mutex);
    return jsonReply(200, Json{{"share", state->sharingEnabled}});
  });
}

// Ties the token to the account, which is how a request's token leads to its user. Several tokens
// may lead to one account, and a token given again moves to the new one.
void ServerModel::addAccount(const std::string& userId, const std::string& email,
                             const std::string& accessToken) {
  std::lock_guard lock(m_state->mutex);
  m_state->ensureAccount(userId, email);
  m_state->accountsByToken[accessToken] = State::Account{userId, email};
}

// The model's clock stands still until this is called. Creation and update times, share expiry and
// last openings are all read from it, so a test can make a share expire by setting a later time.
void ServerModel::setNow(std::int64_t unixSeconds) {
  std::lock_guard lock(m_state->mutex);
  m_state->now = unixSeconds;
}

void ServerModel::setRegistrationReplyMembers(Json members) {
  std::lock_guard lock(m_state->mutex);
  m_state->registrationReplyMembers = std::move(members);
}

// Changes what the capabilities endpoint reports; the share routes in this file do not read the
// flag.
void ServerModel::setSharingEnabled(bool enabled) {
  std::lock_guard lock(m_state->mutex);
  m_state->sharingEnabled = enabled;
}

// Stores a file without the work-lock check of the registration route. An empty fileId takes the
// next number; a given one is used as it is and does not advance the counter.
std::string ServerModel::seedFile(const std::string& ownerId, const std::string& name,
                                  const std::string& sha256, std::int64_t size,
                                  const std::string& fileId, const std::string& sealedKey) {
  std::lock_guard lock(m_state->mutex);
  StoredFile f;
  f.fileId = fileId.empty() ? "file-" + std::to_string(m_state->nextFileId++) : fileId;
  // Replaces an earlier file with the same id, so that a lookup by id finds one entry. Shares on
  // that id are left alone and now refer to the new file.
  std::erase_if(m_state->files, [&](const StoredFile& old) { return old.fileId == f.fileId; });
  f.ownerId = ownerId;
  f.name = name;
  f.sealedKey = sealedKey;
  f.revisions.push_back(Revision{1, sha256, size, {}});
  f.createdAt = f.updatedAt = m_state->now;
  m_state->fileHashes[f.fileId] = sha256;
  m_state->files.push_back(f);
  return f.fileId;
}

// Stores the values unchecked, so a test can start from any point: with maxOpens 3 and opens 2,
// the next opening succeeds and exhausts the share. An unknown file is accepted too, and the share
// then has an empty owner.
std::string ServerModel::seedShare(const std::string& fileId, const std::string& granteeEmail,
                                   Json maxOpens, std::int64_t expiresAt, int opens,
                                   const std::string& status) {
  std::lock_guard lock(m_state->mutex);
  const StoredFile* f = m_state->findFile(fileId);
  StoredShare share;
  share.shareId = "share-" + std::to_string(m_state->nextShareId++);
  share.fileId = fileId;
  share.ownerId = f != nullptr ? f->ownerId : std::string();
  share.granteeEmail = granteeEmail;
  share.wrappedDek = "v3s:seeded";
  share.maxOpens = std::move(maxOpens);
  share.opens = opens;
  share.status = status;
  share.expiresAt = expiresAt;
  m_state->shares.push_back(share);
  return share.shareId;
}

// The record is not checked or completed; the history endpoint returns it to this user just as it
// was given.
void ServerModel::seedHistory(const std::string& userId, Json record) {
  std::lock_guard lock(m_state->mutex);
  m_state->seededHistory[userId].push_back(std::move(record));
}

// Refused attempts are in the log as well, with the error code as their outcome.
std::vector<ServerModel::CommitAttempt> ServerModel::commitLog() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->commits;
}

// Counts commits and not revisions: a file that was just registered has revision 1 and a count of
// 0.
std::size_t ServerModel::commitsAccepted(const std::string& fileId) const {
  std::lock_guard lock(m_state->mutex);
  return static_cast<std::size_t>(
      std::count_if(m_state->commits.begin(), m_state->commits.end(), [&](const CommitAttempt& c) {
        return c.fileId == fileId && c.outcome == "ACCEPTED";
      }));
}

// Affects the commit route alone, so a test can let an opening succeed and the save after it fail
// with 503.
void ServerModel::setCommitsReachable(bool reachable) {
  std::lock_guard lock(m_state->mutex);
  m_state->commitsReachable = reachable;
}

// Adds a session that meets the commit route's conditions for the file's owner, without going
// through an approval. As the owner is copied from the file, the file has to be stored first, and
// an unknown id throws.
std::string ServerModel::seedConsumedOpening(const std::string& fileId) {
  std::lock_guard lock(m_state->mutex);
  const StoredFile* f = m_state->findFile(fileId);
  if (f == nullptr) throw std::logic_error("server model: no stored file " + fileId);
  Session s;
  s.id = "sess-" + std::to_string(m_state->nextId++);
  s.status = "CONSUMED";
  s.actionType = "FILE_DECRYPT";
  s.fileId = fileId;
  s.userId = f->ownerId;
  s.t0 = m_state->now;
  m_state->sessions.push_back(s);
  return s.id;
}

// Returns a copy with all revisions, also for a file that has been deleted, so a test can look at
// the flag.
std::optional<ServerModel::StoredFile> ServerModel::file(const std::string& fileId) const {
  std::lock_guard lock(m_state->mutex);
  for (const StoredFile& f : m_state->files) {
    if (f.fileId == fileId) return f;
  }
  return std::nullopt;
}

// These copies carry the stored status. A share past its time still says ACTIVE here, while the
// endpoints report it as EXPIRED.
std::vector<ServerModel::StoredShare> ServerModel::shares() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->shares;
}

std::optional<ServerModel::StoredShare> ServerModel::share(const std::string& shareId) const {
  std::lock_guard lock(m_state->mutex);
  for (const StoredShare& s : m_state->shares) {
    if (s.shareId == shareId) return s;
  }
  return std::nullopt;
}

// Uses find because the operator[] of a map would add an entry, which a const method cannot do. A
// session with no report, or an unknown one, gives 0.
int ServerModel::openedReports(const std::string& sessionId) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_state->openedReports.find(sessionId);
  return it == m_state->openedReports.end() ? 0 : it->second;
}

}  // namespace qela::testing
