// Saving an edit: the copy is sealed into the next revision of its container, written as a
// candidate beside the protected file, recorded as pending, swapped in with the old revision
// kept as a backup, and recorded again. Every step is durable before the next one starts, so
// the files alone tell how far a save got after a power loss: before the first record the
// candidate is a stray; between the records the protected file still holds the source
// ("PRE_APPLY"); once the swap happened the backup holds the source ("APPLIED").

#include <algorithm>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/candidate_files.h"
#include "qela/host/files/file_primitives.h"
#include "qela/host/files/protocol_context.h"
#include "qela/host/files/revision_chain.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

std::string targetText(const JsonValue& inspection) {
  const JsonValue* target = inspection.member("target");
  return target != nullptr ? serializeJson(*target) : std::string();
}

std::string saveResultDocument(std::string_view path, const JsonValue& inspection,
                               const EditSession& session) {
  return "{" + describeProtectedFile(path, inspection) + R"(,"candidatePath":)" +
         quoteJsonString(session.candidate) + R"(,"backupPath":)" +
         quoteJsonString(session.backup) + R"(,"sourceTarget":)" + session.sourceTarget +
         R"(,"requestId":)" + quoteJsonString(session.requestId) + "}";
}

}  // namespace

std::optional<JsonValue> ScrFileOperations::inspectFileAt(const BindingSnapshot& snapshot,
                                                          std::string_view path,
                                                          std::string* finalPath) {
  auto file = platform::fileIdentity(m_fileSystem, path, kCoreContainerMax);
  if (!file) return std::nullopt;
  if (finalPath != nullptr) *finalPath = file->finalPath;
  return inspectContainer(snapshot, file->bytes.span());
}

std::optional<JsonValue> ScrFileOperations::recheckFileAt(
    const BindingSnapshot& snapshot, std::string_view path, std::string* finalPath,
    std::initializer_list<KnownContainer> known) {
  auto file = platform::fileIdentity(m_fileSystem, path, kCoreContainerMax);
  if (!file) return std::nullopt;
  if (finalPath != nullptr) *finalPath = file->finalPath;
  const std::span<const std::uint8_t> bytes = file->bytes.span();
  for (const KnownContainer& container : known) {
    if (std::ranges::equal(bytes, container.bytes)) return container.inspection;
  }
  return inspectContainer(snapshot, bytes);
}

bool ScrFileOperations::verifyPendingSave(const BindingSnapshot& snapshot,
                                          const EditSession& session, JsonValue& candidate,
                                          std::string& outPath, bool* preApply) {
  outPath.clear();
  if (preApply != nullptr) *preApply = false;
  if (!session.savePending || session.account != snapshot.accountRef ||
      session.sourceTarget.empty() || session.replacementTarget.empty() ||
      session.candidate.empty() || session.backup.empty() || session.requestId.empty()) {
    return false;
  }
  auto inspected = inspectFileAt(snapshot, session.candidate, nullptr);
  if (!inspected || targetText(*inspected) != session.replacementTarget) return false;
  std::string finalPath;
  auto source = inspectFileAt(snapshot, session.path, &finalPath);
  if (!source || finalPath != session.path) return false;

  JsonValue reference;
  bool applied = false;
  const std::string found = targetText(*source);
  if (found == session.sourceTarget) {
    if (preApply == nullptr || session.target != session.sourceTarget) return false;
    reference = std::move(*source);
    outPath = session.path;
  } else if (found == session.replacementTarget) {
    if (session.target != session.replacementTarget) return false;
    std::string backupPath;
    auto backup = inspectFileAt(snapshot, session.backup, &backupPath);
    if (!backup || targetText(*backup) != session.sourceTarget) return false;
    reference = std::move(*backup);
    outPath = backupPath;
    applied = true;
  } else {
    return false;
  }
  if (!isNextRevision(reference, *inspected, session.name)) {
    outPath.clear();
    return false;
  }
  candidate = std::move(*inspected);
  if (preApply != nullptr) *preApply = !applied;
  return true;
}

std::string ScrFileOperations::saveRecoveryState(const BindingSnapshot& snapshot,
                                                 const EditSession& session) {
  if (!session.savePending) return "NONE";
  JsonValue candidate;
  std::string path;
  bool preApply = false;
  if (!verifyPendingSave(snapshot, session, candidate, path, &preApply)) return "BLOCKED";
  return preApply ? "PRE_APPLY" : "APPLIED";
}

bool ScrFileOperations::isAuthorizationLive(const BindingSnapshot& snapshot,
                                            const EditSession& session,
                                            std::uint64_t generation) const {
  // The core holds an edit handle to the pin it was made under: once an opening recorded a
  // newer checkpoint in the pin, the handle is refused, whatever the deadlines say.
  return !session.editHandle.empty() && session.handlePin == snapshot.pinJson &&
         isStillValid(snapshot, generation, session.tickDeadline, session.expiresMs);
}

