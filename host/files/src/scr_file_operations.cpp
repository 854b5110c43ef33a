#include "qela/host/files/scr_file_operations.h"

namespace qela::host {

ScrFileOperations::ScrFileOperations(ScrProtocolEngine* engine, ScrFileEnvironment environment)
    : m_engine(engine),
      m_clock(environment.clock),
      m_fileSystem(environment.fileSystem),
      m_folders(std::move(environment.folders)),
      m_actionPolicy(std::move(environment.actionPolicy)),
      m_openedCopies(environment.fileSystem, environment.launcher, m_folders),
      m_legacyCopies(environment.fileSystem, m_folders) {}

ScrFileOperations::~ScrFileOperations() { cancel(); }

void ScrFileOperations::cancel() {
  m_generation.fetch_add(1);
  std::lock_guard lock(m_mutex);
  m_pendingRequest.reset();
  // The sessions stay, in memory and on disk, but every one needs a new approval to save.
  for (auto& [id, session] : m_edits) {
    session.editHandle.clear();
    session.tickDeadline = 0;
    session.expiresMs = 0;
  }
}

bool ScrFileOperations::isStillValid(const BindingSnapshot& snapshot,
                                     std::uint64_t expectedGeneration, std::uint64_t tickDeadline,
                                     std::uint64_t wallDeadlineMs) const {
  return m_engine != nullptr && expectedGeneration == m_generation.load() &&
         m_engine->generation() == snapshot.generation && m_clock.ticksMs() < tickDeadline &&
         m_clock.nowUnixMs() < wallDeadlineMs;
}

Result<std::string, ScrError> ScrFileOperations::refuse(ScrError code) {
  std::lock_guard lock(m_mutex);
  return Err{code};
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

Result<std::string, ScrError> ScrFileOperations::inspectFile(const std::string&) {
  return refuse(ScrError::fileInspect);
}

Result<std::string, ScrError> ScrFileOperations::protect(const std::string&, const std::string&) {
  return refuse(ScrError::fileProtect);
}

Result<std::string, ScrError> ScrFileOperations::beginOpen(const std::string&, const std::string&) {
  return refuse(ScrError::fileRequest);
}

Result<std::string, ScrError> ScrFileOperations::beginSaveRecovery(const std::string&) {
  return refuse(ScrError::fileRequest);
}

Result<std::string, ScrError> ScrFileOperations::finishOpen(const std::string&, const Bytes&,
                                                            const Bytes&, const Bytes&,
                                                            const Bytes&) {
  return refuse(ScrError::fileApproval);
}

Result<std::string, ScrError> ScrFileOperations::pendingSave(const std::string&) {
  return refuse(ScrError::saveRecoveryBlocked);
}

Result<std::string, ScrError> ScrFileOperations::saveEdit(const std::string&) {
  return refuse(ScrError::fileSave);
}

Result<std::string, ScrError> ScrFileOperations::editStatus(const std::string&) {
  return refuse(ScrError::fileEdit);
}

Result<std::string, ScrError> ScrFileOperations::confirmSave(const std::string&,
                                                             const std::string&) {
  return refuse(ScrError::fileConfirm);
}

Result<std::string, ScrError> ScrFileOperations::closeEdit(const std::string&, bool) {
  return refuse(ScrError::fileClose);
}

Result<std::string, ScrError> ScrFileOperations::listEdits() {
  return refuse(ScrError::fileRecovery);
}

}  // namespace qela::host
