#pragma once
// Shows a file selected in the user's file manager: the freedesktop FileManager1 ShowItems call
// on the session bus, else xdg-open of the file's folder (an argument vector, never a shell).

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>

namespace qela::app {

// The two ways to the file manager, replaceable in tests. `showItems` answers whether the file
// manager took the file URI; `openFolder` runs xdg-open on the folder to its end and answers
// whether it could be started.
struct RevealRoutes {
  std::function<QCoro::Task<bool>(QString fileUri)> showItems;
  std::function<QCoro::Task<bool>(QString folder)> openFolder;
};

RevealRoutes desktopRevealRoutes();

// Makes the path absolute; FileSystemError "파일이 없습니다." (with that path) when nothing is
// there. Otherwise ShowItems, and when the bus has no file manager, the folder through xdg-open,
// whose exit code is not looked at; std::runtime_error when neither could be started.
QCoro::Task<> revealInExplorer(QString path, RevealRoutes routes = desktopRevealRoutes());

}  // namespace qela::app
