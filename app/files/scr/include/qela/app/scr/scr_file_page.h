#pragma once
// ScrFilePage "SCR 파일": the one screen for files in a device-key session. Three tabs (opening a
// container after the phone approved, protecting a file, the host's edit sessions for recovery)
// over the state of the page's own ScrFileController, which lives exactly as long as the page.
// The back action leaves only while nothing runs: during an operation it keeps the page with a
// note; while a request waits for the phone it withdraws the request first and closes the page
// only when that left no error.

#include <QPointer>
#include <QString>
#include <memory>

#include "qela/app/scr/scr_file_controller.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qela::app {

class AppLockSuppression;
class HostChannel;
namespace ui {
class FilePicker;
}

// What the page runs on; all of it outlives the page.
struct ScrFilePageServices {
  ApiClient& api;
  HostChannel& host;
  WitnessClient& witness;
  ui::FilePicker& picker;
  AppLockSuppression& suppression;
  // Drives the approval poll; none: Qt's own timers.
  ui::TimerSource* timers = nullptr;
};

class ScrFilePage final : public ui::AppBarPage {
 public:
  enum Tab { openTab = 0, protectTab = 1, editsTab = 2 };
  static constexpr int kMinQrSide = 120;
  static constexpr int kMaxQrSide = 220;

  explicit ScrFilePage(ScrFilePageServices services, QWidget* parent = nullptr);
  ~ScrFilePage() override;

  ScrFileController& controller() { return *m_controller; }
  Tab selectedTab() const { return m_tab; }
  void selectTab(Tab tab);
  // The side the QR code is drawn with: the width the tab offers, within 120 to 220.
  int qrSide() const;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* openTabContent();
  QWidget* protectTabContent();
  QWidget* editsTabContent();
  QWidget* editCard(const channels::ChannelMap& entry);
  // The back guard: true when the page may be left now.
  bool mayLeave();
  // Withdraws the waiting request and closes the page when that left no error.
  ui::ScreenTask<> cancelAndLeave();
  ScrPickers pickers();

  ScrFilePageServices m_services;
  std::unique_ptr<ScrFileChannel> m_channel;
  std::unique_ptr<ScrFileController> m_controller;
  Tab m_tab = openTab;
  bool m_shownOnce = false;
  int m_renderedQrSide = 0;

  QProgressBar* m_progress;
  QLabel* m_error;
  QLabel* m_info;
  QPushButton* m_chips[3];
  QScrollArea* m_scroll;
};

}  // namespace qela::app
