#pragma once
// The container's cryptographic passes and the exclusive write on a worker of the global thread
// pool, so a file of up to a gibibyte never stalls the UI loop. Each takes its inputs by value
// (the plaintext and the key are wiped on the worker once used) and rethrows the worker's error
// with its own type.

#include <qcoro/qcorotask.h>

#include <cstdint>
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
QCoro::Task<std::string> writeFileExclusiveOnWorker(std::string path,
                                                    std::vector<std::uint8_t> bytes);

}  // namespace qela::app
