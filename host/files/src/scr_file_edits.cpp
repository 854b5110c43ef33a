// The edits the host still holds: the recovery list, one edit's status, and closing an edit,
// which deletes the plaintext copy only when nothing of the user's work would be lost.

#include "qela/fs/guarded_file.h"
#include "qela/host/files/protocol_context.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

constexpr std::string_view kSourceMissing = "SCR_SOURCE_CHANGED_OR_MISSING";

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The result is hex text, comparable with savedPlainHash. No value means the copy could not be
// read: the list then leaves the edit out, while status and close refuse.
std::optional<std::string> ScrFileOperations::copyHash(const EditSession& session) {
  auto copy = m_openedCopies.readOpenedCopy(session.id, session.name);
  if (!copy) return std::nullopt;
  return sha256Hex(copy->span());
}

Result<std::string, ScrError> ScrFileOperations::listEdits() {
  std::lock_guard lock(m_mutex);
  auto snapshot = bindingSnapshot();
  if (!snapshot) return Err{ScrError::fileRecovery};
  readEditMetadata(*snapshot);
  std::string out = "[";
  for (const auto& [id, session] : m_edits) {
    if (session.account != snapshot->accountRef) continue;
    auto hash = copyHash(session);
    if (!hash) continue;
    // A state of BLOCKED settles the matter without reading the protected file. Otherwise the file
    // must still resolve to the recorded path and carry the recorded target.
    const std::string state = saveRecoveryState(*snapshot, session);
    bool blocked = state == "BLOCKED";
    if (!blocked) {
      std::string finalPath;
      auto inspection = inspectFileAt(*snapshot, session.path, &finalPath);
      blocked = !inspection || finalPath != session.path ||
                serializeJson(*inspection->member("target")) != session.target;
    }
    // The text starts as a lone bracket of length 1, so the first entry gets no comma.
    if (out.size() > 1) out += ",";
    out += R"({"editId":)" + quoteJsonString(session.id);
    out += R"(,"protectedPath":)" + quoteJsonString(session.path);
    out += R"(,"name":)" + quoteJsonString(session.name);
    // The target is kept as serialized JSON and therefore goes in without quoting.
    out += R"(,"target":)" + session.target;
    out += R"(,"changed":)" + flag(*hash != session.savedPlainHash);
    // The list reports the authorization as expired for each entry; editStatus is the call that
    // works out the real value.
    out += R"(,"authorizationExpired":true,"recoveryBlocked":)" + flag(blocked);
    if (blocked) out += R"(,"reason":)" + quoteJsonString(kSourceMissing);
    out += R"(,"savePending":)" + flag(session.savePending);
    out += R"(,"saveRecoveryState":)" + quoteJsonString(state) + "}";
  }
  return out + "]";
}

Result<std::string, ScrError> ScrFileOperations::editStatus(const std::string& editId) {
  // Taken before waiting for the mutex, so the authorization is judged against the generation at
  // the time of the call.
  const std::uint64_t generation = m_generation.load();
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileEdit};
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  readEditMetadata(*snapshot);
  auto found = m_edits.find(editId);
  if (found == m_edits.end() || found->second.account != snapshot->accountRef) return refused;
  const EditSession& session = found->second;
  auto hash = copyHash(session);
  if (!hash) return refused;
  return R"({"target":)" + session.target + R"(,"changed":)" +
         flag(*hash != session.savedPlainHash) + R"(,"authorizationExpired":)" +
         flag(!isAuthorizationLive(*snapshot, session, generation)) + R"(,"savePending":)" +
         flag(session.savePending) + R"(,"saveRecoveryState":)" +
         quoteJsonString(saveRecoveryState(*snapshot, session)) + "}";
}

// A close without discarding succeeds only if the copy is unchanged, no save is unconfirmed and
// the protected file still matches. Discarding skips those tests, but the copy must still be
// readable.
Result<std::string, ScrError> ScrFileOperations::closeEdit(const std::string& editId,
                                                           bool discardUnsaved) {
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileClose};
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  auto found = m_edits.find(editId);
  if (found == m_edits.end() || found->second.account != snapshot->accountRef) return refused;
  EditSession& session = found->second;
  auto hash = copyHash(session);
  if (!hash) return refused;

  // An unchanged copy still counts as unsaved while a pending save lacks its confirmation.
  bool unsaved = *hash != session.savedPlainHash || (session.savePending && !session.confirmed);
  if (!discardUnsaved && !unsaved) {
    // The copy may go only while the protected file still holds exactly these bytes.
    std::string finalPath;
    auto inspection = inspectFileAt(*snapshot, session.path, &finalPath);
    unsaved = !inspection || finalPath != session.path ||
              serializeJson(*inspection->member("target")) != session.target ||
              inspection->member("header")->stringMember("plain_sha256") != *hash;
  }
  // The authorization ends here even if the edit is kept below, so a refused close leaves an edit
  // that needs a new approval before it can save.
  cancelHandle(session.editHandle, *snapshot);
  session.editHandle.clear();
  session.tickDeadline = 0;
  if (discardUnsaved) unsaved = false;

  constexpr std::string_view kept = R"({"closed":false,"unsaved":true})";
  // A failed deletion is answered like unsaved work: the edit stays in the map and its record is
  // written again without the handle.
  if (unsaved || !m_openedCopies.deleteOpenedCopy(session.id, session.name, *hash)) {
    (void)writeEditMetadata(session);
    return std::string(kept);
  }
  // The plaintext copy is already gone, so a record that cannot be removed does not undo the
  // close; it is reported as cleanupPending. The erase comes after the last use of session, which
  // refers into the map.
  const bool removed = m_editMetadata.remove(session.id);
  m_edits.erase(found);
  if (removed) return std::string(R"({"closed":true,"unsaved":false})");
  return std::string(R"({"closed":true,"unsaved":false,"cleanupPending":true})");
}

}  // namespace qela::host
