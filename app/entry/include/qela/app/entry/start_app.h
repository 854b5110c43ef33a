#pragma once
// The app's entry point. The program calls startApp once its main window exists and its
// channels are registered; the app then restores the session, reads the app mode, takes over
// the window's close button, cleans up opened copies of an earlier run and shows the root view.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <string>
#include <vector>

#include "qela/channels/channel_registry.h"

class QMainWindow;

namespace qela::app {

struct AppContext;
class AppRoot;
class WindowCloseHandler;

// Creates the app's process-wide objects as children of the window and starts the app in it.
// The command-line arguments are not used.
void startApp(QMainWindow& window, channels::MethodInvoker& host,
              std::vector<std::string> arguments);

// The start-up steps over services that the caller made; the root view is made last and set as
// the window's central widget. None when the window went away meanwhile.
QCoro::Task<AppRoot*> runStartUp(QMainWindow& window, AppContext& context,
                                 WindowCloseHandler& closeHandler);

}  // namespace qela::app
