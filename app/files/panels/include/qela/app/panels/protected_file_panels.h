#pragma once
// The sections that the protected-files tab shows above its list, rebuilt whenever the
// OpenedFileManager notifies: the notice of folders kept unresolved, the recovery panel of the
// copies an earlier run left, and the open-files panel of the documents open now. Reopening a
// received file and the approval that saves a left copy belong to the opening flow, which the
// owner hands in.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>
#include <functional>

#include "qela/app/files/opened_file_manager.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/panels/panel_flows.h"

namespace qela::app::ui {
class NoticeCard;
}
class QVBoxLayout;

namespace qela::app::ui {

inline constexpr const char* kUnresolvedNotice =
    "복구 정보를 읽지 못한 임시 파일을 삭제하지 않고 보존했습니다. 아래 위치의 파일을 확인하기 "
    "전에는 앱 데이터나 임시 폴더를 지우지 마세요.\n";

struct ProtectedPanelActions {
  // Opens the file again with {file_id, name}; for a shared file this starts its program on the
  // copy already there.
  std::function<QCoro::Task<>(OpenedFileEntry file)> openShared{};
  // Opens the protected file after the phone's approval with the left copy's record, which then
  // saves the copy into the protected file and closes it.
  std::function<QCoro::Task<>(RecoverableCopy record)> approveAndSave{};
  // Reloads the tab's list.
  std::function<void()> reloadList{};
};

class ProtectedFilePanels final : public QWidget {
 public:
  // `files` must outlive the panels; `tab.widget` is the tab that shows them.
  ProtectedFilePanels(OpenedFileManager& files, PanelTab tab, ProtectedPanelActions actions,
                      QWidget* parent = nullptr);

  // The tab's own busy flag (it protects files); the recovery choices wait while it is set.
  void setTabBusy(bool busy);
  bool busy() const { return m_tabBusy || m_approving; }

  // The sections shown now, none for an empty list.
  NoticeCard* unresolvedNotice() const { return m_notice; }
  RecoveryPanel* recoveryPanel() const { return m_recovery; }
  OpenFilesPanel* openFilesPanel() const { return m_open; }

  // Rebuilds the sections from the manager (also done on each of its notifications).
  void rebuild();

 private:
  ScreenTask<> approve(RecoverableCopy record);

  OpenedFileManager& m_files;
  PanelTab m_tab;
  ProtectedPanelActions m_actions;
  QVBoxLayout* m_column;
  QPointer<QWidget> m_sections;
  NoticeCard* m_notice = nullptr;
  RecoveryPanel* m_recovery = nullptr;
  OpenFilesPanel* m_open = nullptr;
  bool m_tabBusy = false;
  bool m_approving = false;
};

}  // namespace qela::app::ui
