#include "qela/app/standalone/standalone_mode.h"

#include <QByteArray>
#include <system_error>

#include "qela/app/crypto/audit_head_store.h"
#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/mode_switch.h"
#include "qela/app/standalone/standalone_page.h"
#include "qela/app/ui/file_picker.h"

namespace qela::app {
namespace {

constexpr std::size_t kMaxRecoveryKeyFileBytes = 4096;

// Without a profile folder the log has no place; every append then fails and the page stops
// each action with the audit message instead of working unrecorded.
std::filesystem::path auditLogFileOrNone() {
  try {
    return auditLogFile();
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

std::filesystem::path institutionRecoveryKeyFile() {
  return standaloneDataFolder() / "institution-recovery.pub.txt";
}

std::optional<std::vector<std::uint8_t>> loadInstitutionRecoveryKey(
    const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    if (error && error != std::errc::no_such_file_or_directory) {
      throw FileSystemError("Cannot read the recovery key file", file.string(), error.value());
    }
    return std::nullopt;
  }
  const SecretBytes text = readFileLimited(file.string(), kMaxRecoveryKeyFileBytes);
  QByteArray base64;
  for (std::uint8_t c : text.span()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.append(static_cast<char>(c));
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw FormatError("Invalid recovery public key.");
  return std::vector<std::uint8_t>(decoded.decoded.begin(), decoded.decoded.end());
}

StandaloneMode::StandaloneMode(platform::Preferences& preferences)
    : m_head(std::make_unique<PreferencesAuditHeadStore>(preferences)),
      m_log(std::make_unique<AuditLog>(auditLogFileOrNone(), *m_head, systemUnixMicros,
                                       systemAuditIdentity)),
      m_queue(std::make_unique<AuditQueue>(*m_log)),
      m_picker(std::make_unique<ui::QtFilePicker>()) {}

// Members go in reverse order, so the queue, which waits for appends that still use the log and
// the head, goes before both.
StandaloneMode::~StandaloneMode() = default;

PageBuilder StandaloneMode::pageBuilder() {
  return [this](AppContext& context) -> QWidget* {
    StandaloneServices services{*m_picker, *m_log, *m_queue,
                                []() -> std::optional<std::vector<std::uint8_t>> {
                                  return loadInstitutionRecoveryKey(institutionRecoveryKeyFile());
                                },
                                localNow};
    return new StandalonePage(std::move(services), [&context](QWidget* page) {
      detach(switchAppMode(context, page, AppMode::server), "switch to server mode");
    });
  };
}

}  // namespace qela::app
