// The program qela: the main window, the native host it owns, and the event loop.

#include <QApplication>
#include <string>
#include <vector>

#include "command_line.h"
#include "host_window.h"
#include "qela/channels/channel_registry.h"

int main(int argc, char* argv[]) {
  // Taken before QApplication removes the options it understands for itself.
  std::vector<std::string> arguments = qela::host::commandLineArguments(argc, argv);
  QApplication application(argc, argv);

  // Outlives the window, whose channels it holds.
  qela::channels::ChannelRegistry channels;
  qela::host::HostWindow window(qela::host::RuntimeProject{std::move(arguments)}, channels);
  if (!window.createWindow()) return 1;

  // The app's entry point is started here, with window.project().arguments, the window (whose
  // empty central widget its view replaces) and `channels` as its MethodInvoker. Until the app
  // is linked in, the window shows only that empty widget.
  return QApplication::exec();
}
