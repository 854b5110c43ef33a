#pragma once
// FileOpener: opening a protected file of server mode after the phone approved it. The files
// tab, the received-files list, the open-files panel and the recovery list call
// openProtectedFile; it checks the device, the work lock and the local container, asks before a
// legacy migration, obtains the protection key of an own file and pushes the approval page with
// this module's file branch. Once the approval is consumed the branch releases the file key,
// holds the container to the approved hash and hands the plaintext to the secure viewer (a
// received PDF or image), to the copy left by an earlier run, or to a new decrypted copy in the
// user's guarded folder that is registered, watched and opened in its default program.
//
// Everything runs on the UI loop. Every failure of openProtectedFile ends in a dialog over the
// calling screen (or the work-unlock screen); every failure after the approval ends on the
// approval page, whose "다시 시도" restarts only the program hand-off once a copy is registered.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qela/app/approval/approval_page_state.h"
#include "qela/app/errors/app_error.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/services/api_client.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/worklock/work_lock.h"
#include "qela/fs/file_system.h"
#include "qela/shell/launcher.h"

namespace qela::app {

// The texts of the opening that callers and tests compare.
inline constexpr std::string_view kDeviceNotActive =
    "승인된 기기에서만 파일을 열 수 있습니다. 기기 등록 상태를 확인해 주세요.";
inline constexpr std::string_view kOtherFilePicked =
    "다른 파일을 선택했습니다. 목록의 파일 이름을 확인하고 다시 선택해 주세요.";
inline constexpr std::string_view kNoAppForFile = "파일을 열 수 있는 앱을 확인해 주세요.";

// The default program of a copy could not be started: xdg-open refused the file, could not run
// or ended with another code than 0. The message is kNoAppForFile.
class ProcessError : public AppError {
 public:
  explicit ProcessError(std::string program)
      : AppError("PROCESS_FAILED", std::string(kNoAppForFile)), m_program(std::move(program)) {}
  const std::string& program() const noexcept { return m_program; }

 private:
  std::string m_program;
};

// The services an opening uses; all must outlive the FileOpener.
struct FileOpenEnvironment {
  ApiClient& api;
  OpenedFileManager& openedFiles;
  LocalPathRegistry& localPaths;
  ProtectionKeys& protectionKeys;
  PassphraseKdf& kdf;
  platform::Launcher& launcher;
  platform::FileSystem& fs;
  ui::TimerSource& timers;
  ui::FilePicker& picker;
  AppLockSuppression& appLockSuppression;
  ShowWorkUnlock showWorkUnlock;
  // Puts the main window down once a copy was handed to its program.
  std::function<void()> minimizeWindow{};
};

// What else a caller hands openProtectedFile besides the file record.
struct OpenOptions {
  bool forcePicker = false;                   // ask for the container's location in any case
  std::optional<std::string> givenPath{};     // a container the caller has just checked
  std::optional<RecoverableCopy> recovery{};  // a left copy to be saved after the approval
};

class FileOpener {
 public:
  explicit FileOpener(FileOpenEnvironment environment);

  // Opens the file of `record` (a row of the file lists: file_id, name, key_format, shared_by,
  // sha256) over `screen`. Returns once the approval page closed or the open ended; a text the
  // page closed with is shown as a snack bar. Work of `screen`: once it is gone, the opening
  // ends where it waits.
  ui::ScreenTask<> openProtectedFile(QWidget* screen, Json record, OpenOptions options = {});

  // The approval page's services with this module's file branch, for an opening of `recovery`
  // (none for a fresh one).
  ApprovalEnvironment approvalEnvironment(std::optional<RecoverableCopy> recovery);

  // Starts the default program of `path` (made absolute) and awaits xdg-open's end; fails with
  // ProcessError when it is refused, cannot start or ends with another code than 0.
  QCoro::Task<> openWithDefaultApp(std::string path);

  // The opening's state, shared with its approval pages' branches (defined in the sources).
  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace qela::app
