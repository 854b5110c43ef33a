#pragma once
// The three file-system steps of the app's server-mode copies, which the app decrypts into
// session folders "opened_<id>" under $XDG_CACHE_HOME/QELA/tmp/qela_open beside a record
// session.json (.session.json when the copy itself is named session.json). They need no
// binding and no crypto core. Only a writer that holds a copy open makes it count as in use:
// a reader does not, as nothing on Linux lets a deleter see readers.

#include <optional>
#include <string>
#include <string_view>

#include "qela/fs/file_system.h"
#include "qela/host/files/opened_copies.h"

namespace qela::host {

struct LegacySession {
  std::string copyPath;       // the copy's final path
  std::string sessionFolder;  // <root>/opened_<id>
  std::string fileName;
};

class LegacyCopies {
 public:
  // Both must outlive this object.
  LegacyCopies(platform::FileSystem& fileSystem, const ScrFileFolders& folders);

  // Makes the existing root folder qela_open user-only (0700 through a descriptor, its ACLs
  // removed); its parent and it must be the user's folders.
  bool protectLegacyOpenedDirectory();
  // A copy in exactly one session folder under the root, named as the app names them, all of
  // it the user's; `tempPath` must be absolute and already normal.
  std::optional<LegacySession> validateLegacySessionPath(std::string_view tempPath);
  // Deletes an unchanged copy, then its record and its folder. Always a JSON answer:
  // {"closed":false,"reason":"CHANGED_OR_IN_USE"} or {"closed":true,"cleanupPending":...}.
  std::string closeLegacyEdit(std::string_view tempPath, std::string_view expectedSHA256);
  // Deletes an unchanged plaintext original of the user's; true only when it was deleted.
  bool removeProtectedOriginal(std::string_view sourcePath, std::string_view expectedSHA256);

 private:
  std::string temporaryFolder() const;
  std::string rootFolder() const;

  platform::FileSystem& m_fs;
  const ScrFileFolders& m_folders;
};

}  // namespace qela::host
