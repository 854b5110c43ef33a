/*
 * Runs the Argon2id derivation on a thread of Qt's global pool, so the thread that awaits derive()
 * is not held up by it. The secret moves into the worker, which wipes its copy and returns a box
 * with either the key or the exception it caught. The coroutine then rethrows that exception or
 * moves the key out to its caller.
 */
#include "qela/app/protection/passphrase_kdf.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>

namespace qela::app {
namespace {

// QFuture would swallow our exception types, so the worker's outcome travels in a shared box.
struct Outcome {
  // Set only when the derivation succeeded; otherwise error is set and this stays empty.
  std::optional<SecretBytes> key;
  std::exception_ptr error;
};

QFuture<std::shared_ptr<Outcome>> startDerivation(SecretBytes secret,
                                                  std::array<std::uint8_t, kArgon2SaltBytes> salt,
                                                  Argon2Params params) {
  return QtConcurrent::run(QThreadPool::globalInstance(),
                           [secret = std::move(secret), salt, params]() mutable {
                             auto outcome = std::make_shared<Outcome>();
                             try {
                               outcome->key.emplace(deriveArgon2idKey(secret.span(), salt, params));
                             } catch (...) {
                               outcome->error = std::current_exception();
                             }
                             // Runs after success and failure alike, because the catch above takes
                             // every exception. The lambda is mutable so that its captured secret
                             // can be changed here.
                             secret.wipe();
                             return outcome;
                           });
}

}  // namespace

QCoro::Task<SecretBytes> Argon2idKdf::derive(SecretBytes secret,
                                             std::array<std::uint8_t, kArgon2SaltBytes> salt,
                                             Argon2Params params) {
  const std::shared_ptr<Outcome> outcome =
      co_await startDerivation(std::move(secret), salt, params);
  // This check must come first: after a failed derivation the key is empty and must not be
  // dereferenced.
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->key);
}

}  // namespace qela::app
