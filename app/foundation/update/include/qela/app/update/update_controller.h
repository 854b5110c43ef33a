#pragma once
// UpdateController: the holder of the release policy that the update gate and the main shell's
// banner listen to. One is made by the app's entry point and handed to both; it tells whether
// an update is required or available for the installed build, refreshes the policy (one
// refresh at a time, retries paced on the injected clock) and keeps the last policy received
// in the preferences, so the gate also holds while the service cannot be reached.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "qela/app/update/release_policy.h"

namespace qela::platform {
class Clock;
class Preferences;
}  // namespace qela::platform

namespace qela::app {

struct InstalledVersion {
  std::int64_t build = 0;
  QString label;  // "<version> (<build>)"
};

// The version and build number the program was built with; none when the build number is not
// a decimal integer.
std::optional<InstalledVersion> installedVersion();
std::optional<InstalledVersion> parseInstalledVersion(const QString& version, const QString& build);

// Waits for a duration measured on the clock's ticks (suspend counts); a timer only wakes the
// check.
QCoro::Task<> pauseOnClock(const platform::Clock& clock, std::chrono::milliseconds duration);

class UpdateController final : public QObject {
  Q_OBJECT

 public:
  using FetchOperation = std::function<QCoro::Task<std::optional<ReleasePolicy>>(QString)>;
  using VersionOperation = std::function<QCoro::Task<std::optional<InstalledVersion>>()>;
  using PauseOperation = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

  UpdateController(platform::Preferences& prefs, QString platform, FetchOperation fetch,
                   VersionOperation version, PauseOperation pause, QObject* parent = nullptr);

  const std::optional<ReleasePolicy>& policy() const { return m_policy; }
  const QString& installedLabel() const { return m_installedLabel; }
  std::int64_t installedBuild() const { return m_installedBuild; }
  bool firstCheckDone() const { return m_firstCheckDone; }
  bool checking() const { return m_checking; }
  const QString& platform() const { return m_platform; }

  bool isUpdateRequired() const;
  bool isUpdateAvailable() const;
  bool isSelfUpdatePossible() const;
  // "현재 <installed> · 최신 <latest>", or "" when the policy names no latest version.
  QString versionLine() const;

  // One attempt, or three when forced, 2 s and then 4 s apart; never fails.
  QCoro::Task<std::optional<ReleasePolicy>> fetchPolicyWithRetry(bool force);
  QCoro::Task<> refreshReleasePolicy(bool force = false);
  void cacheReleasePolicy(const ReleasePolicy& policy);
  QCoro::Task<> loadCachedReleasePolicy();

  QString cacheKey() const;

 Q_SIGNALS:
  void changed();

 private:
  platform::Preferences& m_prefs;
  QString m_platform;
  FetchOperation m_fetch;
  VersionOperation m_version;
  PauseOperation m_pause;
  std::optional<ReleasePolicy> m_policy;
  QString m_installedLabel;
  std::int64_t m_installedBuild = 0;
  bool m_firstCheckDone = false;
  bool m_checking = false;
  // A policy a refresh received: a cache read finishing later must not replace it.
  bool m_fetchedPolicy = false;
};

}  // namespace qela::app