Result<std::string, ScrError> ScrFileOperations::saveEdit(const std::string& editId) {
  const std::uint64_t generation = m_generation.load();
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileSave};
  auto found = m_edits.find(editId);
  if (found == m_edits.end()) return refused;
  EditSession& session = found->second;
  auto snapshot = bindingSnapshot();
  if (!snapshot || session.account != snapshot->accountRef) return refused;
  if (!isAuthorizationLive(*snapshot, session, generation)) return Err{ScrError::fileReapproval};
  if (session.savePending && saveRecoveryState(*snapshot, session) != "PRE_APPLY") {
    return Err{ScrError::saveRecoveryBlocked};
  }

  // The source's bytes stay until the save ends: the re-reads of the protected file and of
  // the backup must find exactly them.
  auto sourceFile = platform::fileIdentity(m_fileSystem, session.path, kCoreContainerMax);
  if (!sourceFile || sourceFile->finalPath != session.path) return refused;
  const std::span<const std::uint8_t> sourceBytes = sourceFile->bytes.span();
  auto source = inspectContainer(*snapshot, sourceBytes);
  if (!source || targetText(*source) != session.target) return refused;
  auto copy = m_openedCopies.readOpenedCopy(session.id, session.name);
  // Nothing larger could be opened again, so it is refused while the edit can still be saved
  // once the copy is smaller.
  if (!copy || copy->size() > kProtectSourceMax) return refused;

  const std::string sourceTarget = session.target;
  const std::string editHandle = std::move(session.editHandle);
  session.editHandle.clear();
  auto plainHash = sha256Hex(copy->span());
  const std::string fileId = source->member("target")->stringMember("file_id");
  std::optional<WrittenRevision> written;
  if (plainHash) {
    written = runWriteUnderStateLock(RevisionRequest{*snapshot, generation, session.tickDeadline,
                                                     session.expiresMs, fileId, session.name,
                                                     editHandle, copy->span()});
  }
  *copy = SecretBytes();
  if (!written) {
    cancelHandle(editHandle, *snapshot);
    return refused;
  }
  const std::string newTarget = targetText(written->inspection);

  auto saveId = newHandleId();
  if (!saveId) return refused;
  auto candidatePath = writeCandidateFile(m_fileSystem, session.path, *saveId, written->container);
  if (!candidatePath) return refused;
  const KnownContainer sealed{written->container, written->inspection};
  const KnownContainer previous{sourceBytes, *source};
  auto candidate = recheckFileAt(*snapshot, *candidatePath, nullptr, {sealed});
  if (!candidate || targetText(*candidate) != newTarget) return refused;

  session.sourceTarget = sourceTarget;
  session.replacementTarget = newTarget;
  session.candidate = *candidatePath;
  session.backup = session.path + ".backup." + *saveId;
  session.savedPlainHash = *plainHash;
  session.savePending = true;
  session.confirmed = false;
  if (!writeEditMetadata(session)) return refused;

  std::string finalPath;
  auto again = recheckFileAt(*snapshot, session.path, &finalPath, {previous});
  if (!again || finalPath != session.path || targetText(*again) != sourceTarget ||
      !isStillValid(*snapshot, generation, session.tickDeadline, session.expiresMs)) {
    return refused;
  }
  auto applied = applyCandidate(m_fileSystem, session.path, *candidatePath, *saveId, true);
  if (!applied) {
    // A swap can fail once its rename is done (the folder's last fsync): the protected file
    // then holds the new revision and the backup the source, and the session stands on the new
    // one, as a restart would find it. The record keeps the source until a save confirms, so a
    // rename that never reached the disk still reads as prepared.
    auto now = recheckFileAt(*snapshot, session.path, &finalPath, {sealed, previous});
    if (now && finalPath == session.path && targetText(*now) == newTarget) {
      session.target = newTarget;
    }
    return refused;
  }

  session.target = newTarget;
  session.backup = applied->backupPath;
  const bool recorded = writeEditMetadata(session);

  auto result = recheckFileAt(*snapshot, session.path, &finalPath, {sealed});
  auto backup = recheckFileAt(*snapshot, session.backup, nullptr, {previous});
  if (!recorded || !result || finalPath != session.path || targetText(*result) != newTarget ||
      !backup || targetText(*backup) != sourceTarget) {
    return refused;
  }
  return saveResultDocument(session.path, *result, session);
}

Result<std::string, ScrError> ScrFileOperations::pendingSave(const std::string& editId) {
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::saveRecoveryBlocked};
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  readEditMetadata(*snapshot);
  auto found = m_edits.find(editId);
  if (found == m_edits.end()) return refused;
  JsonValue candidate;
  std::string path;
  if (!verifyPendingSave(*snapshot, found->second, candidate, path, nullptr)) return refused;
  return saveResultDocument(found->second.path, candidate, found->second);
}

Result<std::string, ScrError> ScrFileOperations::confirmSave(const std::string& editId,
                                                             const std::string& target) {
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileConfirm};
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  auto given = parseJson(target);
  if (!given) return refused;
  auto found = m_edits.find(editId);
  if (found == m_edits.end()) return refused;
  EditSession& session = found->second;
  if (session.account != snapshot->accountRef || !session.savePending ||
      serializeJson(*given) != session.target) {
    return refused;
  }
  JsonValue candidate;
  std::string path;
  if (!verifyPendingSave(*snapshot, session, candidate, path, nullptr)) return refused;
  EditSession confirmed = session;
  confirmed.savePending = false;
  confirmed.confirmed = true;
  // The record goes first: memory never claims a confirmation the disk does not hold.
  if (!writeEditMetadata(confirmed)) return refused;
  session.savePending = false;
  session.confirmed = true;
  return std::string(R"({"confirmed":true})");
}

}  // namespace qela::host
