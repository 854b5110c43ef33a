#pragma once
// AppLock: the app lock of the signed-in account on this PC, without any screen. It keeps the
// configuration in the protected store (never the secret: only a salted hash), checks entries
// one at a time on a worker, counts wrong entries in the preferences so that waits and the
// forced sign-out survive restarts, and raises its revision after every change of the
// configuration so the gate and the settings row read it again.
//
// An entry is counted before its hash is computed and cleared only by a right result, so
// quitting in the middle of a check never gives a free guess.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "qela/app/applock/lock_method.h"
#include "qela/clock/clock.h"
#include "qela/preferences/preferences.h"
#include "qela/protectedstore/protected_store.h"

namespace qela::app {

class ApiClient;

struct LockAttemptResult {
  bool ok = false;
  bool mustSignOut = false;
  std::optional<QString> message;
};

class AppLock final : public QObject {
  Q_OBJECT

 public:
  // Fills a buffer from the secure random source; tests hand in a fixed one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  AppLock(ApiClient& api, platform::Preferences& prefs, platform::ProtectedStore& store,
          const platform::Clock& clock, RandomSource random = {}, QObject* parent = nullptr);

  // The signed-in user's configuration; none when nothing valid is stored. Throws
  // StorageError only when the protected store itself cannot be read.
  std::optional<AppLockConfig> readAppLockConfig() const;

  // Validates, derives the hash on a worker and stores the new configuration. A secret that
  // breaks the rules throws std::invalid_argument carrying the message to show; a store that
  // refuses the write throws StorageError.
  QCoro::Task<> saveAppLock(AppLockMethod method, QString secret);
  // Removes the configuration and the counters, then raises the revision. Throws StorageError
  // when the configuration could not be removed (the counters are removed all the same).
  void clearAppLockData();
  void resetLockCounters();

  // Checks one entry. Throws StorageError when the failure count cannot be recorded: an entry
  // that is not counted is not checked.
  QCoro::Task<LockAttemptResult> checkAppLockAttempt(AppLockConfig config, QString text);
  // The tenth wrong entry: removes the lock, signs out and leaves the reason for the sign-in
  // screen. The sign-out happens even when the configuration could not be removed.
  QCoro::Task<> signOutAfterLockFailures();

  std::chrono::seconds appLockGraceDuration() const;
  // Throws std::invalid_argument("seconds") for a value that is not one of the choices.
  void setAppLockGrace(int seconds);

  int revision() const { return m_revision; }

 Q_SIGNALS:
  void revisionChanged(int revision);

 private:
  std::string configKey() const;
  std::string failuresKey() const;
  std::string retryAtKey() const;
  void raiseRevision();

  ApiClient& m_api;
  platform::Preferences& m_prefs;
  platform::ProtectedStore& m_store;
  const platform::Clock& m_clock;
  RandomSource m_random;
  int m_revision = 0;
};

inline QString lockSignOutReason() {
  return QStringLiteral(
      "잠금 해제에 10번 실패해 로그아웃했습니다. 계정 비밀번호로 다시 로그인해 주세요.");
}

}  // namespace qela::app
