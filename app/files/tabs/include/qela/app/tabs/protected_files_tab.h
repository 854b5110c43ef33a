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

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace qela::app {

class FileListView;
namespace ui {
class ErrorBanner;
}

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
  QPushButton* m_import;
  QPushButton* m_folder;
  QWidget* m_progressBlock;
  QLabel* m_count;
  QProgressBar* m_progress;
};

class ProtectedFilesTab;

// One file's row; it draws itself again from the tab's state when that changes.
class ProtectedFileRow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCompactWidth = 560;

  ProtectedFileRow(ProtectedFilesTab& tab, FileRow record, QWidget* parent = nullptr);
  void redraw();

  const FileRow& record() const { return m_record; }
  QString mainButtonText() const;
  QString subtitle() const;
  bool compact() const { return m_compact; }
  bool shareButtonShown() const;
  // The entries of "파일 더보기" by value ("share", "export", "unregister").
  QStringList menuValues() const;
  QPushButton* mainButton() const { return m_main; }
  QPushButton* shareButton() const { return m_share; }
  QToolButton* moreButton() const { return m_more; }
  QMenu* menu() const { return m_menu; }
  void chooseMenu(const QString& value);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ProtectedFilesTab& m_tab;
  FileRow m_record;
  bool m_compact = false;
  QLabel* m_name;
  QLabel* m_subtitle;
  QPushButton* m_main;
  QPushButton* m_share;
  QToolButton* m_more;
  QMenu* m_menu;
};

class ProtectedFilesTab final : public QWidget {
  Q_OBJECT

 public:
  ProtectedFilesTab(FilesTabServices& services, ui::ListKey listKey = {},
                    QWidget* parent = nullptr);
  ~ProtectedFilesTab() override;

  FileListView* list() const { return m_list; }
  ProtectHeader* header() const { return m_header; }
  FileProtector& protector() { return *m_protector; }
  bool isBusy() const;
  const std::optional<QString>& busyFileId() const { return m_busyFileId; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  QList<ProtectedFileRow*> rows() const;

  // What a row shows for a record, worked out while it is drawn.
  std::optional<QString> localPathOf(const FileRow& record) const;
  bool isOnThisPc(const FileRow& record) const;
  bool isOpen(const FileRow& record) const;

  QCoro::Task<> openFileRow(FileRow record);
  QCoro::Task<> shareFromFilesTab(FileRow record);
  QCoro::Task<> exportProtectedFile(FileRow record);
  QCoro::Task<> unregisterFile(FileRow record);
  QCoro::Task<> importFromTab();
  // "승인 후 저장" of a copy left by an earlier run.
  QCoro::Task<> resumeRecovery(RecoverableCopy record);

  FilesTabServices& services() { return m_services; }

 private:
  QCoro::Task<FileRows> loadMyFiles();
  void setBusyFileId(std::optional<QString> id);
  void setError(std::optional<QString> text);
  void redraw();

  FilesTabServices& m_services;
  ui::ErrorBanner* m_banner;
  ProtectHeader* m_header;
  FileListView* m_list;
  FileProtector* m_protector;
  std::optional<QString> m_busyFileId;
  std::optional<QString> m_errorText;
};

// The confirmation of removing a file's open right; true only from "영구 삭제".
QCoro::Task<bool> showUnregisterDialog(QWidget* over, const FileRow& record);

}  // namespace qela::app
