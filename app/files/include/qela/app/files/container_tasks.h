#pragma once
// The container's cryptographic passes and the exclusive write on a worker of the global thread
// pool, so a file of up to a gibibyte never stalls the UI loop. Each takes its inputs by value
// (the plaintext and the key are wiped on the worker once used) and rethrows the worker's error
// with its own type.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qela/app/files/container_v2.h"
#include "qela/secret_bytes.h"

namespace qela::app {

QCoro::Task<std::vector<std::uint8_t>> encryptContainerV2OnWorker(SecretBytes plaintext,
                                                                  ContainerHeader header,
                                                                  SecretBytes dataKeyBase64);
QCoro::Task<SecretBytes> decryptContainerV2OnWorker(std::vector<std::uint8_t> container,
                                                    SecretBytes dataKeyBase64);
// writeFileExclusive of a new container: 0600 where the file system keeps permission bits, the
// mount's own bits on a FAT or exFAT stick.
QCoro::Task<std::string> writeFileExclusiveOnWorker(std::string path,
                                                    std::vector<std::uint8_t> bytes);
// The same for bytes the caller keeps, to write them elsewhere when this write fails; with
// `NameSync::deferred` the name is durable only once its folder is synced (platform::syncFolder).
QCoro::Task<std::string> writeFileExclusiveOnWorker(
    std::string path, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
    platform::NameSync sync);

// A regular file of at most `limit` bytes (readFileLimited's errors), and with `withSha256` the
// sha256Hex of its bytes, both made on the worker.
struct FileContent {
  SecretBytes bytes;
  std::string sha256;  // empty unless asked for
};
QCoro::Task<FileContent> readFileOnWorker(std::string path, std::size_t limit, bool withSha256);

// Reads the container file (at most `limit` bytes), decrypts it as decryptContainerV2 does
// (which holds the plaintext to the header's `sha256`) and answers that sha256Hex of the
// plaintext; the plaintext never leaves the worker.
QCoro::Task<std::string> containerPlaintextSha256OnWorker(std::string path, std::size_t limit,
                                                          SecretBytes dataKeyBase64);

}  // namespace qela::app
