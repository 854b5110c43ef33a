#include "qela/host/files/scr_file_operations.h"

namespace qela::host {

ScrFileOperations::ScrFileOperations(ScrProtocolEngine* engine) : m_engine(engine) {}

ScrFileOperations::~ScrFileOperations() { cancel(); }

void ScrFileOperations::cancel() {
  m_generation.fetch_add(1);
  std::lock_guard lock(m_mutex);
}

Result<std::string, ScrError> ScrFileOperations::refuse(ScrError code) {
  std::lock_guard lock(m_mutex);
  return Err{code};
}

bool ScrFileOperations::protectLegacyOpenedDirectory() {
  std::lock_guard lock(m_mutex);
  return false;
}

std::string ScrFileOperations::closeLegacyEdit(const std::string& /*tempPath*/,
                                               const std::string& /*expectedSHA256*/) {
  std::lock_guard lock(m_mutex);
  return R"({"closed":false,"reason":"CHANGED_OR_IN_USE"})";
}

bool ScrFileOperations::removeProtectedOriginal(const std::string& /*sourcePath*/,
                                                const std::string& /*expectedSHA256*/) {
  std::lock_guard lock(m_mutex);
  return false;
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
