/*
 * Decides whether the running build is too old, merely behind or current, by comparing its build
 * number with a release policy fetched for the platform. refreshReleasePolicy reads the installed
 * version, fetches with retries, keeps the result in m_policy and writes it to the preferences,
 * from where loadCachedReleasePolicy can bring it back in a later run. The queries only read that
 * stored state, so views ask them again when changed() is emitted. Fetching, version lookup and
 * pausing are passed in as functions, and m_checking keeps two refreshes from overlapping.
 */
#include "qela/app/update/update_controller.h"

#include <QLoggingCategory>
#include <QTimer>

#include "qela/app/shell/app_version.h"
#include "qela/app/ui/pending_result.h"
#include "qela/clock/clock.h"
#include "qela/preferences/preferences.h"

Q_LOGGING_CATEGORY(lcUpdate, "qela.app.update", QtWarningMsg)

namespace qela::app {
namespace {

constexpr int kForcedAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{2000};
// How long a pause sleeps before it looks at the clock again.
constexpr std::chrono::milliseconds kPauseSlice{250};

}  // namespace

std::optional<InstalledVersion> parseInstalledVersion(const QString& version,
                                                      const QString& build) {
  bool ok = false;
  const qlonglong number = build.toLongLong(&ok, 10);
  // toLongLong also takes a sign or leading spaces, so the first character must be a digit: "+12"
  // and " 12" are refused. The label uses the parsed number, so version "1.2" with build "007"
  // reads "1.2 (7)".
  if (!ok || build.isEmpty() || !build.front().isDigit()) return std::nullopt;
  return InstalledVersion{
      number, version + QStringLiteral(" (") + QString::number(number) + QStringLiteral(")")};
}

std::optional<InstalledVersion> installedVersion() {
  return parseInstalledVersion(QString::fromUtf8(kAppVersion), QString::fromUtf8(kAppBuildNumber));
}

QCoro::Task<> pauseOnClock(const platform::Clock& clock, std::chrono::milliseconds duration) {
  const std::uint64_t start = clock.ticksMs();
  const auto span = static_cast<std::uint64_t>(duration.count());
  for (;;) {
    const std::uint64_t now = clock.ticksMs();
    // The subtraction is unsigned: without the first test, a clock reading below start would wrap
    // to a huge value and end the pause at once.
    if (now >= start && now - start >= span) co_return;
    const auto left = std::chrono::milliseconds(span - (now - start));
    ui::PendingResult woke;
    QTimer::singleShot(std::min(left, kPauseSlice), [woke] { woke.deliver(true); });
    co_await woke.wait();
  }
}

UpdateController::UpdateController(platform::Preferences& prefs, QString platform,
                                   FetchOperation fetch, VersionOperation version,
                                   PauseOperation pause, QObject* parent)
    : QObject(parent),
      m_prefs(prefs),
      m_platform(std::move(platform)),
      m_fetch(std::move(fetch)),
      m_version(std::move(version)),
      m_pause(std::move(pause)) {}

// Without a policy nothing is required. Build 41 with minimum 42 must update; build 42 may go on,
// and with latest 45 it is only offered the update.
bool UpdateController::isUpdateRequired() const {
  return m_policy && m_installedBuild < m_policy->minimumVersionCode;
}

bool UpdateController::isUpdateAvailable() const {
  return !isUpdateRequired() && m_policy && m_installedBuild < m_policy->latestVersionCode;
}

bool UpdateController::isSelfUpdatePossible() const {
  // The installer exists for the desktop platforms the service names; the Linux build passes
  // its own platform value, which a packager may set to a Linux channel.
  return m_policy && !m_policy->downloadUrl.isEmpty() && !m_policy->sha256.isEmpty();
}

QString UpdateController::versionLine() const {
  if (!m_policy || m_policy->latestVersionName.isEmpty()) return {};
  return QStringLiteral("현재 ") + m_installedLabel + QStringLiteral(" · 최신 ") +
         m_policy->latestVersionName;
}

QString UpdateController::cacheKey() const {
  return QStringLiteral("app_release_policy:") + m_platform;
}

QCoro::Task<std::optional<ReleasePolicy>> UpdateController::fetchPolicyWithRetry(bool force) {
  const int attempts = force ? kForcedAttempts : 1;
  for (int made = 1; made <= attempts; ++made) {
    try {
      QCoro::Task<std::optional<ReleasePolicy>> attempt = m_fetch(m_platform);
      // Awaited inside the try, so that a failure during the fetch is caught here as well. An
      // empty answer is returned as it is; only an exception leads to another attempt.
      co_return co_await std::move(attempt);
    } catch (const std::exception& e) {
      qCWarning(lcUpdate) << "release policy attempt" << made << "failed:" << e.what();
    }
    // Waits 2 s after the first failure and 4 s after the second; the last attempt has no pause
    // after it.
    if (made < attempts) co_await m_pause(kRetryStep * made);
  }
  co_return std::nullopt;
}

QCoro::Task<> UpdateController::refreshReleasePolicy(bool force) {
  // A call during a running check, even a forced one, returns at once and leaves the result to
  // that check.
  if (m_checking) co_return;
  m_checking = true;
  Q_EMIT changed();
  try {
    if (const std::optional<InstalledVersion> version = co_await m_version()) {
      m_installedLabel = version->label;
      m_installedBuild = version->build;
    }
    // An empty result keeps the policy held so far, so a failed check does not lift a required
    // update.
    if (std::optional<ReleasePolicy> fetched = co_await fetchPolicyWithRetry(force)) {
      m_policy = std::move(fetched);
      m_fetchedPolicy = true;
      cacheReleasePolicy(*m_policy);
    }
  } catch (...) {
    // Cleared before rethrowing, or m_checking would turn away later refreshes.
    m_checking = false;
    Q_EMIT changed();
    throw;
  }
  // Set even when no policy came back; a check that threw does not count.
  m_firstCheckDone = true;
  m_checking = false;
  Q_EMIT changed();
}

void UpdateController::cacheReleasePolicy(const ReleasePolicy& policy) {
  if (!m_prefs.set(cacheKey().toStdString(), releasePolicyJsonText(policy)).ok()) {
    qCWarning(lcUpdate) << "the release policy could not be cached";
  }
}

QCoro::Task<> UpdateController::loadCachedReleasePolicy() {
  const std::optional<std::string> text = m_prefs.getString(cacheKey().toStdString());
  if (!text) co_return;
  // A policy fetched in this run is newer than anything the cache can hold.
  if (m_fetchedPolicy) co_return;
  const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  // Text that does not parse becomes a discarded value rather than an exception, and then leaves
  // no policy.
  m_policy = value.is_discarded() ? std::nullopt : readReleasePolicy(value);
  Q_EMIT changed();
}

}  // namespace qela::app
