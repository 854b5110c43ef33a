#pragma once
// AppServices: every object the running app owns, joined into one graph (the API client and
// its stores, the host channel, the opened copies, the opening, sharing and approvals, and the
// screens of each feature module handed to the shell). The program makes it with the real
// outside world; a test harness makes the same graph with the service, the file picker and the
// program launcher replaced.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "qela/app/services/api_client.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/file_picker.h"
#include "qela/channels/channel_registry.h"
#include "qela/preferences/preferences.h"
#include "qela/shell/launcher.h"

class QMainWindow;

namespace qela::app {

// What the app reaches beyond this process and its user's folders.
struct AppOutside {
  ApiClientConfig service;
  // The choosers that hold the app lock off while open (protecting, opening, exporting).
  std::unique_ptr<ui::FilePicker> filePicker;
  // Hands decrypted copies to the programs that show or edit them.
  std::unique_ptr<platform::Launcher> copyLauncher;
};

// The build's service, Qt's file dialogs and xdg-open.
AppOutside programOutside();

class AppServices final : public QObject {
 public:
  // Lives as a child of `window`; `invoker` (the native host's channels) outlives it.
  AppServices(QMainWindow& window, channels::MethodInvoker& invoker,
              std::unique_ptr<platform::Preferences> prefs, AppOutside outside);
  ~AppServices() override;

  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  AppContext& context();
  // The shell's start-up in the window: the session restored, then the root view.
  QCoro::Task<> start();
  // Ends the app's view while everything it reaches still exists: open dialogs and pushed
  // pages are answered with no value, then the view is deleted. Runs when the application
  // quits, before the window is destroyed; a window destroyed first would answer them from
  // inside its own destructor.
  void closeView();

 private:
  class Parts;
  QMainWindow& m_window;
  // The app's view in the window, made by the start-up; it goes before the services its
  // pages and dialogs still reach when the window closes them.
  QPointer<QWidget> m_view;
  std::unique_ptr<Parts> m_parts;
};

}  // namespace qela::app
