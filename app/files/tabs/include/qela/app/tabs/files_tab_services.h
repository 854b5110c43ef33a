#pragma once
// What the files tabs run on. The opening of a protected file and the share dialog belong to
// their own modules; the entry point hands them in here, in one place, so the tabs never name
// those modules and their tests answer with recording stand-ins.

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>
#include <optional>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/protect_files.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/files/revision_commits.h"
#include "qela/app/shell/app_lock_suppression.h"

class QWidget;

namespace qela::app {

// One opening as the tabs ask for it.
struct OpenRequest {
  FileRow record{};  // `file_id`, `name`; `shared_by` marks a received file
  bool forcePicker = false;
  std::optional<QString> path{};              // a container the caller has just checked
  std::optional<RecoverableCopy> recovery{};  // a copy to save after the approval
};

struct FileTabActions {
  // Opens a file after approval and reports its own failures.
  std::function<QCoro::Task<>(QWidget* screen, OpenRequest request)> openProtectedFile;
  // GET /v1/capabilities; throws ApiError FEATURE_DISABLED when the service has sharing off.
  std::function<QCoro::Task<>()> requireSharingEnabled;
  // The share dialog of a file record; true when the user asked to export the container.
  std::function<QCoro::Task<bool>(QWidget* screen, FileRow record)> showShareDialog;
};

// Everything must outlive the tabs.
struct FilesTabServices {
  ApiClient& api;
  LocalPathRegistry& paths;
  RevisionCommits& commits;
  OpenedFileManager& openedFiles;
  ProtectServices protect;  // its picker and unlock screen serve the tabs too
  FileTabActions actions;
  // Held raised while the import's file chooser is open; none in tests without an app lock.
  AppLockSuppression* appLockSuppression = nullptr;
};

}  // namespace qela::app
