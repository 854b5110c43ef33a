/*
 * Gathers the values an update runs with: constants of the build, addresses given by the caller
 * and paths found on the running system. The install folder is the one that holds the running
 * program, and the work folder lies under the user's cache directory.
 */
#include "qela/app/update/update_settings.h"

#include <unistd.h>

#include <climits>

#include "qela/app/update/update_config.h"
#include "qela/paths/xdg_paths.h"

namespace qela::app {
namespace {

// Empty parts are dropped, so "a.example;;b.example;" gives two hosts and an empty text gives
// none.
QStringList hostList(const char* text) {
  return QString::fromUtf8(text).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

std::filesystem::path runningProgram() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as a failure. The path is then empty, and so is the install folder derived from it.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

UpdateSettings defaultUpdateSettings(QString serviceBaseUrl, QUrl downloadPage,
                                     QString makerDomain) {
  UpdateSettings s;
  s.platform = QString::fromUtf8(kReleasePlatform);
  s.serviceBaseUrl = std::move(serviceBaseUrl);
  s.signingKey.assign(kUpdateSigningKey, kUpdateSigningKey + kUpdateSigningKeySize);
  s.officialHosts = hostList(kUpdateHosts);
  s.storeHosts = hostList(kStoreHosts);
  s.port = kUpdatePort;
  s.downloadPage = std::move(downloadPage);
  s.makerDomain = std::move(makerDomain);
  s.programPath = runningProgram();
  s.installFolder = s.programPath.parent_path();
  // Without a home the work folder cannot be made private; an update then fails with the
  // general message instead of landing in a shared folder.
  if (auto paths = platform::XdgPaths::resolve(platform::XdgEnvironment::current()); paths.ok()) {
    s.workRoot = paths->cacheHome() / "QELA" / "tmp";
  }
  s.startScript = startDetachedScript;
  return s;
}

}  // namespace qela::app
