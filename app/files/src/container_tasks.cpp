/*
 * Moves container encryption and decryption, file reads and file writes off the calling thread, so
 * that a coroutine can await them. Each task moves its inputs into a closure, hands that to
 * startOnWorker, awaits the future and returns what takeOutcome gets from the outcome. The
 * closures own or share their inputs and keep no state between calls, so calls do not depend on
 * each other's order.
 */
#include "qela/app/files/container_tasks.h"

#include <memory>

#include "qela/app/crypto/file_io.h"
#include "qela/app/worker/worker_task.h"

namespace qela::app {
namespace {

// A view into the buffer without a copy, so the key text stays in its SecretBytes. It is valid
// only while b lives and is not null-terminated.
std::string_view textOf(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A new container is the user's alone where its file system keeps permission bits; a stick
// whose mount fixes them (FAT, exFAT) gives it the bits of every file there.
std::string writeNewContainer(const std::string& path, std::span<const std::uint8_t> bytes,
                              platform::NameSync sync = platform::NameSync::now) {
  // Made anew for each call, so workers writing at the same time share no file system object.
  platform::SystemFileSystem fs;
  return writeFileExclusive(fs, path, bytes, platform::PermissionBits{0600}, sync);
}

}  // namespace

QCoro::Task<std::vector<std::uint8_t>> encryptContainerV2OnWorker(SecretBytes plaintext,
                                                                  ContainerHeader header,
                                                                  SecretBytes dataKeyBase64) {
  // The plaintext and the key sit behind shared pointers, so copying the closure shares one buffer
  // and does not duplicate the secret. The closure also keeps the key alive for the view textOf
  // makes of it.
  auto future = startOnWorker(
      [plain = std::make_shared<SecretBytes>(std::move(plaintext)), header = std::move(header),
       key = std::make_shared<SecretBytes>(std::move(dataKeyBase64))] {
        return encryptContainerV2(plain->span(), header, textOf(*key));
      });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

QCoro::Task<SecretBytes> decryptContainerV2OnWorker(std::vector<std::uint8_t> container,
                                                    SecretBytes dataKeyBase64) {
  auto future =
      startOnWorker([container = std::move(container),
                                  key = std::make_shared<SecretBytes>(std::move(dataKeyBase64))] {
        return decryptContainerV2(container, textOf(*key));
      });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// Takes the bytes over and writes with the default NameSync::now; the overload below lets the
// caller choose.
QCoro::Task<std::string> writeFileExclusiveOnWorker(std::string path,
                                                    std::vector<std::uint8_t> bytes) {
  auto future = startOnWorker([path = std::move(path), bytes = std::move(bytes)] {
    return writeNewContainer(path, bytes);
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// For a caller that keeps using the same bytes, for example to write them to several paths without
// copying. The pointer must not be null, as the worker dereferences it unchecked.
QCoro::Task<std::string> writeFileExclusiveOnWorker(
    std::string path, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
    platform::NameSync sync) {
  auto future = startOnWorker([path = std::move(path), bytes = std::move(bytes), sync] {
    return writeNewContainer(path, *bytes, sync);
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

QCoro::Task<FileContent> readFileOnWorker(std::string path, std::size_t limit, bool withSha256) {
  auto future = startOnWorker([path = std::move(path), limit, withSha256] {
    FileContent content{readFileLimited(path, limit), {}};
    // Hashed on the worker from the bytes just read, so the hash and the returned content cannot
    // come from different states of the file. Without withSha256 the member stays as its empty
    // initializer left it.
    if (withSha256) content.sha256 = sha256Hex(content.bytes.span());
    return content;
  });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

// Reads the whole container, up to limit, and returns only the hash; the decrypted bytes are a
// temporary that is gone at the end of its statement.
QCoro::Task<std::string> containerPlaintextSha256OnWorker(std::string path, std::size_t limit,
                                                          SecretBytes dataKeyBase64) {
  auto future =
      startOnWorker([path = std::move(path), limit,
                                  key = std::make_shared<SecretBytes>(std::move(dataKeyBase64))] {
        const SecretBytes container = readFileLimited(path, limit);
        // The decryption holds the plaintext to the header's hash, so that hash is the
        // plaintext's without a pass of its own.
        (void)decryptContainerV2(container.span(), textOf(*key));
        // Has to stay after the decryption: if that throws, this line is not reached and no
        // unconfirmed hash is returned.
        return parseContainerHeader(container.span()).at("sha256").get<std::string>();
      });
  const auto outcome = co_await future;
  co_return takeOutcome(outcome);
}

}  // namespace qela::app
