#include "qela/app/applock/app_lock.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <stdexcept>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/base64.h"
#include "qela/ossl.h"

Q_LOGGING_CATEGORY(lcAppLock, "qela.app.applock", QtWarningMsg)

namespace qela::app {
namespace {

constexpr const char* kGraceKey = "app_lock_grace_seconds";

void secureRandom(std::span<std::uint8_t> out) {
  const SecretBytes bytes = secureRandomBytes(out.size());
  std::copy(bytes.span().begin(), bytes.span().end(), out.begin());
}

// A stored salt or hash is never longer than this; a longer text is no configuration of ours.
constexpr std::size_t kMaxStoredBytes = 1024;

struct HashOutcome {
  SecretBytes hash;
  std::exception_ptr error;
};
using HashFuture = QFuture<std::shared_ptr<HashOutcome>>;

// A plain function, so the secret is moved into the worker's closure and never becomes a
// coroutine parameter. The outcome travels in a shared pointer: QFuture would copy a result
// and swallow a standard exception.
HashFuture startHash(AppLockMethod method, SecretBytes secret, SecretBytes salt, int iterations) {
  auto inputs =
      std::make_shared<std::pair<SecretBytes, SecretBytes>>(std::move(secret), std::move(salt));
  return QtConcurrent::run([method, inputs, iterations] {
    const ossl::ThreadStateRelease threadState;
    auto outcome = std::make_shared<HashOutcome>();
    try {
      outcome->hash =
          deriveLockHash(method, inputs->first.span(), inputs->second.span(), iterations);
    } catch (...) {
      outcome->error = std::current_exception();
    }
    inputs->first.wipe();
    return outcome;
  });
}

QCoro::Task<SecretBytes> hashOnWorker(HashFuture future) {
  const std::shared_ptr<HashOutcome> outcome = co_await future;
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->hash);
}

}  // namespace

AppLock::AppLock(ApiClient& api, platform::Preferences& prefs, platform::ProtectedStore& store,
                 const platform::Clock& clock, RandomSource random, QObject* parent)
    : QObject(parent),
      m_api(api),
      m_prefs(prefs),
      m_store(store),
      m_clock(clock),
      m_random(random ? std::move(random) : RandomSource(secureRandom)) {}

std::string AppLock::configKey() const { return "app_lock:" + m_api.currentUserId().toStdString(); }
std::string AppLock::failuresKey() const {
  return "app_lock_failures:" + m_api.currentUserId().toStdString();
}
std::string AppLock::retryAtKey() const {
  return "app_lock_retry_at:" + m_api.currentUserId().toStdString();
}

void AppLock::raiseRevision() {
  ++m_revision;
  Q_EMIT revisionChanged(m_revision);
}

std::optional<AppLockConfig> AppLock::readAppLockConfig() const {
  auto stored = m_store.read(configKey());
  if (!stored.ok()) throw StorageError("protected store read failed");
  if (!stored->has_value()) return std::nullopt;
  return parseAppLockConfig(**stored);
}

QCoro::Task<> AppLock::saveAppLock(AppLockMethod method, QString secret) {
  if (auto message = validateLockSecret(method, secret)) {
    throw std::invalid_argument(message->toStdString());
  }
  // The account is the one signed in when the user chose the secret.
  const std::string key = configKey();
  AppLockConfig config{method, {}, {}, 0};
  if (method != AppLockMethod::device) {
    SecretBytes salt(kLockSaltBytes);
    m_random(salt.span());
    const std::string saltText = encodeBase64(salt.span());
    const QPointer<AppLock> alive(this);
    HashFuture job = startHash(method, secretUtf8(secret), std::move(salt), kLockIterations);
    const SecretBytes hash = co_await hashOnWorker(std::move(job));
    if (!alive) throw ObjectGone();
    config.salt = saltText;
    config.hash = encodeBase64(hash.span());
    config.iterations = kLockIterations;
  }
  if (!m_store.write(key, appLockConfigJson(config)).ok()) {
    throw StorageError("protected store write failed");
  }
  resetLockCounters();
  raiseRevision();
}

void AppLock::resetLockCounters() {
  const bool failures = m_prefs.remove(failuresKey()).ok();
  const bool retryAt = m_prefs.remove(retryAtKey()).ok();
  if (!failures || !retryAt) qCWarning(lcAppLock) << "the lock counters could not be removed";
}

void AppLock::clearAppLockData() {
  const bool removed = m_store.remove(configKey()).ok();
  resetLockCounters();
  raiseRevision();
  if (!removed) throw StorageError("protected store remove failed");
}

