#pragma once
// The app's start-up over services its caller made: restores the session, reads the app mode,
// takes over the window's close button, cleans up opened copies of an earlier run and shows the
// root view.

#include <qcoro/qcorotask.h>

class QMainWindow;

namespace qela::app {

struct AppContext;
class AppRoot;
class WindowCloseHandler;

// The root view is made last and set as the window's central widget. None when the window went
// away meanwhile.
QCoro::Task<AppRoot*> runStartUp(QMainWindow& window, AppContext& context,
                                 WindowCloseHandler& closeHandler);

}  // namespace qela::app
