#pragma once
// The "내 파일" view of the files tab: the account's protected files with the state of their
// local container, the protect and import buttons with the batch's progress, and per file the
// opening, sharing, export of the container and removal of the open right. One row operation
// or one protect batch runs at a time; while one runs every button is off.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <optional>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/tabs/files_tab_services.h"
#include "qela/app/ui/list_handle.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace qela::app {

class FileListView;
namespace ui {
class ButtonProgressCircle;
class ErrorBanner;
class FileRow;
class ProtectedFilePanels;
}  // namespace ui

// The three buttons and the progress of a protect batch above the list.
class ProtectHeader final : public QWidget {
 public:
  explicit ProtectHeader(QWidget* parent = nullptr);
  // The batch's state as the protector reports it; busy turns every button off.
  void show(bool protecting, int total, int done, bool busy);

  QPushButton* protectButton() const { return m_protect; }
  QPushButton* importButton() const { return m_import; }
  QPushButton* folderButton() const { return m_folder; }
  QLabel* countLine() const { return m_count; }
  QProgressBar* progress() const { return m_progress; }
  QWidget* progressBlock() const { return m_progressBlock; }

 private:
  QPushButton* m_protect;
  ui::ButtonProgressCircle* m_protectCircle;
  QPushButton* m_import;
  QPushButton* m_folder;
  QWidget* m_progressBlock;
  QLabel* m_count;
  QProgressBar* m_progress;
};

class ProtectedFilesTab;

// One file's row: a FileRow with wide actions (the main button, "공유" and the menu without its
// share entry) and compact ones (the main button and the menu with it). It draws its buttons
// again from the tab's state when that changes; a reload builds it anew.
class ProtectedFileRow final : public QWidget {
  Q_OBJECT

 public:
  ProtectedFileRow(ProtectedFilesTab& tab, FileRow record, QWidget* parent = nullptr);
  void redraw();

  const FileRow& record() const { return m_record; }
  ui::FileRow* fileRow() const { return m_row; }
  QString mainButtonText() const;
  QString subtitle() const { return m_subtitle; }
  bool compact() const;
  bool shareButtonShown() const;
  // The entries of the "파일 더보기" menu shown now, by value ("share", "export", "unregister").
  QStringList menuValues() const;
  QPushButton* mainButton() const;
  QPushButton* shareButton() const { return m_share; }
  QToolButton* moreButton() const;
  QMenu* menu() const;
  void chooseMenu(const QString& value);

 private:
  QToolButton* moreButton(QMenu*& menu, bool withShare);

  ProtectedFilesTab& m_tab;
  FileRow m_record;
  QString m_subtitle;
  QPushButton* m_main;
  QPushButton* m_share;
  QToolButton* m_more;
  QMenu* m_menu = nullptr;
  QPushButton* m_compactMain;
  QToolButton* m_compactMore;
  QMenu* m_compactMenu = nullptr;
  ui::FileRow* m_row;
};

class ProtectedFilesTab final : public QWidget {
  Q_OBJECT

 public:
  ProtectedFilesTab(FilesTabServices& services, ui::ListKey listKey = {},
                    QWidget* parent = nullptr);
  ~ProtectedFilesTab() override;

  FileListView* list() const { return m_list; }
  ProtectHeader* header() const { return m_header; }
  ui::ProtectedFilePanels* panels() const { return m_panels; }
  FileProtector& protector() { return *m_protector; }
  bool isBusy() const;
  const std::optional<QString>& busyFileId() const { return m_busyFileId; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  QList<ProtectedFileRow*> rows() const;

  // What a row shows for a record, worked out while it is drawn.
  std::optional<QString> localPathOf(const FileRow& record) const;
  bool isOnThisPc(const FileRow& record) const;
  bool isOpen(const FileRow& record) const;

  ui::ScreenTask<> openFileRow(FileRow record);
  ui::ScreenTask<> shareFromFilesTab(FileRow record);
  ui::ScreenTask<> exportProtectedFile(FileRow record);
  ui::ScreenTask<> unregisterFile(FileRow record);
  ui::ScreenTask<> importFromTab();
  // "승인 후 저장" of a copy left by an earlier run.
  ui::ScreenTask<> resumeRecovery(RecoverableCopy record);

  FilesTabServices& services() { return m_services; }

 private:
  QCoro::Task<FileRows> loadMyFiles();
  void setBusyFileId(std::optional<QString> id);
  void setError(std::optional<QString> text);
  void redraw();

  FilesTabServices& m_services;
  ui::ErrorBanner* m_banner;
  ProtectHeader* m_header;
  ui::ProtectedFilePanels* m_panels;
  FileListView* m_list;
  FileProtector* m_protector;
  std::optional<QString> m_busyFileId;
  std::optional<QString> m_errorText;
};

// The confirmation of removing a file's open right; true only from "영구 삭제".
QCoro::Task<bool> showUnregisterDialog(QWidget* over, const FileRow& record);

}  // namespace qela::app