QCoro::Task<LockAttemptResult> AppLock::checkAppLockAttempt(AppLockConfig config, QString text) {
  const std::string failuresName = failuresKey();
  const std::string retryName = retryAtKey();
  const auto now = static_cast<std::int64_t>(m_clock.nowUnixMs());
  std::int64_t retryAt = m_prefs.getInt(retryName).value_or(0);
  // No wrong entry earns more than the longest wait: a retry time further ahead (the system
  // clock was set back, or the value was changed) counts from now, and is kept so.
  if (retryAt - now > kLongestLockWait.count()) {
    retryAt = now + kLongestLockWait.count();
    if (!m_prefs.set(retryName, retryAt).ok()) {
      qCWarning(lcAppLock) << "the lock retry time could not be stored";
    }
  }
  if (now < retryAt) {
    co_return LockAttemptResult{false, false,
                                QStringLiteral("여러 번 틀려 잠시 막혔습니다. ") +
                                    formatWaitTime(retryAt - now) +
                                    QStringLiteral(" 뒤 다시 시도해 주세요.")};
  }

  // Counted, with the wait it would earn, before the hash is computed: an entry cut off in
  // the middle of its check is a wrong one.
  const int failures =
      static_cast<int>(std::clamp<std::int64_t>(m_prefs.getInt(failuresName).value_or(0), 0,
                                                kLockFailuresBeforeSignOut)) +
      1;
  const std::chrono::milliseconds wait = lockBackoff(failures);
  if (!m_prefs.set(failuresName, std::int64_t{failures}).ok()) {
    throw StorageError("the lock failure count could not be stored");
  }
  if (failures < kLockFailuresBeforeSignOut && wait.count() > 0 &&
      !m_prefs.set(retryName, now + wait.count()).ok()) {
    throw StorageError("the lock retry time could not be stored");
  }

  if (config.hash && config.salt) {
    // A salt or hash that is not valid base64 cannot match anything: a wrong entry.
    auto salt = decodeBase64(*config.salt, kMaxStoredBytes);
    auto expected = decodeBase64(*config.hash, kMaxStoredBytes);
    if (salt && expected) {
      const QPointer<AppLock> alive(this);
      HashFuture job = startHash(config.method, secretUtf8(text), SecretBytes(*salt),
                                 static_cast<int>(config.iterations));
      const SecretBytes derived = co_await hashOnWorker(std::move(job));
      if (!alive) co_return LockAttemptResult{};
      if (constantTimeEqual(derived.span(), *expected)) {
        const bool removedFailures = m_prefs.remove(failuresName).ok();
        const bool removedRetry = m_prefs.remove(retryName).ok();
        if (!removedFailures || !removedRetry) {
          qCWarning(lcAppLock) << "the lock counters could not be removed";
        }
        co_return LockAttemptResult{true, false, std::nullopt};
      }
    }
  }

  if (failures >= kLockFailuresBeforeSignOut) co_return LockAttemptResult{false, true, {}};
  QStringList parts{lockMethodSubject(config.method) + QStringLiteral(" 맞지 않습니다.")};
  if (wait.count() > 0) {
    parts.append(formatWaitTime(wait.count()) + QStringLiteral(" 뒤 다시 시도할 수 있습니다."));
  }
  const int left = kLockFailuresBeforeSignOut - failures;
  if (left <= 5)
    parts.append(QString::number(left) + QStringLiteral("번 더 틀리면 로그아웃됩니다."));
  co_return LockAttemptResult{false, false, parts.join(QLatin1Char(' '))};
}

QCoro::Task<> AppLock::signOutAfterLockFailures() {
  // The sign-out must happen whatever the store says; a configuration left behind only asks
  // for the old secret again after the next sign-in.
  try {
    clearAppLockData();
  } catch (const StorageError&) {
    qCWarning(lcAppLock) << "the lock configuration could not be removed before the sign-out";
  }
  ApiClient& api = m_api;
  std::exception_ptr failure;
  try {
    co_await api.signOut();
  } catch (const ObjectGone&) {
    throw;  // the client is gone: nobody is left to tell
  } catch (...) {
    failure = std::current_exception();
  }
  // Set after the sign-out, which clears any earlier reason; also when the host's part of the
  // sign-out failed, since the local session is gone all the same.
  api.setSignOutReason(lockSignOutReason());
  if (failure) std::rethrow_exception(failure);
}

std::chrono::seconds AppLock::appLockGraceDuration() const {
  const auto stored = m_prefs.getInt(kGraceKey);
  if (stored && isGraceChoice(*stored)) return std::chrono::seconds(*stored);
  return std::chrono::seconds(kDefaultGraceSeconds);
}

void AppLock::setAppLockGrace(int seconds) {
  if (!isGraceChoice(seconds)) throw std::invalid_argument("seconds");
  if (!m_prefs.set(kGraceKey, std::int64_t{seconds}).ok()) {
    throw StorageError("the grace period could not be stored");
  }
}

}  // namespace qela::app
