#pragma once
// FileListView: the one list of the main tabs. It loads JSON rows through its owner's loader,
// one load at a time (requests meanwhile collapse into one more), keeps the last rows through a
// failed load, and shows the visible rows through Qt's model/view: only the cards on screen
// exist as widgets, so a search keystroke over ten thousand rows stays quick.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/ui/list_handle.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/ui/tone.h"

class QAbstractListModel;
class QButtonGroup;
class QComboBox;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace qela::app::ui {
class ErrorBanner;
class SearchField;
}  // namespace qela::app::ui

namespace qela::app {

class FileListModel;

struct FileListOptions {
  ui::ListKey key{};  // none: a new one
  std::function<QCoro::Task<FileRows>()> loader{};
  // The content of one row's card.
  std::function<QWidget*(const FileRow&)> rowBuilder{};
  ui::Icon emptyIcon = ui::Icon::files;
  QString emptyTitle{};
  QString emptyMessage{};
  QWidget* header = nullptr;
  bool searchable = false;
  // Kind chips, the folder filter and the sort menu, and sorted rows.
  bool filtered = false;
  RowFolder folderOf{};  // read only when filtered
};

class FileListView final : public QWidget {
  Q_OBJECT

 public:
  enum class Content { retry, loading, rows, noResults, empty };

  static QString loadFailedMessage();

  // Loads once at once; the key is bound to this list while it exists.
  explicit FileListView(FileListOptions options, QWidget* parent = nullptr);
  ~FileListView() override;

  const ui::ListKey& key() const { return m_key; }
  QCoro::Task<> reloadList();

  bool isLoading() const { return m_loading; }
  bool hasRows() const { return m_loaded; }
  const FileListRows& rows() const { return m_rows; }
  const std::optional<QString>& errorText() const { return m_error; }
  Content content() const;
  // The visible rows in display order.
  std::vector<FileRow> visibleRows() const;
  int visibleCount() const;

  // What the header row, the chips and the menus show; empty lists when a control is absent.
  QString countText() const;
  bool searchShown() const;
  bool sortMenuShown() const;
  QStringList chipTexts() const;
  QStringList folderMenuTexts() const;
  QString emptyMessageShown() const;
  QListView* listView() const { return m_list; }

  // The user's choices, as the controls make them.
  void setSearchText(const QString& text);
  void chooseKind(KindFilter kind);
  void chooseSort(SortOrder sort);
  // Index 0 is "모든 폴더"; the others follow folders().
  void chooseFolderEntry(int index);

 private:
  ui::ScreenTask<> load();
  void refresh();
  void updateControls();

  FileListOptions m_options;
  ui::ListKey m_key;
  FileListRows m_rows;
  bool m_loaded = false;
  bool m_loading = false;
  bool m_reloadPending = false;
  std::optional<QString> m_error;
  QString m_searchText;
  QString m_noResultsMessage;
  QStringList m_folderEntries;

  ui::ErrorBanner* m_banner;
  QLabel* m_count;
  QComboBox* m_sort;
  QPushButton* m_refresh;
  QProgressBar* m_busy;
  ui::SearchField* m_search;
  QWidget* m_chipRow;
  QButtonGroup* m_chips;
  QComboBox* m_folders;
  QStackedWidget* m_content;
  QPushButton* m_retry;
  QWidget* m_retryPage;
  QWidget* m_loadingPage;
  QListView* m_list;
  FileListModel* m_model;
  QWidget* m_noResultsPage;
  QWidget* m_emptyPage;
};

}  // namespace qela::app
