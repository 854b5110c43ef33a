#pragma once
// What the self-update is built with: the release platform, the update-signing key, the hosts
// and port packages may come from, the download page and the maker's domain, the size and
// time bounds of the downloads, and where the program and its work folders lie. The program
// takes the build's own values; tests hand in their own (a loopback service, its CA, folders).

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace qela::app {

struct UpdateSettings {
  // The platform value of the release-policy query and of the signed message.
  QString platform;
  // Service base URL the release policy is read from.
  QString serviceBaseUrl;
  // ML-DSA-65 public key of 1952 bytes; empty: no package verifies.
  std::vector<std::uint8_t> signingKey;
  QStringList officialHosts;
  // Hosts a store link may also name (the app stores' web hosts).
  QStringList storeHosts;
  int port = 443;
  QUrl downloadPage;
  QString makerDomain;
  // Trust anchors for the TLS peers; empty means the system's.
  QList<QSslCertificate> caCertificates;

  std::chrono::milliseconds policyTimeout{8000};
  std::chrono::milliseconds connectTimeout{30000};
  // A download that receives nothing for this long is stopped.
  std::chrono::milliseconds idleTimeout{30000};
  std::int64_t maxPolicyBytes = 65536;
  std::int64_t maxSignatureBytes = 16384;
  std::int64_t maxPackageBytes = std::int64_t{512} << 20;

  // The running program and the folder it was installed in.
  std::filesystem::path programPath;
  std::filesystem::path installFolder;
  // Base of the private work folders ($XDG_CACHE_HOME/QELA/tmp).
  std::filesystem::path workRoot;
  // Starts the install script detached; false when it could not be started.
  std::function<bool(const std::filesystem::path& script)> startScript;
};

// The build's settings, the program's own path (/proc/self/exe) and the user's cache folder.
// `makerDomain` and `downloadPage` come from the shell's web links.
UpdateSettings defaultUpdateSettings(QString serviceBaseUrl, QUrl downloadPage,
                                     QString makerDomain);

// Starts `/bin/sh script` in a session of its own with null standard streams and does not
// wait for it.
bool startDetachedScript(const std::filesystem::path& script);

}  // namespace qela::app
