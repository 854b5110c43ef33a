/*
 * Runs a desktop update from checked policy values to a started install script. installUpdate goes
 * from cheap checks to costly ones: address and text forms, write access, signature, then
 * download, digest, unpacking, script and the user's consent. The signature covers the policy's
 * digest and the downloaded file must have that digest, which ties the file to the signing key.
 * The Updater does the actual work on network and disk, while this code sets the order and the
 * clean-up.
 */
#include "qela/app/update/update_installer.h"

#include "qela/app/services/api_client.h"
#include "qela/app/services/text_form.h"
#include "qela/app/update/update_error.h"
#include "qela/app/update/update_signature.h"

namespace qela::app {
namespace {

bool onPortAndHost(const UpdateSettings& settings, const QUrl& url, const QStringList& hosts) {
  return url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
         url.port(443) == settings.port && hosts.contains(url.host(), Qt::CaseInsensitive);
}

QUrl signatureUrl(const QUrl& package) {
  QUrl url = package;
  // The path is taken and set in encoded form, so "/a%20b.zip" becomes "/a%20b.zip.sig"; the
  // default mode of setPath would turn the "%" into "%25".
  url.setPath(package.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
  return url;
}

}  // namespace

QUrl officialUpdateUrl(const UpdateSettings& settings, const QString& text) {
  const std::optional<QUrl> url = tryParseUri(text);
  if (!url || !onPortAndHost(settings, *url, settings.officialHosts)) {
    throw UpdateError::notOfficial();
  }
  return *url;
}

// Never throws: a missing, malformed or unlisted store address falls back to the download page.
QUrl updateDownloadLink(const UpdateSettings& settings,
                        const std::optional<ReleasePolicy>& policy) {
  if (policy) {
    const std::optional<QUrl> url = tryParseUri(policy->storeUrl.trimmed());
    if (url && onPortAndHost(settings, *url, settings.officialHosts + settings.storeHosts)) {
      return *url;
    }
  }
  return settings.downloadPage;
}

// The policy and both callbacks are held by value in the coroutine, but the updater is a reference
// and must outlive it.
QCoro::Task<DesktopUpdateResult> installUpdate(Updater& updater, ConfirmOperation confirm,
                                               ReleasePolicy policy, ProgressOperation progress) {
  const UpdateSettings& settings = updater.settings();
  // 1, 2: nothing is asked of the network before the policy's own values check out.
  const QUrl url = officialUpdateUrl(settings, policy.downloadUrl);
  // Lowercase only, because the digest is later compared as exact text. The version pattern leaves
  // out "|" and line breaks, which separate the parts of the signed message and the signature
  // file.
  static const TextForm kDigest(QStringLiteral("[a-f0-9]{64}"));
  static const TextForm kVersion(QStringLiteral("[0-9A-Za-z.+-]{1,32}"));
  if (!kDigest.matches(policy.sha256) || !kVersion.matches(policy.latestVersionName)) {
    throw UpdateError::badVerificationInfo();
  }
  // 3.
  if (!co_await updater.canWriteInstallFolder()) co_return DesktopUpdateResult::downloadPage;
  // 4.
  // Each task is made in a statement of its own: GCC 12 mishandles temporaries that live
  // across a suspension.
  QCoro::Task<std::optional<QString>> fetchSignature = updater.downloadSignature(signatureUrl(url));
  // A missing signature is passed on as empty, and verifyUpdateSignature refuses it.
  const std::optional<QString> signature = co_await std::move(fetchSignature);
  verifyUpdateSignature(signature, settings.platform, settings.signingKey, policy.sha256,
                        policy.latestVersionName, settings.makerDomain);
  // 5 to 11: from here on every way out but a started script removes the work folder.
  std::unique_ptr<UpdateWorkFolder> folder = updater.createWorkFolder();
  try {
    QCoro::Task<> download = updater.downloadUpdate(url, *folder, progress);
    co_await std::move(download);
    const QString digest = co_await updater.fileSha256(*folder);
    if (digest != policy.sha256) throw UpdateError::packageDigest();
    if (!co_await updater.unpackUpdate(*folder)) throw UpdateError::unpack();
    updater.writeInstallScript(*folder);
    // Asked last, so that after a yes only the start of the script remains.
    if (!co_await confirm()) {
      // A co_return does not pass through the catch below, so this way out removes the folder
      // itself.
      updater.removeWorkFolder(*folder);
      co_return DesktopUpdateResult::cancelled;
    }
    if (!updater.startInstallScript(*folder)) {
      throw std::runtime_error("the install script could not be started");
    }
  } catch (...) {
    updater.removeWorkFolder(*folder);
    throw;
  }
  co_return DesktopUpdateResult::started;
}

}  // namespace qela::app
