// The program qela: the main window, the native host it owns, and the event loop.

#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QThreadPool>
#include <cstdio>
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

  int code = 0;
  {
    // Outlives the window, whose channels it holds.
    qela::channels::ChannelRegistry channels;
    qela::host::HostWindow window(qela::host::RuntimeProject{std::move(arguments)}, channels);
    if (!window.createWindow()) return 1;

    // The app's view replaces the window's empty central widget; it reaches the host only
    // through `channels`. The window's close handler ends the loop once its cleanup is done;
    // the view has gone by then (the application's quit ends it).
    const QPointer<QObject> app = qela::app::startApp(window, channels, window.project().arguments);
    code = QApplication::exec();
    // The app's services go before the window, whose destruction frees the host they call.
    delete app.data();
  }
  // A worker that outlived the app's wait for it would hold the process in the application's
  // destructor, which joins the pool without a bound; everything else has ended by now.
  if (!QThreadPool::globalInstance()->waitForDone(0)) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}
