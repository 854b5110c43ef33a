#pragma once
// What standalone mode keeps for the life of the app: the audit log with its head in the
// preferences, the one queue its appends go through, this PC's institution recovery key and the
// file choosers. It hands the shell the builder of the standalone page.

#include <memory>

#include "qela/app/shell/app_context.h"

namespace qela::app {

class AuditLog;
class AuditQueue;
class InstitutionRecoveryKey;
class PreferencesAuditHeadStore;
struct StandaloneServices;

namespace ui {
class FilePicker;
}

class StandaloneMode {
 public:
  // The program's: Qt's own file choosers.
  explicit StandaloneMode(platform::Preferences& preferences);
  StandaloneMode(platform::Preferences& preferences, std::unique_ptr<ui::FilePicker> picker);
  ~StandaloneMode();
  StandaloneMode(const StandaloneMode&) = delete;
  StandaloneMode& operator=(const StandaloneMode&) = delete;

  // What every standalone page is built on: the log in the standalone data folder, its queue,
  // the institution recovery key kept there and the choosers.
  StandaloneServices services();

  // Builds the page; its switch back to server mode runs the shell's confirmed mode switch.
  PageBuilder pageBuilder();

 private:
  std::unique_ptr<PreferencesAuditHeadStore> m_head;
  std::unique_ptr<AuditLog> m_log;
  std::unique_ptr<AuditQueue> m_queue;
  std::unique_ptr<InstitutionRecoveryKey> m_institutionKey;
  std::unique_ptr<ui::FilePicker> m_picker;
};

}  // namespace qela::app
