#pragma once
// The main shell's "파일 보호" tab: a segmented control between the account's own protected
// files and the files others shared with it. The own view is always there; the received view
// is made the first time it is chosen and kept, so both keep their state while hidden.

#include <QWidget>

#include "qela/app/tabs/files_tab_services.h"
#include "qela/app/ui/list_handle.h"

class QPushButton;
class QStackedWidget;
class QWidget;

namespace qela::app {

namespace ui {
class SegmentedChoice;
}

class ProtectedFilesTab;
class ReceivedFilesTab;
struct ShellTab;

class FilesTabSwitcher final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStretchBelow = 560;

  FilesTabSwitcher(FilesTabServices& services, ui::ListKey ownList, ui::ListKey receivedList,
                   QWidget* parent = nullptr);

  bool showingReceived() const { return m_showingReceived; }
  ProtectedFilesTab* ownTab() const { return m_own; }
  // None until "받은 파일" was chosen once.
  ReceivedFilesTab* receivedTab() const { return m_received; }
  void chooseSegment(bool received);
  QPushButton* segment(bool received) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  FilesTabServices& m_services;
  ui::ListKey m_ownList;
  ui::ListKey m_receivedList;
  QWidget* m_segments;
  ui::SegmentedChoice* m_choice;
  QStackedWidget* m_views;
  ProtectedFilesTab* m_own;
  ReceivedFilesTab* m_received = nullptr;
  bool m_showingReceived = false;
};

// The tab and both list keys for the shell to reload.
ShellTab filesTab(FilesTabServices& services);

}  // namespace qela::app
