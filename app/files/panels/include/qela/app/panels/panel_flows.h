#pragma once
// The panels' actions as the protected-files tab runs them: a plain copy of an opened file or
// of a left copy, the close of an opened file, and the discarding of a left copy. Failures
// never leave a dialog open; they go to the tab's message line, and a success is told in a
// snack bar. Each flow's work belongs to the tab: it ends where it waits once the tab is gone.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

#include "qela/app/files/opened_file_manager.h"
#include "qela/app/files/recovery_record.h"
#include "qela/app/panels/opened_file_entry.h"
#include "qela/app/ui/screen_task.h"

namespace qela::app::ui {

class FilePicker;

inline constexpr const char* kCopyMissing = "편집 파일이 없습니다.";
inline constexpr const char* kPlainFolderTitle = "일반 파일을 저장할 폴더 선택";
inline constexpr const char* kPlainTargetRefused =
    "일반 파일은 .qela 파일이나 열람 임시 폴더에 저장할 수 없습니다.";
inline constexpr const char* kPlainCopySaved =
    "일반 파일로 저장했어요. 이 복사본에는 QELA 보호가 적용되지 않습니다.";
inline constexpr const char* kPlainCopyFailed =
    "일반 파일로 저장하지 못했습니다. 같은 이름의 파일이 없는 다른 폴더를 선택해 주세요.";
inline constexpr const char* kDiscardFailedLine =
    "수정본을 삭제하지 못했습니다. 문서 프로그램을 닫은 뒤 다시 시도해 주세요.";

// What the flows need of the tab that shows the panels.
struct PanelTab {
  QPointer<QWidget> widget;  // shown inside a navigator, which holds its dialogs and snack bars
  FilePicker* picker = nullptr;
  std::filesystem::path openRoot;                  // where the decrypted copies live
  std::function<void(const QString&)> setMessage;  // the tab's message line; empty clears it
};

// The plain file's path for `name` in `folder`, or FileSystemError kPlainTargetRefused for a
// protected-file name (".qela" in any case) or a place inside the copies' root, also when the
// folder reaches it through a link.
std::string plainCopyTarget(const std::string& folder, const std::string& name,
                            const std::filesystem::path& openRoot);

// Writes the copy's bytes as a new plain file in a folder the user picks; a file of that name
// is never replaced. The copy stays registered and watched.
ScreenTask<> saveAsPlainFile(PanelTab tab, std::string copyPath, std::string name);

// The close action of the protected-files tab; true when the file is closed.
ScreenTask<bool> closeFromPanel(PanelTab tab, OpenedFileManager& files, OpenedFileEntry file);

// Asks, then deletes the left copy's folder.
ScreenTask<> discardLeftCopyFlow(PanelTab tab, OpenedFileManager& files, RecoverableCopy record);

}  // namespace qela::app::ui
