#pragma once
// The standalone operations as the page awaits them: the quick checks run on the caller's
// side, the Argon2id-bound work and file writes on one-off workers of the global thread pool,
// each with its own copies of the inputs. Audit appends go through one serial queue. Failures
// arrive as the exceptions of qela_app_crypto, rethrown at the co_await.

#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qela/app/crypto/audit_log.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// Checks (range and argument errors), then seals a version-3 file on a worker.
QCoro::Task<std::vector<std::uint8_t>> protectStandalone(
    std::span<const std::uint8_t> plain, std::span<const std::uint8_t> passphraseUtf8,
    std::optional<std::span<const std::uint8_t>> recoveryPublicKey);

// Parses the header here (its format errors come before any work), then opens on a worker.
QCoro::Task<SecretBytes> restoreStandalone(std::span<const std::uint8_t> file,
                                           std::span<const std::uint8_t> passphraseUtf8);

// Refuses a version-2 file or one without an envelope here, then recovers on a worker.
QCoro::Task<SecretBytes> recoverStandaloneInBackground(std::span<const std::uint8_t> file,
                                                       std::span<const std::uint8_t> master);

// writeNewFileExclusive on a worker.
QCoro::Task<void> writeNewFileInBackground(std::string path, std::span<const std::uint8_t> bytes);

// The app-wide queue of audit appends: each append starts after the one before it has
// finished, in the order they were enqueued; a failure reaches only its own caller.
class AuditQueue {
 public:
  explicit AuditQueue(AuditLog& log);
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  QCoro::Task<void> enqueueAuditAppend(AuditEvent event, std::string detail, std::string file);

  // Appends and waits; any failure becomes StandaloneError "감사 기록을 남기지 못해 작업을
  // 멈췄습니다. ...", so the caller stops the operation that wanted the record.
  QCoro::Task<void> recordAuditEvent(AuditEvent event, std::string file = {},
                                     std::string detail = {});

  // The chain check and the export bytes of the log, read on the queue after every append
  // enqueued before: a long log is read and hashed off the UI thread.
  struct AuditReading {
    AuditChainResult chain;
    std::vector<std::uint8_t> exported;
  };
  QCoro::Task<AuditReading> readAuditLog();

 private:
  AuditLog& m_log;
  QThreadPool m_serial;  // one thread: the queue
};

}  // namespace qela::app
