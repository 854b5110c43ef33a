#pragma once
// Importing a received or moved .qela file: its header names the file, which opens as one of
// the account's own files when it is one (the last record with that id), else as the first
// received share of it; a file of neither is refused. Reports its own failures on the screen.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

#include "qela/app/tabs/files_tab_services.h"
#include "qela/app/ui/screen_task.h"

class QWidget;

namespace qela::app {

inline constexpr const char* kNoPermissionText =
    "이 계정에 파일 열람 권한이 없습니다. 보낸 사람에게 QELA 공유를 요청해 주세요.";

// GET /v1/shares/received; the reply must be a list.
QCoro::Task<FileRows> listReceivedShares(ApiClient& api);

// Without a path the user picks one file first; nothing chosen ends quietly. The work belongs
// to `screen`.
ui::ScreenTask<> importProtectedFile(QWidget* screen, FilesTabServices& services,
                                     std::optional<QString> path = std::nullopt);

}  // namespace qela::app
