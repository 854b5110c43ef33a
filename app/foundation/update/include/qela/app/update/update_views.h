#pragma once
// The update gate above the start-screen router, the update-required screen it shows while
// the installed build is below the policy's minimum, the main shell's banner while a newer
// build exists, and the update button on both, which runs the self-update or opens the
// download link.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>
#include <functional>

#include "qela/app/ui/screen_task.h"
#include "qela/app/update/update_controller.h"
#include "qela/app/update/update_installer.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace qela::app {

class AppLifecycle;
class OpenedFiles;

namespace ui {
class UrlLauncher;
}

// What the update views share: made once by the app's entry point (tests make their own).
struct UpdateUi {
  UpdateController& controller;
  Updater& updater;
  OpenedFiles& openedFiles;
  ui::UrlLauncher& launcher;
  AppLifecycle& lifecycle;
  // Ends the process with exit code 0 once the install script runs.
  std::function<void()> exitNow;
  // Set while an update runs anywhere in the app, so two buttons never run two updates.
  bool updating = false;
};

class UpdateButton final : public QWidget {
 public:
  UpdateButton(UpdateUi& ui, bool autoStart, QWidget* parent = nullptr);
  bool isBusy() const { return m_busy; }
  bool autoStarted() const { return m_autoStarted; }
  QPushButton* button() const { return m_button; }

  // The self-update's whole flow with its dialogs; never fails.
  QCoro::Task<> startUpdate();
  // Closes the open copies (after asking) and asks to install; true to go on.
  QCoro::Task<bool> confirmInstall();

 private:
  // The button's part of the confirmation: asks to close the open copies and closes them one
  // by one; true when none is left open.
  ui::ScreenTask<bool> closeOpenedCopies();
  void setBusy(bool busy);
  void checkAutoStart();

  UpdateUi& m_ui;
  bool m_autoStart;
  bool m_busy = false;
  bool m_autoStarted = false;
  QPushButton* m_button;
};

class UpdateRequiredScreen final : public QWidget {
 public:
  explicit UpdateRequiredScreen(UpdateUi& ui, QWidget* parent = nullptr);
  QString messageText() const;
  QString versionLineText() const;
  QPushButton* recheckButton() const { return m_recheck; }
  UpdateButton* updateButton() const { return m_update; }

 private:
  void refresh();

  UpdateUi& m_ui;
  QLabel* m_message;
  QWidget* m_note = nullptr;
  QVBoxLayout* m_noteSlot;
  QPushButton* m_recheck;
  UpdateButton* m_update;
};

// Shows the update-required screen while an update is required, otherwise its child (the
// start-screen router), which stays alive underneath.
class UpdateGate final : public QWidget {
 public:
  UpdateGate(UpdateUi& ui, QWidget* child, QWidget* parent = nullptr);
  UpdateRequiredScreen* requiredScreen() const { return m_screen; }
  bool showsRequiredScreen() const;

 private:
  void rebuild();

  UpdateUi& m_ui;
  QStackedWidget* m_stack;
  QWidget* m_child;
  QPointer<UpdateRequiredScreen> m_screen;
};

// Empty unless an update is available; then a notice with the update button.
class UpdateBanner final : public QWidget {
 public:
  explicit UpdateBanner(UpdateUi& ui, QWidget* parent = nullptr);
  bool showsNotice() const { return m_notice != nullptr; }
  QString messageText() const;
  UpdateButton* updateButton() const { return m_button; }

 private:
  void rebuild();

  UpdateUi& m_ui;
  QWidget* m_notice = nullptr;
  UpdateButton* m_button = nullptr;
};

}  // namespace qela::app
