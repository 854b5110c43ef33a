/*
 * Inspects protected containers, withdraws edit approvals and restores edit sessions from their
 * records on disk. Container bytes go to the core with a context built from the current binding
 * snapshot, and its answer is used only once it has parsed and passed a shape check. The sessions
 * in m_edits are shared state under m_mutex, while m_generation changes outside that lock so that
 * a cancel can reach work still holding it. The legacy calls are passed straight to
 * m_legacyCopies.
 */
#include "qela/host/files/scr_file_operations.h"

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/protocol_context.h"

namespace qela::host {

// The helpers read m_folders, not environment.folders, which has been moved from by then. Members
// initialise in declaration order, so m_folders must stay declared before them.
ScrFileOperations::ScrFileOperations(ScrProtocolEngine* engine, ScrFileEnvironment environment)
    : m_engine(engine),
      m_clock(environment.clock),
      m_fileSystem(environment.fileSystem),
      m_folders(std::move(environment.folders)),
      m_actionPolicy(std::move(environment.actionPolicy)),
      m_openedCopies(environment.fileSystem, environment.launcher, m_folders),
      m_legacyCopies(environment.fileSystem, m_folders),
      m_editMetadata(environment.fileSystem, m_openedCopies, m_folders.protectKeyFile) {}

// Cancelling may call into the engine, so a non-null engine must outlive this object.
ScrFileOperations::~ScrFileOperations() { cancel(); }

void ScrFileOperations::cancel() {
  // Raised before waiting for the lock: a running operation holds m_mutex, and its next
  // isStillValid call sees the new number and stops it.
  m_generation.fetch_add(1);
  std::lock_guard lock(m_mutex);
  cancelPendingRequest();
  // The sessions stay, in memory and on disk, but every one needs a new approval to save.
  for (auto& [id, session] : m_edits) {
    auto snapshot = bindingSnapshot();
    if (snapshot && session.account == snapshot->accountRef) {
      cancelHandle(session.editHandle, *snapshot);
    }
    session.editHandle.clear();
    // The deadline checks are strict, so zero fails at any clock reading, even 0 < 0.
    session.tickDeadline = 0;
    session.expiresMs = 0;
  }
}

bool ScrFileOperations::isStillValid(const BindingSnapshot& snapshot,
                                     std::uint64_t expectedGeneration, std::uint64_t tickDeadline,
                                     std::uint64_t wallDeadlineMs) const {
  // A deadline of 5000 passes at 4999 and fails at 5000. Both clocks must pass, so turning back
  // only one cannot extend an operation.
  return m_engine != nullptr && expectedGeneration == m_generation.load() &&
         m_engine->generation() == snapshot.generation && m_clock.ticksMs() < tickDeadline &&
         m_clock.nowUnixMs() < wallDeadlineMs;
}

// The server-mode helpers touch no state of this object, so they take no lock.
bool ScrFileOperations::protectLegacyOpenedDirectory() {
  return m_legacyCopies.protectLegacyOpenedDirectory();
}

std::string ScrFileOperations::closeLegacyEdit(const std::string& tempPath,
                                               const std::string& expectedSHA256) {
  return m_legacyCopies.closeLegacyEdit(tempPath, expectedSHA256);
}

bool ScrFileOperations::removeProtectedOriginal(const std::string& sourcePath,
                                                const std::string& expectedSHA256) {
  return m_legacyCopies.removeProtectedOriginal(sourcePath, expectedSHA256);
}

std::optional<BindingSnapshot> ScrFileOperations::bindingSnapshot() {
  // Without an engine there is no snapshot, and callers rely on that to return before they
  // dereference m_engine.
  if (m_engine == nullptr) return std::nullopt;
  return m_engine->bindingSnapshot();
}

std::optional<JsonValue> ScrFileOperations::inspectContainer(
    const BindingSnapshot& snapshot, std::span<const std::uint8_t> container) {
  if (container.empty() || container.size() > kCoreContainerMax) return std::nullopt;
  auto answer =
      m_engine->core().v3Inspect(buildProtocolContext(snapshot, m_clock.nowUnixMs()), container);
  if (!answer) return std::nullopt;
  auto inspection = parseJson(*answer);
  // Callers dereference member("target") without a null check, relying on this test.
  if (!inspection || !isInspection(*inspection)) return std::nullopt;
  return inspection;
}

void ScrFileOperations::cancelHandle(std::string_view handle, const BindingSnapshot& snapshot) {
  // An empty or already cleared handle ends here, so callers may cancel without checking first.
  if (!isLowerHex(handle, 32)) return;
  (void)m_engine->core().protocolVerify(
      buildProtocolContext(snapshot, m_clock.nowUnixMs()),
      R"({"op":"cancel","handle":)" + quoteJsonString(handle) + "}");
}

Result<std::string, ScrError> ScrFileOperations::inspectFile(const std::string& protectedPath) {
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileInspect};
  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  auto file = platform::fileIdentity(m_fileSystem, protectedPath, kCoreContainerMax);
  if (!file) return refused;
  auto inspection = inspectContainer(*snapshot, file->bytes.span());
  if (!inspection) return refused;
  return "{" + describeProtectedFile(file->finalPath, *inspection) + "}";
}

bool ScrFileOperations::writeEditMetadata(const EditSession& session) {
  return m_editMetadata.store(session.id, editMetadataText(session));
}

// Call with m_mutex held, since this adds to m_edits.
void ScrFileOperations::readEditMetadata(const BindingSnapshot& snapshot) {
  auto texts = m_editMetadata.list();
  if (!texts) return;
  for (const std::string& text : *texts) {
    auto session = editSessionFromRecord(text, snapshot.accountRef);
    // A session in memory always wins over its file.
    if (!session || m_edits.contains(session->id)) continue;
    // Records over the limit are skipped but stay on disk, so a later call can load them once
    // there is room.
    if (m_edits.size() >= kEditSessionsMax) continue;
    // Only an edit whose copy is still there comes back.
    if (!m_openedCopies.readOpenedCopy(session->id, session->name)) continue;
    // A save that replaced the protected file before its second record was written: the
    // container already holds the replacement revision, so the session stands on it.
    auto file = platform::fileIdentity(m_fileSystem, session->path, kCoreContainerMax);
    if (file && file->finalPath == session->path) {
      auto inspection = inspectContainer(snapshot, file->bytes.span());
      if (inspection) {
        const std::string found = serializeJson(*inspection->member("target"));
        // With target A and replacement B recorded, a file holding B moves the session to B. One
        // holding C leaves it at A, and saveEdit then refuses because the targets differ.
        const bool known = found == session->target || (!session->replacementTarget.empty() &&
                                                        found == session->replacementTarget);
        if (known && inspection->member("header")->stringMember("name") == session->name) {
          session->target = found;
        }
      }
    }
    // Reached even when the protected file is missing or unreadable; the session then keeps its
    // recorded target.
    m_edits.emplace(session->id, std::move(*session));
  }
}

}  // namespace qela::host
