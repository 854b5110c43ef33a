// The program qela: the main window, the native host it owns, and the event loop.

#include <QApplication>
#include <string>
#include <vector>

#include "command_line.h"
#include "host_window.h"
#include "qela/app/entry/start_app.h"
#include "qela/channels/channel_registry.h"

int main(int argc, char* argv[]) {
  // Taken before QApplication removes the options it understands for itself.
  std::vector<std::string> arguments = qela::host::commandLineArguments(argc, argv);
  QApplication application(argc, argv);

  // Outlives the window, whose channels it holds.
  qela::channels::ChannelRegistry channels;
  qela::host::HostWindow window(qela::host::RuntimeProject{std::move(arguments)}, channels);
  if (!window.createWindow()) return 1;

  // The app's view replaces the window's empty central widget; it reaches the host only
  // through `channels`.
  qela::app::startApp(window, channels, window.project().arguments);
  return QApplication::exec();
}
