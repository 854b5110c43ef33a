#include "qela/app/standalone/standalone_mode.h"

#include "qela/app/crypto/audit_head_store.h"
#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/mode_switch.h"
#include "qela/app/standalone/institution_recovery.h"
#include "qela/app/standalone/standalone_page.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/file_picker.h"

namespace qela::app {
namespace {

// Without a profile folder neither file has a place; every append then fails and the page stops
// each action with the audit message instead of working unrecorded, and no key can be set.
std::filesystem::path inDataFolderOrNone(std::filesystem::path (*file)()) {
  try {
    return file();
  } catch (const FileSystemError&) {
    return {};
  }
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

StandaloneMode::StandaloneMode(platform::Preferences& preferences)
    : StandaloneMode(preferences, std::make_unique<ui::QtFilePicker>()) {}

StandaloneMode::StandaloneMode(platform::Preferences& preferences,
                               std::unique_ptr<ui::FilePicker> picker)
    : m_head(std::make_unique<PreferencesAuditHeadStore>(preferences)),
      m_log(std::make_unique<AuditLog>(inDataFolderOrNone(auditLogFile), *m_head, systemUnixMicros,
                                       systemAuditIdentity)),
      m_queue(std::make_unique<AuditQueue>(*m_log)),
      m_institutionKey(
          std::make_unique<InstitutionRecoveryKey>(inDataFolderOrNone(institutionRecoveryKeyFile))),
      m_picker(std::move(picker)) {}

// Members go in reverse order, so the queue, which waits for appends that still use the log and
// the head, goes before both.
StandaloneMode::~StandaloneMode() = default;

StandaloneServices StandaloneMode::services() {
  return StandaloneServices{*m_picker, *m_log, *m_queue, *m_institutionKey, localNow};
}

PageBuilder StandaloneMode::pageBuilder() {
  return [this](AppContext& context) -> QWidget* {
    return new StandalonePage(services(), [&context](QWidget* page) {
      detach(switchAppMode(context, page, AppMode::server), "switch to server mode");
    });
  };
}

}  // namespace qela::app
