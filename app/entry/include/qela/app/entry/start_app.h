#pragma once
// The app's entry point. The program calls startApp once its main window exists and its
// channels are registered; the app then makes its process-wide objects, joins the feature
// modules' screens to the shell and runs the shell's start-up in the window.

#include <string>
#include <vector>

#include "qela/channels/channel_registry.h"

class QMainWindow;
class QObject;

namespace qela::app {

// Creates the app's process-wide objects as children of the window and starts the app in it.
// The command-line arguments are not used. Returns those objects (none when the app could not
// start), for the program to delete once its event loop has ended and before the window: the
// services reach the host the window owns.
QObject* startApp(QMainWindow& window, channels::MethodInvoker& host,
                  std::vector<std::string> arguments);

}  // namespace qela::app
