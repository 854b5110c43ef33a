#pragma once
// What standalone mode keeps for the life of the app: the audit log with its head in the
// preferences, the one queue its appends go through, and the file choosers. It hands the shell
// the builder of the standalone page.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/shell/app_context.h"

namespace qela::app {

class AuditLog;
class AuditQueue;
class PreferencesAuditHeadStore;

namespace ui {
class FilePicker;
}

// The file an institution places in the standalone data folder so that new files carry a
// recovery envelope for its key: the public-key file the recovery-key dialog saves.
std::filesystem::path institutionRecoveryKeyFile();

// The 1216-byte key of that file (base64 text, whitespace ignored), or none when there is no
// such file. A file that cannot be read or decoded throws, so nothing is protected without the
// envelope the institution asked for.
std::optional<std::vector<std::uint8_t>> loadInstitutionRecoveryKey(
    const std::filesystem::path& file);

class StandaloneMode {
 public:
  explicit StandaloneMode(platform::Preferences& preferences);
  ~StandaloneMode();
  StandaloneMode(const StandaloneMode&) = delete;
  StandaloneMode& operator=(const StandaloneMode&) = delete;

  // Builds the page; its switch back to server mode runs the shell's confirmed mode switch.
  PageBuilder pageBuilder();

 private:
  std::unique_ptr<PreferencesAuditHeadStore> m_head;
  std::unique_ptr<AuditLog> m_log;
  std::unique_ptr<AuditQueue> m_queue;
  std::unique_ptr<ui::FilePicker> m_picker;
};

}  // namespace qela::app
