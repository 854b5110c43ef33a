#pragma once
// The "받은 파일" view: the shares other accounts granted to this one, each opened with the
// share code after the recipient's own phone approves, and the import of a received .qela
// file. One opening or import runs at a time.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/tabs/files_tab_services.h"
#include "qela/app/ui/list_handle.h"
#include "qela/app/ui/screen_task.h"
class QPushButton;
class QVBoxLayout;

namespace qela::app {

class FileListView;
namespace ui {
class ErrorBanner;
}

// "3회 남음" (a no-break space before 남음) or "횟수 제한 없음".
QString remainingOpensText(const FileRow& share);

class ReceivedFilesTab;

// One share's row; it draws itself again from the tab's state when that changes.
class ReceivedShareRow final : public QWidget {
  Q_OBJECT

 public:
  ReceivedShareRow(ReceivedFilesTab& tab, FileRow share, QWidget* parent = nullptr);
  void redraw();
  const FileRow& share() const { return m_share; }
  QPushButton* button() const { return m_button; }
  // The row's text as it was drawn; a reload draws it anew.
  QString text() const { return m_text; }

 private:
  ReceivedFilesTab& m_tab;
  FileRow m_share;
  QString m_text;
  QPushButton* m_button;
};

class ReceivedFilesTab final : public QWidget {
  Q_OBJECT

 public:
  ReceivedFilesTab(FilesTabServices& services, ui::ListKey listKey = {}, QWidget* parent = nullptr);

  FileListView* list() const { return m_list; }
  const std::optional<QString>& busyEntry() const { return m_busyEntry; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  std::optional<bool> hasEntries() const { return m_hasEntries; }
  bool howToShown() const;
  QPushButton* importButton() const;

  ui::ScreenTask<> openReceivedShare(FileRow share);
  ui::ScreenTask<> importFromReceivedTab();
  ui::ScreenTask<> closeReceivedCopy(OpenedFileSession copy);

  // The row's button label and whether it may be pressed, as drawn now.
  QString buttonLabel(const FileRow& share) const;
  bool buttonEnabled(const FileRow& share) const;
  QString rowText(const FileRow& share) const;
  QList<ReceivedShareRow*> rows() const;
  // The open-files panel of the received copies open now; none without one.
  ui::OpenFilesPanel* openFilesPanel() const { return m_panel; }

 private:
  ui::ScreenTask<FileRows> loadReceivedShares();
  QWidget* shareRow(const FileRow& share);
  void setBusyEntry(std::optional<QString> entry);
  void setError(std::optional<QString> text);
  void redraw();
  void rebuildPanel();

  FilesTabServices& m_services;
  ui::ErrorBanner* m_banner;
  QWidget* m_howTo;
  QWidget* m_shortLine;
  QPushButton* m_howToImport;
  QPushButton* m_shortImport;
  FileListView* m_list;
  QVBoxLayout* m_panelSlot;
  QPointer<ui::OpenFilesPanel> m_panel;
  std::optional<QString> m_busyEntry;
  std::optional<QString> m_errorText;
  std::optional<bool> m_hasEntries;
};

}  // namespace qela::app
