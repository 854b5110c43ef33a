#pragma once
// ScrFileOperations: the native file operations of device-key mode. The main window creates
// it right after the protocol engine, owns it, hands every call of the file channel to it and
// cancels it on logout, cancel and window teardown. It works through the engine (and the
// engine's state store and crypto core), which must outlive it.
//
// The device-key operations are not built yet: each one refuses with its own failure code, and
// the three server-mode helpers do nothing and answer that nothing was done.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qela/host/files/file_channel.h"

namespace qela::host {

class ScrProtocolEngine;

class ScrFileOperations final : public FileChannelOperations {
 public:
  // `engine` is not owned.
  explicit ScrFileOperations(ScrProtocolEngine* engine);
  // Cancels first, so nothing of this run stays pending once the object is gone.
  ~ScrFileOperations() override;

  ScrFileOperations(const ScrFileOperations&) = delete;
  ScrFileOperations& operator=(const ScrFileOperations&) = delete;

  // Raises the generation before taking the mutex, so a step still running elsewhere sees at
  // its next check that it went stale; then drops this run's pending state. Never fails.
  void cancel() override;
  std::uint64_t generation() const noexcept { return m_generation.load(); }

  bool protectLegacyOpenedDirectory() override;
  std::string closeLegacyEdit(const std::string& tempPath,
                              const std::string& expectedSHA256) override;
  bool removeProtectedOriginal(const std::string& sourcePath,
                               const std::string& expectedSHA256) override;

  Result<std::string, ScrError> inspectFile(const std::string& protectedPath) override;
  Result<std::string, ScrError> protect(const std::string& sourcePath,
                                        const std::string& outputPath) override;
  Result<std::string, ScrError> beginOpen(const std::string& protectedPath,
                                          const std::string& resumeEditId) override;
  Result<std::string, ScrError> beginSaveRecovery(const std::string& editId) override;
  Result<std::string, ScrError> finishOpen(const std::string& requestId, const Bytes& approval,
                                           const Bytes& release, const Bytes& integrity,
                                           const Bytes& checkpointReceipt) override;
  Result<std::string, ScrError> pendingSave(const std::string& editId) override;
  Result<std::string, ScrError> saveEdit(const std::string& editId) override;
  Result<std::string, ScrError> editStatus(const std::string& editId) override;
  Result<std::string, ScrError> confirmSave(const std::string& editId,
                                            const std::string& target) override;
  Result<std::string, ScrError> closeEdit(const std::string& editId, bool discardUnsaved) override;
  Result<std::string, ScrError> listEdits() override;

 private:
  Result<std::string, ScrError> refuse(ScrError code);

  ScrProtocolEngine* const m_engine;
  // Held by every operation for its whole run; cancel takes it after raising the generation.
  std::mutex m_mutex;
  std::atomic<std::uint64_t> m_generation{0};
};

}  // namespace qela::host
