#pragma once
// The self-update installer: checks that the package URL is official and the policy's digest
// and version are well formed, that the program's folder can be written, verifies the signature
// file, downloads the package into a private work folder, checks its SHA-256, unpacks it,
// writes the install script, asks for confirmation and starts the script. Nothing is replaced
// unless the signature verifies and the package's digest is the signed one.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "qela/app/update/release_policy.h"
#include "qela/app/update/update_settings.h"
#include "qela/unique_fd.h"

namespace qela::platform {
class Clock;
}

namespace qela::app {

enum class DesktopUpdateResult { started, downloadPage, cancelled };

// The URL when it is https on the settings' port, without user information, on an official
// host; UpdateError "공식 업데이트 주소가 아니에요." otherwise.
QUrl officialUpdateUrl(const UpdateSettings& settings, const QString& text);
// The policy's store link when it is such a URL on an official or store host, else the
// official download page.
QUrl updateDownloadLink(const UpdateSettings& settings, const std::optional<ReleasePolicy>& policy);

// One update's private folder under the work root: made 0700 by mkdtemp, owned by the user,
// and reached through its open descriptor only. It holds update.zip, release/, install.sh and,
// after a failed installation, install-error.txt.
struct UpdateWorkFolder {
  std::filesystem::path path;
  UniqueFd dir;
  UniqueFd package;  // update.zip, written, hashed and unpacked through this one descriptor
};

// The file, download and process operations of the installer on Linux.
class Updater {
 public:
  Updater(UpdateSettings settings, const platform::Clock& clock);
  ~Updater();

  const UpdateSettings& settings() const { return m_settings; }

  // Makes and removes a probe folder in the program's folder.
  QCoro::Task<bool> canWriteInstallFolder();
  // The signature file's text, or none on 404; UpdateError on another status, over the size
  // bound or for a byte that is not ASCII.
  QCoro::Task<std::optional<QString>> downloadSignature(QUrl url);

  std::unique_ptr<UpdateWorkFolder> createWorkFolder();
  // Streams the package into the work folder's update.zip.
  QCoro::Task<> downloadUpdate(QUrl url, UpdateWorkFolder& folder,
                               std::function<void(std::optional<double>)> progress);
  // Lower-case hex SHA-256 of update.zip, read through the descriptor it was written through.
  QCoro::Task<QString> fileSha256(UpdateWorkFolder& folder);
  // Unpacks update.zip into release/ on a worker; false when the archive is unreadable or holds
  // anything but plain files and folders inside release/, or release/qela is missing.
  QCoro::Task<bool> unpackUpdate(UpdateWorkFolder& folder);
  void writeInstallScript(UpdateWorkFolder& folder);
  bool startInstallScript(UpdateWorkFolder& folder);
  // Removes the work folder with everything in it.
  void removeWorkFolder(UpdateWorkFolder& folder);

 private:
  UpdateSettings m_settings;
  const platform::Clock& m_clock;
};

using ConfirmOperation = std::function<QCoro::Task<bool>()>;
using ProgressOperation = std::function<void(std::optional<double>)>;

QCoro::Task<DesktopUpdateResult> installUpdate(Updater& updater, ConfirmOperation confirm,
                                               ReleasePolicy policy, ProgressOperation progress);

}  // namespace qela::app
