/*
 * Moves the slow standalone work off the caller's thread and returns its result or exception
 * through a task. Spans are copied into the worker's lambda before a function returns, so callers
 * may release their buffers once they hold the task. The functions that check first are not
 * coroutines themselves, so a failed check throws at the call and not at the co_await. Audit work
 * goes to a pool with a single thread, which fixes its order.
 */
#include "qela/app/standalone_tasks/standalone_tasks.h"

#include <memory>

#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/app/worker/worker_task.h"

namespace qela::app {
namespace {

// Hands the worker's result or exception back at the co_await.
template <typename R>
QCoro::Task<R> finished(WorkerFuture<R> future) {
  co_return takeOutcome(co_await std::move(future));
}

// The work is handed to the pool at this call, not when the task is awaited. It is moved along, so
// the captured secrets aren't copied again here.
template <typename F>
auto onWorker(QThreadPool* pool, F work) {
  return finished(startOnWorker(std::move(work), pool));
}

SecretBytes copyOf(std::span<const std::uint8_t> bytes) { return SecretBytes(bytes); }

}  // namespace

QCoro::Task<std::vector<std::uint8_t>> protectStandalone(
    std::span<const std::uint8_t> plain, std::span<const std::uint8_t> passphraseUtf8,
    std::optional<std::span<const std::uint8_t>> recoveryPublicKey) {
  checkProtectInputs(plain.size(), passphraseUtf8, recoveryPublicKey);
  // An owned copy, because a captured span would still point at the caller's buffer. The worker
  // builds a new span over this copy.
  std::optional<std::vector<std::uint8_t>> key;
  if (recoveryPublicKey) key.emplace(recoveryPublicKey->begin(), recoveryPublicKey->end());
  return onWorker(
      QThreadPool::globalInstance(),
      [plainCopy = copyOf(plain), passphrase = copyOf(passphraseUtf8), key = std::move(key)] {
        std::optional<std::span<const std::uint8_t>> keySpan;
        if (key) keySpan = std::span<const std::uint8_t>(*key);
        return sealStandaloneFile(plainCopy.span(), passphrase.span(), keySpan);
      });
}

QCoro::Task<SecretBytes> restoreStandalone(std::span<const std::uint8_t> file,
                                           std::span<const std::uint8_t> passphraseUtf8) {
  const StandaloneHeader header = parseStandaloneHeader(file);
  return onWorker(QThreadPool::globalInstance(),
                  [bytes = std::vector<std::uint8_t>(file.begin(), file.end()),
                   passphrase = copyOf(passphraseUtf8),
                   header] { return openStandaloneFile(bytes, header, passphrase.span()); });
}

QCoro::Task<SecretBytes> recoverStandaloneInBackground(std::span<const std::uint8_t> file,
                                                       std::span<const std::uint8_t> master) {
  const StandaloneHeader header = parseStandaloneHeader(file);
  // The version is tested first, so a version-2 file gets its own error whatever its
  // recoveryLength says.
  if (header.version == 2) throw LegacyRecoveryError();
  if (header.recoveryLength == 0) throw FormatError("기관 복구 정보가 없는 보호파일입니다.");
  return onWorker(
      QThreadPool::globalInstance(),
      [bytes = std::vector<std::uint8_t>(file.begin(), file.end()), masterCopy = copyOf(master)] {
        return recoverStandaloneFile(bytes, masterCopy.span());
      });
}

QCoro::Task<void> writeNewFileInBackground(std::string path, std::span<const std::uint8_t> bytes) {
  return onWorker(QThreadPool::globalInstance(), [path = std::move(path), copy = copyOf(bytes)] {
    writeNewFileExclusive(path, copy.span());
  });
}

// With one thread, a job starts only when the one before it has ended.
AuditQueue::AuditQueue(AuditLog& log) : m_log(log) { m_serial.setMaxThreadCount(1); }

QCoro::Task<AuditQueue::AuditReading> AuditQueue::readAuditLog() {
  // Both reads are one job, so no append of this queue can fall between the chain check and the
  // export.
  return onWorker(&m_serial, [this] {
    AuditChainResult chain = m_log.verifyAuditChain();
    return AuditReading{chain, m_log.auditExportBytes()};
  });
}

// Queued jobs hold this and use m_log, so they must all end before the members go. The log itself
// has to outlive the queue.
AuditQueue::~AuditQueue() { m_serial.waitForDone(); }

QCoro::Task<void> AuditQueue::enqueueAuditAppend(AuditEvent event, std::string detail,
                                                 std::string file) {
  // The order changes here: this method takes detail before file, appendAuditRecord takes file
  // first. All are strings, so a swap would still compile.
  return onWorker(&m_serial, [this, event, detail = std::move(detail), file = std::move(file)] {
    m_log.appendAuditRecord(event, file, detail);
  });
}

QCoro::Task<void> AuditQueue::recordAuditEvent(AuditEvent event, std::string file,
                                               std::string detail) {
  // Unlike the functions above, this is a coroutine, so its error arrives at the caller's
  // co_await. The first exception is replaced, not passed on.
  try {
    co_await enqueueAuditAppend(event, std::move(detail), std::move(file));
  } catch (...) {
    throw StandaloneError(
        "감사 기록을 남기지 못해 작업을 멈췄습니다. 이 PC의 저장 공간과 앱 폴더 권한을 확인해 "
        "주세요.");
  }
}

}  // namespace qela::app
